local h = require "prefvault_helpers"

describe("dynamic member access", function()
  local cfg
  before_each(function() cfg = CONFIGS.InstanceOf(h.encoder(), "dyn") end)
  after_each(function() CONFIGS.Release("dyn") end)

  it("reads and writes declared members as fields", function()
    assert.are.equal(1280, cfg.video.width)
    assert.are.equal("integer", math.type(cfg.video.width))
    assert.are.equal(29.97, cfg.video.fps)
    assert.is_true(cfg.video.enabled)
    assert.are.equal("h264", cfg.video.codec)
    cfg.video.width = 1920
    cfg.video.enabled = false
    assert.are.equal(1920, cfg.video.width)
    assert.is_false(cfg.video.enabled)
    assert.are.equal(554, cfg.streams[1].port)
    assert.are.equal(554, cfg.streams.main.port)
  end)

  it("reads, saves and loads members named like the binding layer's own keys", function()
    local names = { "__name", "__type", "__const", "__class", "__parent", "__propget", "__propset",
                    "__index", "__newindex", "__gc", "__pairs", "__call", "__dynamic_index" }
    local members = { plain = { type = "int", value = 0 } }
    for _, name in ipairs(names) do members[name] = { type = "int", value = -1 } end
    local keys = CONFIGS.InstanceOf({ type = "object", members = members }, "keys")
    for i, name in ipairs(names) do
      assert.are.equal(-1, keys[name], name)
      keys[name] = i
      assert.are.equal(i, keys[name], name)
      assert.are.equal(i, keys:ToTable()[name], name)
    end
    local file = h.tmpname()
    assert.is_true(keys:SaveTo(file))
    keys = CONFIGS.InstanceOf({ type = "object", members = members }, "keys")
    assert.is_true(keys:LoadFile(file))
    os.remove(file)
    for i, name in ipairs(names) do assert.are.equal(i, keys[name], name) end
    -- The methods are still methods.
    assert.are.equal("function", type(keys.SaveTo))
    CONFIGS.Release("keys")
  end)

  it("answers a misspelt member with an empty dummy object and a note", function()
    local records, dummy = h.capture(function() return cfg.vidoe end)
    assert.is_true(h.has(records, 3, "**NOTE**: The member 'dyn.vidoe' is not exists, created a dummy object!\n"),
      h.describe(records))
    assert.are.equal("Object", getmetatable(dummy).__type)
    assert.are.same({}, cfg:ToTable().vidoe)
  end)

  it("builds missing levels on write and never saves them", function()
    local records = h.capture(function() cfg.a.b.c = 1 end)
    assert.is_true(h.has(records, 3, "**NOTE**: The member 'b.c' is not exists, created a dummy property!\n"),
      h.describe(records))
    assert.are.equal(1.0, cfg.a.b.c)
    local file = h.tmpname()
    assert.is_true(cfg:SaveTo(file))
    assert.is_nil(h.read(file):find("dyn.a.b", 1, true))
    os.remove(file)
  end)

  it("replaces a declared property assigned a table by a dummy object", function()
    cfg.video.codec = { profile = "high" }
    assert.is_nil(cfg.video:GetPropertyObject("codec"))
    assert.are.equal("high", cfg.video.codec.profile)
    local file = h.tmpname()
    cfg:SaveTo(file)
    assert.is_nil(h.read(file):find("codec", 1, true))
    os.remove(file)
  end)

  it("ignores a non-table write to a declared object and replaces a dummy object", function()
    cfg.video = 5
    assert.are.equal(1280, cfg.video.width)
    local _ = cfg.ghost
    cfg.ghost = "now a property"
    assert.are.equal("now a property", cfg.ghost)
  end)

  it("logs values of unusable kinds", function()
    local records = h.capture(function()
      cfg.video.width = print
      cfg.newfn = print
    end)
    assert.is_true(h.has(records, 0, "** Invalid value assign to 'video.width', ignored.\n"), h.describe(records))
    assert.is_true(h.has(records, 0, "** Invalid value assign to 'dyn.newfn', ignored.\n"))
    assert.are.equal(1280, cfg.video.width)
  end)

  it("drops a nil key without a script error", function()
    local obj = cfg.video
    local mt = getmetatable(obj)
    local records, value = h.capture(mt.__dynamic_index, obj, nil)
    assert.is_nil(value)
    assert.is_true(h.has(records, -1, "DynamicIndex: Specified an invalid property key (NULL)!\n"))
    local records2, handled = h.capture(mt.__dynamic_newindex, obj, nil, 1)
    assert.is_true(handled)
    assert.is_true(h.has(records2, -1, "DynamicNewIndex: Speicified an invalid key (NULL)!\n"))
  end)

  it("raises the conversion error for keys that have no text", function()
    assert.has_error(function() return cfg[true] end)
    assert.has_error(function() return cfg[{}] end)
    assert.has_error(function() cfg[true] = 1 end)
  end)

  it("exchanges whole tables with ToTable and FromTable", function()
    local t = cfg:ToTable()
    assert.are.equal(1280, t.video.width)
    assert.are.equal(554, t.streams["1"].port)
    assert.is_nil(t.streams[1])
    cfg.extra = 1
    assert.is_true(cfg:FromTable({ video = { width = 640 }, name = "renamed" }))
    assert.are.equal(640, cfg.video.width)
    assert.are.equal(720, cfg.video.height)      -- not in the table: kept
    assert.are.equal("renamed", cfg.name)
    assert.is_nil(cfg:ToTable().extra)           -- a dummy not in the table is removed
    assert.is_false(cfg:FromTable(5))
    cfg:FromTable({ video = { width = {} } })
    assert.are.equal(1280, cfg.video.width)      -- a table for a property resets it
  end)

  it("survives a table that contains itself", function()
    local t = {}
    t.self = t
    local records = h.capture(function() cfg.loop = t end)
    assert.is_true(#records > 0)
    local depth, node = 0, cfg.loop
    while node and depth < 200 and getmetatable(node) do
      node = rawget(node:ToTable(), "self") and node.self or nil
      depth = depth + 1
    end
    assert.is_true(depth < 200)
  end)

  it("shows write-only properties as empty values in ToTable", function()
    local obj = CONFIGS.InstanceOf({ type = "object", members = {
      s = { type = "string", value = "x", readEnable = false },
      i = { type = "int", value = 3, readEnable = false },
      b = { type = "bool", value = 1, readEnable = false },
    } }, "dyn_wo")
    local records, t = h.capture(function() return obj:ToTable() end)
    assert.are.same({ s = "", i = 0, b = false }, t)
    assert.are.equal(3, h.count(records, 0), h.describe(records))
    CONFIGS.Release("dyn_wo")
  end)
end)
