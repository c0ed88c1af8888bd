-- The script interface of LINKMESH: classes, properties, methods, conversions, errors.
local kit = require "vesper_testkit"
assert(require "linkmesh" == LINKMESH)

local L = LINKMESH

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

-- Runs fn with the engine's INFO and PIPE_STATE channels also written to a file in the
-- given format; returns what was written.
local function logged(fn, format)
  local path = os.tmpname()
  L.init_log()
  L.enable_log_console(L.LOG_INFO, false)
  L.enable_log_console(L.LOG_PIPE_STATE, false)
  assert.is_true(L.add_log_file2(L.LOG_INFO, path, format or L.LOG_FMT_TEXT))
  assert.is_true(L.add_log_file2(L.LOG_PIPE_STATE, path, format or L.LOG_FMT_TEXT))
  fn()
  L.init_log()
  local text = read_file(path)
  os.remove(path)
  return text
end

local OPTION_DEFAULTS = {
  { "conv_id", 0 }, { "mtu", 1400 }, { "send_window_size", 64 }, { "recv_window_size", 512 },
  { "nodelay", 0 }, { "fast_resend", 0 }, { "no_congestion_ctrl", false }, { "update_interval", 10 },
  { "data_shards", 0 }, { "parity_shards", 0 }, { "crypto_password", "" }, { "max_net_latency", 1000 },
  { "min_rto", 50 },
}

local PIPE_INFO = {
  { "state", "string" }, { "error_code", "integer" }, { "last_rx_time", "float" },
  { "last_handshake_time", "float" }, { "last_handshake_ack_time", "float" }, { "handshake_loss", "integer" },
  { "trust_level", "integer" }, { "trust_ssthresh", "integer" }, { "exact_rtt", "integer" },
  { "rtt_delta", "integer" }, { "srtt", "integer" }, { "rto", "integer" }, { "ssthresh", "integer" },
  { "cwnd", "integer" }, { "incr", "integer" }, { "longterm_tx_start_time", "float" },
  { "longterm_tx_pkgs", "float" }, { "longterm_tx_pkgs_bytes", "float" }, { "longterm_tx_loss", "float" },
  { "longterm_tx_loss_bytes", "float" }, { "longterm_tx_fast_retrans", "float" },
  { "longterm_tx_fast_retrans_bytes", "float" }, { "longterm_tx_bytes", "float" },
  { "longterm_tx_pkg_rate", "float" }, { "longterm_tx_bitrate", "float" }, { "longterm_tx_pkg_loss_rate", "float" },
  { "longterm_tx_pkg_fast_retrans_rate", "float" }, { "shorterm_tx_pkg_rate", "integer" },
  { "shorterm_tx_pkg_loss_rate", "integer" }, { "shorterm_tx_pkg_fast_retrans_rate", "integer" },
  { "shorterm_tx_bitrate", "integer" }, { "longterm_rx_start_time", "float" }, { "longterm_rx_pkgs", "float" },
  { "longterm_rx_bytes", "float" }, { "longterm_rx_pkg_rate", "float" }, { "longterm_rx_bitrate", "float" },
  { "shorterm_rx_pkg_rate", "integer" }, { "shorterm_rx_bitrate", "integer" },
}

