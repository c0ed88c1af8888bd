-- Two modules that bind classes of the same C++ name, each in its own namespace, in one
-- Lua state.

-- The registry's light-userdata keys that lead to tables: the layer's class keys and its
-- table of function names.
local function class_keys()
  local keys = {}
  for k, v in pairs(debug.getregistry()) do
    if type(k) == "userdata" and type(v) == "table" then keys[k] = v end
  end
  return keys
end

local function new_entries(before, after)
  local added = {}
  for k, v in pairs(after) do
    if before[k] == nil then added[k] = v end
  end
  return added
end

local function count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

describe("two modules binding the same class names", function()
  local keys0 = class_keys()
  require("luabind_twin_a")
  local keys_a = class_keys()
  require("luabind_twin_b")
  local keys_b = class_keys()
  local added_a = new_entries(keys0, keys_a)
  local added_b = new_entries(keys_a, keys_b)

  it("each registers its own keys: three per class and one for its function names", function()
    assert.equals(7, count(added_a))
    assert.equals(7, count(added_b))
  end)

  it("share no registry table", function()
    local seen = {}
    for _, t in pairs(added_a) do seen[t] = true end
    for _, t in pairs(added_b) do assert.is_nil(seen[t]) end
  end)

  it("give their objects different metatables", function()
    local a, b = TWIN_A.Widget.Make(), TWIN_B.Widget.Make()
    assert.are_not.equal(getmetatable(a), getmetatable(b))
    assert.are_not.equal(getmetatable(TWIN_A.Widget), getmetatable(TWIN_B.Widget))
    assert.equals(1, a:Get())
    assert.equals(2, b:Get())
  end)

  local refusals = {
    { "A's method with B's object", function() local a = TWIN_A.Widget.Make(); return a.Get(TWIN_B.Widget.Make()) end,
      "bad argument #1 to 'Get' (Widget expected, got userdata)" },
    { "B's method with A's object", function() local b = TWIN_B.Widget.Make(); return b.Get(TWIN_A.Widget.Make()) end,
      "bad argument #1 to 'Get' (Widget expected, got userdata)" },
    { "A's static check with B's object", function() return TWIN_A.Widget.Check(TWIN_B.Widget.Make()) end,
      "bad argument #1 to 'Check' (Widget expected, got userdata)" },
    { "B's static check with A's derived object", function() return TWIN_B.Widget.Check(TWIN_A.Gadget.Make()) end,
      "bad argument #1 to 'Check' (Widget expected, got userdata)" },
  }
  for _, r in ipairs(refusals) do
    it("refuse " .. r[1], function()
      local ok, msg = pcall(r[2])
      assert.is_false(ok)
      assert.equals(r[3], (msg:gsub("^[^\n]-:%d+: ", "", 1)))
    end)
  end

  it("accept their own objects, derived ones too", function()
    assert.equals(1, TWIN_A.Widget.Check(TWIN_A.Gadget.Make()))
    assert.equals(2, TWIN_B.Widget.Check(TWIN_B.Gadget.Make()))
  end)
end)
