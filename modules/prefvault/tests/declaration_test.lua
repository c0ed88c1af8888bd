local h = require "prefvault_helpers"

local function make(decl, name)
  return h.capture(CONFIGS.InstanceOf, decl, name)
end

describe("InstanceOf", function()
  after_each(function()
    for _, n in ipairs { "d_root", "d_bad" } do CONFIGS.Release(n) end
  end)

  it("refuses bad arguments with the exact failure lines", function()
    local rows = {
      { { 1, "d_bad" }, "InstanceOf() with invalid meta configure or invalid object name.\n" },
      { { {}, 5 }, "InstanceOf() with invalid meta configure or invalid object name.\n" },
      { { {}, "d_bad" }, "InstanceOf() with invalid object type, it can only support 'object' or 'array'!\n" },
      { { { type = 3 }, "d_bad" }, "InstanceOf() with invalid object type, it can only support 'object' or 'array'!\n" },
      { { { type = "thing" }, "d_bad" },
        "InstanceOf() with invalid object type 'thing', it can only support 'object' or 'array'!\n" },
    }
    for _, row in ipairs(rows) do
      local records, result = make(table.unpack(row[1]))
      assert.is_nil(result)
      assert.is_true(h.has(records, -1, row[2]), h.describe(records))
    end
  end)

  it("makes an empty object without members, with the note", function()
    local records, obj = make({ type = "object" }, "d_root")
    assert.are.equal("Object", getmetatable(obj).__type)
    assert.is_true(h.has(records, 0, "The object of 'd_root' without any members.\n"), h.describe(records))
    assert.are.same({}, obj:ToTable())
  end)

  it("turns simple member values into typed properties", function()
    local records, obj = make({ type = "object", members = {
      t = true, f = false, n = 2.5, s = "2.5", i = 3,
    } }, "d_root")
    assert.is_true(h.has(records, 3, "Creating object 'd_root' from declaration...\n"))
    assert.are.equal(1, obj.t)
    assert.are.equal(0, obj.f)
    assert.are.equal(math.type(obj.t), "integer")
    assert.are.equal(2.5, obj.n)
    assert.are.equal("2.5", obj.s)
    assert.are.equal(3.0, obj.i)
    assert.are.equal("float", math.type(obj.i))
  end)

  it("follows the property declaration keys", function()
    local _, obj = make({ type = "object", members = {
      b1 = { type = "bool", value = true },
      b2 = { type = "bool", value = 1 },
      i = { type = "int", value = "42" },
      d = { type = "number", value = "2.25" },
      s = { type = "string", value = 7 },
      a = { type = "any", value = 7 },
      A = { type = "ANY", value = "x" },
      ro = { type = "int", value = 5, writeEnable = false },
      wo = { type = "int", value = 6, readEnable = false },
      mark = { type = "int", value = 1, changeMark = 9 },
      np = { type = "int", value = 1, noPersist = true },
    } }, "d_root")
    assert.is_false(obj.b1)  -- a boolean "value" is ignored: the value stays empty
    assert.is_true(obj.b2)
    assert.are.equal(42, obj.i)
    assert.are.equal(2.25, obj.d)
    assert.are.equal("7", obj.s)
    assert.are.equal("7", obj.a)
    assert.are.equal("x", obj.A)
    assert.are.equal(5, obj.ro)
    local records, value = h.capture(function() return obj.wo end)
    assert.are.equal(0, value)
    assert.is_true(h.has(records, 0, "Write-only property of 'wo', can't read.\n"))
    obj.mark = 2
    assert.are.equal(9, obj:CheckChangeMark())
  end)

  it("logs and skips invalid members", function()
    local records, obj = make({ type = "object", members = {
      bad = { type = "Integer" },
      untyped = { value = 1 },
      fn = print,
      ok = 1,
    } }, "d_root")
    assert.is_true(h.has(records, 0, "Invalid member type of [d_root.bad : Integer], ignored it.\n"), h.describe(records))
    assert.is_true(h.has(records, 0, "Invalid declaration information for member 'd_root.untyped', ignored it.\n"))
    assert.is_nil(obj:GetPropertyObject("fn"))
    assert.is_nil(obj:GetPropertyObject("bad"))
    assert.are.same({ ok = 1.0 }, (function() local t = obj:ToTable(); return t end)())
  end)

  it("builds arrays from their instances in byte-wise name order", function()
    local _, obj = make({ type = "object", members = {
      arr = { type = "array", instances = { 3, 1, 2, 10 }, item = { type = "int", value = 5 } },
      none = { type = "array" },
      plain = { type = "array", instances = { "a" } },
      num = { type = "array", instances = { "a" }, item = 1.5 },
      txt = { type = "array", instances = { "a" }, item = "x" },
      odd = { type = "array", instances = { "a" }, item = { type = "Integer" } },
      bad = { type = "array", instances = { "a" }, item = { value = 1 } },
    } }, "d_root")
    local order = {}
    for k in pairs(obj.arr:ToTable()) do order[#order + 1] = k end
    table.sort(order)
    assert.are.same({ "1", "10", "2", "3" }, order)
    assert.are.equal(5, obj.arr[3])
    assert.are.equal("string", type(next(obj.arr:ToTable())))
    assert.is_nil(obj.plain.a)       -- an any-typed property without a value
    assert.are.equal(1.5, obj.num.a)
    assert.are.equal("x", obj.txt.a)
    obj.odd.a = "free"
    assert.are.equal("free", obj.odd.a)
    local records = make({ type = "object", members = { none = { type = "array" },
      bad = { type = "array", instances = { "a" }, item = { value = 1 } } } }, "d_root")
    assert.is_true(h.has(records, 0, "Invalid array 'none' instances, ignored it.\n"), h.describe(records))
    assert.is_true(h.has(records, 0, "Invalid array item declaration for 'bad.a', ignored it.\n"))
  end)

  it("gives every array instance its own state", function()
    local _, obj = make({ type = "object", members = {
      arr = { type = "array", instances = { "a", "b" }, item = { type = "object", members = { v = 1 } } } } }, "d_root")
    obj.arr.a.v = 7
    assert.are.equal(7.0, obj.arr.a.v)
    assert.are.equal(1.0, obj.arr.b.v)
  end)

  it("logs invalid object and array member declarations", function()
    local records = make({ type = "array", instances = { "x" }, item = { type = "object", members = 5 } }, "d_root")
    assert.is_true(h.has(records, 0, "The object of 'x' without any members.\n"), h.describe(records))
    records = make({ type = "object", members = { sub = { type = "object" } } }, "d_root")
    assert.is_true(h.has(records, 0, "The object of 'sub' without any members.\n"))
  end)

  it("raises conversion errors and registers nothing", function()
    local rows = {
      { type = "object", members = { x = { type = "int", value = 2.5 } } },
      { type = "object", members = { x = { type = "int", value = "abc" } } },
      { type = "object", members = { x = { type = "int", changeMark = "many" } } },
      { type = "object", members = { [true] = 1 } },
      { type = "array", instances = { {} } },
    }
    for _, decl in ipairs(rows) do
      local ok, err = pcall(CONFIGS.InstanceOf, decl, "d_bad")
      assert.is_false(ok)
      assert.is_string(err)
      assert.is_nil(CONFIGS.Dump("d_bad")["d_bad.x"])
    end
    local before = CONFIGS.Dump("d_bad", true)
    assert.is_nil(next(before))
  end)

  it("names where in the declaration a value does not convert", function()
    local function int(v) return { type = "int", value = v } end
    local rows = {
      { { type = "object", members = { width = int("abc") } }, "members.width.value", "number expected, got string" },
      { { type = "object", members = { x = int(2.5) } }, "members.x.value", "number has no integer representation" },
      { { type = "object", members = { x = { type = "bool", value = "yes" } } }, "members.x.value",
        "number expected, got string" },
      { { type = "object", members = { x = { type = "double", value = "fast" } } }, "members.x.value",
        "number expected, got string" },
      { { type = "object", members = { x = { type = "string", changeMark = "many" } } }, "members.x.changeMark",
        "number expected, got string" },
      { { type = "object", members = { x = { type = "int", changeMark = 1.5 } } }, "members.x.changeMark",
        "number has no integer representation" },
      { { type = "object", members = { video = { type = "object", members = { width = int("wide") } } } },
        "members.video.members.width.value", "number expected, got string" },
      { { type = "object", members = { ["my-key"] = int("x"), [3] = 1 } }, 'members["my-key"].value',
        "number expected, got string" },
      { { type = "object", members = { [3] = int("x") } }, "members[3].value", "number expected, got string" },
      { { type = "object", members = { ["end"] = int("x") } }, 'members["end"].value', "number expected, got string" },
      { { type = "object", members = { list = { type = "array", instances = { 1, 2 }, item = int("x") } } },
        "members.list.item.value", "number expected, got string" },
      { { type = "array", instances = { "a" }, item = { type = "object", members = { w = int("x") } } },
        "item.members.w.value", "number expected, got string" },
      { { type = "object", members = { [true] = 1 } }, "members[true]", "string expected, got boolean" },
      { { type = "object", members = { sub = { type = "object", members = { [false] = 1 } } } },
        "members.sub.members[false]", "string expected, got boolean" },
      { { type = "array", instances = { "a", {} } }, "instances[2]", "string expected, got table" },
      { { type = "object", members = { list = { type = "array", instances = { k = true } } } },
        "members.list.instances.k", "string expected, got boolean" },
    }
    for _, row in ipairs(rows) do
      local ok, err = pcall(CONFIGS.InstanceOf, row[1], "d_bad")
      assert.is_false(ok)
      assert.are.equal("bad argument #1 to 'InstanceOf' (field '" .. row[2] .. "': " .. row[3] .. ")", err)
      assert.is_nil(next(CONFIGS.Dump("d_bad", true)))
    end
  end)

  it("reads declarations through their metatables and survives failing ones", function()
    local members = setmetatable({}, { __index = function(_, k) if k == "members" then return { a = 1 } end end })
    local decl = setmetatable({}, { __index = function(_, k)
      if k == "type" then return "object" end
      if k == "members" then return { a = 4 } end
    end })
    local _, obj = make(decl, "d_root")
    assert.are.equal(4.0, obj.a)
    local hostile = setmetatable({ type = "object" }, { __index = function() error("boom") end })
    local ok, err = pcall(CONFIGS.InstanceOf, hostile, "d_bad")
    assert.is_false(ok)
    assert.truthy(tostring(err):find("boom"))
    assert.is_nil(members.nothing)
  end)

  it("replaces a registered root but keeps the old tree working for its holders", function()
    local _, first = make({ type = "object", members = { v = 1 } }, "d_root")
    local _, second = make({ type = "object", members = { v = 2 } }, "d_root")
    collectgarbage()
    CONFIGS.Release("d_other_trigger_sweep")
    first.v = 11
    assert.are.equal(11.0, first.v)
    assert.are.equal(2.0, second.v)
    assert.are.equal(2.0, CONFIGS.Dump("d_root")["d_root.v"])
  end)
end)
