-- pairs over configuration objects: the members with what a read of each gives.
local h = require "prefvault_helpers"

local function walk(obj)
  local keys, values = {}, {}
  for k, v in pairs(obj) do
    keys[#keys + 1] = k
    values[#values + 1] = v
  end
  return keys, values
end

-- The tree as plain tables, by pairs alone; keys as ToTable gives them (text).
local function plain(obj)
  local out = {}
  for k, v in pairs(obj) do
    out[tostring(k)] = type(v) == "userdata" and plain(v) or v
  end
  return out
end

describe("pairs over an object", function()
  local cfg
  before_each(function() cfg = CONFIGS.InstanceOf(h.encoder(), "walk") end)
  after_each(function()
    CONFIGS.Release("walk")
    CONFIGS.Release("walk2")
  end)

  it("lists the members in name order with the values reads give", function()
    local keys, values = walk(cfg)
    assert.are.same({ "audio", "name", "streams", "video" }, keys)
    assert.are.equal(cfg.audio, values[1])
    assert.are.equal("box", values[2])
    assert.are.equal(cfg.streams, values[3])
    local vk, vv = walk(cfg.video)
    assert.are.same({ "codec", "enabled", "fps", "height", "width" }, vk)
    assert.are.same({ "h264", true, 29.97, 720, 1280 }, vv)
    assert.are.equal("integer", math.type(vv[5]))
  end)

  it("walks the whole tree to what ToTable gives", function()
    cfg.video.extra = "dummy"
    cfg.more.deep = 3
    assert.are.same(cfg:ToTable(), plain(cfg))
  end)

  it("gives the instances of an array as integers in numeric order, then the named ones", function()
    local keys = walk(cfg.streams)
    assert.are.same({ 1, 2, "main" }, keys)
    assert.are.equal("integer", math.type(keys[1]))
    local instances = {}
    for i = 11, 1, -1 do instances[#instances + 1] = i end
    instances[#instances + 1] = "01"
    instances[#instances + 1] = "-0"
    instances[#instances + 1] = -3
    local many = CONFIGS.InstanceOf({ type = "object", members = {
      list = { type = "array", instances = instances, item = { type = "int", value = 4 } } } }, "walk2")
    local k, v = walk(many.list)
    assert.are.same({ -3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "-0", "01" }, k)
    for i = 1, #v do assert.are.equal(4, v[i]) end
    -- Every key reads the member it stands for.
    for i = 1, #k do assert.are.equal(v[i], many.list[k[i]]) end
  end)

  it("reads members through the hook, not the methods of the same name", function()
    local o = CONFIGS.InstanceOf({ type = "object", members = { Name = "mine", Parent = 2 } }, "walk2")
    local keys, values = walk(o)
    assert.are.same({ "Name", "Parent" }, keys)
    assert.are.same({ "mine", 2 }, values)
    assert.are.equal("function", type(o.Name))
  end)

  it("leaves out members that read as nil, as ToTable does", function()
    local o = CONFIGS.InstanceOf({ type = "object", members = {
      a = 1, empty = { type = "string" }, z = "z" } }, "walk2")
    assert.are.same({ "a", "z" }, (walk(o)))
    assert.is_nil(o:ToTable().empty)
  end)

  it("skips members removed during the walk and does not visit members added", function()
    local audio = cfg.audio
    audio.z_dummy = 5
    local seen = {}
    for k in pairs(audio) do
      seen[#seen + 1] = k
      if #seen == 1 then
        audio:FromTable({})    -- takes every dummy member out
        audio.added = 1
      end
    end
    assert.are.same({ "channels", "rate" }, seen)
    assert.is_nil(audio:ToTable().z_dummy, "the skipped member was not made again by a read")
    assert.are.equal(1, audio.added)
  end)

  it("refuses what is not an object", function()
    local ok, err = pcall(function() return getmetatable(cfg).__pairs(5) end)
    assert.is_false(ok)
    assert.is_truthy(err:find("bad argument #1 to '__pairs' (Object expected, got number)", 1, true), err)
    local prop = cfg.video:GetPropertyObject("width")
    local iter = getmetatable(cfg).__pairs(cfg)
    ok, err = pcall(iter, prop)
    assert.is_false(ok)
    assert.is_truthy(err:find("Object expected, got ConfigureItem", 1, true), err)
  end)
end)
