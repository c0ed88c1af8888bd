local kit = require "vesper_testkit"

describe("vesper_testkit", function()
  it("captures a standard stream until restored", function()
    local cap = kit.capture("stdout")
    io.stdout:write("captured line\n")
    io.stdout:flush()
    local text = cap:text()
    cap:restore()
    assert.are.equal("captured line\n", text)
  end)

  it("counts descriptors it is shown", function()
    local before = kit.open_fds()
    local f = assert(io.open("/dev/null"))
    assert.are.equal(before + 1, kit.open_fds())
    local found = false
    for _, target in ipairs(kit.fd_targets()) do found = found or target == "/dev/null" end
    assert.is_true(found)
    f:close()
    assert.are.equal(before, kit.open_fds())
  end)

  it("refuses an unknown stream name", function()
    assert.has_error(function() kit.capture("stdin") end)
  end)

  it("sleeps on the monotonic clock", function()
    local t0 = kit.monotonic_ms()
    kit.sleep_ms(20)
    assert.is_true(kit.monotonic_ms() - t0 >= 20)
    assert.is_true(kit.threads() >= 1)
    assert.is_true(kit.rss_kib() > 0)
  end)

  it("lists the process's thread ids, the main thread's among them", function()
    local stat = assert(io.open("/proc/self/stat")):read("l")
    local pid = tonumber(stat:match("^(%d+)"))
    local ids, n = kit.thread_ids(), 0
    for id, present in pairs(ids) do
      assert.are.equal("integer", math.type(id))
      assert.is_true(present)
      n = n + 1
    end
    assert.is_true(ids[pid])
    assert.are.equal(kit.threads(), n)
  end)

  it("names the sanitizer it is built with, if any", function()
    -- The build passes its own setting (empty when not sanitized).
    local expected = os.getenv("VESPER_EXPECTED_SANITIZER")
    assert.is_not_nil(expected, "VESPER_EXPECTED_SANITIZER is not set")
    if expected == "" then expected = nil end
    assert.are.equal(expected, kit.sanitizer())
  end)
end)