describe("LINKMESH registration", function()
  it("holds every class and function", function()
    for _, name in ipairs { "base_bonding_options", "bonding_options", "base_pipe_info", "pipe_info",
                            "base_linkmesh", "linkmesh", "test_speed", "test_send", "test_recv" } do
      assert.is_table(L[name], name)
    end
    for _, name in ipairs { "create_new", "create_test_send", "create_test_recv", "init_log", "set_log_level",
                            "enable_log_console", "add_log_file", "add_log_file2" } do
      assert.is_function(rawget(L, name), name)
    end
  end)

  it("links each derived class to its base", function()
    for _, pair in ipairs { { "bonding_options", "base_bonding_options" }, { "pipe_info", "base_pipe_info" },
                            { "linkmesh", "base_linkmesh" }, { "test_send", "test_speed" },
                            { "test_recv", "test_speed" } } do
      local derived, base = getmetatable(L[pair[1]]), getmetatable(L[pair[2]])
      assert.are.equal(base, rawget(derived, "__parent"), pair[1])
      assert.are.equal(rawget(base, "__class"), rawget(rawget(derived, "__class"), "__parent"), pair[1])
    end
    assert.is_nil(rawget(getmetatable(L.test_speed), "__parent"))
    assert.is_nil(rawget(getmetatable(L.base_linkmesh), "__parent"))
  end)

  it("has constants with their values, read-only", function()
    local rows = { { "LOG_INFO", 0 }, { "LOG_KCP", 1 }, { "LOG_FEC", 2 }, { "LOG_CRYPTO", 3 },
                   { "LOG_PIPE_STATE", 4 }, { "LOG_TX", 5 }, { "LOG_RX", 6 }, { "LOG_HANDSHAKE", 7 },
                   { "LOG_ROUTE", 8 }, { "LOG_MAX", 9 }, { "LOG_FMT_JSON", 74 }, { "LOG_FMT_CSV", 67 },
                   { "LOG_FMT_KEYVALUE", 75 }, { "LOG_FMT_TEXT", 84 } }
    for _, row in ipairs(rows) do
      assert.are.equal(row[2], L[row[1]], row[1])
      assert.are.equal("integer", math.type(L[row[1]]), row[1])
      local ok, err = pcall(function() L[row[1]] = 1 end)
      assert.is_false(ok)
      assert.truthy(err:find("'" .. row[1] .. "' is read-only", 1, true), err)
      assert.are.equal(row[2], L[row[1]])
    end
  end)

  it("constructs only bonding_options", function()
    for _, name in ipairs { "base_bonding_options", "base_pipe_info", "pipe_info", "base_linkmesh", "linkmesh",
                            "test_speed", "test_send", "test_recv" } do
      assert.is_false(pcall(L[name]), name)
    end
    local o = L.bonding_options(1, "ignored", {})
    assert.are.equal(1400, o.mtu)
  end)

  it("registers exactly the properties and methods of each class", function()
    local function keys(t)
      local out = {}
      for k in pairs(t or {}) do out[#out + 1] = k end
      table.sort(out)
      return out
    end
    local function names(rows)
      local out = {}
      for _, row in ipairs(rows) do out[#out + 1] = row[1] end
      table.sort(out)
      return out
    end
    local options = getmetatable(L.bonding_options())
    assert.are.same(names(OPTION_DEFAULTS), keys(rawget(options, "__propget")))
    assert.are.same(names(OPTION_DEFAULTS), keys(rawget(options, "__propset")))
    local info = getmetatable(L.create_new():get_pipe_info(1))
    assert.are.same(names(PIPE_INFO), keys(rawget(info, "__propget")))
    assert.are.same({}, keys(rawget(info, "__propset")), "pipe_info is read-only")
    local link = getmetatable(L.create_new())
    local methods = {}
    for k, v in pairs(link) do
      if type(v) == "function" and not k:find("^__") then methods[#methods + 1] = k end
    end
    table.sort(methods)
    assert.are.same({ "add_client_pipe", "add_listener", "create_link", "destroy_link", "get_connections",
                      "get_peer_pipe_info", "get_pipe_info", "get_pipe_state", "get_pipes", "remove_listener",
                      "remove_pipe" }, methods)
    local speed = getmetatable(L.create_test_send())
    assert.are.equal("test_send", rawget(speed, "__type"))
    local base = rawget(speed, "__parent")
    methods = {}
    for k, v in pairs(base) do
      if type(v) == "function" and not k:find("^__") then methods[#methods + 1] = k end
    end
    table.sort(methods)
    assert.are.same({ "add_client_pipe", "add_listener", "remove_listener", "remove_pipe", "start", "stop" }, methods)
    for _, name in ipairs { "base_bonding_options", "base_pipe_info", "base_linkmesh" } do
      local class = rawget(getmetatable(L[name]), "__class")
      assert.are.same({}, keys(rawget(class, "__propget")), name .. " has no members")
    end
  end)

  it("yields its global table from require and fills that one table", function()
    package.loaded.linkmesh = nil
    local before = L
    assert.are.equal(before, require "linkmesh")
    assert.are.equal(before, LINKMESH, "reopened, not replaced")
  end)
end)

describe("bonding_options", function()
  it("starts with the defaults", function()
    local o = L.bonding_options()
    for _, row in ipairs(OPTION_DEFAULTS) do
      assert.are.equal(row[2], o[row[1]], row[1])
      if type(row[2]) == "number" then assert.are.equal("integer", math.type(o[row[1]]), row[1]) end
    end
  end)

  it("keeps what is written, each object its own copy", function()
    local a, b = L.bonding_options(), L.bonding_options()
    local n = 1
    for _, row in ipairs(OPTION_DEFAULTS) do
      if math.type(row[2]) == "integer" then
        a[row[1]] = 1000 + n
        n = n + 1
      end
    end
    n = 1
    for _, row in ipairs(OPTION_DEFAULTS) do
      if math.type(row[2]) == "integer" then
        assert.are.equal(1000 + n, a[row[1]], row[1])
        assert.are.equal(row[2], b[row[1]], row[1])
        n = n + 1
      end
    end
    a.mtu = -5
    assert.are.equal(-5, a.mtu, "no range check")
  end)

  it("stores the truth of a value in no_congestion_ctrl", function()
    local rows = { { 0, true }, { 1, true }, { "", true }, { "no", true }, { {}, true }, { true, true },
                   { false, false }, { nil, false } }
    for i, row in ipairs(rows) do
      local o = L.bonding_options()
      o.no_congestion_ctrl = not row[2]
      o.no_congestion_ctrl = row[1]
      assert.are.equal(row[2], o.no_congestion_ctrl, "row " .. i)
    end
  end)

  it("stores crypto_password as text, numbers in their text form", function()
    local rows = { { "secret", "secret" }, { 12, "12" }, { 1.5, "1.5" }, { "a\0b", "a\0b" } }
    for _, row in ipairs(rows) do
      local o = L.bonding_options()
      o.crypto_password = row[1]
      assert.are.equal(row[2], o.crypto_password)
    end
    for _, bad in ipairs { {}, true } do
      local o = L.bonding_options()
      assert.has_error(function() o.crypto_password = bad end)
    end
    assert.has_error(function() L.bonding_options().crypto_password = nil end)
  end)

  it("refuses non-integers for the integer fields", function()
    local o = L.bonding_options()
    for _, bad in ipairs { "x", 1.5, {}, true } do
      local ok, err = pcall(function() o.mtu = bad end)
      assert.is_false(ok)
      assert.truthy(err:find("number") or err:find("integer"), err)
    end
    o.mtu = "1500"
    assert.are.equal(1500, o.mtu, "numeric text converts")
  end)
end)

describe("pipe_info", function()
  it("reads all zero for a pipe the engine does not know, each property of its type", function()
    local m = L.create_new()
    for _, info in ipairs { m:get_pipe_info(7), m:get_peer_pipe_info(7) } do
      for _, row in ipairs(PIPE_INFO) do
        local v = info[row[1]]
        if row[2] == "string" then
          assert.are.equal("IDLE", v)
        else
          assert.are.equal(row[2], math.type(v), row[1])
          assert.are.equal(0, v, row[1])
        end
      end
    end
  end)

  it("refuses a write to every property", function()
    local info = L.create_new():get_pipe_info(1)
    for _, row in ipairs(PIPE_INFO) do
      local ok, err = pcall(function() info[row[1]] = 1 end)
      assert.is_false(ok)
      assert.truthy(err:find("no member named '" .. row[1] .. "'", 1, true), err)
    end
  end)
end)

describe("linkmesh", function()
  it("is made with /dev/net/tun for nil, none and an empty path", function()
    for _, make in ipairs { function() return L.create_new() end, function() return L.create_new(nil) end,
                            function() return L.create_new("") end } do
      local text = logged(function()
        assert.are.equal("", make():create_link(L.bonding_options(), "no/name"))
      end)
      assert.truthy(text:find("link on /dev/net/tun: name refused", 1, true), text)
    end
    local text = logged(function()
      assert.are.equal("", L.create_new("/nonexistent/tun"):create_link(L.bonding_options(), ""))
    end)
    assert.truthy(text:find("cannot open /nonexistent/tun", 1, true), text)
  end)

  it("adds, lists and removes pipes and listeners", function()
    local m = L.create_new()
    assert.are.same({}, m:get_pipes())
    assert.are.same({}, m:get_connections())
    local port = m:add_listener("127.0.0.1", 0)
    assert.is_true(port > 0)
    local p1 = m:add_client_pipe(1, "127.0.0.1", port, nil)
    local p2 = m:add_client_pipe(2, "127.0.0.1", port, "127.0.0.1")
    assert.are.same({ p1, p2 }, m:get_pipes())
    assert.are.equal("IDLE", m:get_pipe_state(p1), "idle until the link starts the engine")
    assert.are.equal("IDLE", m:get_pipe_info(p1).state)
    assert.is_true(m:remove_pipe(p1))
    assert.is_false(m:remove_pipe(p1))
    assert.are.equal("DEAD", m:get_pipe_state(p1))
    assert.are.equal("UNKNOWN", m:get_pipe_state(99))
    assert.are.same({ p2 }, m:get_pipes())
    assert.is_true(m:remove_listener(port))
    assert.is_false(m:remove_listener(port))
  end)

  it("passes nil texts as null and cuts ports to 16 bits", function()
    local m = L.create_new()
    assert.is_true(m:add_client_pipe(1, nil, 80, nil) < 0, "no host")
    assert.is_true(m:add_listener(nil, 0) > 0, "every address")
    local text = logged(function() m:add_client_pipe(1, "127.0.0.1", 65616, nil) end)
    assert.truthy(text:find("towards 127.0.0.1:80 added", 1, true), text)
    assert.has_error(function() m:add_client_pipe("x", "127.0.0.1", 80, nil) end)
    assert.has_error(function() m:add_client_pipe(1, {}, 80, nil) end)
    assert.has_error(function() m:get_pipe_state("x") end)
  end)

  it("checks the arguments of create_link", function()
    local m = L.create_new("/nonexistent/tun")
    local ok, err = pcall(m.create_link, m, nil, "x")
    assert.is_false(ok)
    assert.truthy(err:find("nil passed to reference", 1, true), err)
    ok, err = pcall(m.create_link, m, m:get_pipe_info(1), "x")
    assert.is_false(ok)
    assert.truthy(err:find("bonding_options expected, got", 1, true), err)
    assert.has_error(function() m:create_link(L.bonding_options()) end)
    assert.has_error(function() m:create_link(L.bonding_options(), {}) end)
    assert.is_false(m:destroy_link(), "no link to remove")
  end)
end)

describe("test objects", function()
  it("share the test_speed methods", function()
    for _, t in ipairs { L.create_test_send(), L.create_test_recv() } do
      for _, name in ipairs { "add_client_pipe", "remove_pipe", "add_listener", "remove_listener", "start", "stop" } do
        assert.is_function(t[name], name)
      end
    end
  end)

  it("stop on a test never started returns at once", function()
    local t0 = kit.monotonic_ms()
    L.create_test_recv():stop()
    assert.is_true(kit.monotonic_ms() - t0 < 100)
  end)

  it("checks the options given to start", function()
    local t = L.create_test_send()
    local ok, err = pcall(t.start, t, nil)
    assert.truthy(not ok and err:find("nil passed to reference", 1, true), err)
    ok, err = pcall(t.start, t, L.create_new():get_pipe_info(1))
    assert.truthy(not ok and err:find("bonding_options expected", 1, true), err)
  end)

  it("a second start while running leaves the run alone and says so", function()
    local t = L.create_test_recv()
    local text = logged(function()
      assert.is_true(t:start(L.bonding_options()))
      assert.is_true(t:start(L.bonding_options()))
      t:stop()
    end)
    local _, running = text:gsub("Speed test task is running%.%.%.", "")
    local _, again = text:gsub("Speed test task is already running%.", "")
    local _, ended = text:gsub("Speed test task is terminated%.", "")
    assert.are.same({ 1, 1, 1 }, { running, again, ended }, text)
    assert.truthy(text:find("%(L2%) Speed test task is already running%."), text)
    assert.truthy(text:find("%(L5%) Speed test task is running%.%.%."), text)
  end)

  it("starts again after stop", function()
    local t = L.create_test_send()
    local text = logged(function()
      t:start(L.bonding_options())
      t:stop()
      t:start(L.bonding_options())
      t:stop()
    end)
    local _, running = text:gsub("Speed test task is running", "")
    assert.are.equal(2, running, text)
  end)
end)

describe("log functions", function()
  it("refuse a nil path or one in a missing folder, and add nothing", function()
    assert.is_false(L.add_log_file2(0, nil, L.LOG_FMT_TEXT))
    local fds = kit.open_fds()
    assert.is_false(L.add_log_file2(0, "/nonexistent/dir/log.txt", L.LOG_FMT_TEXT))
    assert.are.equal(fds, kit.open_fds())
  end)

  it("closes a descriptor it opened when the engine refuses it", function()
    local path = os.tmpname()
    local fds = kit.open_fds()
    assert.is_false(L.add_log_file2(0, path, 99))
    assert.is_false(L.add_log_file2(42, path, L.LOG_FMT_TEXT))
    assert.are.equal(fds, kit.open_fds())
    os.remove(path)
  end)

  it("leaves no file behind when the engine refuses it", function()
    local path = os.tmpname()
    os.remove(path)
    local fds = kit.open_fds()
    for _, args in ipairs { { 0, 99 }, { 42, L.LOG_FMT_TEXT }, { -1, L.LOG_FMT_JSON } } do
      assert.is_false(L.add_log_file2(args[1], path, args[2]))
      assert.is_nil(io.open(path, "rb"), "no file made for a refused call")
    end
    -- a channel that has its eight descriptors already
    L.init_log()
    local kept = {}
    for i = 1, 8 do
      kept[i] = os.tmpname()
      assert.is_true(L.add_log_file2(L.LOG_RX, kept[i], L.LOG_FMT_TEXT))
    end
    assert.is_false(L.add_log_file2(L.LOG_RX, path, L.LOG_FMT_TEXT))
    assert.is_nil(io.open(path, "rb"), "no file made for a full channel")
    L.init_log()
    for _, p in ipairs(kept) do os.remove(p) end
    assert.are.equal(fds, kit.open_fds())
  end)

  it("add_log_file2 keeps the old log and writes after it", function()
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write(string.rep("x", 400))
    f:close()
    L.init_log()
    L.enable_log_console(0, false)
    assert.is_true(L.add_log_file2(0, path, L.LOG_FMT_TEXT))
    local t = L.create_test_recv()
    t:start(L.bonding_options())
    t:stop()
    L.init_log()
    local out = read_file(path)
    os.remove(path)
    assert.are.equal(string.rep("x", 400), out:sub(1, 400), "the old log is neither cut nor written over")
    assert.truthy(#out > 400, out)
    assert.truthy(out:find("Speed test task is running...", 401, true), out)
    assert.are.equal("\n", out:sub(-1), "whole lines after the old ones")
  end)

  it("two channels on one path keep the old log and every line, whole and in order", function()
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write("an old line, longer than the lines that will follow it in this log file\n")
    f:close()
    L.init_log()
    L.enable_log_console(L.LOG_INFO, false)
    L.enable_log_console(L.LOG_PIPE_STATE, false)
    assert.is_true(L.add_log_file2(L.LOG_INFO, path, L.LOG_FMT_TEXT))
    assert.is_true(L.add_log_file2(L.LOG_PIPE_STATE, path, L.LOG_FMT_TEXT))
    local t = L.create_test_send()
    for _ = 1, 20 do
      local id = t:add_listener("127.0.0.1", 0)
      local p = t:add_client_pipe(1, "127.0.0.1", 9, nil)
      t:remove_listener(id)
      t:remove_pipe(p)
    end
    L.init_log()
    local text = read_file(path)
    os.remove(path)
    local lines = {}
    for line in text:gmatch("([^\n]*)\n") do lines[#lines + 1] = line end
    assert.are.equal("\n", text:sub(-1), "whole lines only")
    assert.are.equal(61, #lines, text)
    assert.are.equal("an old line, longer than the lines that will follow it in this log file", lines[1])
    local stamp = "^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d%.%d%d%d "
    for i = 0, 19 do
      assert.truthy(lines[2 + 3 * i]:find(stamp .. "%[INFO%] %(L3%) listening on 127%.0%.0%.1:%d+$"), lines[2 + 3 * i])
      assert.truthy(lines[3 + 3 * i]:find(stamp .. "%[PIPE_STATE%] %(L3%) pipe %d+ towards 127%.0%.0%.1:9 added$"),
        lines[3 + 3 * i])
      assert.truthy(lines[4 + 3 * i]:find(stamp .. "%[PIPE_STATE%] %(L3%) pipe %d+: idle %-> dead$"), lines[4 + 3 * i])
    end
  end)

  it("writes each format", function()
    local rows = {
      { L.LOG_FMT_TEXT, "^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d%.%d%d%d %[INFO%] %(L2%) Speed test task is already running%.\n$" },
      { L.LOG_FMT_KEYVALUE, '^time="[%d%- :%.]+" channel=INFO level=2 msg="Speed test task is already running%."\n$' },
      { L.LOG_FMT_CSV, '^[%d%- :%.]+,INFO,2,"Speed test task is already running%."\n$' },
      { L.LOG_FMT_JSON, '^{"time":"[%d%- :%.]+","channel":"INFO","level":2,"msg":"Speed test task is already running%."}\n$' },
    }
    local t = L.create_test_send()
    L.set_log_level(0, 3)
    t:start(L.bonding_options())
    for _, row in ipairs(rows) do
      local path = os.tmpname()
      L.init_log()
      L.enable_log_console(0, false)
      L.set_log_level(0, 2)
      assert.is_true(L.add_log_file2(L.LOG_INFO, path, row[1]))
      t:start(L.bonding_options())
      L.init_log()
      local text = read_file(path)
      os.remove(path)
      assert.truthy(text:find(row[2]), string.char(row[1]) .. ": " .. text)
    end
    t:stop()
  end)

  it("follows the level and the console switch of a channel", function()
    local cap = kit.capture("stderr")
    L.init_log()
    L.set_log_level(0, 1)
    local t = L.create_test_send()
    t:start(L.bonding_options())
    t:start(L.bonding_options())
    L.set_log_level(0, 2)
    L.enable_log_console(0, false)
    t:start(L.bonding_options())
    L.enable_log_console(0, 1)
    t:start(L.bonding_options())
    t:stop()
    L.init_log()
    local text = cap:text()
    cap:restore()
    local _, n = text:gsub("already running", "")
    assert.are.equal(1, n, text)
  end)

  it("add_log_file refuses what is no open descriptor, channel or format", function()
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:close()
    assert.is_false(L.add_log_file(0, -1, L.LOG_FMT_TEXT))
    assert.is_false(L.add_log_file(0, 987, L.LOG_FMT_TEXT), "not an open descriptor")
    assert.is_false(L.add_log_file(0, 2, 99), "unknown format")
    assert.is_false(L.add_log_file(12, 2, L.LOG_FMT_TEXT), "unknown channel")
    os.remove(path)
  end)
end)
