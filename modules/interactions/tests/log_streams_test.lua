-- Standard streams a script closed, as a daemon does: the client's descriptors never take
-- their numbers, so none of its log lines reaches the server; the lines of a closed stream
-- are counted and reported once the stream is back.
local H = require "zorvan_helpers"
local peers = H.peers

describe("closed standard streams", function()
  -- { name, streams closed, closed before createNew (else before Start) }
  local cases = {
    { "standard error closed before Start", { 2 }, false },
    { "standard error closed before createNew", { 2 }, true },
    { "all three closed before createNew", { 0, 1, 2 }, true },
  }
  for _, case in ipairs(cases) do
    local name, closed, early = case[1], case[2], case[3]
    it(name .. ": no line reaches the server, the lost lines are reported", function()
      local server = peers.server()
      local client, state, open, received
      local function close_all()
        for _, fd in ipairs(closed) do peers.close_stream(fd) end
      end
      -- Nothing may fail while the streams are closed: failures are raised after.
      local ok, failure = pcall(function()
        if early then close_all() end
        client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), "id")
        if not early then close_all() end
        client:Start()
        assert(server:wait_accepted(1, 5000), "no connection")
        assert(H.wait_state(client, "NORMAL", 5000), "not NORMAL")
        -- A bad header ("(ERR) Invalid header flag ...") before a frame for the script.
        server:send(string.rep("\1", 16) .. H.frame(10016, 1, H.i32(3) .. H.i32(4)))
        state = H.wait_message(client, 5000)
        open = { peers.stream_open(0), peers.stream_open(1), peers.stream_open(2) }
        received = server:received()
        client:Stop()
      end)
      peers.restore_streams()
      if not ok then error(failure, 0) end
      assert.are.equal("MSG_PENDING", state)
      for fd = 0, 2 do
        local was_closed = false
        for _, c in ipairs(closed) do was_closed = was_closed or c == fd end
        assert.are.equal(not was_closed, open[fd + 1], "descriptor " .. fd)
      end
      assert.are.equal("", received)
      H.with_capture(function(capture)
        assert.is_false(client:SendMessage("C2S_LOGIN_REQ", {}))
        local lines = H.messages(capture:err(), "ERR", "err")
        assert.are.equal(2, #lines)
        assert.are.equal("Could not send messages while connection be broken!", lines[1])
        local dropped = tonumber(lines[2]:match("^WARNING: Output was not read, (%d+) line%(s%) dropped$"))
        assert.is_true(dropped ~= nil and dropped >= 1, lines[2])
      end)
      server:close()
    end)
  end
end)
