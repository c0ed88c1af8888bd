-- Received frames as script tables: the ten server messages, both layouts of
-- S2C_START_PUSH_REQ, unknown codes, short frames, resynchronisation after garbage,
-- oversize frames, and the pending hand-over.
local H = require "zorvan_helpers"

local function body(parts) return table.concat(parts) end

describe("received messages", function()
  local client, server
  before_each(function() client, server = H.connected() end)
  after_each(function() H.close(client, server) end)

  local url300 = string.rep("u", 300)
  local rows = {
    { "login response", H.frame(10001, 1, H.i32(-3)), { code = "C2S_LOGIN_RES", version = 1, iRetCode = -3 } },
    { "heartbeat response", H.frame(10003, 4, H.i32(0)), { code = "C2S_HEARTBEAT_RES", version = 4, iRetCode = 0 } },
    { "start push, version 1", H.frame(10004, 1, body { H.i32(2), H.text("rtmp://a/b", 256), "mark\0junk" }),
      { code = "S2C_START_PUSH_REQ", version = 1, iType = 2, cPushUrl = "rtmp://a/b", cWatermark = "mark" } },
    { "start push, version 1 url of 256 bytes", H.frame(10004, 1, body { H.i32(1), string.rep("u", 256), "w" }),
      { code = "S2C_START_PUSH_REQ", version = 1, iType = 1, cPushUrl = string.rep("u", 256), cWatermark = "w" } },
    { "start push, version 2", H.frame(10004, 2, body { H.i32(7), H.text(url300, 1024), "wm2" }),
      { code = "S2C_START_PUSH_REQ", version = 2, iType = 7, cPushUrl = url300, cWatermark = "wm2" } },
    { "stop push request", H.frame(10006, 1), { code = "S2C_STOP_PUSH_REQ", version = 1 } },
    { "alarm response", H.frame(10009, 1, H.i32(44)), { code = "C2S_ALARM_RES", version = 1, iRetCode = 44 } },
    { "stop push response", H.frame(10011, 1, H.i32(-1)), { code = "C2S_STOP_PUSH_RES", version = 1, iRetCode = -1 } },
    { "overlay add", H.frame(10012, 1, body { H.i32(5), H.i32(-6), H.i32(7), H.i32(-8), H.i32(9), H.i32(-10),
                                             H.i32(11), H.i32(-2147483648), "hello" }),
      { code = "S2C_OVERLAY_ADD_REQ", version = 1, iResourcesID = 5, iType = -6, iLocation = 7, iXVal = -8,
        iYVal = 9, iXLength = -10, iYLength = 11, iReserve = -2147483648, cContent = "hello" } },
    { "overlay delete", H.frame(10014, 1, H.i32(77)), { code = "S2C_OVERLAY_DEL_REQ", version = 1, iResourcesID = 77 } },
    { "command", H.frame(10016, 1, H.i32(3) .. H.i32(-4)), { code = "S2C_CMD_REQ", version = 1, iCMD = 3, iReserve = -4 } },
    { "push parameters", H.frame(10019, 1, H.text("fps=25;gop=50", 1024) .. H.i32(8)),
      { code = "C2S_GET_PUSH_PARAMETERS_RES", version = 1, cParameters = "fps=25;gop=50", iRetCode = 8 } },
    { "a large version", H.frame(10001, 0xFFFFFFFF, H.i32(1)), { code = "C2S_LOGIN_RES", version = 4294967295, iRetCode = 1 } },
    -- Frames that end before their fields: integers read 0, texts what arrived.
    { "a login response without its field", H.frame(10001, 1), { code = "C2S_LOGIN_RES", version = 1, iRetCode = 0 } },
    { "a start push cut inside the url", H.frame(10004, 1, H.i32(9) .. "rtmp://x"),
      { code = "S2C_START_PUSH_REQ", version = 1, iType = 9, cPushUrl = "rtmp://x", cWatermark = "" } },
    { "a header-only frame", string.pack("<I4I4I4I4", H.FLAG, 10016, 1, 16), { code = "S2C_CMD_REQ", version = 1, iCMD = 0, iReserve = 0 } },
  }
  for _, row in ipairs(rows) do
    it("decodes " .. row[1], function()
      assert.is_true(server:send(row[2]))
      local status, message, extra = H.wait_message(client, 3000)
      assert.are.equal("MSG_PENDING", status)
      assert.are.same(row[3], message)
      assert.is_nil(extra)
    end)
  end

  it("hands an unknown code over with its version only and logs it", function()
    H.with_capture(function(capture)
      for _, code in ipairs({ 10002, 10020, 7 }) do
        assert.is_true(server:send(H.frame(code, 5, H.i32(1))))
        local status, message = H.wait_message(client, 3000)
        assert.are.equal("MSG_PENDING", status)
        assert.are.same({ version = 5 }, message)
        client:ClearPending()
      end
      assert.are.same({
        "Unsupported request/response code of 10002, drop a received packet.",
        "Unsupported request/response code of 10020, drop a received packet.",
        "Unsupported request/response code of 7, drop a received packet.",
      }, H.messages(capture:out(), "L1", "out"))
    end)
  end)

  it("keeps the message until ClearPending and then gives the next one", function()
    assert.is_true(server:send(H.frame(10001, 1, H.i32(1)) .. H.frame(10003, 1, H.i32(2))))
    local _, first = H.wait_message(client, 3000)
    INTERACTIONS.SleepMs(150)  -- the second frame has arrived at the socket by now
    local status, again = client:CheckStatus()
    assert.are.equal("MSG_PENDING", status)
    assert.are.same(first, again)
    assert.are.equal(1, first.iRetCode)
    client:ClearPending()
    local _, second = H.wait_message(client, 1000)
    assert.are.same({ code = "C2S_HEARTBEAT_RES", version = 1, iRetCode = 2 }, second)
    client:ClearPending()
    assert.is_true(H.wait_until(function() return client:CheckStatus() == "NORMAL" end, 1000))
    client:ClearPending()  -- nothing pending: no effect
    assert.are.equal("NORMAL", (client:CheckStatus()))
  end)

  it("reads frames split across writes", function()
    local frame = H.frame(10016, 1, H.i32(31) .. H.i32(32))
    assert.is_true(server:send(frame, { 1, 2, 3, 10, 1, 20 }))
    local _, message = H.wait_message(client, 3000)
    assert.are.same({ code = "S2C_CMD_REQ", version = 1, iCMD = 31, iReserve = 32 }, message)
  end)

  it("skips garbage before a header and logs the bad flags", function()
    H.with_capture(function(capture)
      local garbage = "\0" .. string.rep("\x11", 20)
      assert.is_true(server:send(garbage .. H.frame(10014, 1, H.i32(5)), { 3, 30 }))
      local _, message = H.wait_message(client, 3000)
      assert.are.same({ code = "S2C_OVERLAY_DEL_REQ", version = 1, iResourcesID = 5 }, message)
      -- One line for the resynchronisation, one for the rest of it (a second bad header).
      local lines = H.messages(capture:err(), "ERR", "err")
      assert.are.same({
        "Invalid header flag 0x11111100 found (required 0x1A2B3C4F), searching the new sync flag...",
        "Found the sync flag again, 21 bytes skipped in all, further invalid headers not logged: 1",
      }, lines)
    end)
  end)

  -- A hostile server must not fill the box's storage through the log: 10 MB of garbage
  -- give two lines, and the frame after it is received.
  it("logs 10 MB of garbage in two lines and finds the frame after it", function()
    -- Pseudo-random bytes without 0x1A, so that no real flag hides in the garbage; they
    -- hold plenty of 0x4F and flag prefixes, candidates that fail.
    local bytes, x = {}, 12345
    for i = 1, 65536 do
      x = (x * 1103515245 + 12345) % 2147483648
      local b = (x >> 16) & 0xFF
      if b == 0x1A then b = 0x4F end
      bytes[i] = string.char(b)
    end
    local block = table.concat(bytes)
    local garbage = string.rep(block, 160)
    assert.are.equal(10 * 1024 * 1024, #garbage)
    local first = string.unpack("<I4", garbage)
    H.with_capture(function(capture)
      assert.is_true(server:send(garbage .. H.frame(10016, 1, H.i32(7) .. H.i32(8))))
      local _, message = H.wait_message(client, 60000)
      assert.are.same({ code = "S2C_CMD_REQ", version = 1, iCMD = 7, iReserve = 8 }, message)
      local err = capture:err()
      assert.is_true(#err < 512, "log of " .. #err .. " bytes")
      assert.are.same({
        string.format("Invalid header flag 0x%x found (required 0x1A2B3C4F), searching the new sync flag...", first),
        "Found the sync flag again, 10485760 bytes skipped in all, further invalid headers not logged: " ..
          H.messages(err, "ERR", "err")[2]:match("(%d+)$"),
      }, H.messages(err, "ERR", "err"))
      local unlogged = tonumber(H.messages(err, "ERR", "err")[2]:match("(%d+)$"))
      -- At least one bad header per 16 bytes dropped whole, and never more than one per byte.
      assert.is_true(unlogged >= 10485760 // 16 - 1 and unlogged < 10485760, tostring(unlogged))
      assert.are.same({}, H.messages(capture:out(), "L1", "out"))
    end)
  end)

  it("resynchronises on a flag at position 1", function()
    assert.is_true(server:send("\0" .. H.frame(10011, 1, H.i32(6))))
    local _, message = H.wait_message(client, 3000)
    assert.are.same({ code = "C2S_STOP_PUSH_RES", version = 1, iRetCode = 6 }, message)
  end)

  it("receives a frame of exactly 4096 bytes whole", function()
    H.with_capture(function(capture)
      local frame = H.frame(10004, 2, H.i32(1) .. string.rep("p", 1024) .. string.rep("w", 4096 - 1076))
      assert.are.equal(4096, #frame)
      assert.is_true(server:send(frame))
      local _, message = H.wait_message(client, 3000)
      assert.are.equal(4096 - 1076, #message.cWatermark)
      assert.are.equal(1024, #message.cPushUrl)
      assert.are.same({}, H.messages(capture:out(), "L1", "out"))
    end)
  end)

  it("cuts a frame of 4097 bytes and skips its last byte", function()
    H.with_capture(function(capture)
      local big = H.frame(10012, 1, string.rep("\0", 32) .. string.rep("c", 4097 - 80))
      assert.is_true(server:send(big .. H.frame(10001, 1, H.i32(9))))
      local _, message = H.wait_message(client, 3000)
      assert.are.equal(4096 - 80, #message.cContent)
      client:ClearPending()
      local _, next = H.wait_message(client, 3000)
      assert.are.same({ code = "C2S_LOGIN_RES", version = 1, iRetCode = 9 }, next)
      assert.are.same({ "Too large protocol size of 4097, truncated it to 4096" }, H.messages(capture:out(), "L1", "out"))
      local bad = H.messages(capture:err(), "ERR", "err")
      assert.are.equal("Invalid header flag 0x2b3c4f63 found (required 0x1A2B3C4F), searching the new sync flag...", bad[1])
    end)
  end)

  it("treats a length below the header size as a bad header", function()
    H.with_capture(function(capture)
      local bad = string.pack("<I4I4I4I4", H.FLAG, 10001, 1, 8)
      assert.is_true(server:send(bad .. H.frame(10003, 1, H.i32(4))))
      local _, message = H.wait_message(client, 3000)
      assert.are.same({ code = "C2S_HEARTBEAT_RES", version = 1, iRetCode = 4 }, message)
      assert.are.equal(1, #H.messages(capture:err(), "ERR", "err"))
    end)
  end)
  it("hands over requests sent together one by one, in order, also more than are queued at once", function()
    local parts = {}
    for i = 1, 2000 do parts[i] = H.frame(10016, 1, H.i32(i) .. H.i32(-i)) end
    -- 112 kB in one write: more than the worker queues ahead of the script.
    assert.is_true(server:send(table.concat(parts)))
    for i = 1, 2000 do
      local status, message = H.wait_message(client, 3000)
      assert.are.equal("MSG_PENDING", status)
      if message.iCMD ~= i or message.iReserve ~= -i then
        assert.are.same({ code = "S2C_CMD_REQ", version = 1, iCMD = i, iReserve = -i }, message)
      end
      client:ClearPending()
    end
    assert.are.equal("NORMAL", (client:CheckStatus()))
  end)
end)
