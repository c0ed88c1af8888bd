-- SendMessage: byte-exact frames of the ten client messages with their defaults,
-- conversions and truncations, and every failure row with its log line.
local H = require "zorvan_helpers"

local ID = "box-17"
local function T(text, width) return H.text(text, width) end

describe("SendMessage frames", function()
  local client, server
  before_each(function() client, server = H.connected(ID) end)
  after_each(function() H.close(client, server) end)

  local text40 = string.rep("x", 40)
  local rows = {
    { "login defaults", "C2S_LOGIN_REQ", {}, H.expected(10000, 144, 1, ID, { { 48, "908172" }, { 80, "B7391540" } }) },
    { "login keys cut to 31 and 63 bytes", "C2S_LOGIN_REQ",
      { cSecretKey = string.rep("k", 40), cVendorKey = string.rep("v", 70) },
      H.expected(10000, 144, 1, ID, { { 48, string.rep("k", 31) }, { 80, string.rep("v", 63) } }) },
    { "login keys of other types take the defaults", "C2S_LOGIN_REQ", { cSecretKey = true, cVendorKey = {} },
      H.expected(10000, 144, 1, ID, { { 48, "908172" }, { 80, "B7391540" } }) },
    { "heartbeat", "C2S_HEARTBEAT_REQ", { iStatus = 1, iCpu = 2, iMemory = -3, iStorage = "4", iNetwork = 5.0 },
      H.expected(10002, 68, 1, ID, { { 48, H.i32(1) }, { 52, H.i32(2) }, { 56, H.i32(-3) }, { 60, H.i32(4) }, { 64, H.i32(5) } }) },
    { "heartbeat defaults", "C2S_HEARTBEAT_REQ", {}, H.expected(10002, 68, 1, ID) },
    { "start push response with a number for a text", "S2C_START_PUSH_RES", { cVideoFPS = 25 },
      H.expected(10005, 308, 1, ID, { { 48, "unknown" }, { 80, "0x0" }, { 112, "25" }, { 144, "0" },
                                      { 176, "unknown" }, { 208, "0" }, { 240, "1" }, { 272, "0" } }) },
    { "start push response, every field", "S2C_START_PUSH_RES",
      { cVideoFormat = "H264", cVideoDimension = "1920x1080", cVideoFPS = 29.97, cVideoBitrate = text40,
        cAudioFormat = "AAC", cAudioSampleRate = 48000, cAudioChannelCount = "2", cAudioBitrate = "128",
        iRetCode = -7 },
      H.expected(10005, 308, 1, ID, { { 48, "H264" }, { 80, "1920x1080" }, { 112, "29.97" }, { 144, string.rep("x", 31) },
                                      { 176, "AAC" }, { 208, "48000" }, { 240, "2" }, { 272, "128" }, { 304, H.i32(-7) } }) },
    { "stop push response", "S2C_STOP_PUSH_RES", { iRetCode = 3 }, H.expected(10007, 52, 1, ID, { { 48, H.i32(3) } }) },
    { "stop push response without a body", "S2C_STOP_PUSH_RES", nil, H.expected(10007, 52, 1, ID) },
    { "stop push response with a string body", "S2C_STOP_PUSH_RES", "x", H.expected(10007, 52, 1, ID) },
    { "alarm with a numeric string", "C2S_ALARM_REQ", { iAlarmCode = "12" }, H.expected(10008, 52, 1, ID, { { 48, H.i32(12) } }) },
    { "alarm with a boolean", "C2S_ALARM_REQ", { iAlarmCode = true }, H.expected(10008, 52, 1, ID) },
    { "alarm cut to 32 bits", "C2S_ALARM_REQ", { iAlarmCode = 0x100000005 }, H.expected(10008, 52, 1, ID, { { 48, H.i32(5) } }) },
    { "stop push request", "C2S_STOP_PUSH_REQ", nil, H.expected(10010, 48, 1, ID) },
    { "stop push request reads only the version", "C2S_STOP_PUSH_REQ", { version = 3, iRetCode = 9 }, H.expected(10010, 48, 3, ID) },
    { "overlay add response", "S2C_OVERLAY_ADD_RES", { iResourcesID = 4, iRetCode = -1 },
      H.expected(10013, 56, 1, ID, { { 48, H.i32(4) }, { 52, H.i32(-1) } }) },
    { "overlay delete response never sends iRetCode", "S2C_OVERLAY_DEL_RES", { iResourcesID = 9, iRetCode = 5 },
      H.expected(10015, 56, 1, ID, { { 48, H.i32(9) } }) },
    { "command response", "S2C_CMD_RES", { iRetCode = 8 }, H.expected(10017, 52, 1, ID, { { 48, H.i32(8) } }) },
    { "push parameters request default", "C2S_GET_PUSH_PARAMETERS_REQ", {}, H.expected(10018, 80, 1, ID, { { 48, "0" } }) },
    { "push parameters request", "C2S_GET_PUSH_PARAMETERS_REQ", { cInputVideoFPS = "59.94" },
      H.expected(10018, 80, 1, ID, { { 48, "59.94" } }) },
    { "version from a string", "S2C_CMD_RES", { version = "2" }, H.expected(10017, 52, 2, ID) },
    { "version of another type is 1", "S2C_CMD_RES", { version = {} }, H.expected(10017, 52, 1, ID) },
    { "a negative version", "S2C_CMD_RES", { version = -1 }, H.expected(10017, 52, 0xFFFFFFFF, ID) },
  }

  for _, row in ipairs(rows) do
    local name, command, body, expected = row[1], row[2], row[3], row[4]
    it(name, function()
      assert.is_true(client:SendMessage(command, body))
      assert.is_true(server:wait_bytes(#expected, 3000))
      assert.are.equal(expected, server:received())
    end)
  end

  it("metamethods of the body take part in field reads", function()
    local body = setmetatable({}, { __index = function(_, key) if key == "iAlarmCode" then return 77 end end })
    assert.is_true(client:SendMessage("C2S_ALARM_REQ", body))
    assert.is_true(server:wait_bytes(52, 3000))
    assert.are.equal(H.expected(10008, 52, 1, ID, { { 48, H.i32(77) } }), server:received())
  end)

  it("several messages arrive in order", function()
    assert.is_true(client:SendMessage("C2S_LOGIN_REQ", {}))
    assert.is_true(client:SendMessage("C2S_HEARTBEAT_REQ", {}))
    assert.is_true(client:SendMessage("C2S_STOP_PUSH_REQ"))
    assert.is_true(server:wait_frames(3, 3000))
    local frames = server:frames()
    assert.are.same({ 10000, 10002, 10010 },
      { H.header(frames[1]).code, H.header(frames[2]).code, H.header(frames[3]).code })
  end)
end)

describe("SendMessage client identifier and keys", function()
  it("cuts the identifier to 31 bytes", function()
    local id = string.rep("c", 40)
    local client, server = H.connected(id)
    assert.is_true(client:SendMessage("C2S_STOP_PUSH_REQ"))
    assert.is_true(server:wait_bytes(48, 3000))
    assert.are.equal(H.expected(10010, 48, 1, string.rep("c", 31)), server:received())
    H.close(client, server)
  end)

  it("takes a client's own key defaults and never logs them", function()
    H.with_capture(function(capture)
      local client, server = H.connected(ID, "s-e-c-r-e-t", "v-e-n-d-o-r")
      assert.is_true(client:SendMessage("C2S_LOGIN_REQ", {}))
      assert.is_true(server:wait_bytes(144, 3000))
      assert.are.equal(H.expected(10000, 144, 1, ID, { { 48, "s-e-c-r-e-t" }, { 80, "v-e-n-d-o-r" } }), server:received())
      H.close(client, server)
      local all = capture:out() .. capture:err()
      assert.is_nil(all:find("s-e-c-r-e-t", 1, true))
      assert.is_nil(all:find("v-e-n-d-o-r", 1, true))
      assert.is_nil(all:find("908172", 1, true))
      assert.is_nil(all:find("B7391540", 1, true))
    end)
  end)

  it("nil key arguments keep the compiled-in defaults", function()
    local client, server = H.connected(ID, nil, "only-vendor")
    assert.is_true(client:SendMessage("C2S_LOGIN_REQ", {}))
    assert.is_true(server:wait_bytes(144, 3000))
    assert.are.equal(H.expected(10000, 144, 1, ID, { { 48, "908172" }, { 80, "only-vendor" } }), server:received())
    H.close(client, server)
  end)
end)

describe("SendMessage failures", function()
  local client, server
  before_each(function() client, server = H.connected(ID) end)
  after_each(function() H.close(client, server) end)

  -- { name, arguments, stream, tag, line }
  local rows = {
    { "no body", { "C2S_LOGIN_REQ" }, "err", "ERR", "Invalid message body!" },
    { "a string body", { "C2S_ALARM_REQ", "x" }, "err", "ERR", "Invalid message body!" },
    { "a lower-case name", { "c2s_login_req", {} }, "out", "L1", "WARNING: Unsupported message '\"c2s_login_req\"', ignored!" },
    { "an unknown name", { "abc", {} }, "out", "L1", "WARNING: Unsupported message '\"abc\"', ignored!" },
    { "a server message name", { "C2S_LOGIN_RES", {} }, "out", "L1", "WARNING: Unsupported message '\"C2S_LOGIN_RES\"', ignored!" },
    -- A name taken from a server's text: its line breaks and NUL shown, no line forged or cut.
    { "a name with line breaks and a NUL", { "X\n[01-01 00:00:00] (ERR) forged\r\0tail", {} }, "out", "L1",
      "WARNING: Unsupported message '\"X\\x0A[01-01 00:00:00] (ERR) forged\\x0D\\x00tail\"', ignored!" },
    { "a numeric command", { 10000, {} }, "err", "ERR", "Invalid message command of 'SendMessage'" },
    { "no command", {}, "err", "ERR", "Invalid message command of 'SendMessage'" },
  }
  for _, row in ipairs(rows) do
    local name, args, stream, tag, line = row[1], row[2], row[3], row[4], row[5]
    it("returns false for " .. name, function()
      H.with_capture(function(capture)
        assert.is_false(client:SendMessage(table.unpack(args, 1, 2)))
        local text = stream == "out" and capture:out() or capture:err()
        assert.are.same({ line }, H.messages(text, tag, stream))
      end)
      -- Nothing was sent, and the connection is still usable.
      assert.is_true(client:SendMessage("C2S_STOP_PUSH_REQ"))
      assert.is_true(server:wait_bytes(48, 3000))
      assert.are.equal(48, #server:received())
    end)
  end

  local errors = {
    { "a non-integral number", { iAlarmCode = 1.5 }, "field 'iAlarmCode': number has no integer representation" },
    { "a string that is no number", { iAlarmCode = "abc" }, "field 'iAlarmCode': number expected, got string" },
    { "a string with a fraction", { iAlarmCode = "2.5" }, "field 'iAlarmCode': number has no integer representation" },
    { "a bad version", { version = "v2" }, "field 'version': number expected, got string" },
  }
  for _, row in ipairs(errors) do
    it("raises a script error naming the field for " .. row[1], function()
      local ok, err = pcall(client.SendMessage, client, "C2S_ALARM_REQ", row[2])
      assert.is_false(ok)
      -- Called from pcall: no position, the table is argument 3 of the registered name.
      assert.are.equal("bad argument #3 to 'SendMessage' (" .. row[3] .. ")", err)
      -- Called as a method from a script line: the line, and the table as argument 2.
      local chunk = load("local c, body = ...\nreturn c:SendMessage('C2S_ALARM_REQ', body)", "=p.lua")
      ok, err = pcall(chunk, client, row[2])
      assert.is_false(ok)
      assert.are.equal("p.lua:2: bad argument #2 to 'SendMessage' (" .. row[3] .. ")", err)
      -- The client is still usable: no lock was left held.
      assert.are.equal("NORMAL", (client:CheckStatus()))
      assert.is_true(client:SendMessage("C2S_STOP_PUSH_REQ"))
      assert.is_true(server:wait_bytes(48, 3000))
    end)
  end
end)

describe("SendMessage while not connected", function()
  it("returns false and sends nothing, later either", function()
    local server = H.peers.server()
    server:refuse()
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), ID)
    H.with_capture(function(capture)
      assert.is_false(client:SendMessage("C2S_LOGIN_REQ", {}))  -- IDLE
      client:Start()
      assert.is_true(H.wait_state(client, "RETRYING", 3000))
      assert.is_false(client:SendMessage("C2S_LOGIN_REQ", {}))
      assert.is_false(client:SendMessage(10000))  -- the state is checked first
      local lines = H.messages(capture:err(), "ERR", "err")
      assert.are.equal(3, H.count(lines, "Could not send messages while connection be broken!"))
      assert.are.equal(0, H.count(lines, "Invalid message command of 'SendMessage'"))
      server:listen()
      assert.is_true(server:wait_accepted(1, 6000))
      assert.is_true(H.wait_state(client, "NORMAL", 3000))
      -- Nothing queued from before.
      INTERACTIONS.SleepMs(100)
      assert.are.equal("", server:received())
      client:Stop()
    end)
    server:close()
  end)
end)

describe("SendMessage texts at the field width", function()
  it("keeps 31 of 32 and 63 of 64 bytes, identifier included", function()
    local id = string.rep("c", 32)
    local client, server = H.connected(id)
    assert.is_true(client:SendMessage("C2S_LOGIN_REQ",
      { cSecretKey = string.rep("k", 32), cVendorKey = string.rep("v", 64) }))
    assert.is_true(client:SendMessage("S2C_START_PUSH_RES",
      { cVideoFormat = string.rep("f", 31), cAudioBitrate = string.rep("b", 32), iRetCode = 9 }))
    assert.is_true(server:wait_bytes(144 + 308, 3000))
    local frames = server:frames()
    assert.are.equal(H.expected(10000, 144, 1, id, { { 48, string.rep("k", 31) }, { 80, string.rep("v", 63) } }),
      frames[1])
    assert.are.equal(H.expected(10005, 308, 1, id,
      { { 48, string.rep("f", 31) }, { 80, "0x0" }, { 112, "0.00" }, { 144, "0" }, { 176, "unknown" },
        { 208, "0" }, { 240, "1" }, { 272, string.rep("b", 31) }, { 304, H.i32(9) } }), frames[2])
    H.close(client, server)
  end)
end)
