-- Script errors of the binding layer read like Lua's own: the script's position and the
-- name of the function or member. Each row runs a chunk named "p.lua" and compares the whole
-- message, position included; with LUABIND_TESTMOD=luabind_testmodcxx the same rows run in
-- the C++-built host.
require(os.getenv("LUABIND_TESTMOD") or "luabind_testmod")

local function run(code)
  local chunk = assert(load(code, "=p.lua"))
  local ok, err = pcall(chunk)
  assert(not ok, "no error from: " .. code)
  return err
end

describe("script errors of the binding layer", function()
  local rows = {
    -- property writes: the setter runs below "__newindex", the error stands at the write
    { "a class property written with a wrong type",
      "local b = LBT.Base.Make(1)\nlocal n = 2\nb.x = 'big'",
      "p.lua:3: bad argument #2 to 'x' (number expected, got string)" },
    { "a base class property through a derived object",
      "local d = LBT.Derived.Make()\nd.x = {}",
      "p.lua:2: bad argument #2 to 'x' (number expected, got table)" },
    { "a base class property through an object with the fast path",
      "local d = LBT.FastDerived.Make()\n\nd.x = 1.5",
      "p.lua:3: bad argument #2 to 'x' (number has no integer representation)" },
    { "a namespace property", "LBT.counter = 'many'",
      "p.lua:1: bad argument #1 to 'counter' (number expected, got string)" },
    { "a read-only namespace property", "\nLBT.version = '2'", "p.lua:2: 'version' is read-only" },
    { "a read-only static property", "LBT.Base.count = 1", "p.lua:1: 'count' is read-only" },
    { "an unknown member", "local b = LBT.Base.Make(1)\nb.nothing = 1", "p.lua:2: no member named 'nothing'" },
    -- calls: the call site's name, as Lua gives it, and the line of the call
    { "a free function", "LBT.Add(1, 'x')",
      "p.lua:1: bad argument #2 to 'Add' (number expected, got string)" },
    { "a method counts from the object", "local b = LBT.Base.Make(1)\nreturn b:Locked(2, 'x')",
      "p.lua:2: bad argument #2 to 'Locked' (number expected, got string)" },
    { "a local alias keeps the call site's name", "local plus = LBT.Add\nplus({}, 1)",
      "p.lua:2: bad argument #1 to 'plus' (number expected, got table)" },
    { "a method on a wrong object", "local t = { Get = LBT.Base.Make(1).Get }\nreturn t:Get()",
      "p.lua:2: calling 'Get' on bad self" },
    { "an object of another class", "local b = LBT.Base.Make(1)\nreturn b:Take(LBT.Unrelated.Make())",
      "p.lua:2: bad argument #1 to 'Take' (Base expected, got Unrelated)" },
    { "nil for a reference", "return LBT.Base.Make(1):TakeRef(nil)", "p.lua:1: nil passed to reference" },
    -- called from native code: no position, as in Lua, and the registered name for '?'
    { "a free function under pcall", "local ok, e = pcall(LBT.Add, 'x', 1)\nerror(e, 0)",
      "bad argument #1 to 'Add' (number expected, got string)" },
    { "a method under pcall counts the object", "local b = LBT.Base.Make(1)\nlocal ok, e = pcall(b.Locked, b, 2, 'x')\nerror(e, 0)",
      "bad argument #3 to 'Locked' (number expected, got string)" },
    { "a method under pcall with a wrong object", "local b = LBT.Base.Make(1)\nlocal ok, e = pcall(b.Get, {})\nerror(e, 0)",
      "bad argument #1 to 'Get' (Base expected, got table)" },
    -- the actual type of an object stays "userdata"; other libraries' names stay theirs
    { "an object for a number", "LBT.Add(LBT.Base.Make(1), 1)",
      "p.lua:1: bad argument #1 to 'Add' (number expected, got userdata)" },
    { "a file for a string", "LBT.Concat(io.stdout, 'x')",
      "p.lua:1: bad argument #1 to 'Concat' (string expected, got FILE*)" },
    { "an object for a text property", "local b = LBT.Base.Make(1)\nb.x = LBT.Base.Make(2)",
      "p.lua:2: bad argument #2 to 'x' (number expected, got userdata)" },
  }
  for _, row in ipairs(rows) do
    it(row[1], function()
      assert.are.equal(row[3], run(row[2]))
    end)
  end

  it("keeps the position of an error in a script function that native code called back", function()
    local err = run("LBT.CallWith(function()\n  LBT.Add('x', 1)\nend, 1)")
    assert.are.equal(1, select(2, err:gsub("p.lua:2: ", "")), err)
    assert.is_truthy(err:find("bad argument #1 to 'Add' (number expected, got string)", 1, true), err)
  end)
end)

describe("objects print as what they are", function()
  it("shows the class name, the const class name and keeps the type checks", function()
    local b = LBT.Base.Make(1)
    assert.is_truthy(tostring(b):match("^Base: 0x%x+$") or tostring(b):match("^Base: %x+$"), tostring(b))
    local c = LBT.Base.MakeConst(2)
    assert.is_truthy(tostring(c):match("^const Base: "), tostring(c))
    assert.is_truthy(tostring(LBT.Derived.Make()):match("^Derived: "))
    assert.are.equal("Base", getmetatable(b).__name)
    assert.are.equal("Base", getmetatable(b).__type)
    assert.are.equal(3, b:Take(LBT.Base.Make(3)))
    assert.are.equal(2, LBT.Base.Make(1):TakeConst(c))
  end)
end)
