local h = require "prefvault_helpers"

describe("property values", function()
  local cfg
  local log
  before_each(function()
    log = {}
    cfg = CONFIGS.InstanceOf({ type = "object", members = {
      i = { type = "int", value = 1, changeMark = 4 },
      b = { type = "bool", value = 0 },
      d = { type = "double", value = 0.5 },
      s = { type = "string", value = "a" },
      a = { type = "any" },
      watched = { type = "int", value = 0,
        onChanged = function(parent, prop, old, new) log[#log + 1] = { parent:Name(), prop:Name(), old, new } end },
      guarded = { type = "int", value = 0,
        onWrite = function(parent, prop, v)
          log[#log + 1] = { "write", v }
          if v > 0 then prop:InternalSetInt(v * 10) return true end
        end },
      fresh = { type = "int", value = 3, onRead = function(parent, prop) prop:InternalSetInt(prop:InternalGetInt() + 1) end },
      ro = { type = "int", value = 5, writeEnable = false },
      failing = { type = "int", value = 0,
        onRead = function() error("read-boom") end,
        onWrite = function() error("write-boom") end,
        onChanged = function() error("changed-boom") end },
    } }, "v_cfg")
  end)
  after_each(function() CONFIGS.Release("v_cfg") end)

  it("marks a changed value once and reports its change mark", function()
    local i = cfg:GetPropertyObject("i")
    assert.is_false(i:InternalGetChanged())
    cfg.i = 1
    assert.is_false(i:InternalGetChanged())
    cfg.i = 2
    cfg.i = 2
    assert.is_true(i:InternalGetChanged())
    assert.are.equal(4, i:CheckChangeMark())
    assert.are.equal(1, i:TriggerChanged())
    i:ResetChanges()
    assert.are.equal(0, i:CheckChangeMark())
  end)

  it("converts written texts to the declared type", function()
    local rows = {
      { "b", "Yes", true }, { "b", "T", true }, { "b", "no", false }, { "b", "2", true },
      { "i", "42", 42 }, { "i", "x", 0 }, { "i", "12abc", 12 },
      { "d", "2.5", 2.5 }, { "d", "nope", 0.0 },
      { "s", "text", "text" },
    }
    for _, row in ipairs(rows) do
      cfg[row[1]] = row[2]
      assert.are.equal(row[3], cfg[row[1]], row[1] .. " <- " .. row[2])
    end
    cfg.b = "2"
    assert.are.equal(2, cfg:GetPropertyObject("b"):InternalGetInt())
  end)

  it("stores numbers in string properties and reads them back as text", function()
    cfg.s = 5
    assert.are.equal("5", cfg.s)
    cfg.i = "5"
    assert.are.equal(5, cfg.i)
    cfg.s = 0.1
    assert.are.equal("0.1", cfg.s)
  end)

  it("lets an any property follow the written kind", function()
    cfg.a = 5
    assert.are.equal("float", math.type(cfg.a))
    cfg.a = "x"
    assert.are.equal("x", cfg.a)
    cfg.a = true
    assert.are.equal(1, cfg.a)
    assert.are.equal("integer", math.type(cfg.a))
  end)

  it("restores the default on nil without marking a change", function()
    cfg.i = 9
    cfg:GetPropertyObject("i"):ResetChanges()
    cfg.i = nil
    assert.are.equal(1, cfg.i)
    assert.is_false(cfg:GetPropertyObject("i"):InternalGetChanged())
  end)

  it("calls onChanged on every write after the first change until the flags are cleared", function()
    cfg.watched = 0
    assert.are.equal(0, #log)
    cfg.watched = 1
    cfg.watched = 1
    assert.are.same({ { "v_cfg", "watched", 0, 1 }, { "v_cfg", "watched", 1, 1 } }, log)
    cfg:ResetChanges()
    cfg.watched = 1
    assert.are.equal(2, #log)
  end)

  it("leaves storing to onWrite", function()
    cfg.guarded = -1
    assert.are.equal(0, cfg.guarded)
    assert.is_false(cfg:GetPropertyObject("guarded"):InternalGetChanged())
    cfg.guarded = 3
    assert.are.equal(30, cfg.guarded)
    assert.is_true(cfg:GetPropertyObject("guarded"):InternalGetChanged())
    assert.are.same({ "write", -1 }, log[1])
    assert.are.equal("float", math.type(log[2][2]))  -- numbers from scripts are written as doubles
  end)

  it("runs onRead once per read, also when the value is empty", function()
    local reads = 0
    local obj = CONFIGS.InstanceOf({ type = "object", members = {
      e = { type = "string", onRead = function() reads = reads + 1 end } } }, "v_once")
    obj.e = nil
    assert.is_nil(obj.e)
    assert.are.equal(1, reads)
    assert.is_function(obj.Root)
    CONFIGS.Release("v_once")
  end)

  it("runs onRead before the value is taken", function()
    assert.are.equal(4, cfg.fresh)
    assert.are.equal(5, cfg.fresh)
  end)

  it("refuses writes to read-only properties with the exact line", function()
    local records = h.capture(function() cfg.ro = 9; cfg.ro = "9" end)
    assert.are.equal(5, cfg.ro)
    assert.are.equal(2, h.count(records, 0, "Write readonly property of 'ro', ignored.\n"), h.describe(records))
  end)

  it("logs failing callbacks and never raises to the writer", function()
    local records = h.capture(function()
      local _ = cfg.failing
      cfg.failing = 1
      cfg:GetPropertyObject("failing"):InternalSetChanged(true)
      cfg.failing = 2
    end)
    local texts = h.describe(records)
    local function find(level, prefix)
      for _, r in ipairs(records) do
        if r.level == level and r.text:sub(1, #prefix) == prefix then return r.text end
      end
    end
    assert.truthy(find(-1, "Property of 'failing' onRead callback fail!("), texts)
    assert.truthy(find(-1, "Property of 'failing' onRead callback fail!("):find("read-boom", 1, true))
    assert.is_true(h.has(records, -1, "Property of 'failing' onWrite callback fail!\n"), texts)
    assert.truthy(find(-1, "Property of 'failing' onChanged callback fail: "), texts)
    assert.truthy(find(-1, "Property of 'failing' onChanged callback fail: "):find("changed-boom", 1, true))
  end)

  it("keeps the Internal accessors free of checks and callbacks", function()
    local p = cfg:GetPropertyObject("ro")
    p:InternalSetInt(77)
    assert.are.equal(77, p:InternalGetInt())
    p:InternalSetDouble(2.5)
    assert.are.equal(2.5, p:InternalGetDouble())
    p:InternalSetString("abc")
    assert.are.equal("abc", p:InternalGetString())
    p:InternalSetString(nil)
    assert.are.equal("", p:InternalGetString())
    assert.is_false(p:InternalGetChanged())
    p:ResetDefault()
    assert.are.equal(5, p:InternalGetInt())
  end)
end)

describe("Submit", function()
  after_each(function() CONFIGS.Release("v_sub") end)

  it("runs object callbacks bottom-up and a handler swallows its subtree's changes", function()
    local calls = {}
    local cfg = CONFIGS.InstanceOf({ type = "object",
      onChanged = function(o) calls[#calls + 1] = o:Name() end,
      members = {
        inner = { type = "object", onChanged = function(o) calls[#calls + 1] = o:Name() end, members = { x = 1 } },
        plain = { type = "object", members = { y = 1 } },
      } }, "v_sub")
    cfg.inner.x = 2
    CONFIGS.Submit()
    assert.are.same({ "inner" }, calls)
    cfg.plain.y = 2
    CONFIGS.Submit()
    assert.are.same({ "inner", "v_sub" }, calls)
    CONFIGS.Submit()
    assert.are.equal(2, #calls)
  end)

  it("logs a failing object callback", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", onChanged = function() error("obj-boom") end,
      members = { x = 1 } }, "v_sub")
    cfg.x = 3
    local records = h.capture(CONFIGS.Submit)
    local found
    for _, r in ipairs(records) do
      if r.level == -1 and r.text:find("^Object of 'v_sub' onChanged callback fail with message:") then found = r.text end
    end
    assert.truthy(found, h.describe(records))
    assert.truthy(found:find("obj-boom", 1, true))
  end)

  it("rewrites the loaded file of a changed tree and clears the flags", function()
    local file = h.tmpname()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = { x = { type = "int", value = 1 } } }, "v_sub")
    _G.v_sub = cfg
    assert.is_false(cfg:LoadFile(file))      -- missing: false, but the name is kept
    assert.is_nil(h.read(file))
    CONFIGS.Submit()
    assert.is_nil(h.read(file))              -- nothing changed: nothing written
    cfg.x = 5
    local records = h.capture(CONFIGS.Submit)
    assert.is_true(h.has(records, 3, "Saving object 'v_sub' to file '" .. file .. "'...\n"), h.describe(records))
    assert.truthy(h.read(file):find("\nv_sub.x = 5\n", 1, true))
    assert.is_false(cfg:GetPropertyObject("x"):InternalGetChanged())
    os.remove(file)
    _G.v_sub = nil
  end)
end)
