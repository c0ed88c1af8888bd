local h = require "prefvault_helpers"

describe("module registration", function()
  it("fills CONFIGS with every class and function", function()
    for _, name in ipairs { "ConfigureItem", "Object", "DummyObject", "Array", "Property", "DummyProperty" } do
      assert.is_table(CONFIGS[name], name)
    end
    for _, name in ipairs { "InstanceOf", "Dump", "BeginUpdate", "Submit", "ShowRefs", "Release" } do
      assert.is_function(CONFIGS[name], name)
    end
  end)

  it("logs the registration notice and leaves nothing on the stack", function()
    package.loaded.prefvault = nil
    local records, result = h.capture(require, "prefvault")
    assert.is_true(h.has(records, 1, "VESPERGLOW configuration objects registering...\n"), h.describe(records))
    assert.are.equal(CONFIGS, result)
  end)

  it("registers the item methods in the classes' own tables", function()
    local item = getmetatable(CONFIGS.ConfigureItem)
    assert.is_table(item)
    local obj = CONFIGS.InstanceOf({ type = "object", members = { x = 1 } }, "reg_methods")
    local mt = getmetatable(obj)
    assert.are.equal("Object", mt.__type)
    for _, name in ipairs { "TriggerChanged", "CheckChangeMark", "ResetChanges", "Name", "WhoAmI", "Parent", "Root",
                            "GetPropertyObject", "LoadFile", "SaveFile", "SaveTo", "ToTable", "FromTable",
                            "__dynamic_index", "__dynamic_newindex" } do
      assert.is_function(rawget(mt, name), name)
    end
    local prop = obj:GetPropertyObject("x")
    local pmt = getmetatable(prop)
    assert.are.equal("Property", pmt.__type)
    for _, name in ipairs { "ResetDefault", "InternalSetInt", "InternalSetDouble", "InternalSetString",
                            "InternalSetChanged", "InternalGetInt", "InternalGetDouble", "InternalGetString",
                            "InternalGetChanged" } do
      assert.is_function(rawget(pmt, name), name)
    end
    CONFIGS.Release("reg_methods")
  end)

  it("has no constructors", function()
    assert.has_error(function() CONFIGS.Object() end)
  end)

  it("answers Name with the method, not a member called Name", function()
    local obj = CONFIGS.InstanceOf({ type = "object", members = { Name = "member" } }, "reg_name")
    assert.is_function(obj.Name)
    assert.are.equal("reg_name", obj:Name())
    assert.are.equal("member", obj:GetPropertyObject("Name"):InternalGetString())
    assert.are.equal("member", obj:ToTable().Name)
    CONFIGS.Release("reg_name")
  end)

  it("lists roots with ShowRefs once per name", function()
    CONFIGS.InstanceOf({ type = "object", members = { a = 1 } }, "reg_refs")
    CONFIGS.InstanceOf({ type = "object", members = { a = 1 } }, "reg_refs")
    local records = h.capture(CONFIGS.ShowRefs)
    local n = 0
    for _, r in ipairs(records) do
      if r.level == 1 and r.text:match("^reg_refs:%d+\n$") then n = n + 1 end
    end
    assert.are.equal(1, n, h.describe(records))
    CONFIGS.Release("reg_refs")
  end)

  it("ignores Release of an unknown name", function()
    local records = h.capture(CONFIGS.Release, "reg_never_registered")
    assert.are.equal(0, #records)
  end)
end)

describe("item paths", function()
  local cfg
  setup(function()
    cfg = CONFIGS.InstanceOf({ type = "object", members = {
      video = { type = "object", members = { width = 1 } },
      streams = { type = "array", instances = { 2, "main", "-12", "3a", "-" }, item = { type = "object", members = { port = 1 } } },
    } }, "enc_paths")
  end)
  teardown(function() CONFIGS.Release("enc_paths") end)

  it("names every item from the root down", function()
    local rows = {
      { cfg.video, "enc_paths.video" },
      { cfg.streams[2], "enc_paths.streams[2]" },
      { cfg.streams.main, "enc_paths.streams['main']" },
      { cfg.streams["-12"], "enc_paths.streams[-12]" },
      { cfg.streams["3a"], "enc_paths.streams['3a']" },
      { cfg, "enc_paths" },
    }
    for _, row in ipairs(rows) do
      assert.are.equal(row[2], row[1]:WhoAmI())
    end
    assert.are.equal("enc_paths.video.width", cfg.video:GetPropertyObject("width"):WhoAmI())
    assert.are.equal("enc_paths.streams['main'].port", cfg.streams.main:GetPropertyObject("port"):WhoAmI())
  end)

  it("gives Parent and Root, and nil for a root", function()
    assert.is_nil(cfg:Root())
    assert.is_nil(cfg:Parent())
    assert.are.equal("enc_paths", cfg.video:Root():Name())
    assert.are.equal("enc_paths", cfg.video:GetPropertyObject("width"):Root():Name())
    assert.are.equal("video", cfg.video:GetPropertyObject("width"):Parent():Name())
    assert.are.equal("Object", getmetatable(cfg.streams).__type)
  end)

  it("GetPropertyObject answers nil for objects and missing names", function()
    assert.is_nil(cfg:GetPropertyObject("video"))
    assert.is_nil(cfg:GetPropertyObject("nothing"))
    assert.is_nil(cfg:GetPropertyObject("nothing"))
  end)
end)
