-- The script interface: what require gives, the constants with their values and the order
-- they are set in, AMBA_VIDEO_FPS, and the classes.
local loaded = require "capgate"

-- The modes, numbered from each family's base in the order of these lists.
local MISC_MODES = {
  "320_240", "320_288", "360_240", "360_288", "480_240", "720_240", "960_240", "VGA", "SVGA", "XGA",
  "SXGA", "UXGA", "QXGA", "WVGA", "WSVGA", "1280_960", "WXGA", "WSXGA", "WSXGAP", "WUXGA", "480_640",
  "SXGAP", "QSXGA", "HVGA", "480_800", "2048_1152", "1920_1440", "2560_1440", "2208_1242",
  "2304_1296", "2304_1536", "240_400", "1152_648", "4096_2160", "4016_3016", "4000_3000", "960_540",
  "3280_2464", "3280_1852", "2520_1424", "1640_1232", "2048_1080", "3840_2160", "3072_2048",
  "2688_1512", "2304_1728", "2688_1520", "1296_1032", "2560_2048",
}
local STANDARD_MODES = {
  "480I", "576I", "D1_NTSC", "D1_PAL", "480P60", "720P24", "720P25", "720P30", "720P50", "720P",
  "720P60", "1080I48", "1080I50", "1080I", "1080I60", "1080P24", "1080P25", "1080P30", "1080P50",
  "1080P", "1080P60", "2160P24", "2160P24_SE", "2160P25", "2160P30",
}

