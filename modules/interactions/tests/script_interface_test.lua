-- The module table, createNew's argument conversions and SleepMs.
local H = require "zorvan_helpers"

describe("interactions module", function()
  it("returns the global INTERACTIONS table", function()
    local I = require "interactions"
    assert.are.equal(INTERACTIONS, I)
    assert.are.equal("function", type(I.SleepMs))
    assert.are.equal("function", type(I.ZORVAN.createNew))
    assert.is_not_nil(I.ZORVAN.ZorvanInteraction)
  end)

  it("gives objects the methods of ZorvanInteraction", function()
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", 1, "id")
    for _, name in ipairs({ "CheckStatus", "ClearPending", "GetCurrentSession", "GetTimeToLastHeartbeat",
                            "Start", "Stop", "Reset", "SendMessage" }) do
      assert.are.equal("function", type(client[name]), name)
    end
  end)

  local bad = {
    { "nil host", { "t", nil, 1, "id" } },
    { "table name", { {}, "127.0.0.1", 1, "id" } },
    { "missing identifier", { "t", "127.0.0.1", 1 } },
    { "text port", { "t", "127.0.0.1", "http", "id" } },
    { "fractional port", { "t", "127.0.0.1", 1.5, "id" } },
    { "boolean secret key", { "t", "127.0.0.1", 1, "id", true } },
  }
  for _, row in ipairs(bad) do
    it("raises a script error for a " .. row[1], function()
      local ok, err = pcall(INTERACTIONS.ZORVAN.createNew, table.unpack(row[2], 1, 6))
      assert.is_false(ok)
      assert.truthy(tostring(err):find("bad argument", 1, true), err)
    end)
  end

  it("accepts numbers for text arguments", function()
    local client = INTERACTIONS.ZORVAN.createNew(1, "127.0.0.1", 1, 42)
    assert.are.equal("IDLE", client:CheckStatus())
  end)

  it("keeps the low 16 bits of the port", function()
    local server = H.peers.server()
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port() + 65536, "id")
    client:Start()
    assert.is_true(server:wait_accepted(1, 5000))
    H.close(client, server)
  end)

  it("sleeps for the given milliseconds", function()
    local before = H.kit.monotonic_ms()
    INTERACTIONS.SleepMs(120)
    local took = H.kit.monotonic_ms() - before
    assert.is_true(took >= 115 and took < 1000, "took " .. took)
    before = H.kit.monotonic_ms()
    INTERACTIONS.SleepMs(-5)
    INTERACTIONS.SleepMs(0)
    assert.is_true(H.kit.monotonic_ms() - before < 50)
    assert.has_error(function() INTERACTIONS.SleepMs("x") end)
  end)
end)

describe("a host text longer than a log line buffer", function()
  it("is logged whole, in one line, and the attempt fails as a connect", function()
    local host = string.rep("h", 700)
    local client = INTERACTIONS.ZORVAN.createNew("t", host, 1, "id")
    H.with_capture(function(capture)
      client:Start()
      assert.is_true(H.wait_state(client, "RETRYING", 5000))
      local out = H.messages(capture:out(), "L3", "out")
      assert.are.equal(1, H.count(out, "Could not resolve '" .. host .. "', assume it be an IP address."))
      local _, kind = client:CheckStatus()
      assert.are.equal("CONNECT", kind)
      client:Stop()
    end)
  end)
end)
