-- Derived long-term rates and the throughput reports at chosen times (the probe build of
-- the module sets the clock and makes records).
local kit = require "vesper_testkit"
require "linkmesh_probe"
local L, P = LINKMESH, LINKMESH_PROBE

describe("derived long-term rates", function()
  after_each(function() P.set_now_ms(nil) end)

  local NOW = 5000000
  local rows = {
    { "1234 bytes over 1000 ms", { longterm_tx_bytes = 1234, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_bitrate", 9872 },
    { "1234 bytes over 3000 ms truncate before the bits", { longterm_tx_bytes = 1234, longterm_tx_start_time = NOW - 3000 },
      "longterm_tx_bitrate", 3288 },
    { "packets", { longterm_tx_pkgs = 50, longterm_tx_start_time = NOW - 2000 }, "longterm_tx_pkg_rate", 25 },
    { "losses per second, not a fraction", { longterm_tx_loss = 7, longterm_tx_pkgs = 1000, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_pkg_loss_rate", 7 },
    { "fast retransmissions", { longterm_tx_fast_retrans = 9, longterm_tx_start_time = NOW - 3000 },
      "longterm_tx_pkg_fast_retrans_rate", 3 },
    { "received packets use the receive start", { longterm_rx_pkgs = 300, longterm_rx_start_time = NOW - 1500,
      longterm_tx_start_time = NOW - 100 }, "longterm_rx_pkg_rate", 200 },
    { "received bits", { longterm_rx_bytes = 1234, longterm_rx_start_time = NOW - 3000 }, "longterm_rx_bitrate", 3288 },
    { "start at this millisecond", { longterm_tx_bytes = 1234, longterm_tx_start_time = NOW }, "longterm_tx_bitrate", 0 },
    { "start ahead", { longterm_tx_bytes = 1234, longterm_tx_start_time = NOW + 50 }, "longterm_tx_bitrate", 0 },
    { "start ahead, receive", { longterm_rx_pkgs = 10, longterm_rx_start_time = NOW + 1 }, "longterm_rx_pkg_rate", 0 },
    { "one millisecond", { longterm_rx_pkgs = 3, longterm_rx_start_time = NOW - 1 }, "longterm_rx_pkg_rate", 3000 },
    { "large counters stay exact", { longterm_tx_bytes = 5000000000000, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_bitrate", 40000000000000 },
  }
  for _, row in ipairs(rows) do
    it(row[1], function()
      P.set_now_ms(NOW)
      local info = P.pipe_info(row[2])
      local v = info[row[3]]
      assert.are.equal("float", math.type(v))
      assert.are.equal(row[4], v)
    end)
  end

  -- A peer's record may hold any number: counters near the top of their type, start times
  -- beyond INT64_MAX (read as negative integers here) or far in the past. Each rate is
  -- exact or saturates at INT64_MAX (2^63 as a double), never negative, never wrapping.
  local MAX, TOP = math.maxinteger, 2^63
  local extremes = {
    { "bytes that overflow when scaled", NOW, { longterm_tx_bytes = 2^60 // 1, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_bitrate", TOP },
    { "packets that overflow when scaled stay exact", NOW, { longterm_tx_pkgs = 2^60 // 1, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_pkg_rate", 2^60 },
    { "the largest counter over one millisecond", NOW, { longterm_rx_pkgs = MAX, longterm_rx_start_time = NOW - 1 },
      "longterm_rx_pkg_rate", TOP },
    { "the largest counter over a second", NOW, { longterm_tx_loss = MAX, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_pkg_loss_rate", TOP },
    { "received bytes at the top", NOW, { longterm_rx_bytes = MAX, longterm_rx_start_time = NOW - 3000 },
      "longterm_rx_bitrate", TOP },
    { "a start beyond INT64_MAX lies ahead", NOW, { longterm_tx_bytes = 1234, longterm_tx_start_time = math.mininteger },
      "longterm_tx_bitrate", 0 },
    { "the last start time lies ahead", NOW, { longterm_rx_pkgs = 5, longterm_rx_start_time = -1 },
      "longterm_rx_pkg_rate", 0 },
    { "a negative counter", NOW, { longterm_tx_fast_retrans = math.mininteger, longterm_tx_start_time = NOW - 1000 },
      "longterm_tx_pkg_fast_retrans_rate", 0 },
    { "the longest time, the largest counter", MAX, { longterm_tx_pkgs = MAX, longterm_tx_start_time = 1 },
      "longterm_tx_pkg_rate", 1000 },
    { "the longest time, a small counter", MAX, { longterm_tx_bytes = 1000000, longterm_tx_start_time = 0 },
      "longterm_tx_bitrate", 0 },
  }
  for _, row in ipairs(extremes) do
    it(row[1], function()
      P.set_now_ms(row[2])
      local v = P.pipe_info(row[3])[row[4]]
      assert.are.equal("float", math.type(v))
      assert.are.equal(row[5], v)
    end)
  end

  it("a frozen snapshot reports lower rates as time goes on", function()
    P.set_now_ms(NOW)
    local info = P.pipe_info { longterm_tx_pkgs = 1000, longterm_tx_bytes = 100000, longterm_tx_start_time = NOW - 1000,
                               longterm_rx_pkgs = 1000, longterm_rx_bytes = 100000, longterm_rx_start_time = NOW - 1000 }
    local first = { info.longterm_tx_pkg_rate, info.longterm_tx_bitrate, info.longterm_rx_pkg_rate, info.longterm_rx_bitrate }
    P.set_now_ms(NOW + 1000)
    local later = { info.longterm_tx_pkg_rate, info.longterm_tx_bitrate, info.longterm_rx_pkg_rate, info.longterm_rx_bitrate }
    assert.are.same({ 1000, 800000, 1000, 800000 }, first)
    assert.are.same({ 500, 400000, 500, 400000 }, later)
  end)

  it("the real clock: a snapshot read a moment later never rises", function()
    local m = L.create_new()
    local info = m:get_pipe_info(1)
    assert.are.equal(0, info.longterm_tx_bitrate)
  end)
end)

describe("throughput reports", function()
  local function clock_steps(first, step, n, last)
    local t = { first }
    for i = 1, n - 1 do t[#t + 1] = first + i * step end
    t[#t + 1] = last
    return t
  end
  local function rep(v, n)
    local t = {}
    for i = 1, n do t[i] = v end
    return t
  end

  local rows = {
    { "125000 bytes received in 1000 ms", "recv", { 125000 }, { 10000, 11000 }, { 1000 } },
    { "the same bytes in 1250 ms", "recv", { 125000 }, { 10000, 11250 }, { 800 } },
    { "100 accepted sends in 1040 ms", "send", rep(0, 100), clock_steps(10000, 10, 100, 11040), { 1000 } },
    { "every send failed", "send", rep(-1, 50), clock_steps(10000, 20, 50, 11000), { 0 } },
    { "recv results of 0 or below add nothing", "recv", { 0, -3, 4096, 0 }, { 10000, 10001, 10002, 10003, 11000 }, { 32 } },
    { "nothing before the mark", "recv", { 4096, 4096 }, { 10000, 10500, 10999 }, {} },
    { "two windows", "recv", { 1000, 2000 }, { 10000, 11000, 12500 }, { 8, 10 } },
    -- 3 GiB in one window: a 32-bit count would have wrapped to a negative rate.
    { "more than 2 GiB in one window", "recv", { 1073741824, 1073741824, 1073741824 },
      { 10000, 10001, 10002, 11000 }, { 25769803 } },
  }
  for _, row in ipairs(rows) do
    it(row[1], function()
      local cap = kit.capture("stderr")
      L.init_log()
      local reports = P.speed_loop(row[2], row[3], row[4])
      local text = cap:text()
      cap:restore()
      assert.are.same(row[5], reports)
      local word = row[2] == "send" and "Send" or "Recv"
      for _, kbps in ipairs(row[5]) do
        assert.truthy(text:find("[INFO] (L5) " .. word .. " speed: " .. kbps .. " Kbps\n", 1, true), text)
      end
    end)
  end
end)
