-- The example module of the binding layer's README: the README shows example_module.cpp as
-- it stands, and the module it builds works as the README says.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"

-- The whole file (io.lines raises when it cannot be opened).
local function read(path) return io.lines(path, "a")() end

describe("the README's example module", function()
  it("is the file the build compiles", function()
    local readme = read(here .. "../README.md")
    local shown = readme:match("<!%-%- example_module%.cpp %-%->\n```cpp\n(.-)```")
    assert.is_not_nil(shown, "the README has no example block")
    assert.are.equal(read(here .. "example_module.cpp"), shown)
  end)

  local EXAMPLE = require("luabind_example")

  it("is what require returns, and the global", function()
    assert.are.equal("table", type(EXAMPLE))
    assert.are.equal(_G.EXAMPLE, EXAMPLE)
  end)

  it("makes counters that count", function()
    local c = EXAMPLE.create("frames")
    assert.are.equal(2, c:Add(2))
    assert.are.equal(5, c:Add(3))
    assert.are.equal(5, c.count)
    assert.are.equal("frames", c.name)
    assert.matches("^Counter: ", tostring(c))
    -- Two counters are two objects.
    local d = EXAMPLE.create("audio")
    d:Add(1)
    assert.are.equal(5, c.count)
    assert.are.equal(1, d.count)
  end)

  it("refuses what a script gets wrong", function()
    local c = EXAMPLE.create("frames")
    local cases = {
      {function() c:Add("x") end, "bad argument #1 to 'Add' %(number expected, got string%)"},
      {function() c:Add() end, "bad argument #1 to 'Add' %(number expected, got no value%)"},
      {function() c:Add(1.5) end, "number has no integer representation"},
      {function() c.Add(nil, 1) end, "Counter expected, got nil"},
      {function() c.count = 1 end, "no member named 'count'"},
      {function() EXAMPLE.version = "2" end, "'version' is read%-only"},
      {function() EXAMPLE.create() end, "bad argument #1 to 'create' %(string expected, got no value%)"},
    }
    for i, case in ipairs(cases) do
      local ok, message = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.matches(case[2], message, 1, false, "case " .. i)
    end
    assert.are.equal("1.0", EXAMPLE.version)
    assert.are.equal(0, c.count)
  end)
end)
