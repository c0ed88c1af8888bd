-- Stopping, collecting mid-transfer and closing the state: never a hang, nothing left.
local kit = require "vesper_testkit"
require "linkmesh"
local L = LINKMESH

local function pair(password)
  local o = L.bonding_options()
  o.crypto_password = password
  local recv = L.create_test_recv()
  local port = recv:add_listener("127.0.0.1", 0)
  recv:start(o)
  local send = L.create_test_send()
  send:add_client_pipe(1, "127.0.0.1", port, nil)
  send:start(o)
  return send, recv
end

local function settle()
  collectgarbage()
  collectgarbage()
end

describe("lifecycle", function()
  setup(function()
    L.init_log()
    for c = 0, 8 do L.enable_log_console(c, false) end
  end)
  teardown(function() L.init_log() end)

  it("stop returns promptly while data flows", function()
    local send, recv = pair("")
    kit.sleep_ms(100)
    local t0 = kit.monotonic_ms()
    send:stop()
    recv:stop()
    assert.is_true(kit.monotonic_ms() - t0 < 500)
  end)

  it("200 cycles of running tests collected mid-transfer leave descriptors, threads and memory flat", function()
    for _ = 1, 10 do pair("") end
    settle()
    local fds, threads, rss = kit.open_fds(), kit.threads(), kit.rss_kib()
    for i = 1, 200 do
      local send, recv = pair(i % 20 == 0 and "cycle" or "")
      if i % 50 == 0 then kit.sleep_ms(300) end  -- some cycles well into the transfer
      if i % 2 == 0 then send:stop() end
      send, recv = nil, nil
      if i % 10 == 0 then settle() end
    end
    settle()
    assert.are.equal(fds, kit.open_fds())
    -- A joined thread leaves the task list a moment after the join returns.
    local deadline = kit.monotonic_ms() + 2000
    while kit.threads() ~= threads and kit.monotonic_ms() < deadline do kit.sleep_ms(10) end
    assert.are.equal(threads, kit.threads())
    -- AddressSanitizer keeps freed memory in quarantine: resident size says nothing there.
    -- Under user-mode emulation (VESPER_EMULATOR, set by the cross build) resident size
    -- includes the emulator's own, about 170 kB per thread ever joined; the descriptor and
    -- thread checks above still hold there.
    if not (os.getenv("LD_PRELOAD") or ""):find("asan", 1, true) and not os.getenv("VESPER_EMULATOR") then
      assert.is_true(kit.rss_kib() - rss < 8192, "resident memory grew by " .. (kit.rss_kib() - rss) .. " KiB")
    end
  end)

  it("200 link objects with pipes and listeners leave nothing behind", function()
    settle()
    local fds = kit.open_fds()
    for _ = 1, 200 do
      local m = L.create_new()
      local port = m:add_listener("127.0.0.1", 0)
      m:add_client_pipe(1, "127.0.0.1", port, nil)
      m:get_pipe_info(1)
      m:get_pipes()
    end
    settle()
    assert.are.equal(fds, kit.open_fds())
  end)
end)
