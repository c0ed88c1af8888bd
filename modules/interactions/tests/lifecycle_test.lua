-- Nothing leaks: connect and disconnect cycles leave descriptors, threads and memory flat,
-- and a collected client stops its worker.
local H = require "zorvan_helpers"

local function settle()
  collectgarbage()
  collectgarbage()
end

describe("client lifecycle", function()
  it("keeps descriptors and memory flat over 200 connect and disconnect cycles", function()
    local server = H.peers.server()
    finally(function() server:close() end)
    local port = server:port()
    local function cycle(n)
      local base = server:accepted()
      for i = 1, n do
        local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", port, "id")
        client:Start()
        assert(H.wait_state(client, "NORMAL", 5000), "cycle " .. i)
        assert(client:SendMessage("C2S_STOP_PUSH_REQ"))
        client:Stop()
        client = nil
        -- The server closes its side once it has seen the client's close.
        assert(server:wait_accepted(base + i, 2000) and server:wait_peer_close(2000), "cycle " .. i)
        if i % 20 == 0 then settle() end
      end
      settle()
    end
    cycle(20)  -- warm up allocator and caches
    local fds, rss, threads = H.kit.open_fds(), H.kit.rss_kib(), H.kit.threads()
    cycle(200)
    assert.are.equal(fds, H.kit.open_fds())
    -- Sanitizer runtimes may start or end helper threads of their own meanwhile.
    assert.is_true(H.kit.threads() <= threads)
    -- Under user-mode emulation (VESPER_EMULATOR, set by the cross build) resident size
    -- includes the emulator's own: qemu-arm keeps about 170 kB per thread ever joined, so
    -- 200 cycles grow it by some 34 MB whatever the module does. The memory bound is left out
    -- there; the descriptor and thread checks above still hold.
    if not os.getenv("VESPER_EMULATOR") then
      local grown = H.kit.rss_kib() - rss
      local limit = H.kit.sanitizer() and 32768 or 2048
      assert.is_true(grown < limit, "grew by " .. grown .. " kB")
    end
    server:close()
  end)

  it("keeps descriptors flat over 200 Start and Stop cycles of one object", function()
    local server = H.peers.server()
    finally(function() server:close() end)
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), "id")
    local fds = H.kit.open_fds()
    for i = 1, 200 do
      client:Start()
      assert(H.wait_state(client, "NORMAL", 5000), "cycle " .. i)
      client:Stop()
      assert(server:wait_accepted(i, 2000) and server:wait_peer_close(2000), "cycle " .. i)
    end
    assert.are.equal(fds, H.kit.open_fds())
    assert.are.equal(200, client:GetCurrentSession())
    H.close(client, server)
  end)

  -- Threads are followed by id: a thread joined just before (by an earlier test) may still be
  -- listed for a moment, which made a count taken here one too high now and then.
  it("stops the worker of a collected client", function()
    local server = H.peers.server()
    finally(function() server:close() end)
    local before = H.kit.thread_ids()
    local client = INTERACTIONS.ZORVAN.createNew("t", "127.0.0.1", server:port(), "id")
    client:Start()
    assert.is_true(server:wait_accepted(1, 5000))
    local added = {}
    for id in pairs(H.kit.thread_ids()) do
      if not before[id] then added[#added + 1] = id end
    end
    assert.is_true(#added >= 1, "Start added no thread")
    client = nil
    settle()
    assert.is_true(H.wait_until(function()
      local now = H.kit.thread_ids()
      for _, id in ipairs(added) do
        if now[id] then return false end
      end
      return true
    end, 2000), "the worker outlived its client")
    assert.is_true(server:wait_peer_close(2000))
    server:close()
  end)
end)
