-- Text properties under their flags and callbacks, integer texts at the int range, the
-- Lua types ToTable gives, arrays kept out of saved files or nested in arrays, FromTable's
-- keys, and a loaded file that tries to run a function of its own through a tail call.
local h = require "prefvault_helpers"

-- A fresh file name for each test of the calling block, removed afterwards.
local file
local function use_file()
  before_each(function() file = h.tmpname() end)
  after_each(function() os.remove(file) end)
end

describe("text properties", function()
  local cfg
  local log
  before_each(function()
    log = {}
    cfg = CONFIGS.InstanceOf({ type = "object", members = {
      rs = { type = "string", value = "keep", writeEnable = false },
      gs = { type = "string", value = "a",
        onWrite = function(parent, prop, v)
          log[#log + 1] = v == nil and "<nil>" or v
          if v == "up" then prop:InternalSetString("UP") return true end
        end },
      ws = { type = "string", value = "a",
        onChanged = function(parent, prop, old, new) log[#log + 1] = { prop:Name(), old, new } end },
      i = { type = "int", value = 0 },
    } }, "t_cfg")
  end)
  after_each(function() CONFIGS.Release("t_cfg") end)

  it("refuses writes to a read-only text property with the exact line", function()
    local records = h.capture(function() cfg.rs = "other"; cfg.rs = "" end)
    assert.are.equal("keep", cfg.rs)
    assert.is_false(cfg:GetPropertyObject("rs"):InternalGetChanged())
    assert.are.equal(2, h.count(records, 0, "Write readonly property of 'rs', ignored.\n"), h.describe(records))
  end)

  it("leaves storing a text to onWrite", function()
    local p = cfg:GetPropertyObject("gs")
    cfg.gs = "down"
    assert.are.equal("a", cfg.gs)
    assert.is_false(p:InternalGetChanged())
    cfg.gs = "up"
    assert.are.equal("UP", cfg.gs)
    assert.is_true(p:InternalGetChanged())
    assert.are.same({ "down", "up" }, log)
  end)

  it("tells onChanged the old and the new text", function()
    cfg.ws = "b"
    cfg.ws = "c"
    assert.are.same({ { "ws", "a", "b" }, { "ws", "b", "c" } }, log)
    assert.are.equal("c", cfg.ws)
  end)

  it("saturates integer texts at the int range", function()
    local rows = {
      { "2147483647", 2147483647 }, { "2147483648", 2147483647 }, { "99999999999999999999", 2147483647 },
      { "-2147483648", -2147483648 }, { "-2147483649", -2147483648 }, { "-99999999999999999999", -2147483648 },
    }
    for _, row in ipairs(rows) do
      cfg.i = row[1]
      assert.are.equal(row[2], cfg.i, row[1])
      assert.are.equal("integer", math.type(cfg.i), row[1])
    end
  end)
end)

describe("ToTable", function()
  it("gives every value its Lua type, nested objects as tables", function()
    local reads = 0
    local function twice(parent, prop) reads = reads + 1 prop:InternalSetDouble(prop:InternalGetDouble() * 2) end
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      r = { type = "double", value = 1.5, onRead = twice },
      w = { type = "double", value = 3.0, onRead = twice },
      c = { type = "int", value = 4, onRead = function() reads = reads + 1 end },
      i = { type = "int", value = 2 },
      d = { type = "double", value = 2.0 },
      f = { type = "double", value = 0.25 },
      b = { type = "bool", value = 1 },
      s = { type = "string", value = "x" },
      e = { type = "string" },
      inner = { type = "object", members = { n = { type = "double", value = -1.5 } } },
    } }, "t_table")
    local t = cfg:ToTable()
    assert.are.same({ r = 3.0, w = 6.0, c = 4, i = 2, d = 2.0, f = 0.25, b = true, s = "x", inner = { n = -1.5 } }, t)
    assert.are.equal(3, reads, "onRead ran once for each member that has one")
    assert.are.equal("integer", math.type(t.i))
    assert.are.equal("integer", math.type(t.c))
    assert.are.equal("float", math.type(t.d), "a double with a whole value stays a double")
    assert.are.equal("float", math.type(t.w), "also when onRead gave it")
    assert.are.equal("float", math.type(t.inner.n))
    assert.is_nil(t.e)
    CONFIGS.Release("t_table")
  end)
end)

