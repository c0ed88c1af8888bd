-- The appliance's control script, as a script author writes it: it loads the native modules
-- with require, keeps its settings in a prefvault tree loaded from a file, talks to the
-- management server through interactions (reached through a portrelay it starts), asks the
-- modem for its state with modemchat, answers each server request, and saves what changed.
--
-- examples/run-demo starts it with the world around the box already running (the simulated
-- server and modem) and these settings in the environment:
--   DEMO_SERVER      host:port of the management server
--   DEMO_RELAY_PORT  local port the relay listens on (the client connects there)
--   DEMO_MODEM       serial port of the modem
--   DEMO_CONFIG      the saved settings to start from (a copy the script may rewrite)
--   DEMO_WORK        folder for everything the script makes (removed by run-demo)
--   DEMO_PIDS        file the script appends the id of every process it starts to
--   DEMO_SCALER_DEVICE  i2c-dev node of the scaler chip (the simulated chip's, when built)
--   DEMO_VIN_ARGS, DEMO_AIN_ARGS  the capture drivers' arguments files (when capgate is built)
--   DEMO_T0          /proc/uptime at the start of the demo (timeline clock)
-- The timeline lines go to standard output, stamped "[  1.23s] "; the modules' own log
-- lines share the standard streams, and run-demo sorts them apart.

local function env(name)
  local value = os.getenv(name)
  if not value or value == "" then error("the demo needs " .. name .. " (start it with examples/run-demo)", 0) end
  return value
end

local T0 = tonumber(os.getenv("DEMO_T0") or "") or 0
local timeline = io.stdout
timeline:setvbuf("line")

local function uptime()
  local f = assert(io.open("/proc/uptime"))
  local now = tonumber(f:read("l"):match("^(%S+)"))
  f:close()
  return now
end

local function say(actor, fmt, ...)
  timeline:write(string.format("[%6.2fs] %-9s %s\n", uptime() - T0, actor, string.format(fmt, ...)))
end

local skipped = {}
local function skip(part, why)
  skipped[#skipped + 1] = part .. ": " .. why
  say("script", "SKIP %s: %s", part, why)
end

-- The modules whose parts ran, in the order they first did.
local ran = { "prefvault", "interactions", "portrelay", "modemchat" }
local function part_ran(module)
  for _, name in ipairs(ran) do
    if name == module then return end
  end
  ran[#ran + 1] = module
end

-- One word for a shell command line.
local function shq(text)
  return "'" .. tostring(text):gsub("'", "'\\''") .. "'"
end

local function run(command)
  local pipe = assert(io.popen(command .. " 2>&1"))
  local out = pipe:read("a")
  local ok, how, status = pipe:close()
  return out, ok and 0 or (how == "exit" and status or 128 + status)
end

-- Starts a program in the background, its output into `log`; returns its process id.
local function start(command, log)
  local pipe = assert(io.popen(string.format("%s >%s 2>&1 </dev/null & echo $!", command, shq(log))))
  local pid = tonumber(pipe:read("l"))
  pipe:close()
  assert(pid, "could not start: " .. command)
  local pids = assert(io.open(env("DEMO_PIDS"), "a"))
  pids:write(pid, "\n")
  pids:close()
  return pid
end

local function alive(pid)
  local f = io.open("/proc/" .. pid .. "/stat")
  if not f then return false end
  local stat = f:read("a")
  f:close()
  return not stat:match("^%d+ %b() Z")
end

-- Waits (in small sleeps) until `condition` holds or `ms` pass.
local function wait_until(condition, ms)
  local waited = 0
  while not condition() do
    if waited >= ms then return false end
    INTERACTIONS.SleepMs(10)
    waited = waited + 10
  end
  return true
end

local function stop(pid)
  os.execute("kill " .. pid .. " 2>/dev/null")
  return wait_until(function() return not alive(pid) end, 5000)
end

-- True once process `pid` listens on the TCP port: a listening socket of that port in
-- /proc/net/tcp whose inode is one of the process's descriptors (so another program that
-- happens to hold the port does not count).
local function listening(pid, port)
  local inodes = {}
  local links = io.popen("readlink /proc/" .. pid .. "/fd/* 2>/dev/null")
  for link in links:lines() do
    local inode = link:match("^socket:%[(%d+)%]$")
    if inode then inodes[inode] = true end
  end
  links:close()
  local hex = string.format("%04X", port)
  for _, name in ipairs({ "/proc/net/tcp", "/proc/net/tcp6" }) do
    local f = io.open(name)
    if f then
      for line in f:lines() do
        local localport, state, inode =
          line:match("^%s*%d+:%s+%x+:(%x+)%s+%x+:%x+%s+(%x%x)%s+%S+%s+%S+%s+%S+%s+%S+%s+%S+%s+(%d+)")
        if localport == hex and state == "0A" and inodes[inode] then
          f:close()
          return true
        end
      end
      f:close()
    end
  end
  return false
end

-- ---- the modules ---------------------------------------------------------------------------

require "prefvault"
require "interactions"
say("script", "loaded prefvault (CONFIGS) and interactions (INTERACTIONS)")

-- ---- settings ------------------------------------------------------------------------------

local function announce(object)
  say("config", "onChanged: %s changed", object:WhoAmI())
end

local declaration = {
  type = "object",
  members = {
    box = { type = "object", members = {
      id = { type = "string", value = "VESPER-DEMO-0001" },
      name = { type = "string", value = "Vesper encoder" },
    } },
    video = { type = "object", onChanged = announce, members = {
      format = { type = "string", value = "H264" },
      width = { type = "int", value = 1280 },
      height = { type = "int", value = 720 },
      fps = { type = "double", value = 25 },
      bitrate = { type = "int", value = 2000 },
    } },
    audio = { type = "object", members = {
      format = { type = "string", value = "AAC" },
      samplerate = { type = "int", value = 48000 },
      channels = { type = "int", value = 2 },
      bitrate = { type = "int", value = 128 },
    } },
    push = { type = "object", onChanged = announce, members = {
      active = { type = "bool", value = 0 },
      url = { type = "string", value = "" },
      watermark = { type = "string", value = "" },
    } },
    overlay = { type = "object", onChanged = announce, members = {
      id = { type = "int", value = 0 },
      text = { type = "string", value = "" },
      x = { type = "int", value = 0 },
      y = { type = "int", value = 0 },
    } },
    modem = { type = "object", onChanged = announce, members = {
      maker = { type = "string", value = "" },
      operator = { type = "string", value = "" },
      signal = { type = "int", value = 0 },
    } },
    -- Where this run reaches the server: known only at run time, never saved.
    uplink = { type = "object", noPersist = true, members = {
      server = { type = "string", value = "" },
      relay_port = { type = "int", value = 0 },
    } },
    -- The capture drivers' arguments files: where the drivers of this box expect them, set at
    -- run time, never saved ("" when there are none).
    capture = { type = "object", noPersist = true, members = {
      vin_args = { type = "string", value = "" },
      ain_args = { type = "string", value = "" },
    } },
  },
}

-- The saved file addresses the tree through the global of the root's name.
appliance = CONFIGS.InstanceOf(declaration, "appliance")
local config_file = env("DEMO_CONFIG")
if not appliance:LoadFile(config_file) then
  error("could not load the settings from " .. config_file, 0)
end
-- What the file set is the starting point, not a change.
appliance:ResetChanges()
say("config", "loaded %s: video %dx%d at %g fps, %d kbit/s", config_file:match("[^/]+$"),
  appliance.video.width, appliance.video.height, appliance.video.fps, appliance.video.bitrate)
appliance.uplink.server = env("DEMO_SERVER")
appliance.uplink.relay_port = tonumber(env("DEMO_RELAY_PORT"))
appliance.capture.vin_args = os.getenv("DEMO_VIN_ARGS") or ""
appliance.capture.ain_args = os.getenv("DEMO_AIN_ARGS") or ""

-- ---- parts of the box whose modules a build may lack ----------------------------------------
-- Each loads its module the way the rest of the script does; when the module is not built
-- (still being written, or left out of a narrowed build), the part says so and the demo goes
-- on without it.

local function optional(module)
  local ok, err = pcall(require, module)
  if ok then return true end
  local first = tostring(err):match("^[^\n]*"):gsub(":$", "")
  skip(module, "module not built yet (require: " .. first .. ")")
  return false
end

-- A frame rate as the format names write it: 30 -> "30", 29.97 -> "29_97".
local function frame_rate_name(fps)
  if fps == math.floor(fps) then return string.format("%d", fps) end
  return (string.format("%g", fps):gsub("%.", "_"))
end

-- vproc: bring up the scaler chip, set the source and output formats from the settings, show
-- a prompt, and write a PNG of the output. On the host the chip is the simulated one that
-- run-demo preloads (its node is DEMO_SCALER_DEVICE); its controls (vproc_chipsim, built with
-- the tests) render the output as a picture. scaler_part returns the output the scaler
-- delivers (GetOutputInfo), or nil without a scaler.

-- The source format the scaler expects for the settings: a progressive format of that size
-- at the lowest rate that is a whole multiple of the encoder's rate (the encoder takes every
-- n-th frame), else any format of that size.
local function source_format(width, height, fps)
  local size = string.format("VIDSRC_%dx%d", width, height)
  local best, best_rate, any
  for name, value in pairs(_G) do
    if name:sub(1, #size) == size and math.type(value) == "integer" and name ~= "VIDSRC_FORMAT_END" then
      local scan, rate = name:match("^" .. size .. "([pi])(%d+)$")
      rate = tonumber(rate)
      if scan == "p" and rate and fps > 0 and rate % fps == 0 and (not best_rate or rate < best_rate) then
        best, best_rate = name, rate
      end
      if not any or value < _G[any] then any = name end
    end
  end
  return best or any
end

local scaler = nil
local function scaler_part(settings)
  if not optional("vproc") then return nil end
  local device = os.getenv("DEMO_SCALER_DEVICE")
  if not device or device == "" then
    skip("vproc", "no scaler device (run-demo found no simulated chip in the build)")
    return nil
  end
  local v = settings.video
  if not scaler then
    scaler = VPROC.createNew(device, 0xDC)
    if not scaler then error("the scaler did not come up on " .. device, 0) end
    say("vproc", "scaler chip up on %s (bus address 0xDC)", device)
  end
  local source = source_format(v.width, v.height, v.fps)
  local output = string.format("VIDOUT_%dx%dp%s", v.width, v.height, frame_rate_name(v.fps))
  if not source or not _G[output] then
    error(string.format("the scaler has no format for %dx%d at %g fps", v.width, v.height, v.fps), 0)
  end
  assert(scaler:SetSourceFormat(_G[source]) == 0, "source format refused")
  assert(scaler:SetDestFormat(_G[output]) == 0, "output format refused")
  scaler:Care()
  local info = scaler:GetOutputInfo()
  say("vproc", "source %s, output %s: %dx%d at %g fps", source, output, info.width, info.height, info.frameRate)
  local title, message = settings.box.name, string.format("%s %dx%d %gfps %dk", v.format, info.width,
    info.height, info.frameRate, v.bitrate)
  scaler:ShowPrompt({ title = title, message = message, lock = 1 })
  say("vproc", "prompt shown: '%s' / '%s'", title, message)

  local has_sim, sim = pcall(require, "vproc_chipsim")
  if not has_sim or not sim.active then
    say("vproc", "no picture: the simulated chip's controls (vproc_chipsim) are not in this build")
    part_ran("vproc")
    return info
  end
  local picture = env("DEMO_WORK") .. "/scaler.png"
  if not sim.write_png(picture) then error("could not write the picture " .. picture, 0) end
  -- What the file says of itself: the PNG signature, then the size in its header.
  local f = assert(io.open(picture, "rb"))
  local head = f:read(24) or ""
  local bytes = f:seek("end")
  f:close()
  if #head < 24 or head:sub(1, 8) ~= "\137PNG\r\n\26\n" or head:sub(13, 16) ~= "IHDR" then
    error("the picture " .. picture .. " is not a PNG file", 0)
  end
  local width, height = string.unpack(">I4I4", head, 17)
  say("vproc", "picture of the output: %s (%dx%d, %d bytes)", picture, width, height, bytes)
  part_ran("vproc")
  return info
end

-- capgate: hand the capture format to the video and audio capture drivers through their
-- arguments files (settings.capture; on the host, FIFOs read by run-demo's simulated
-- drivers). The video format is what the scaler delivers, or the settings' when there is no
-- scaler. The records are handed over once per push; releasing the objects closes the files.
local pixel_clocks = {  -- Hz, of the common HDMI timings
  ["1920x1080p60"] = 148500000, ["1920x1080p50"] = 148500000,
  ["1920x1080p30"] = 74250000, ["1920x1080p25"] = 74250000,
  ["1280x720p60"] = 74250000, ["1280x720p50"] = 74250000,
}

local function capture_part(settings, output)
  if not optional("capgate") then return end
  local files = settings.capture
  if files.vin_args == "" or files.ain_args == "" then
    skip("capgate", "no capture drivers' arguments files (run-demo started no simulated drivers)")
    return
  end
  local width, height, fps = settings.video.width, settings.video.height, settings.video.fps
  if output and output.width > 0 then width, height, fps = output.width, output.height, output.frameRate end
  local format = string.format("%dx%dp%s", width, height, frame_rate_name(fps))

  say("capgate", "opening the VIN arguments file (the open hands over the default record): %s", files.vin_args)
  local vin = AVIN.createVinArgs(files.vin_args)
  if not vin then error("could not open the video driver's arguments file " .. files.vin_args, 0) end
  local period_name = "AMBA_VIDEO_FPS_" .. frame_rate_name(fps)
  local period = _G[period_name]
  if not period then period, period_name = AMBA_VIDEO_FPS(fps), string.format("AMBA_VIDEO_FPS(%g)", fps) end
  local ok, err = vin:UpdateArgs({
    video_src = "mdin3xx", format_name = format,
    cap_start_x = 0, cap_start_y = 0, cap_cap_w = width, cap_cap_h = height,
    line_width = width, f0_height = height, f1_height = height,
    frame_rate = period, interlaced = false, video_format = AMBA_VIDEO_FORMAT_PROGRESSIVE,
    aspect_ratio = width * 9 == height * 16 and AMBA_VIDEO_RATIO_16_9 or AMBA_VIDEO_RATIO_AUTO,
    input_type = AMBA_VIDEO_TYPE_YUV_BT1120, bit_resolution = AMBA_VIDEO_BITS_16,
    input_format = AMBA_VIN_INPUT_FORMAT_YUV_422_PROG,
    pixel_freq = pixel_clocks[format], signal_locked = true,
  })
  if not ok then error("video record not handed over: " .. tostring(err), 0) end
  say("capgate", "VIN record handed over: %s, frame_rate %d (%s)", format, period, period_name)

  local ain = AVIN.createAinArgs(files.ain_args)
  if not ain then error("could not open the audio driver's arguments file " .. files.ain_args, 0) end
  local audio = settings.audio
  ok, err = ain:UpdateArgs({ audio_src = "hdmi", sampling = audio.samplerate, channels = audio.channels,
    bit_width = 16 })
  if not ok then error("audio record not handed over: " .. tostring(err), 0) end
  say("capgate", "AIN record handed over: %d Hz, %d channels, 16 bits: %s", audio.samplerate, audio.channels,
    files.ain_args)

  -- The last reference gone, an object closes its file (its finalizer runs in the next full
  -- collection): the video driver's first, then the audio driver's.
  vin = nil
  collectgarbage()
  ain = nil
  collectgarbage()
  say("capgate", "arguments files closed")
  part_ran("capgate")
end

-- linkmesh: a bonded link between two test objects on loopback, a sender towards a receiver
-- over two pipes, and a short speed test over it. The engine reports the rates of each
-- one-second window on its INFO channel; the part logs that channel into a JSON file in the
-- work folder and reads the reports from there. The VPN link itself (create_link) makes a
-- TUN interface, which needs root, /dev/net/tun and a network namespace of its own so that
-- the host's routes stay untouched: the demo leaves it to the module's namespace test.
local function bonded_link_part()
  if not optional("linkmesh") then return end
  local L = LINKMESH
  local work = env("DEMO_WORK")
  local log_path = work .. "/linkmesh-info.json"
  L.init_log()
  L.enable_log_console(L.LOG_INFO, false)
  L.enable_log_console(L.LOG_PIPE_STATE, false)
  if not L.add_log_file2(L.LOG_INFO, log_path, L.LOG_FMT_JSON) then
    error("linkmesh: the engine refused the log file " .. log_path, 0)
  end
  local function reports(kind)
    local out = {}
    local f = io.open(log_path, "rb")
    if not f then return out end
    for line in f:lines() do
      local kbps = line:match('"msg":"' .. kind .. ' speed: (%d+) Kbps"}$')
      if kbps then out[#out + 1] = tonumber(kbps) end
    end
    f:close()
    return out
  end

  -- Both ends encrypt with a password made for this run (none is built into the script).
  local random = assert(io.open("/dev/urandom", "rb"))
  local options = L.bonding_options()
  options.crypto_password = random:read(16):gsub(".", function(c) return string.format("%02x", c:byte()) end)
  random:close()

  local recv, send = L.create_test_recv(), L.create_test_send()
  local ok, err = pcall(function()
    local port = recv:add_listener("127.0.0.1", 0)
    if port <= 0 then error("linkmesh: the receiver could not listen on 127.0.0.1", 0) end
    if not recv:start(options) then error("linkmesh: the receiving test did not start", 0) end
    say("linkmesh", "receiving test listening on 127.0.0.1:%d (UDP)", port)
    local first = send:add_client_pipe(1, "127.0.0.1", port, nil)
    local second = send:add_client_pipe(1, "127.0.0.1", port, "127.0.0.1")
    if first <= 0 or second <= 0 then error("linkmesh: the sender's pipes were not added", 0) end
    say("linkmesh", "sending test: pipe %d and pipe %d (bound to 127.0.0.1) towards 127.0.0.1:%d", first, second,
      port)
    if not send:start(options) then error("linkmesh: the sending test did not start", 0) end
    say("linkmesh", "speed test running, encrypted (a password made for this run)")
    -- Two one-second windows of the sender, bounded.
    wait_until(function() return #reports("Send") >= 2 end, 6000)
  end)
  send:stop()
  recv:stop()
  send, recv = nil, nil
  collectgarbage()
  local sent, received = reports("Send"), reports("Recv")
  L.init_log()
  if not ok then error(err, 0) end
  if #sent == 0 then error("linkmesh: the sending test reported no rate within 6 s", 0) end
  say("linkmesh", "sender reported %d window(s): %s Kbps", #sent, table.concat(sent, ", "))
  say("linkmesh", "receiver reported %d window(s): %s Kbps", #received, table.concat(received, ", "))
  say("linkmesh", "speed test stopped, both test objects released")

  local uid = run("id -u"):match("%d+")
  local why
  if uid ~= "0" then
    why = "the TUN link needs root (running as uid " .. tostring(uid) .. ")"
  elseif select(2, run("test -c /dev/net/tun")) ~= 0 then
    why = "the TUN link needs /dev/net/tun, which this host lacks"
  else
    why = "the TUN link needs its own network namespace; see modules/linkmesh tests (netns_test.cpp)"
  end
  skipped[#skipped + 1] = "linkmesh TUN link: " .. why
  say("linkmesh", "TUN link skipped: %s", why)
  part_ran("linkmesh")
end

-- ---- the modem: modemchat on the serial port -----------------------------------------------

local function modem_part(settings)
  local port = env("DEMO_MODEM")
  local command = table.concat({
    "modemchat", "-p", shq(port), "-s", "115200,8,N,1", "-t", "2",
    "--say", shq([[ATE0\r]]), "-e", shq("OK"),
    "--say", shq([[AT+CGMI\r]]), "-e", shq([[\r\n([A-Z0-9-]+)\r\n/maker=\1\n/-]]),
    "--say", shq([[AT+CSQ\r]]), "-e", shq([[[+]CSQ: ([0-9]+),([0-9]+)/signal=\1 ber=\2\n/-]]),
    "--say", shq([[AT+COPS?\r]]), "-e", shq([["([^"]*)"/operator=\1\n/.]]),
  }, " ")
  say("script", "modemchat talks to the modem on %s", port)
  local out, status = run(command)
  if status ~= 0 then
    error("modemchat ended with status " .. status .. ": " .. out, 0)
  end
  local found = {}
  for key, value in out:gmatch("(%w+)=([^\n]*)\n") do found[key] = value end
  say("modemchat", "maker %s, signal %s (ber %s), operator %s", found.maker or "?",
    (found.signal or "?"):match("^%d+") or "?", found.signal and found.signal:match("ber=(%d+)") or "?",
    found.operator or "?")
  settings.modem.maker = found.maker or ""
  settings.modem.operator = found.operator or ""
  settings.modem.signal = tonumber((found.signal or ""):match("^%d+")) or 0
end

-- ---- the relay: portrelay in front of the server -------------------------------------------

local function relay_part(settings, work)
  local log = work .. "/portrelay.log"
  -- The port was free when run-demo looked; should something have taken it since, the
  -- relay fails to bind and the next ports are tried.
  for attempt = 0, 4 do
    local port = settings.uplink.relay_port + attempt
    local pid = start(string.format("exec portrelay --tcp --listen %s --to %s",
      shq("127.0.0.1:" .. port), shq(settings.uplink.server)), log)
    wait_until(function() return not alive(pid) or listening(pid, port) end, 10000)
    if alive(pid) and listening(pid, port) then
      settings.uplink.relay_port = port
      say("portrelay", "relaying 127.0.0.1:%d -> %s (pid %d)", port, settings.uplink.server, pid)
      return pid
    end
    stop(pid)
    local f = io.open(log)
    local text = f and f:read("a") or ""
    if f then f:close() end
    if not text:find("Fail to bind", 1, true) then
      error("portrelay did not come up: " .. text, 0)
    end
    say("portrelay", "port %d is taken, trying the next", port)
  end
  error("portrelay found no free port", 0)
end

-- ---- the management server session -----------------------------------------------------------

local function answer_start_push(client, msg, settings)
  settings.push.url = msg.cPushUrl
  settings.push.watermark = msg.cWatermark
  settings.push.active = 1
  local output = scaler_part(settings)
  capture_part(settings, output)
  local v, a = settings.video, settings.audio
  return client:SendMessage("S2C_START_PUSH_RES", {
    cVideoFormat = v.format,
    cVideoDimension = string.format("%dx%d", v.width, v.height),
    cVideoFPS = string.format("%.2f", v.fps),
    cVideoBitrate = tostring(v.bitrate),
    cAudioFormat = a.format,
    cAudioSampleRate = tostring(a.samplerate),
    cAudioChannelCount = tostring(a.channels),
    cAudioBitrate = tostring(a.bitrate),
    iRetCode = 0,
  })
end

-- Commands of our server: 3 sets the video bitrate (kbit/s in iReserve).
local commands = {
  [3] = function(settings, value)
    if value < 100 or value > 20000 then return -1 end
    settings.video.bitrate = value
    return 0
  end,
}

local function session(settings)
  local id = settings.box.id
  local client = INTERACTIONS.ZORVAN.createNew("demo", "127.0.0.1", settings.uplink.relay_port, id)
  client:Start()
  if not wait_until(function() return client:CheckStatus() == "NORMAL" end, 10000) then
    local status = table.concat({ client:CheckStatus() }, " ")
    client:Stop()
    error("the client did not connect: " .. status, 0)
  end
  say("script", "connected to the server through the relay (session %d)", client:GetCurrentSession())
  -- The login keys are the module's defaults; the script never handles them.
  assert(client:SendMessage("C2S_LOGIN_REQ", {}), "login request not sent")
  say("script", "sent C2S_LOGIN_REQ as %s", id)

  local done = false
  local handlers = {
    C2S_LOGIN_RES = function(msg)
      say("script", "login %s (iRetCode %d)", msg.iRetCode == 0 and "accepted" or "refused", msg.iRetCode)
      if msg.iRetCode ~= 0 then error("login refused", 0) end
    end,
    S2C_START_PUSH_REQ = function(msg)
      say("script", "push request: type %d to %s", msg.iType, msg.cPushUrl)
      assert(answer_start_push(client, msg, settings), "push answer not sent")
      say("script", "answered S2C_START_PUSH_RES with %s %dx%d", settings.video.format, settings.video.width,
        settings.video.height)
    end,
    S2C_OVERLAY_ADD_REQ = function(msg)
      settings.overlay.id = msg.iResourcesID
      settings.overlay.text = msg.cContent
      settings.overlay.x = msg.iXVal
      settings.overlay.y = msg.iYVal
      say("script", "overlay %d '%s' at %d,%d", msg.iResourcesID, msg.cContent, msg.iXVal, msg.iYVal)
      assert(client:SendMessage("S2C_OVERLAY_ADD_RES", { iResourcesID = msg.iResourcesID, iRetCode = 0 }))
    end,
    S2C_CMD_REQ = function(msg)
      local command = commands[msg.iCMD]
      local code = command and command(settings, msg.iReserve) or -1
      say("script", "command %d (%d): %s", msg.iCMD, msg.iReserve, code == 0 and "done" or "refused")
      assert(client:SendMessage("S2C_CMD_RES", { iRetCode = code }))
      -- A heartbeat with the box's state after the change.
      assert(client:SendMessage("C2S_HEARTBEAT_REQ", { iStatus = 1, iCpu = 12, iMemory = 34, iStorage = 5,
        iNetwork = settings.modem.signal }))
      say("script", "sent C2S_HEARTBEAT_REQ")
    end,
    C2S_HEARTBEAT_RES = function(msg)
      say("script", "heartbeat answered (iRetCode %d)", msg.iRetCode)
    end,
    S2C_STOP_PUSH_REQ = function()
      settings.push.active = 0
      assert(client:SendMessage("S2C_STOP_PUSH_RES", { iRetCode = 0 }))
      say("script", "push stopped, answered S2C_STOP_PUSH_RES")
      done = true
    end,
  }

  local ok, err = pcall(wait_until, function()
    local state, msg = client:CheckStatus()
    if state == "MSG_PENDING" then
      local handler = msg and handlers[msg.code]
      if handler then
        handler(msg)
      else
        say("script", "ignored %s", msg and msg.code or "an unreadable frame")
      end
      client:ClearPending()
    elseif state == "RETRYING" or state == "ERROR" then
      error("connection lost: " .. table.concat({ client:CheckStatus() }, " "), 0)
    end
    return done
  end, 30000)
  client:Stop()
  say("script", "logged out (client stopped)")
  if not ok then error(err, 0) end
  if not err then error("the server's requests did not all come in time", 0) end
end

-- ---- the run ---------------------------------------------------------------------------------

local function main()
  local work = env("DEMO_WORK")
  modem_part(appliance)
  bonded_link_part()
  local relay_pid = relay_part(appliance, work)
  local ok, err = pcall(session, appliance)
  if not stop(relay_pid) then
    say("script", "portrelay (pid %d) did not stop", relay_pid)
  end
  say("portrelay", "stopped")
  if not ok then error(err, 0) end

  -- Closing the group of changes: onChanged callbacks, then the file is rewritten.
  CONFIGS.Submit()
  local original = {}
  for line in io.lines(env("DEMO_CONFIG_ORIGINAL")) do original[line] = true end
  local count, changed = 0, {}
  for line in io.lines(config_file) do
    if not line:match("^%-%-") then
      count = count + 1
      if not original[line] then changed[#changed + 1] = line end
    end
  end
  say("config", "submitted and saved %s: %d settings, %d changed:", config_file:match("[^/]+$"), count, #changed)
  for _, line in ipairs(changed) do say("config", "  %s", line) end

  -- The summary: what ran and what did not.
  say("script", "done: %s ran", table.concat(ran, ", "))
  for _, line in ipairs(skipped) do say("script", "skipped %s", line) end
end

local ok, err = pcall(main)
if not ok then
  say("script", "FAILED: %s", tostring(err))
  os.exit(1, true)
end
