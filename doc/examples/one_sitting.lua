-- The box in one sitting: its settings from a file, every request of the management
-- server answered from them (the push to start and to stop, overlays, commands) with the
-- heartbeat kept going, a prompt on the scaler, and the capture format handed to the video
-- driver. Written from the reference pages alone.
--
--   lua5.3 one_sitting.lua SETTINGS_FILE SERVER_HOST SERVER_PORT SCALER_NODE VIN_ARGS_FILE
--
-- Ends with status 0 once the server has stopped the push, with an error otherwise.
--
-- On a development host it runs against the project's simulators, from the source tree
-- after `make build`: the simulated management server (examples/zorvan_server.py, which
-- writes its port into the --ready file once it listens), the simulated scaler chip
-- (build/default/platform/libchipsim.so, preloaded, answering for the node CHIPSIM_DEVICE
-- names; nothing is made there) and a plain file as the video driver's arguments file:
--
--   mkfifo /tmp/server.ready
--   python3 examples/zorvan_server.py --ready /tmp/server.ready &
--   read port relay < /tmp/server.ready
--   printf 'box.video.width = 1920\nbox.video.height = 1080\n' > /tmp/box.conf
--   : > /tmp/vin0_args
--   LUA_CPATH='build/default/lua/?.so;;' LD_PRELOAD=build/default/platform/libchipsim.so \
--     CHIPSIM_DEVICE=/tmp/i2c-scaler CHIPSIM_ADDRESS=0x6E \
--     lua5.3 doc/examples/one_sitting.lua /tmp/box.conf 127.0.0.1 "$port" /tmp/i2c-scaler /tmp/vin0_args
--
-- (installed, the script is share/doc/vesper-native/examples/one_sitting.lua). The server
-- asks for a push, an overlay and its command 3 (video bitrate 2500), waits for a heartbeat,
-- stops the push and ends when the client has stopped; /tmp/box.conf is then rewritten with
-- what changed.
require "prefvault"
require "interactions"
require "vproc"
require "capgate"

local settings_file, host, port, scaler_node, vin_file = arg[1], arg[2], math.tointeger(tonumber(arg[3])), arg[4], arg[5]
if not (settings_file and host and port and scaler_node and vin_file) then
  error("usage: lua5.3 one_sitting.lua SETTINGS_FILE SERVER_HOST SERVER_PORT SCALER_NODE VIN_ARGS_FILE", 0)
end

-- ---- settings (prefvault) -------------------------------------------------------------
-- Typed members with their defaults.
local function int(default) return { type = "int", value = default } end
local function text(default) return { type = "string", value = default } end

-- The root lives in a global of its name: the settings file addresses it as box.
box = CONFIGS.InstanceOf({
  type = "object",
  members = {
    id = text("VESPER-0001"),
    name = text("encoder"),
    video = { type = "object", members = {
      format = text("H264"), width = int(1280), height = int(720), fps = int(30), bitrate = int(2000) } },
    audio = { type = "object", members = {
      format = text("AAC"), samplerate = int(48000), channels = int(2), bitrate = int(128) } },
    push = { type = "object",
      onChanged = function(push) print("push settings changed: " .. push.url) end,
      members = {
        url = text(""),
        active = { type = "bool", value = 0 },  -- a boolean default is a number
      } },
    overlay = { type = "object", members = { id = int(0), text = text("") } },
  },
}, "box")
if not box:LoadFile(settings_file) then
  error("could not load the settings from " .. settings_file, 0)
end
box:ResetChanges()
local video, audio = box.video, box.audio
print(string.format("settings: %s, %s %dx%d at %d fps, %d kbit/s", box.name, video.format, video.width,
  video.height, video.fps, video.bitrate))

-- ---- scaler (vproc) -------------------------------------------------------------------
local scaler = VPROC.createNew(scaler_node, 0xDC)
if not scaler then error("the scaler did not come up on " .. scaler_node, 0) end
local source = _G[string.format("VIDSRC_%dx%dp60", video.width, video.height)]
local output = _G[string.format("VIDOUT_%dx%dp%d", video.width, video.height, video.fps)]
if not source or not output then error("the scaler has no format for these settings", 0) end
assert(scaler:SetSourceFormat(source) == 0 and scaler:SetDestFormat(output) == 0)
scaler:Care()
local shown = scaler:GetOutputInfo()
scaler:ShowPrompt({ title = box.name, message = "waiting for the server", lock = 1 })