describe("a loaded file", function()
  use_file()

  it("never runs a function of its own through a tail call", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = { name = "box", width = 1 } }, "t_tail")
    local rows = {
      "do return (function() t_tail.name = 'tail' end)() end",
      "local function f() t_tail.name = 'tail' end do return f() end",
    }
    for _, body in ipairs(rows) do
      h.write(file, "-- Configure of object 't_tail', saved at 2024-3-7 9:5:0\nt_tail.width = 640\n" .. body .. "\n")
      local records, ok = h.capture(function() return cfg:LoadFile(file) end)
      assert.is_false(ok, body)
      assert.are.equal(640, cfg.width, "the statement before ran")
      assert.are.equal("box", cfg.name, body)
      local found = false
      for _, r in ipairs(records) do
        found = found or r.text:find("a configuration file may only assign values, the call is refused", 1, true) ~= nil
      end
      assert.is_true(found, h.describe(records))
      cfg.width = 1
    end
    CONFIGS.Release("t_tail")
  end)
end)

describe("arrays", function()
  use_file()

  local function declare()
    return CONFIGS.InstanceOf({ type = "object", members = {
      kept = { type = "array", instances = { 1 }, item = { type = "object", members = { port = 554 } } },
      gone = { type = "array", noPersist = true, instances = { 1 }, item = { type = "object", members = { port = 80 } } },
      also = { type = "array", noPersist = false, instances = { 1 }, item = { type = "int", value = 0 } },
      grid = { type = "array", instances = { 1, 2 },
        item = { type = "array", instances = { "a", "b" }, item = { type = "object", members = { v = 0 } } } },
    } }, "t_arr")
  end

  it("keeps an array declared noPersist out of the saved file, and only that one", function()
    local cfg = declare()
    cfg.kept[1].port = 1
    cfg.gone[1].port = 2
    cfg.also[1] = 3
    assert.is_true(cfg:SaveTo(file))
    local text = h.read(file)
    assert.truthy(text:find("t_arr.kept[1].port = 1", 1, true), text)
    assert.truthy(text:find("t_arr.also[1] = 3", 1, true), text)
    assert.is_nil(text:find("gone", 1, true), text)
    CONFIGS.Release("t_arr")
  end)

  it("declares arrays of arrays, saved and loaded back", function()
    local cfg = declare()
    cfg.grid[2].b.v = 5
    cfg.grid[1].a.v = 7
    assert.is_true(cfg:SaveTo(file))
    CONFIGS.Release("t_arr")
    local other = declare()
    assert.are.equal(0, other.grid[2].b.v)
    assert.is_true(other:LoadFile(file))
    assert.are.equal(5, other.grid[2].b.v)
    assert.are.equal(7, other.grid[1].a.v)
    assert.are.equal(0, other.grid[1].b.v)
    CONFIGS.Release("t_arr")
  end)
end)

describe("FromTable", function()
  it("takes only keys that can name a member", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = { x = 0, inner = { type = "object", members = { y = 0 } } } },
      "t_from")
    assert.is_true(cfg:FromTable({ [""] = 1, [true] = 2, [{}] = 3, [print] = 4, x = 5, inner = { [""] = 6, y = 7 } }))
    assert.are.equal(5, cfg.x)
    assert.are.equal(7, cfg.inner.y)
    local names = {}
    for name in pairs(cfg) do names[#names + 1] = name end
    table.sort(names)
    assert.are.same({ "inner", "x" }, names)
    local inner = {}
    for name in pairs(cfg.inner) do inner[#inner + 1] = name end
    assert.are.same({ "y" }, inner)
    CONFIGS.Release("t_from")
  end)
end)
