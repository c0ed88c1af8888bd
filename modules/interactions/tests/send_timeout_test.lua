-- A server that stops reading: sends fill the socket buffers, and the send that finds no
-- room fails after the 15 s send timeout with the "Send packet" line.
local H = require "zorvan_helpers"

describe("a send that cannot complete", function()
  it("fails after 15 s and is logged", function()
    H.with_capture(function(capture)
      local client, server = H.connected()
      finally(function() H.close(client, server) end)
      server:pause(true)
      local body = { cVideoFormat = string.rep("f", 31) }
      local sent, failedAfter = 0, nil
      for _ = 1, 200000 do
        local before = H.kit.monotonic_ms()
        if not client:SendMessage("S2C_START_PUSH_RES", body) then
          failedAfter = H.kit.monotonic_ms() - before
          break
        end
        sent = sent + 1
      end
      assert.is_not_nil(failedAfter, "every send succeeded")
      assert.is_true(sent > 100, "sent " .. sent)
      assert.is_true(failedAfter >= 14500 and failedAfter < 17000, "failed after " .. tostring(failedAfter))
      assert.are.equal(1, H.count(H.messages(capture:err(), "ERR", "err"),
        "Send packet of '\"S2C_START_PUSH_RES\"' fail!"))
      server:pause(false)
    end)
  end)
end)