-- ---- capture hand-over (capgate) --------------------------------------------------------
local function hand_over_capture()
  local vin = AVIN.createVinArgs(vin_file)  -- hands the default record over
  if not vin then error("could not open " .. vin_file, 0) end
  local period = _G["AMBA_VIDEO_FPS_" .. video.fps] or AMBA_VIDEO_FPS(video.fps)
  local ok, err = vin:UpdateArgs({
    video_src = "hdmi", format_name = string.format("%dx%dp%d", shown.width, shown.height, video.fps),
    cap_cap_w = shown.width, cap_cap_h = shown.height,
    line_width = shown.width, f0_height = shown.height, f1_height = shown.height,
    frame_rate = period, video_format = AMBA_VIDEO_FORMAT_PROGRESSIVE,
    aspect_ratio = AMBA_VIDEO_RATIO_16_9, input_type = AMBA_VIDEO_TYPE_YUV_BT1120,
    bit_resolution = AMBA_VIDEO_BITS_16, input_format = AMBA_VIN_INPUT_FORMAT_YUV_422_PROG,
    signal_locked = true,
  })
  if not ok then error("the video driver did not take the record: " .. err, 0) end
  print("capture record handed over: " .. shown.width .. "x" .. shown.height)
end

-- ---- the server (interactions) ----------------------------------------------------------
local client = INTERACTIONS.ZORVAN.createNew("uplink", host, port, box.id)

local function heartbeat()
  client:SendMessage("C2S_HEARTBEAT_REQ", { iStatus = box.push.active and 1 or 0, iCpu = 12, iMemory = 34 })
end

-- The server's commands this box knows: 3 sets the video bitrate (kbit/s in iReserve).
local commands = {
  [3] = function(value)
    if value < 100 or value > 20000 then return -1 end
    video.bitrate = value
    return 0
  end,
}

-- One handler per message the server may send; every request gets its answer.
local done = false
local handlers = {
  C2S_LOGIN_RES = function(message)
    if message.iRetCode ~= 0 then error("the server refused the login: " .. message.iRetCode, 0) end
  end,
  C2S_HEARTBEAT_RES = function() end,
  S2C_START_PUSH_REQ = function(message)
    box.push.url = message.cPushUrl
    box.push.active = true
    hand_over_capture()
    scaler:ShowPrompt({ title = box.name, message = "pushing to " .. message.cPushUrl, lock = 1 })
    client:SendMessage("S2C_START_PUSH_RES", {
      cVideoFormat = video.format, cVideoDimension = shown.width .. "x" .. shown.height,
      cVideoFPS = string.format("%.2f", shown.frameRate), cVideoBitrate = video.bitrate,
      cAudioFormat = audio.format, cAudioSampleRate = audio.samplerate,
      cAudioChannelCount = audio.channels, cAudioBitrate = audio.bitrate, iRetCode = 0 })
  end,
  S2C_OVERLAY_ADD_REQ = function(message)
    box.overlay.id = message.iResourcesID
    box.overlay.text = message.cContent
    scaler:ShowPrompt({ title = box.name, message = message.cContent, lock = 1 })
    client:SendMessage("S2C_OVERLAY_ADD_RES", { iResourcesID = message.iResourcesID, iRetCode = 0 })
  end,
  S2C_OVERLAY_DEL_REQ = function(message)
    if box.overlay.id == message.iResourcesID then
      box.overlay.id, box.overlay.text = 0, ""
      scaler:HidePrompt()
    end
    client:SendMessage("S2C_OVERLAY_DEL_RES", { iResourcesID = message.iResourcesID })
  end,
  S2C_CMD_REQ = function(message)
    local command = commands[message.iCMD]
    client:SendMessage("S2C_CMD_RES", { iRetCode = command and command(message.iReserve) or -1 })
    heartbeat()  -- the state after the command, at once
  end,
  S2C_STOP_PUSH_REQ = function()
    box.push.active = false
    client:SendMessage("S2C_STOP_PUSH_RES", { iRetCode = 0 })
    done = true
  end,
}

client:Start()
local session = -1
for _ = 1, 1500 do  -- 30 seconds at most
  local state, message = client:CheckStatus()
  if state == "NORMAL" and client:GetCurrentSession() ~= session then
    session = client:GetCurrentSession()
    client:SendMessage("C2S_LOGIN_REQ", {})
  elseif state == "MSG_PENDING" then
    local handler = message and handlers[message.code]
    if handler then handler(message) end  -- anything else needs no answer
    client:ClearPending()
  elseif state == "NORMAL" and client:GetTimeToLastHeartbeat() > 10000 then
    heartbeat()
  end
  if done then break end
  INTERACTIONS.SleepMs(20)
end
client:Stop()
CONFIGS.Submit()  -- runs push's onChanged and rewrites the settings file
if not done then error("the server did not stop the push in time", 0) end
print("push stopped, settings saved")
