-- A server that refuses connections: full log lines for five attempts, one suppression
-- line at the sixth, "ERROR"/"BROKEN" from the fourth attempt on, attempts every 3 s,
-- and a fresh count after a successful connection. Real 3 s waits: about 45 s.
local H = require "zorvan_helpers"

local TRYING = "Trying connect to ZORVAN interaction server at 127.0.0.1:%d..."
local BUFFER = "Optimized socket sender/receiver socket buffer to 65536"
local TIMEOUT = "Set connection timeout to 15"
local FAIL = "Fail connect to ZORVAN interaction server! (Wait 3 seconds)"
local SUPPRESS = "*** Too many connecting fail messages, depressed the messages until it connecting done."
local RESOLVED = "Resolved '127.0.0.1'->'127.0.0.1'"

describe("connection attempts against a refusing server", function()
  it("logs, suppresses, reports broken and starts counting again after a connection", function()
    local server = H.peers.server()
    local port = server:port()
    server:refuse()
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", port, "id")
    H.with_capture(function(capture)
      local function out() return H.messages(capture:out(), "L3", "out") end
      local function err() return H.messages(capture:err(), "ERR", "err") end
      local function fails() return H.count(err(), FAIL) end
      local function resolved() return H.count(out(), RESOLVED) end

      client:Start()
      -- Three failures, 3 s apart; the state between attempts is RETRYING/CONNECT.
      local times = {}
      for n = 1, 3 do
        assert.is_true(H.wait_until(function() return fails() >= n end, 5000), "attempt " .. n)
        times[n] = H.kit.monotonic_ms()
        local state, kind, text = client:CheckStatus()
        assert.are.same({ "RETRYING", "CONNECT", "Connect server address fail" }, { state, kind, text })
        assert.are.equal(-1, client:GetCurrentSession())
      end
      for n = 2, 3 do
        local gap = times[n] - times[n - 1]
        assert.is_true(gap >= 2700 and gap <= 4500, "gap " .. gap)
      end

      -- The fourth attempt: make it hang, so that its state can be seen.
      assert.is_true(server:stall())
      assert.is_true(H.wait_until(function() return client:CheckStatus() == "ERROR" end, 5000))
      local state, kind, text = client:CheckStatus()
      assert.are.same({ "ERROR", "BROKEN", "Connection broken" }, { state, kind, text })
      assert.are.equal(-1, client:GetCurrentSession())
      assert.are.equal(0, client:GetTimeToLastHeartbeat())
      server:refuse()  -- the hanging attempt now fails at its next SYN

      -- Fifth failure, then the sixth attempt writes the suppression line and none of
      -- the four attempt lines; the seventh writes nothing new either, except resolving.
      assert.is_true(H.wait_until(function() return fails() >= 5 end, 12000))
      assert.is_true(H.wait_until(function() return H.count(err(), SUPPRESS) == 1 end, 5000))
      assert.is_true(H.wait_until(function() return resolved() >= 7 end, 5000))
      local lines = out()
      assert.are.equal(5, H.count(lines, TRYING:format(port)))
      assert.are.equal(5, H.count(lines, BUFFER))
      assert.are.equal(5, H.count(lines, TIMEOUT))
      assert.are.equal(5, fails())
      assert.are.equal(1, H.count(err(), SUPPRESS))

      -- A connection resets the count.
      assert.is_true(server:listen())
      assert.is_true(server:wait_accepted(1, 6000))
      assert.is_true(H.wait_state(client, "NORMAL", 2000))
      assert.are.equal(1, client:GetCurrentSession())

      -- A later outage logs five attempts in full again, and suppresses again at the sixth.
      server:close_client()
      server:refuse()
      assert.is_true(H.wait_until(function() return H.count(err(), "Socket read fail!") == 1 end, 3000))
      assert.is_true(H.wait_until(function() return fails() >= 10 end, 25000))
      assert.is_true(H.wait_until(function() return H.count(err(), SUPPRESS) == 2 end, 5000))
      assert.are.equal(10, H.count(out(), TRYING:format(port)))
      assert.are.equal(10, fails())
      client:Stop()
      assert.are.equal("IDLE", (client:CheckStatus()))
    end)
    server:close()
  end)
end)
