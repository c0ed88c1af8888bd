-- Lifetime of counted and by-value objects as scripts see it.
local module_name = os.getenv("LUABIND_TESTMOD") or "luabind_testmod"
require(module_name)

local function collect()
  collectgarbage()
  collectgarbage()
end

describe("reference counting", function()
  it("keeps an object returned twice until both userdata and the native holder let go", function()
    collect()
    local destroyed = LBT.BaseDestroyed()
    local a = LBT.Base.Make(1)
    local b = a:Same()
    assert.is_false(rawequal(a, b))
    assert.equals(2, a:Refs())
    LBT.Hold(a)
    assert.equals(3, LBT.HeldRefs())

    a = nil
    collect()
    assert.equals(destroyed, LBT.BaseDestroyed())
    assert.equals(2, LBT.HeldRefs())

    b = nil
    collect()
    assert.equals(destroyed, LBT.BaseDestroyed())
    assert.equals(1, LBT.HeldRefs())

    LBT.Release()
    assert.equals(destroyed + 1, LBT.BaseDestroyed())
  end)

  it("destroys an object when the native holder lets go first and the script last", function()
    collect()
    local destroyed = LBT.BaseDestroyed()
    local a = LBT.Derived.Make()
    LBT.Hold(a)
    LBT.Release()
    assert.equals(destroyed, LBT.BaseDestroyed())
    assert.equals(1, a:Refs()) -- the userdata alone holds it now
    a = nil
    collect()
    assert.equals(destroyed + 1, LBT.BaseDestroyed())
  end)

  it("destroys a by-value object with its userdata", function()
    collect()
    local destroyed = LBT.PointDestroyed()
    local p = LBT.Point()
    p.x = 2
    collect()
    assert.equals(destroyed, LBT.PointDestroyed())
    p = nil
    collect()
    assert.equals(destroyed + 1, LBT.PointDestroyed())
  end)

  it("survives a script calling __gc by hand", function()
    collect()
    local destroyed = LBT.BaseDestroyed()
    local a = LBT.Base.Make(4)
    local gc = getmetatable(a).__gc
    gc(a)
    assert.equals(destroyed + 1, LBT.BaseDestroyed())
    local ok, msg = pcall(gc, a)
    assert.is_false(ok)
    assert.matches("Base expected, got userdata", msg, 1, true)
    assert.is_false(pcall(function() return a:Get() end))
    a = nil
    collect()
    assert.equals(destroyed + 1, LBT.BaseDestroyed())
  end)

  it("refuses an object of another class in __gc", function()
    local gc = getmetatable(LBT.Base.Make(1)).__gc
    local ok, msg = pcall(gc, LBT.Unrelated.Make())
    assert.is_false(ok)
    assert.matches("Base expected, got Unrelated", msg, 1, true)
  end)

  it("collects const objects", function()
    collect()
    local destroyed = LBT.BaseDestroyed()
    local c = LBT.Base.MakeConst(1)
    assert.equals(1, c:Get())
    c = nil
    collect()
    assert.equals(destroyed + 1, LBT.BaseDestroyed())
  end)

  it("keeps existing objects working when the entry point runs again", function()
    collect()
    local destroyed = LBT.BaseDestroyed()
    local old = LBT.Base.Make(2)
    -- The state's real global table (the test runner may give this file an environment of
    -- its own).
    local globals = debug.getregistry()[2]
    local previous = globals.LBT
    package.loaded[module_name] = nil
    globals.LBT = nil
    assert.is_true(require(module_name))
    local again = globals.LBT
    assert.are_not.equal(previous, again)
    local fresh = again.Base.Make(1)
    assert.equals(getmetatable(old), getmetatable(fresh))
    assert.equals(2, fresh:Take(old))
    old, fresh = nil, nil
    collect()
    assert.equals(destroyed + 2, again.BaseDestroyed())
  end)

  it("leaves no object alive after a full collection", function()
    collect()
    assert.equals(0, LBT.BaseAlive())
  end)
end)
