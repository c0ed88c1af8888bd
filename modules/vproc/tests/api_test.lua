-- The script interface over the simulated chip: constants, every method with its
-- argument conversions and low-bit cuts, the shared controller.
local H = require "vproc_helpers"
local sim = require "vproc_chipsim"
require "vproc"

local DEVICE, quietly = H.DEVICE, H.quietly
local HOST, LOCAL = 0, 1
local MAIN_CSC, TEST_PATTERN, SRC_MAIN_ATTB = 0x0050, 0x0019, 0x0032
local SPRITE0 = 0x0100

local function new()
  return (quietly(VPROC.createNew, DEVICE, 0xDC))
end

describe("vproc module", function()
  it("registers VPROC, createNew, the class and the constants as globals", function()
    assert.are.equal("table", type(VPROC))
    assert.are.equal("function", type(VPROC.createNew))
    assert.is_not_nil(VPROC.WrapVPROC)
    local rows = {
      {"VIDSRC_720x480i60", 0}, {"VIDSRC_1280x720p60", 4}, {"VIDSRC_1280x720pRGB", 14},
      {"VIDSRC_1280x960p60X", 27}, {"VIDSRC_1280x768p59", 49}, {"VIDSRC_1600x900p60", 82},
      {"VIDSRC_FORMAT_END", 83}, {"VIDOUT_720x480i60", 0}, {"VIDOUT_1920x1080i60", 10},
      {"VIDOUT_1920x1200pRB", 34}, {"VIDOUT_FORMAT_END", 35}, {"OUTCTRL_STRETCH", 0},
      {"OUTCTRL_ASPECT", 1}, {"OUTCTRL_P2P", 2}, {"OUTCTRL_PADDING", 3},
      {"MDIN_SRC_RGB444_8", 0}, {"MDIN_SRC_EMB422_10", 4}, {"MDIN_SRC_SEP656_10", 9},
      {"BLUE_DEFAULT", 0}, {"BLUE_WHITE", 1}, {"BLUE_COLORBAR", 4}, {"BLUE_WV_RAMP", 9},
      {"BLUE_BLUE", 13}, {"BLUE_CUSTOM", 100},
    }
    for _, row in ipairs(rows) do
      assert.are.equal(row[2], _G[row[1]], row[1])
      assert.are.equal("integer", math.type(_G[row[1]]), row[1])
    end
    assert.is_nil(VPROC.VIDSRC_FORMAT_END)  -- globals, not inside VPROC
  end)

  it("gives the object its 28 methods and nothing writable", function()
    local v = new()
    local methods = {"Care", "SetSourceFormat", "SetSourcePixelRepeat", "SetDestFormat", "SetSourceCrop",
                     "ResetSourceCrop", "SetDestWindow", "ResetDestWindow", "GetSourceCrop", "GetDestWindow",
                     "GetOutputInfo", "ShowPrompt", "HidePrompt", "SetBluePattern", "SetBluePatternColor",
                     "ShowBlue", "HideBlue", "IsBlue", "SetBrightness", "SetContrast", "SetSaturation", "SetHue",
                     "SetSourceMode", "SetOutMode", "SetOutAtLeftTopCorner", "SetFreeze", "SetSourceYCOffset",
                     "SetSourceCbCrSwap"}
    local class = getmetatable(v)
    local count = 0
    for k, value in pairs(class) do
      if type(k) == "string" and not k:match("^__") and type(value) == "function" then count = count + 1 end
    end
    assert.are.equal(#methods, count)
    for _, name in ipairs(methods) do
      assert.are.equal("function", type(v[name]), name)
    end
    assert.is_nil(v.width)
    assert.has_error(function() v.anything = 1 end, "no member named 'anything'")
  end)

  it("reports nothing processed after the first createNew, then the 720p default", function()
    local v = new()
    assert.is_not_nil(v)
    local info = v:GetOutputInfo()
    assert.are.same({width = 0, height = 0, frameRate = 0.0}, info)
    assert.are.equal(0, v:Care())
    info = v:GetOutputInfo()
    assert.are.same({width = 1280, height = 720, frameRate = 60.0}, info)
    assert.are.equal("integer", math.type(info.width))
    assert.are.equal("float", math.type(info.frameRate))
  end)

  it("gives every output format its size and frame rate", function()
    local v = new()
    local rates = {29.97, 25, 59.94, 50, 60, 59.94, 50, 30, 25, 24, 30, 29.97, 25, 60, 59.94, 50, 30, 25, 24,
                   60, 75, 60, 75, 60, 75, 60, 75, 60, 60, 60, 75, 60, 60, 60, 60}
    local seen = 0
    for name, value in pairs(_G) do
      local w, h = tostring(name):match("^VIDOUT_(%d+)x(%d+)")
      if w then
        seen = seen + 1
        assert.are.equal(0, v:SetDestFormat(value))
        v:Care()
        local info = v:GetOutputInfo()
        assert.are.equal(tonumber(w), info.width, name)
        assert.are.equal(tonumber(h), info.height, name)
        assert.are.equal(rates[value + 1], info.frameRate, name)
      end
    end
    assert.are.equal(35, seen)
    assert.are.equal(-1, v:SetDestFormat(35))
    assert.are.equal(-1, v:SetDestFormat(-1))
    v:SetDestFormat(VIDOUT_1280x720p60)
    v:Care()
  end)

  it("gives every source format its size (the whole-source crop)", function()
    local v = new()
    local seen = 0
    for name, value in pairs(_G) do
      local w, h = tostring(name):match("^VIDSRC_(%d+)x(%d+)")
      if w then
        seen = seen + 1
        assert.are.equal(0, v:SetSourceFormat(value))
        v:Care()
        local crop = v:GetSourceCrop()
        assert.are.same({cropX = 0, cropY = 0, cropW = tonumber(w), cropH = tonumber(h)}, crop, name)
      end
    end
    assert.are.equal(83, seen)
    assert.are.equal(-1, v:SetSourceFormat(83))
    assert.are.equal(-1, v:SetSourceFormat(-1))
    assert.are.equal(-1, v:SetSourceFormat(math.maxinteger))
    assert.are.equal(-1, v:SetSourceFormat(0x100000004))  -- never wraps into a valid format
  end)

  it("applies geometry at once and reports crop and window", function()
    local v = new()
    v:SetSourceFormat(VIDSRC_1920x1080p60)
    v:SetDestFormat(VIDOUT_1920x1080p60)
    v:Care()
    assert.are.equal(0, v:SetSourceCrop(0.5, 0, 0, 0))
    assert.are.same({cropX = 960, cropY = 0, cropW = 960, cropH = 1080}, v:GetSourceCrop())
    assert.are.equal(0, v:SetDestWindow(0.5, 0.5))
    assert.are.same({offsetX = 480, offsetY = 270, destW = 960, destH = 540}, v:GetDestWindow())
    assert.are.equal(0, v:ResetSourceCrop())
    assert.are.equal(0, v:ResetDestWindow())
    assert.are.same({cropX = 0, cropY = 0, cropW = 1920, cropH = 1080}, v:GetSourceCrop())
    assert.are.same({offsetX = 0, offsetY = 0, destW = 1920, destH = 1080}, v:GetDestWindow())
    assert.are.equal(0, v:SetSourcePixelRepeat(2))
    v:SetDestWindow(0, 1)
    assert.are.equal(960, v:GetDestWindow().destW)
    v:SetSourcePixelRepeat(1)
    v:ResetDestWindow()
    assert.are.equal(0, v:SetOutMode(OUTCTRL_P2P))
    assert.are.equal(0, v:SetOutAtLeftTopCorner(1))
    v:Care()
    v:SetOutMode(OUTCTRL_ASPECT + 0x10000)  -- low 16 bits: aspect again
    v:SetOutAtLeftTopCorner(256)            -- low 8 bits: centred again
    v:Care()
  end)

  it("cuts picture values to their low 8 bits", function()
    local v = new()
    assert.are.equal(0, v:SetBrightness(300))
    assert.are.equal(44, sim.register(HOST, MAIN_CSC))
    assert.are.equal(0, v:SetContrast(-1))
    assert.are.equal(255, sim.register(HOST, MAIN_CSC + 1))
    assert.are.equal(0, v:SetSaturation(0x1FF))
    assert.are.equal(255, sim.register(HOST, MAIN_CSC + 2))
    assert.are.equal(0, v:SetHue(128))
    assert.are.equal(128, sim.register(HOST, MAIN_CSC + 3))
    assert.are.equal(0, v:SetSourceMode(0x102))
  end)

  it("returns the SDK's result for freeze, Y/C offset and Cb/Cr swap", function()
    local v = new()
    assert.are.equal(0, v:SetFreeze(true))
    assert.are.equal(0, v:SetFreeze(nil))
    assert.are.equal(0, v:SetSourceYCOffset(-1))
    assert.are.equal(5 << 8, sim.register(HOST, SRC_MAIN_ATTB) & 0x0700)
    assert.are.equal(0, v:SetSourceYCOffset(9))
    assert.are.equal(0, sim.register(HOST, SRC_MAIN_ATTB) & 0x0700)
    assert.are.equal(0, v:SetSourceCbCrSwap(1))
    assert.are.equal(0x0800, sim.register(HOST, SRC_MAIN_ATTB) & 0x0800)
    sim.fail_next(0, 1000)
    local r1 = quietly(function() return v:SetFreeze(false) end)
    local r2 = quietly(function() return v:SetSourceYCOffset(1) end)
    local r3 = quietly(function() return v:SetSourceCbCrSwap(false) end)
    sim.fail_next(0, 0)
    assert.are.same({1, 1, 1}, {r1, r2, r3})
  end)

  it("shows and hides the test screens, IsBlue an integer", function()
    local v = new()
    assert.are.equal(1, v:IsBlue())
    assert.are.equal("integer", math.type(v:IsBlue()))
    assert.are.equal(13, sim.register(HOST, TEST_PATTERN))
    assert.are.equal(0, v:HideBlue())
    assert.are.equal(0, v:IsBlue())
    assert.are.equal(0, sim.register(HOST, TEST_PATTERN))
    assert.are.equal(0, v:SetBluePattern(BLUE_COLORBAR))
    assert.are.equal(0, v:ShowBlue())
    assert.are.equal(4, sim.register(HOST, TEST_PATTERN))
    v:Care()
    assert.are.equal(0, v:SetBluePattern(BLUE_CUSTOM))
    assert.are.equal(0, v:SetBluePatternColor(0x100FF, 0, 0, 0x100FF))  -- low 16 bits: 255
    sim.render()
    assert.are.equal(0xFF0000, sim.pixel(640, 360))
  end)

  it("clears a colour box left from before when createNew brings the chip up again", function()
    local v = new()
    v:Care()
    v:SetBluePattern(BLUE_CUSTOM)
    v:SetBluePatternColor(255, 0, 0, 255)
    sim.render()
    assert.are.equal(0xFF0000, sim.pixel(640, 360))
    local again = new()
    sim.render()
    assert.are.equal(0x0000FF, sim.pixel(640, 360))
    assert.are.equal(1, again:IsBlue())
  end)

  it("shows the prompt from an options table", function()
    local v = new()
    v:Care()
    local enabled = function() return sim.register(LOCAL, SPRITE0) & 1 end
    v:ShowPrompt({title = "only a title"})
    assert.are.equal(0, enabled())
    v:ShowPrompt({message = "m"}, 1)  -- the last argument is not the table
    assert.are.equal(0, enabled())
    v:ShowPrompt()
    assert.are.equal(0, enabled())
    assert.is_nil(v:ShowPrompt({message = "hello", lock = 1}))
    assert.are.equal(1, enabled())
    -- The default title draws the 'H' of "HDMI/VGA ENCODER" in its first cell.
    sim.render()
    local glyph, behind = sim.pixel(64 + 3, 64 + 6), sim.pixel(64 + 5, 64 + 6)
    assert.are_not.equal(glyph, behind)
    v:ShowPrompt({title = "", message = 12})  -- a number is converted
    sim.render()
    assert.are.equal(behind, sim.pixel(64 + 3, 64 + 6))
    assert.are.equal(0, v:HidePrompt())
    assert.are.equal(0, enabled())
  end)

  it("raises argument errors for wrong types", function()
    local v = new()
    local rows = {
      {"integer as text", function() v:SetSourceFormat("x") end, "number expected"},
      {"integer with a fraction", function() v:SetDestFormat(1.5) end, "number has no integer representation"},
      {"number as table", function() v:SetSourceCrop({}, 0, 0, 0) end, "number expected"},
      {"missing number", function() v:SetDestWindow(1) end, "number expected"},
      {"title of another type", function() v:ShowPrompt({title = {}, message = "m"}) end,
       "bad field 'title' in options (string expected, got table)"},
      {"message of another type", function() v:ShowPrompt({message = true}) end,
       "bad field 'message' in options (string expected, got boolean)"},
      {"lock with a fraction", function() v:ShowPrompt({message = "m", lock = 0.5}) end,
       "bad field 'lock' in options (integer expected, got number with a fraction)"},
      {"lock as table", function() v:ShowPrompt({message = "m", lock = {}}) end,
       "bad field 'lock' in options (integer expected, got table)"},
      {"object of another kind", function() v.Care({}) end, "WrapVPROC expected, got table"},
    }
    for _, row in ipairs(rows) do
      local ok, err = pcall(row[2])
      assert.is_false(ok, row[1])
      assert.matches(row[3], tostring(err), 1, true)
    end
  end)

  it("lets two objects share one controller", function()
    local a, b = new(), new()
    a:SetDestFormat(VIDOUT_1920x1080p60)
    b:Care()
    assert.are.equal(1920, a:GetOutputInfo().width)
    b:SetBluePattern(BLUE_RED)  -- shown: switches at once
    assert.are.equal(11, sim.register(HOST, TEST_PATTERN))
    a = nil
    collectgarbage()
    collectgarbage()
    assert.are.equal(1, sim.open_count())  -- collecting an object releases nothing
    assert.are.equal(0, b:Care())
  end)

  it("makes no bus transaction on an idle Care", function()
    local v = new()
    v:Care()
    sim.clear_log()
    for _ = 1, 20 do v:Care() end
    assert.are.equal(0, sim.transactions())
  end)

  it("hides an unlocked prompt after 5 monotonic seconds, whatever the wall clock does", function()
    local v = new()
    v:Care()
    local enabled = function() return sim.register(LOCAL, SPRITE0) & 1 end
    v:ShowPrompt({message = "wait"})
    sim.shift_clocks(7200, 0)   -- the wall clock is set, two hours ahead
    v:Care()
    assert.are.equal(1, enabled())
    sim.shift_clocks(-7200, 4)
    v:Care()
    assert.are.equal(1, enabled())
    sim.shift_clocks(-7200, 5)
    v:Care()
    assert.are.equal(0, enabled())
    sim.shift_clocks(0, 0)
    v:ShowPrompt({message = "locked", lock = 2})
    sim.shift_clocks(0, 60)
    v:Care()
    assert.are.equal(1, enabled())
    sim.shift_clocks(0, 0)
    v:HidePrompt()
  end)

  it("writes the main output as a PNG file", function()
    local v = new()
    v:Care()
    v:ShowPrompt({message = "picture", lock = 1})
    local path = os.tmpname()
    assert.is_true(sim.write_png(path))
    local f = assert(io.open(path, "rb"))
    local head = f:read(24)
    f:close()
    os.remove(path)
    assert.are.equal("\137PNG\r\n\26\n", head:sub(1, 8))
    assert.are.equal(1280, string.unpack(">I4", head, 17))
    assert.are.equal(720, string.unpack(">I4", head, 21))
    v:HidePrompt()
  end)

  local function content(path)
    local f = io.open(path, "rb")
    local bytes = f and f:read("a")
    if f then f:close() end
    return bytes
  end

  it("keeps the old picture when a rewrite cannot be written whole", function()
    local v = new()
    v:Care()
    local path = os.tmpname()
    assert.is_true(sim.write_png(path))
    local good = content(path)
    v:ShowPrompt({message = "a new picture", lock = 1})
    -- Files stop at 2 KiB meanwhile, as on a full disk; every picture is larger.
    local cap = sim.limit_file_size(2048)
    local result = sim.write_png(path)
    cap:restore()
    assert.is_nil(result)
    assert.are.equal(good, content(path))
    assert.is_true(sim.write_png(path))
    assert.are_not.equal(good, content(path))
    os.remove(path)
    v:HidePrompt()
  end)

  it("refuses a picture path with a zero byte in it", function()
    local path = os.tmpname()
    os.remove(path)
    for _, rest in ipairs({"\0evil", "\0"}) do
      assert.is_nil(sim.write_png(path .. rest))
      assert.is_nil(content(path), "the path before the zero was written")
    end
  end)

  it("gives -1 for a pixel outside the picture, however far", function()
    local v = new()
    v:Care()
    local w, h = sim.render()
    assert.are_not.equal(-1, sim.pixel(0, 0))
    assert.are_not.equal(-1, sim.pixel(w - 1, h - 1))
    local outside = {{w, 0}, {0, h}, {-1, 0}, {0, -1}, {2^32 // 1, 0}, {0, 2^32 // 1}, {2^40 // 1, 0},
                     {0, 2^40 // 1}, {2^32 // 1 + 5, 2^32 // 1 + 5}, {math.mininteger, 0}, {math.maxinteger, 0}}
    for _, p in ipairs(outside) do
      assert.are.equal(-1, sim.pixel(p[1], p[2]), ("(%d, %d)"):format(p[1], p[2]))
    end
  end)

  it("lets the picture tool show a script author the prompt", function()
    local path = os.tmpname()
    local ok = os.execute(string.format((os.getenv("VESPER_LUA") or "lua5.3") .. " ../tools/picture.lua %q 'TITLE' 'MESSAGE' 100 > /dev/null", path))
    assert.is_true(ok)
    local f = assert(io.open(path, "rb"))
    local head = f:read(8)
    f:close()
    os.remove(path)
    assert.are.equal("\137PNG\r\n\26\n", head)
  end)
end)
