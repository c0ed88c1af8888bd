-- The write rules of the argument objects, with the test playing the driver: every record
-- the module writes is read from a FIFO and decoded field by field.
require "capgate"
local H = require "capgate_helpers"

local function vin_on(driver)
  local vin = AVIN.createVinArgs(driver:path())
  assert.is_not_nil(vin)
  assert.are.same({ H.record("vin") }, H.take(driver, "vin"))
  return vin
end

describe("capgate hand-over", function()
  it("a fresh VIN object has written its defaults, a fresh AIN object nothing", function()
    local vd, ad = H.driver(), H.driver()
    local text, vin, ain = H.stdout(function()
      return AVIN.createVinArgs(vd:path()), AVIN.createAinArgs(ad:path())
    end)
    assert.are.equal("", text)
    assert.is_not_nil(vin)
    assert.is_not_nil(ain)
    assert.are.same({ H.record("vin") }, H.take(vd, "vin"))
    assert.are.same({}, H.take(ad, "ain"))
  end)

  it("an empty table or one that repeats what the driver holds writes nothing", function()
    local vd, ad = H.driver(), H.driver()
    local vin, ain = vin_on(vd), AVIN.createAinArgs(ad:path())
    for _, t in ipairs({ {}, { cap_cap_w = 1280, video_src = "unknown" }, H.record("vin") }) do
      assert.is_true(vin:UpdateArgs(t))
    end
    assert.are.same({}, H.take(vd, "vin"))
    -- The audio driver has received nothing yet: the first update hands the record over,
    -- even one of defaults; after that the same values are no change.
    assert.is_true(ain:UpdateArgs({}))
    assert.are.same({ H.record("ain") }, H.take(ad, "ain"))
    assert.is_true(ain:UpdateArgs(H.record("ain")))
    assert.is_true(ain:UpdateArgs({}))
    assert.are.same({}, H.take(ad, "ain"))
  end)

  local long40 = string.rep("s", 40)
  local long100 = string.rep("n", 100)
  local rows = {
    { "true stores 1", "vin", { interlaced = true }, { interlaced = 1 } },
    { "false stores 0", "vin", { interlaced = true, freerun = false, signal_locked = true },
      { interlaced = 1, signal_locked = 1 } },
    { "70000 is cut to 16 bits", "vin", { cap_cap_w = 70000 }, { cap_cap_w = 4464 } },
    { "-1 is all ones of the width", "vin", { cap_start_x = -1, video_system = -1, frame_rate = -1 },
      { cap_start_x = 65535, video_system = 255, frame_rate = 4294967295 } },
    { "a 64-bit value keeps its low 32 bits", "vin", { pixel_freq = (1 << 32) + 5 }, { pixel_freq = 5 } },
    { "the lowest integer", "vin", { pixel_freq = math.mininteger }, { pixel_freq = 0 } },
    { "an integral float and a numeric string", "vin", { line_width = 1920.0, f0_height = "1080" },
      { line_width = 1920, f0_height = 1080 } },
    { "a 40-character source keeps 31", "vin", { video_src = long40 }, { video_src = long40:sub(1, 31) } },
    { "a 100-character format name keeps 63", "vin", { format_name = long100 },
      { format_name = long100:sub(1, 63) } },
    { "a number is taken as its text", "vin", { format_name = 1080, video_src = 2.5 },
      { format_name = "1080", video_src = "2.5" } },
    { "a text ends at a zero byte", "vin", { video_src = "hd\0mi" }, { video_src = "hd" } },
    { "constants fill the enumerations", "vin",
      { frame_rate = AMBA_VIDEO_FPS_30, video_format = AMBA_VIDEO_FORMAT_INTERLACE,
        input_type = AMBA_VIDEO_TYPE_YUV_BT1120, aspect_ratio = AMBA_VIDEO_RATIO_16_9 },
      { frame_rate = 17066667, video_format = 1, input_type = 6, aspect_ratio = 2 } },
    { "every audio field", "ain",
      { audio_src = long40, audio_signal_type = 7, sampling = 44100, channels = 6, bit_width = 24 },
      { audio_src = long40:sub(1, 31), audio_signal_type = 7, sampling = 44100, channels = 6, bit_width = 24 } },
    { "audio fields are cut too", "ain", { sampling = (1 << 32) + 8000, channels = 258 },
      { sampling = 8000, channels = 2 } },
  }
  for _, row in ipairs(rows) do
    local name, kind, update, expected = row[1], row[2], row[3], row[4]
    it("stores: " .. name, function()
      local driver = H.driver()
      local args
      if kind == "vin" then args = vin_on(driver) else args = AVIN.createAinArgs(driver:path()) end
      assert.is_true(args:UpdateArgs(update))
      assert.are.same({ H.record(kind, expected) }, H.take(driver, kind))
      -- The same table again changes nothing.
      assert.is_true(args:UpdateArgs(update))
      assert.are.same({}, H.take(driver, kind))
    end)
  end

  it("keys that are not field names change nothing", function()
    local driver = H.driver()
    local vin = vin_on(driver)
    assert.is_true(vin:UpdateArgs({ VIDEO_SRC = "x", Cap_Cap_W = 1, [1] = "x", [2.5] = 3, unknown = 9,
      audio_src = "not a video field", ["video_src\0"] = "x" }))
    assert.are.same({}, H.take(driver, "vin"))
  end)

  it("reads the value at the top of the stack", function()
    local driver = H.driver()
    local vin = vin_on(driver)
    assert.are.same({ false, "Invalid arguments, must be a table" }, { vin:UpdateArgs() })
    assert.are.same({ false, "Invalid arguments, must be a table" }, { vin:UpdateArgs("cap_cap_w") })
    assert.are.same({ false, "Invalid arguments, must be a table" }, { vin:UpdateArgs({ cap_cap_w = 1 }, nil) })
    assert.is_true(vin:UpdateArgs({ cap_cap_w = 1 }, { cap_cap_w = 2 }))
    assert.are.same({ H.record("vin", { cap_cap_w = 2 }) }, H.take(driver, "vin"))
  end)

  local refused = {
    { "a text for a number", { cap_cap_h = "tall" }, "field 'cap_cap_h': number expected, got string" },
    { "a table for a number", { frame_rate = {} }, "field 'frame_rate': number expected, got table" },
    { "a fraction", { sync_start = 1.5 }, "field 'sync_start': number has no integer representation" },
    { "a huge float", { pixel_freq = 2 ^ 70 }, "field 'pixel_freq': number has no integer representation" },
    { "a boolean for a text", { video_src = true }, "field 'video_src': string expected, got boolean" },
    { "a function for a text", { format_name = print }, "field 'format_name': string expected, got function" },
    { "a boolean key", { [true] = 1 }, "field name expected, got boolean" },
    { "a table key", { [{}] = 1 }, "field name expected, got table" },
  }
  for _, row in ipairs(refused) do
    local name, bad, message = row[1], row[2], row[3]
    it("refuses " .. name .. " and keeps the record", function()
      local driver = H.driver()
      local vin = vin_on(driver)
      -- Valid fields beside the refused one must not stick either.
      bad.cap_cap_w = 1000
      bad.video_src = bad.video_src or "refused"
      local ok, err = pcall(vin.UpdateArgs, vin, bad)
      assert.is_false(ok)
      -- Called from pcall the method has no call-site name: it gives its registered one.
      assert.are.equal("bad argument #2 to 'UpdateArgs' (" .. message .. ")", err)
      -- Through a method call the host numbers the table as argument 1.
      local ok2, err2 = pcall(function() return vin:UpdateArgs(bad) end)
      assert.is_false(ok2)
      assert.is_truthy(err2:find("bad argument #1 to 'UpdateArgs' (" .. message .. ")", 1, true))
      assert.are.same({}, H.take(driver, "vin"))
      -- The record is the one from before: the defaults are no change, a valid field is.
      assert.is_true(vin:UpdateArgs(H.record("vin")))
      assert.are.same({}, H.take(driver, "vin"))
      assert.is_true(vin:UpdateArgs({ cap_cap_w = 1000 }))
      assert.are.same({ H.record("vin", { cap_cap_w = 1000 }) }, H.take(driver, "vin"))
    end)
  end

  it("VIN ResetDefaults hands the defaults over at once, every time", function()
    local driver = H.driver()
    local vin = vin_on(driver)
    assert.is_true(vin:UpdateArgs({ cap_cap_w = 1920, format_name = "1080p60" }))
    H.take(driver, "vin")
    assert.are.equal(0, select("#", vin:ResetDefaults()))
    vin:ResetDefaults()
    assert.are.same({ H.record("vin"), H.record("vin") }, H.take(driver, "vin"))
    assert.is_true(vin:UpdateArgs(H.record("vin")))
    assert.are.same({}, H.take(driver, "vin"))
  end)

  it("AIN ResetDefaults leaves the driver with the old record until the next update", function()
    local driver = H.driver()
    local ain = AVIN.createAinArgs(driver:path())
    assert.is_true(ain:UpdateArgs({ sampling = 44100 }))
    assert.are.same({ H.record("ain", { sampling = 44100 }) }, H.take(driver, "ain"))
    assert.are.equal(0, select("#", ain:ResetDefaults()))
    assert.are.same({}, H.take(driver, "ain"))
    -- 48,000 Hz is the object's value after the reset but not the driver's: it is written.
    assert.is_true(ain:UpdateArgs({ sampling = 48000 }))
    assert.are.same({ H.record("ain") }, H.take(driver, "ain"))
    assert.is_true(ain:UpdateArgs({ sampling = 48000 }))
    assert.are.same({}, H.take(driver, "ain"))
    assert.is_true(ain:UpdateArgs({ channels = 1 }))
    assert.are.same({ H.record("ain", { channels = 1 }) }, H.take(driver, "ain"))
    -- After a reset, what the driver still holds is no change.
    ain:ResetDefaults()
    assert.is_true(ain:UpdateArgs({ channels = 1 }))
    assert.are.same({}, H.take(driver, "ain"))
  end)
end)
