-- Two test objects on loopback, a sending test towards a receiving test, through lua5.3.
local kit = require "vesper_testkit"
require "linkmesh"
local L = LINKMESH

-- The engine's INFO channel into a JSON log file; rates() reads the reports so far.
local function json_log()
  local path = os.tmpname()
  L.init_log()
  L.enable_log_console(L.LOG_INFO, false)
  L.enable_log_console(L.LOG_PIPE_STATE, false)
  assert.is_true(L.add_log_file2(L.LOG_INFO, path, L.LOG_FMT_JSON))
  local log = {}
  function log.rates(kind)
    local f = assert(io.open(path, "rb"))
    local out = {}
    for line in f:lines() do
      local kbps = line:match('"msg":"' .. kind .. ' speed: (%d+) Kbps"}$')
      if kbps then out[#out + 1] = tonumber(kbps) end
    end
    f:close()
    return out
  end
  -- Bounded wait for at least n reports of a kind.
  function log.wait(kind, n, limit_ms)
    local deadline = kit.monotonic_ms() + (limit_ms or 10000)
    while #log.rates(kind) < n and kit.monotonic_ms() < deadline do kit.sleep_ms(50) end
    return log.rates(kind)
  end
  function log.close()
    L.init_log()
    os.remove(path)
  end
  return log
end

local function median(list)
  local t = { table.unpack(list) }
  table.sort(t)
  return t[(#t + 1) // 2]
end

describe("loopback throughput", function()
  it("a receiving test reports what a sending test sends", function()
    local log = json_log()
    local o = L.bonding_options()
    o.crypto_password = "loop"
    local recv = L.create_test_recv()
    local port = recv:add_listener("127.0.0.1", 0)
    assert.is_true(port > 0)
    assert.is_true(recv:start(o))
    local send = L.create_test_send()
    assert.is_true(send:add_client_pipe(1, "127.0.0.1", port, nil) > 0)
    assert.is_true(send:start(o))
    local sent = log.wait("Send", 3)
    send:stop()
    recv:stop()
    local received = log.rates("Recv")
    log.close()
    assert.is_true(#sent >= 3, "three reports in time")
    local busy = {}
    for _, r in ipairs(received) do if r > 0 then busy[#busy + 1] = r end end
    assert.is_true(#busy >= 2, table.concat(received, " "))
    assert.is_true(median(sent) > 10000, "loopback carries more than 10 Mbit/s: " .. table.concat(sent, " "))
    -- Nothing arrives that was not sent (windows of the two sides do not line up, hence the
    -- margin; the exact agreement with the bytes moved is speed_loop_test.cpp's).
    assert.is_true(median(busy) <= median(sent) * 1.25, table.concat(busy, " ") .. " / " .. table.concat(sent, " "))
  end)

  it("removing one of two pipes keeps the traffic flowing", function()
    local log = json_log()
    local o = L.bonding_options()
    local recv = L.create_test_recv()
    local port = recv:add_listener("127.0.0.1", 0)
    recv:start(o)
    local send = L.create_test_send()
    local first = send:add_client_pipe(1, "127.0.0.1", port, nil)
    local second = send:add_client_pipe(1, "127.0.0.1", port, "127.0.0.1")
    assert.is_true(first > 0 and second > 0 and first ~= second)
    send:start(o)
    log.wait("Send", 2)
    assert.is_true(send:remove_pipe(first))
    assert.is_false(send:remove_pipe(first))
    local n = #log.rates("Recv")
    local after = log.wait("Recv", n + 2)
    send:stop()
    recv:stop()
    log.close()
    assert.is_true(#after >= n + 2)
    for i = n + 2, #after do
      assert.is_true(after[i] > 0, "a window after the removal: " .. table.concat(after, " "))
    end
  end)

  it("a listener removed while a test receives ends the traffic, not the test", function()
    local log = json_log()
    local o = L.bonding_options()
    local recv = L.create_test_recv()
    local port = recv:add_listener("127.0.0.1", 0)
    recv:start(o)
    local send = L.create_test_send()
    send:add_client_pipe(1, "127.0.0.1", port, nil)
    send:start(o)
    log.wait("Recv", 2)
    assert.is_true(recv:remove_listener(port))
    local t0 = kit.monotonic_ms()
    send:stop()
    recv:stop()
    assert.is_true(kit.monotonic_ms() - t0 < 1000, "stopped at once")
    log.close()
  end)
end)
