local h = require "prefvault_helpers"

local function fresh(name)
  local cfg = CONFIGS.InstanceOf(h.encoder(), name)
  _G[name] = cfg
  return cfg
end

describe("persistence", function()
  local file
  before_each(function() file = h.tmpname() end)
  after_each(function()
    os.remove(file)
    for _, n in ipairs { "pst", "pst2" } do CONFIGS.Release(n); _G[n] = nil end
  end)

  it("writes a header and one sorted line per persistent property", function()
    local cfg = fresh("pst")
    assert.is_true(cfg:SaveTo(file))
    local text = h.read(file)
    local header, rest = text:match("^(%-%- Configure of object 'pst', saved at %d+%-%d+%-%d+ %d+:%d+:%d+)\n(.*)$")
    assert.truthy(header, text)
    assert.are.equal("\n", text:sub(-1))
    assert.is_nil(text:find("\n\n", 1, true))
    local lines = {}
    for line in rest:gmatch("[^\n]+") do lines[#lines + 1] = line end
    local sorted = { table.unpack(lines) }
    table.sort(sorted)
    assert.are.same(sorted, lines)
    assert.truthy(text:find("\npst.video.width = 1280\n", 1, true))
    assert.truthy(text:find("\npst.streams['main'].port = 554\n", 1, true))
    assert.truthy(text:find("\npst.streams[1].url = \"\"\n", 1, true))
    assert.truthy(text:find("\npst.video.enabled = 1\n", 1, true))
  end)

  it("saves neither read-only nor write-only nor noPersist items", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      ro = { type = "int", value = 1, writeEnable = false },
      wo = { type = "int", value = 1, readEnable = false },
      np = { type = "int", value = 1, noPersist = true },
      hidden = { type = "object", noPersist = true, members = { x = 1 } },
      kept = 1,
    } }, "pst")
    cfg:SaveTo(file)
    local text = h.read(file)
    assert.truthy(text:find("pst.kept = 1.0", 1, true), text)
    for _, name in ipairs { "ro", "wo", "np", "hidden" } do
      assert.is_nil(text:find("pst." .. name, 1, true), name)
    end
  end)

  it("uses the quoting forms and reads every text back exactly", function()
    local rows = {
      { [[say "hi"]], [['say "hi"']] },
      { [[both " and ']], [==[[[both " and ']]]==] },
      { "line\nbreak", "[=[line\nbreak]=]" },
      { [[" ' ]=] os.exit(7) --]], nil },
      { "\\\"; os.exit(7) --", nil },
      { "carriage\rreturn", nil },
      { "\nleading", nil },
      { "nul-free \1\2\127 control", nil },
      { "ends with ]=", nil },
    }
    local cfg = fresh("pst")
    for _, row in ipairs(rows) do
      cfg.video.codec = row[1]
      assert.is_true(cfg:SaveTo(file))
      local text = h.read(file)
      if row[2] then
        assert.truthy(text:find("pst.video.codec = " .. row[2] .. "\n", 1, true), text)
      end
      local other = fresh("pst")
      other.video.codec = "reset"
      assert.is_true(other:LoadFile(file))
      assert.are.equal(row[1], other.video.codec)
      cfg = other
    end
  end)

  it("reads numbers back as the same numbers", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      d = { type = "double", value = 0 }, i = { type = "int", value = 0 }, a = { type = "any" } } }, "pst")
    _G.pst = cfg
    local rows = { 0.1, 1 / 3, 1e300, -0.0, 5e-324, 2 ^ 53 + 2, math.huge, -math.huge }
    for _, v in ipairs(rows) do
      cfg.d = v
      cfg.a = v
      cfg.i = 2147483647
      cfg:SaveTo(file)
      cfg.d = 12345
      cfg.a = "x"
      cfg.i = 0
      cfg:LoadFile(file)
      assert.are.equal(v, cfg.d)
      assert.are.equal(v, cfg.a)
      assert.are.equal(2147483647, cfg.i)
      assert.are.equal("integer", math.type(cfg.i))
    end
    cfg.d = 0 / 0
    cfg:SaveTo(file)
    cfg.d = 1
    cfg:LoadFile(file)
    assert.is_true(cfg.d ~= cfg.d)
  end)

  it("loads a saved tree back into a fresh tree", function()
    local cfg = fresh("pst")
    cfg.video.width = 640
    cfg.video.fps = 25.0
    cfg.video.enabled = false
    cfg.streams.main.url = "rtmp://x/y?a='1'&b=\"2\""
    cfg.audio.rate = 44100
    cfg:SaveTo(file)
    local before = CONFIGS.Dump("pst")
    local other = fresh("pst")
    assert.is_true(other:LoadFile(file))
    assert.are.same(before, CONFIGS.Dump("pst"))
    assert.is_true(other.video:GetPropertyObject("width"):InternalGetChanged())
  end)

  it("creates dummies for unknown paths and drops them on the next save", function()
    local cfg = fresh("pst")
    h.write(file, "pst.gone.value = 3\npst.video.width = 100\n")
    local records = h.capture(function() return cfg:LoadFile(file) end)
    assert.is_true(h.has(records, 3, "**NOTE**: The member 'gone.value' is not exists, created a dummy property!\n"),
      h.describe(records))
    assert.are.equal(100, cfg.video.width)
    local second = h.tmpname()
    cfg:SaveTo(second)
    assert.is_nil(h.read(second):find("gone", 1, true))
    os.remove(second)
  end)

  it("reports load failures with the exact lines", function()
    local cfg = fresh("pst")
    local records, ok = h.capture(function() return cfg:LoadFile(file) end)
    assert.is_false(ok)
    assert.is_true(h.has(records, -1, "Fail to load configure file '" .. file .. "' for object 'pst'.\n"))
    h.write(file, "pst.video.width = 10\nerror('half way')\npst.video.height = 10\n")
    records, ok = h.capture(function() return cfg:LoadFile(file) end)
    assert.is_true(ok)
    assert.are.equal(10, cfg.video.width)
    assert.are.equal(720, cfg.video.height)
    local found
    for _, r in ipairs(records) do
      if r.level == -1 and r.text:find("Fail to load configure file '" .. file .. "' with errors: ", 1, true) then found = r end
    end
    assert.truthy(found, h.describe(records))
    records, ok = h.capture(function() return cfg:LoadFile("") end)
    assert.is_false(ok)
    assert.is_true(h.has(records, 0, "Invalid LUA state or empty filename '', could not load from file.\n"))
  end)

  -- The time bound: loadbounds_test, where a run past it is ended by a processor limit.
  it("refuses files beyond the size and memory bounds with a log line", function()
    local cfg = fresh("pst")
    local grow = "local s = 'x'\n" .. string.rep("s = s .. s\n", 21)  -- a 2 MiB text
    local large = "pst.video.width = 10 --" .. string.rep("-", 16 * 1024 * 1024)
    local bombs = {
      { large, "the file has " .. #large .. " bytes, more than a configuration file may (16777216)" },
      { grow .. "pst.video.codec = " .. string.rep("s", 40, " .. ") .. "\n",
        "the file takes more memory than a configuration file may" },
    }
    for _, bomb in ipairs(bombs) do
      h.write(file, bomb[1])
      collectgarbage()
      local before = collectgarbage("count")
      local records, ok = h.capture(function() return cfg:LoadFile(file) end)
      assert.is_true(collectgarbage("count") - before < 8 * 1024, "what the refused file built is still held")
      assert.is_false(ok, bomb[2])
      local found
      for _, r in ipairs(records) do
        if r.level == -1 and r.text:find("Fail to load configure file '" .. file .. "' with errors: ", 1, true)
          and r.text:find(bomb[2], 1, true) then found = r end
      end
      assert.truthy(found, h.describe(records))
      assert.are.equal(1280, cfg.video.width)
      assert.are.equal("h264", cfg.video.codec)
    end
  end)

  it("refuses precompiled chunks", function()
    local cfg = fresh("pst")
    h.write(file, string.dump(function() pst.video.width = 1 end))
    assert.is_false(cfg:LoadFile(file))
    assert.are.equal(1280, cfg.video.width)
  end)

  it("reports a file that cannot be written and keeps the old one", function()
    local cfg = fresh("pst")
    local records, ok = h.capture(function() return cfg:SaveTo("/nonexistent-folder/x.lua") end)
    assert.is_false(ok)
    assert.is_true(h.has(records, -1, "Fail to save object 'pst' to file '/nonexistent-folder/x.lua'.\n"),
      h.describe(records))
    assert.is_false(cfg:SaveTo(""))
    assert.is_true(cfg:SaveFile())                      -- no file name: nothing to do
  end)

  it("saves inner objects with full paths", function()
    local cfg = fresh("pst")
    cfg.video:SaveTo(file)
    local text = h.read(file)
    assert.truthy(text:find("^%-%- Configure of object 'video'"))
    assert.truthy(text:find("\npst.video.width = 1280\n", 1, true))
    assert.is_nil(text:find("pst.audio", 1, true))
  end)

  it("writes awkward names as plain lookups that load back", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      ["my-key"] = { type = "int", value = 1 },
      ["end"] = { type = "int", value = 2 },
      arr = { type = "array", instances = { "007", "it's", "-" }, item = { type = "int", value = 3 } },
      zz = { type = "int", value = 4 },
    } }, "pst")
    _G.pst = cfg
    cfg["my-key"] = 10
    cfg["end"] = 20
    cfg.arr["007"] = 30
    cfg.arr["it's"] = 40
    cfg.arr["-"] = 50
    cfg.zz = 60
    assert.is_true(cfg:SaveTo(file))
    local lines = {}
    for line in h.read(file):gmatch("[^\n]+") do lines[#lines + 1] = line end
    table.remove(lines, 1)
    local sorted = { table.unpack(lines) }
    table.sort(sorted)
    assert.are.same(sorted, lines)              -- path order, though ["my-key"] sorts after .zz
    local other = CONFIGS.InstanceOf({ type = "object", members = {
      ["my-key"] = { type = "int", value = 1 },
      ["end"] = { type = "int", value = 2 },
      arr = { type = "array", instances = { "007", "it's", "-" }, item = { type = "int", value = 3 } },
      zz = { type = "int", value = 4 },
    } }, "pst")
    _G.pst = other
    local records = h.capture(function() return other:LoadFile(file) end)
    assert.are.equal(0, h.count(records, -1), h.describe(records) .. "\n" .. h.read(file))
    assert.are.equal(10, other["my-key"])
    assert.are.equal(20, other["end"])
    assert.are.equal(30, other.arr["007"])
    assert.are.equal(40, other.arr["it's"])
    assert.are.equal(50, other.arr["-"])
    assert.are.equal(60, other.zz)
  end)
end)
