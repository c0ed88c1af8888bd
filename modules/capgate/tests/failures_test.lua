-- Failures of the hand-over as a script sees them: the results, and the error lines on
-- standard output.
require "capgate"
local H = require "capgate_helpers"
local sim = require "capgate_driversim"
local kit = require "vesper_testkit"

-- Exists, but the kernel refuses to open it for writing, whoever asks.
local READ_ONLY = "/proc/sys/kernel/osrelease"

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

local function read_all(path)
  local f = assert(io.open(path, "rb"))
  local bytes = f:read("a")
  f:close()
  return bytes
end

describe("capgate failures", function()
  local unopenable = {
    { "nil", nil, H.line("Invalid arguments proc file specified!") },
    { "a missing file", "/nonexistent/capgate/args", H.open_line("/nonexistent/capgate/args") },
    { "a read-only /proc file", READ_ONLY, H.open_line(READ_ONLY) },
    { "a folder", "/tmp", H.open_line("/tmp") },
    { "a number naming no file", 12345, H.open_line("12345") },
    { "a path with a zero byte", "/dev/null\0/x", H.open_line("/dev/null\\0/x") },
  }
  for _, row in ipairs(unopenable) do
    local name, path, line = row[1], row[2], row[3]
    it("creation with " .. name .. " gives nil and the error line", function()
      for _, create in ipairs({ AVIN.createVinArgs, AVIN.createAinArgs }) do
        local text, result = H.stdout(create, path)
        assert.is_nil(result)
        assert.are.equal(line, text)
      end
    end)
  end

  it("creation without an argument is creation with nil", function()
    local text, result = H.stdout(function() return AVIN.createVinArgs() end)
    assert.is_nil(result)
    assert.are.equal(H.line("Invalid arguments proc file specified!"), text)
  end)

  it("creation never makes the file", function()
    local path = os.tmpname()
    os.remove(path)
    local text, vin, ain = H.stdout(function() return AVIN.createVinArgs(path), AVIN.createAinArgs(path) end)
    assert.is_nil(vin)
    assert.is_nil(ain)
    assert.are.equal(H.open_line(path) .. H.open_line(path), text)
    assert.is_false(exists(path))
  end)

  it("a path that is not text is an argument error", function()
    assert.has_error(function() AVIN.createVinArgs({}) end)
    assert.has_error(function() AVIN.createAinArgs(true) end)
  end)

  it("a VIN object whose first write fails is returned with the error line", function()
    local text, vin = H.stdout(AVIN.createVinArgs, "/dev/full")
    assert.is_not_nil(vin)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
  end)

  it("a failed write keeps the new values and the same values are tried again", function()
    local vin = select(2, H.stdout(AVIN.createVinArgs, "/dev/full"))
    local text, ok, message = H.stdout(function() return vin:UpdateArgs({ cap_cap_w = 1920 }) end)
    assert.are.same({ false, H.VIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    -- The driver did not get them: the same values again are written again, and fail again.
    text, ok, message = H.stdout(function() return vin:UpdateArgs({ cap_cap_w = 1920 }) end)
    assert.are.same({ false, H.VIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    text, ok, message = H.stdout(function() return vin:UpdateArgs({}) end)
    assert.are.same({ false, H.VIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    -- A reset writes and fails; the script gets nothing back.
    local results
    text, results = H.stdout(function() return table.pack(vin:ResetDefaults()) end)
    assert.are.equal(0, results.n)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)

    local ain = AVIN.createAinArgs("/dev/full")
    text, ok, message = H.stdout(function() return ain:UpdateArgs({ channels = 1 }) end)
    assert.are.same({ false, H.AIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.AIN_WRITE_FAILED), text)
    text = H.stdout(function() return ain:ResetDefaults() end)
    assert.are.equal("", text)
  end)

  it("a write cut short is a failure, not a success", function()
    local path = os.tmpname()
    local vin = AVIN.createVinArgs(path)
    assert.are.equal(152, #read_all(path))
    local cap = sim.limit_file_size(152 + 100)
    local ok, text, result, message = pcall(H.stdout, function() return vin:UpdateArgs({ cap_cap_h = 1080 }) end)
    cap:restore()
    assert.is_true(ok, text)
    local bytes = read_all(path)
    os.remove(path)
    assert.are.equal(252, #bytes, "the kernel took only part of the record")
    assert.are.same({ false, H.VIN_WRITE_FAILED }, { result, message })
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    -- What the file holds: one whole record and a piece that no driver may take for one.
    local records, faults = sim.decode("vin", bytes)
    assert.are.same({ H.record("vin") }, records)
    assert.are.same({ "a piece of 100 bytes after the last whole record" }, faults)
  end)

  it("the same values after a write cut short are handed over whole", function()
    local path = os.tmpname()
    local vin = AVIN.createVinArgs(path)
    local cap = sim.limit_file_size(152 + 100)
    local ok, text, result = pcall(H.stdout, function() return vin:UpdateArgs({ cap_cap_h = 1080 }) end)
    cap:restore()
    assert.is_true(ok, text)
    assert.is_false(result)
    text, result = H.stdout(function() return vin:UpdateArgs({ cap_cap_h = 1080 }) end)
    assert.is_true(result)
    assert.are.equal("", text)
    assert.is_true(vin:UpdateArgs({ cap_cap_h = 1080 }))
    local bytes = read_all(path)
    os.remove(path)
    assert.are.equal(152 + 100 + 152, #bytes)
    assert.are.same({ H.record("vin", { cap_cap_h = 1080 }) }, sim.decode("vin", bytes:sub(253)))
  end)

  it("a driver that took its record and left costs one failed hand-over each time", function()
    local driver = H.driver()
    local path = driver:path()
    local vin, ain = AVIN.createVinArgs(path), AVIN.createAinArgs(path)
    assert.are.same({ H.record("vin") }, H.take(driver, "vin"))
    driver:close()
    local text, ok, message = H.stdout(function() return vin:UpdateArgs({ cap_cap_w = 1920 }) end)
    assert.are.same({ false, H.VIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    text = H.stdout(function() vin:ResetDefaults() end)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    text, ok, message = H.stdout(function() return ain:UpdateArgs({ channels = 1 }) end)
    assert.are.same({ false, H.AIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.AIN_WRITE_FAILED), text)
    -- The host goes on, and a new driver is reached by a new object.
    local again = H.driver()
    assert.is_not_nil(AVIN.createVinArgs(again:path()))
    assert.are.same({ H.record("vin") }, H.take(again, "vin"))
  end)

  it("a driver that stopped reading costs a failed hand-over of bounded time at every door", function()
    -- The driver goes away after 20 s to let a blocked write go (rescued() then true); a
    -- hand-over gives up after a second.
    local stalled = sim.stalled_fifo(20000)
    local path = stalled:path()
    local vin, ain = AVIN.createVinArgs(path), AVIN.createAinArgs(path)
    local text, width, message = H.stdout(function()
      for w = 1, 1000 do
        local ok, m = vin:UpdateArgs({ cap_cap_w = w })
        if not ok then return w, m end
      end
    end)
    assert.is_false(stalled:rescued(), "a hand-over waited for the driver without bound")
    assert.are.equal(H.VIN_WRITE_FAILED, message)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    assert.is_true(width > 300 and width <= 416, "the FIFO took " .. tostring(width) .. " records")
    text = H.stdout(function() vin:ResetDefaults() end)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    local ok
    text, ok, message = H.stdout(function() return ain:UpdateArgs({ channels = 1 }) end)
    assert.are.same({ false, H.AIN_WRITE_FAILED }, { ok, message })
    assert.are.equal(H.line(H.AIN_WRITE_FAILED), text)
    local late
    text, late = H.stdout(AVIN.createVinArgs, path)
    assert.is_not_nil(late)
    assert.are.equal(H.line(H.VIN_WRITE_FAILED), text)
    assert.is_false(stalled:rescued())
    -- The driver reads again: whole records only, the creation's and widths up to the
    -- refused one; the values it did not get go over at the next update.
    local records, faults = stalled:resume("vin")
    assert.are.same({}, faults)
    assert.are.equal(width, #records)
    assert.are.same(H.record("vin", { cap_cap_w = width - 1 }), records[#records])
    assert.is_true(vin:UpdateArgs({ cap_cap_w = width }))
    records, faults = stalled:resume("vin")
    assert.are.same({}, faults)
    assert.are.same({ H.record("vin", { cap_cap_w = width }) }, records)
  end)

  it("creation on a FIFO nobody reads gives nil and the error line at once", function()
    -- A blocked open would be let go after 5 s (rescued() then true).
    local lone = sim.fifo_without_reader(5000)
    for _, create in ipairs({ AVIN.createVinArgs, AVIN.createAinArgs }) do
      local text, result = H.stdout(create, lone:path())
      assert.is_false(lone:rescued(), "the open waited for a reader")
      assert.is_nil(result)
      assert.are.equal(H.open_line(lone:path()), text)
    end
    lone:close()
  end)

  it("a program the host starts does not inherit the driver's file", function()
    local driver = H.driver()
    local ain = AVIN.createAinArgs(driver:path())
    assert.is_not_nil(ain)
    -- A file the script opens itself is inherited: the listing can see one.
    local own = os.tmpname()
    local f = assert(io.open(own, "w"))
    local listing = sim.child_fd_listing()
    f:close()
    os.remove(own)
    assert.is_truthy(listing:find(own, 1, true), "the listing shows inherited files")
    assert.is_falsy(listing:find(driver:path(), 1, true))
  end)

  it("collected objects leave no descriptor open", function()
    local driver = H.driver()
    collectgarbage()
    local before = kit.open_fds()
    for _ = 1, 1000 do
      AVIN.createVinArgs("/dev/null")
      AVIN.createAinArgs(driver:path())
      collectgarbage()
    end
    assert.are.equal(before, kit.open_fds())
  end)
end)