-- Every constant as {name, value}, in the order the module sets them.
local function expected_constants()
  local list = {}
  local function add(name, value) list[#list + 1] = { name, value } end
  add("AMBA_VIDEO_FORMAT_AUTO", 0) add("AMBA_VIDEO_FORMAT_INTERLACE", 1)
  add("AMBA_VIDEO_FORMAT_PROGRESSIVE", 2)
  for i, t in ipairs({ "AUTO", "YUV_601", "YUV_656", "RGB_601", "RGB_656", "RGB_RAW", "YUV_BT1120",
    "RGB_BT1120" }) do
    add("AMBA_VIDEO_TYPE_" .. t, i - 1)
  end
  local fps = {
    { "AUTO", 0 }, { "1", 512000000 }, { "2", 256000000 }, { "3", 170666667 }, { "4", 128000000 },
    { "5", 102400000 }, { "6", 85333333 }, { "10", 51200000 }, { "12", 42666667 }, { "13", 39384615 },
    { "14", 36571428 }, { "15", 34133333 }, { "20", 25600000 }, { "24", 21333333 }, { "25", 20480000 },
    { "30", 17066667 }, { "50", 10240000 }, { "60", 8533333 }, { "120", 4266667 }, { "29_97", 17083750 },
    { "59_94", 8541875 }, { "23_976", 21354688 }, { "12_5", 40960000 }, { "6_25", 81920000 },
    { "3_125", 163840000 }, { "7_5", 68266667 }, { "3_75", 136533333 },
  }
  for _, f in ipairs(fps) do add("AMBA_VIDEO_FPS_" .. f[1], f[2]) end
  add("AMBA_VIDEO_MODE_AUTO", 0)
  for i, m in ipairs(MISC_MODES) do add("AMBA_VIDEO_MODE_" .. m, i) end
  add("AMBA_VIDEO_MODE_MISC_MAX", 50)
  for i, m in ipairs(STANDARD_MODES) do add("AMBA_VIDEO_MODE_" .. m, 0x20000 + i - 1) end
  add("AMBA_VIDEO_MODE_STANDARD_MAX", 131097)
  add("AMBA_VIDEO_MODE_720P_PAL", 131080)
  add("AMBA_VIDEO_MODE_1080I_PAL", 131084)
  add("AMBA_VIDEO_MODE_1080P_PAL", 131090)
  add("AMBA_VIDEO_MODE_OFF", 268435456) add("AMBA_VIDEO_MODE_TEST", 268435457)
  add("AMBA_VIDEO_MODE_CURRENT", 1879048192) add("AMBA_VIDEO_MODE_HDMI_NATIVE", 1879048193)
  add("AMBA_VIDEO_MODE_MAX", -2147483648) add("AMBA_VIDEO_MODE_INVALID", -1)
  add("AMBA_VIDEO_BITS_AUTO", 0)
  for _, b in ipairs({ 8, 10, 12, 14, 16 }) do add("AMBA_VIDEO_BITS_" .. b, b) end
  add("AMBA_VIDEO_RATIO_AUTO", 0) add("AMBA_VIDEO_RATIO_4_3", 1) add("AMBA_VIDEO_RATIO_16_9", 2)
  add("AMBA_VIDEO_RATIO_1_1", 4)
  add("AMBA_VIDEO_SYSTEM_AUTO", 0) add("AMBA_VIDEO_SYSTEM_NTSC", 1) add("AMBA_VIDEO_SYSTEM_PAL", 2)
  add("AMBA_VIDEO_SYSTEM_SECAM", 4) add("AMBA_VIDEO_SYSTEM_ALL", 15)
  add("AMBA_VIDEO_LINEAR_MODE", 0) add("AMBA_VIDEO_2X_HDR_MODE", 1) add("AMBA_VIDEO_3X_HDR_MODE", 2)
  add("AMBA_VIDEO_4X_HDR_MODE", 3) add("AMBA_VIDEO_INT_HDR_MODE", 15)
  add("AMBA_VIDEO_MODE_TOTAL_NUM", 16) add("AMBA_VIDEO_HDR_MODE_INVALID", 255)
  add("AMBA_VIDEO_MODE_FIRST", 0) add("AMBA_VIDEO_MODE_LAST", 16)
  add("AMBA_VIN_INPUT_FORMAT_RGB_RAW", 0) add("AMBA_VIN_INPUT_FORMAT_YUV_422_INTLC", 1)
  add("AMBA_VIN_INPUT_FORMAT_YUV_422_PROG", 2)
  return list
end

describe("capgate script interface", function()
  it("require gives AVIN and fills it", function()
    assert.are.equal("table", type(AVIN))
    assert.are.equal(AVIN, loaded)
    assert.are.equal("function", type(AVIN.createVinArgs))
    assert.are.equal("function", type(AVIN.createAinArgs))
    assert.are.equal("function", type(AMBA_VIDEO_FPS))
  end)

  it("sets every constant as an integer with its value", function()
    local list = expected_constants()
    local modes = 0
    for _, c in ipairs(list) do
      assert.are.equal(c[2], _G[c[1]], c[1])
      assert.are.equal("integer", math.type(_G[c[1]]), c[1])
      if c[1]:find("^AMBA_VIDEO_MODE_") then modes = modes + 1 end
    end
    -- The mode-range and count names share the prefix: 86 modes and 3 of those.
    assert.are.equal(86 + 3, modes)
    assert.are.equal(8, AMBA_VIDEO_MODE_VGA)
    assert.are.equal(49, AMBA_VIDEO_MODE_2560_2048)
    assert.are.equal(131082, AMBA_VIDEO_MODE_720P60)
    assert.are.equal(131092, AMBA_VIDEO_MODE_1080P60)
    assert.are.equal(AMBA_VIDEO_MODE_720P50, AMBA_VIDEO_MODE_720P_PAL)
    assert.are.equal(AMBA_VIDEO_MODE_1080I50, AMBA_VIDEO_MODE_1080I_PAL)
    assert.are.equal(AMBA_VIDEO_MODE_1080P50, AMBA_VIDEO_MODE_1080P_PAL)
  end)

  it("sets the constants in their order and no others", function()
    -- Load the module again into this state with the constants gone and _G recording
    -- every new global.
    for _, c in ipairs(expected_constants()) do rawset(_G, c[1], nil) end
    local seen = {}
    local saved = getmetatable(_G)
    setmetatable(_G, { __newindex = function(t, k, v)
      if type(k) == "string" and k:find("^AMBA_") then seen[#seen + 1] = { k, v } end
      rawset(t, k, v)
    end })
    local open = package.loadlib(package.searchpath("capgate", package.cpath), "luaopen_capgate")
    local ok, err = pcall(open)
    setmetatable(_G, saved)
    assert.is_true(ok, err)
    assert.are.same(expected_constants(), seen)
  end)

  it("constants are plain globals a script may overwrite", function()
    local kept = AMBA_VIDEO_FPS_60
    AMBA_VIDEO_FPS_60 = 1
    assert.are.equal(1, AMBA_VIDEO_FPS_60)
    AMBA_VIDEO_FPS_60 = kept
  end)

  local periods = {
    { 60, 8533333 }, { 30, 17066666 }, { 25, 20480000 }, { 29.97, 17083750 }, { 1, 512000000 },
    { 0, 0 }, { -5, 0 }, { 0 / 0, 0 }, { -(0 / 0), 0 }, { math.huge, 0 }, { -math.huge, 0 },
    { 1e-300, 4294967295 }, { 512000000 / 4294967296, 4294967295 }, { 0.125, 4096000000 },
    { "60", 8533333 },
  }
  for _, row in ipairs(periods) do
    it("AMBA_VIDEO_FPS(" .. tostring(row[1]) .. ") is " .. row[2], function()
      local period = AMBA_VIDEO_FPS(row[1])
      assert.are.equal(row[2], period)
      assert.are.equal("integer", math.type(period))
    end)
  end

  it("AMBA_VIDEO_FPS(60) is AMBA_VIDEO_FPS_60, AMBA_VIDEO_FPS(30) one less than AMBA_VIDEO_FPS_30", function()
    assert.are.equal(AMBA_VIDEO_FPS_60, AMBA_VIDEO_FPS(60))
    assert.are.equal(AMBA_VIDEO_FPS_30 - 1, AMBA_VIDEO_FPS(30))
  end)

  it("AMBA_VIDEO_FPS wants a number", function()
    assert.has_error(function() AMBA_VIDEO_FPS("fast") end)
    assert.has_error(function() AMBA_VIDEO_FPS() end)
  end)

  it("the classes have their two methods and no constructor", function()
    local vin = AVIN.createVinArgs("/dev/null")
    local ain = AVIN.createAinArgs("/dev/null")
    for _, obj in ipairs({ vin, ain }) do
      assert.are.equal("function", type(obj.ResetDefaults))
      assert.are.equal("function", type(obj.UpdateArgs))
      assert.is_nil(obj.createNew)
    end
    assert.are.equal("AmbaVinArgs", getmetatable(vin).__type)
    assert.are.equal("AmbaAinArgs", getmetatable(ain).__type)
    assert.has_error(function() AVIN.AmbaVinArgs() end)
    assert.has_error(function() AVIN.AmbaAinArgs() end)
  end)

  it("a method refuses the other class's object", function()
    local vin = AVIN.createVinArgs("/dev/null")
    local ain = AVIN.createAinArgs("/dev/null")
    local ok, err = pcall(vin.UpdateArgs, ain, {})
    assert.is_false(ok)
    assert.is_truthy(err:find("AmbaVinArgs expected, got AmbaAinArgs", 1, true))
    ok, err = pcall(ain.ResetDefaults, {})
    assert.is_false(ok)
    assert.is_truthy(err:find("AmbaAinArgs expected, got table", 1, true))
  end)
end)
