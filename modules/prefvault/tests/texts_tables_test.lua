-- Text properties under their flags and callbacks, integer texts at the int range, the
-- Lua types ToTable gives, and a loaded file that tries to run a function of its own
-- through a tail call.
local h = require "prefvault_helpers"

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
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      i = { type = "int", value = 2 },
      d = { type = "double", value = 2.0 },
      f = { type = "double", value = 0.25 },
      b = { type = "bool", value = 1 },
      s = { type = "string", value = "x" },
      e = { type = "string" },
      inner = { type = "object", members = { n = { type = "double", value = -1.5 } } },
    } }, "t_table")
    local t = cfg:ToTable()
    assert.are.same({ i = 2, d = 2.0, f = 0.25, b = true, s = "x", inner = { n = -1.5 } }, t)
    assert.are.equal("integer", math.type(t.i))
    assert.are.equal("float", math.type(t.d), "a double with a whole value stays a double")
    assert.are.equal("float", math.type(t.inner.n))
    assert.is_nil(t.e)
    CONFIGS.Release("t_table")
  end)
end)

describe("a loaded file", function()
  local file
  before_each(function() file = h.tmpname() end)
  after_each(function() os.remove(file) end)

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
