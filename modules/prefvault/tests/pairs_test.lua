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

  it("lists members made after the declaration in the order they were made", function()
    local o = CONFIGS.InstanceOf({ type = "object", members = { b = 1, a = 2, [2] = "x", [1] = "y" } }, "walk2")
    o.zeta = 1
    o.mid = { inner = 1 }
    o.alpha = "text"
    o.b = { now = "an object" }   -- a member replaced by a write keeps its place
    assert.are.same({ 1, 2, "a", "b", "zeta", "mid", "alpha" }, (walk(o)))
    -- Members that one table makes come together, after the others, in name order; FromTable
    -- makes every undeclared member again (b is one since the write above), declared ones stay.
    o.mid = 5
    o:FromTable({ zz = 1, c = 2, [7] = 3, b = { again = 1 }, a = 4 })
    assert.are.same({ 1, 2, "a", 7, "b", "c", "zz" }, (walk(o)))
    assert.are.equal(4.0, o.a)
    -- A dummy object filled field by field keeps the order of the writes.
    o.extra.z = 1
    o.extra.y = 2
    o.extra.x = 3
    assert.are.same({ "z", "y", "x" }, (walk(o.extra)))
    -- ToTable and saved files keep their own order and contents.
    assert.are.same({ "a", "b", "c", "extra", "zz", "1", "2", "7" }, (function()
      local keys = {}
      for k in pairs(o:ToTable()) do keys[#keys + 1] = tostring(k) end
      table.sort(keys, function(x, y)
        local nx, ny = tonumber(x), tonumber(y)
        if (nx ~= nil) ~= (ny ~= nil) then return ny ~= nil end
        if nx then return nx < ny end
        return x < y
      end)
      return keys
    end)())
  end)

  it("gives the instances of an array in index order, then the others in the order they were made", function()
    local o = CONFIGS.InstanceOf({ type = "object", members = {
      list = { type = "array", instances = { 3, "main", 1, 2 }, item = 0 } } }, "walk2")
    local list = o.list
    list.side = 1
    list[10] = 2
    list.after = 3
    list[-1] = 4
    assert.are.same({ -1, 1, 2, 3, 10, "main", "side", "after" }, (walk(list)))
  end)

  it("keeps the order of the lines of a loaded file for the members it makes", function()
    local file = h.tmpname()
    local o = CONFIGS.InstanceOf({ type = "object", members = { video = { type = "object", members = {
      width = 1 } } } }, "walk2")
    h.write(file, "walk2.video.zoom = 3\nwalk2.video.width = 2\nwalk2.video.aspect = 4\nwalk2.video.crop = 5\n")
    assert.is_true(o:LoadFile(file))
    os.remove(file)
    local keys, values = walk(o.video)
    assert.are.same({ "width", "zoom", "aspect", "crop" }, keys)
    assert.are.same({ 2.0, 3, 4, 5 }, values)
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
