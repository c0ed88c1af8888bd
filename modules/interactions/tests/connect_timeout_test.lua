-- A server that neither accepts nor refuses: the state stays "CONNECTING" (one value),
-- Stop does not wait for the connect, and the connect gives up after 15 s.
local H = require "zorvan_helpers"

describe("a connect that hangs", function()
  it("reports CONNECTING and stops at once", function()
    local server = H.peers.server()
    finally(function() server:close() end)
    assert.is_true(server:stall())
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), "id")
    client:Start()
    INTERACTIONS.SleepMs(300)
    local values = table.pack(client:CheckStatus())
    assert.are.same({ n = 1, "CONNECTING" }, values)
    assert.are.equal(-1, client:GetCurrentSession())
    local before = H.kit.monotonic_ms()
    client:Stop()
    local took = H.kit.monotonic_ms() - before
    assert.is_true(took < 150, "took " .. took)
    assert.are.equal("IDLE", client:CheckStatus())
  end)

  it("gives up after the 15 s socket timeout", function()
    local server = H.peers.server()
    finally(function() server:close() end)
    assert.is_true(server:stall())
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), "id")
    local started = H.kit.monotonic_ms()
    client:Start()
    assert.is_true(H.wait_until(function() return client:CheckStatus() == "RETRYING" end, 20000))
    local took = H.kit.monotonic_ms() - started
    assert.is_true(took >= 14500 and took < 18000, "took " .. took)
    local state, kind, text = client:CheckStatus()
    assert.are.same({ "RETRYING", "CONNECT", "Connect server address fail" }, { state, kind, text })
    client:Stop()
  end)
end)
