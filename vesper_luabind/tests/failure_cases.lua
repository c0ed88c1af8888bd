-- Rows of the binding layer's script-visible behaviour: each row runs `run` and expects
-- either the error message `err` (compared exactly, after the "chunk:line: " position that
-- the host adds) or the results `expect`.
--
-- Shared by the busted suite (C build of Lua) and the focused runner of the C++-built host,
-- so both hosts are held to the same rows. The test module fills the global "LBT".

local cases = {}

-- "chunk:12: text" -> "text".
function LBT_strip(msg)
  return type(msg) == "string" and (msg:gsub("^[^\n]-:%d+: ", "", 1)) or msg
end

local function row(name, run, outcome)
  outcome.name = name
  outcome.run = run
  cases[#cases + 1] = outcome
end

-- Fixtures are made fresh for each row.
local function base(v) return LBT.Base.Make(v or 7) end

-- unregistered members ---------------------------------------------------------------------
row("read of an unregistered member is nil", function() return base().nothing end, { expect = { nil } })
row("write of an unregistered member", function() base().nothing = 1 end,
  { err = "no member named 'nothing'" })
row("write of a non-string key names the key", function() base()[12] = 1 end,
  { err = "no member named '12'" })
row("write of an unregistered namespace name", function() LBT.nothing = 1 end,
  { err = "no writable variable 'nothing'" })
row("write of an unregistered static table name", function() LBT.Base.nothing = 1 end,
  { err = "no writable variable 'nothing'" })
row("read of an unregistered namespace name is nil", function() return LBT.nothing end, { expect = { nil } })
row("read of an unregistered static name is nil", function() return LBT.Base.nothing end, { expect = { nil } })
row("write of a method name does not replace the method", function()
  local b = base()
  local ok, msg = pcall(function() b.Get = 5 end)
  return ok, msg:match("no member named '.-'$"), type(b.Get), b:Get()
end, { expect = { false, "no member named 'Get'", "function", 7 } })

-- properties -------------------------------------------------------------------------------
row("read-only namespace property", function() LBT.version = "2" end, { err = "'version' is read-only" })
row("read-only static property", function() LBT.Base.count = 1 end, { err = "'count' is read-only" })
row("read-only class property has no setter", function() base().id = 1 end, { err = "no member named 'id'" })
row("namespace property round trip", function()
  LBT.counter = 41
  local v = LBT.counter
  LBT.counter = 0
  return v
end, { expect = { 41 } })
row("class property round trip", function()
  local b = base()
  b.x = 12
  return b.x, b.id
end, { expect = { 12, 1007 } })
row("property of a base class through a derived object", function()
  local d = LBT.Derived.Make()
  d.x = 3
  return d.x, d.id
end, { expect = { 3, 1005 } })
row("static property read", function() return type(LBT.Base.count) end, { expect = { "number" } })

-- object arguments -------------------------------------------------------------------------
row("wrong class names the root class of the argument", function()
  local b = base()
  return b.Take(b, LBT.UnrelatedChild.Make())
end, { err = "bad argument #2 to 'Take' (Base expected, got Unrelated)" })
row("wrong class in slot 1 of a method is argument 1", function()
  local b = base()
  return b.Get(LBT.Unrelated.Make())
end, { err = "bad argument #1 to 'Get' (Base expected, got Unrelated)" })
row("plain table in slot 1", function()
  local b = base()
  return b.Get({})
end, { err = "bad argument #1 to 'Get' (Base expected, got table)" })
row("nil in slot 1 of a method is refused", function()
  local b = base()
  return b.Get(nil)
end, { err = "bad argument #1 to 'Get' (Base expected, got nil)" })
row("number as an object argument", function()
  local b = base()
  return b.Take(b, 5)
end, { err = "bad argument #2 to 'Take' (Base expected, got number)" })
row("userdata of another kind", function()
  local b = base()
  return b.Take(b, io.stdout)
end, { err = "bad argument #2 to 'Take' (Base expected, got userdata)" })
row("derived object where the base is expected", function()
  local b = base()
  return b:Take(LBT.Derived.Make()), b:TakeRef(LBT.Derived.Make())
end, { expect = { 5, 5 } })
-- A member recognises an object of the class it was registered in at once; objects of derived
-- classes, and anything else, take the full check with its errors.
row("base members on objects of derived classes", function()
  local b, d, g = base(), LBT.Derived.Make(), LBT.GrandChild.Make()
  b.Set(d, 8)
  local n, first = d:Raw("a")
  return b.Get(d), b.Get(g), n, first, b.RawConst(g, 1, 2)
end, { expect = { 8, 5, 1, "a", 5, 2 } })
row("members planted in the table of another class refuse its objects", function()
  local u = LBT.Unrelated.Make()
  local mt, own = getmetatable(u), getmetatable(base())
  rawset(mt, "BaseGet", own.Get)
  rawset(mt, "BaseRaw", own.Raw)
  rawset(mt, "BaseSet", own.Set)
  local results = {}
  for _, call in ipairs({ function() return u:BaseGet() end, function() return u:BaseRaw() end,
                          function() return u:BaseSet(1) end }) do
    local ok, msg = pcall(call)
    results[#results + 1] = ok
    results[#results + 1] = LBT_strip(msg)
  end
  rawset(mt, "BaseGet", nil)
  rawset(mt, "BaseRaw", nil)
  rawset(mt, "BaseSet", nil)
  return table.unpack(results)
end, { expect = { false, "calling 'BaseGet' on bad self", false, "calling 'BaseRaw' on bad self",
                  false, "calling 'BaseSet' on bad self" } })
row("nil for a pointer gives null", function() return base():Take(nil) end, { expect = { -1 } })
row("nil for a const reference", function() return base():TakeRef(nil) end, { err = "nil passed to reference" })
row("const object where a non-const one is required", function()
  local b = base()
  return b.Set(LBT.Base.MakeConst(3), 1)
end, { err = "bad argument #1 to 'Set' (cannot be const)" })
row("const object as a non-const pointer argument", function()
  local b = base()
  return b.Take(b, LBT.Base.MakeConst(3))
end, { err = "bad argument #2 to 'Take' (cannot be const)" })
row("const object for const members and const arguments", function()
  local c = LBT.Base.MakeConst(3)
  return c:Get(), base():TakeConst(c), base():TakeRef(c), c.x, c.id
end, { expect = { 3, 3, 3, 0, 1003 } })
row("const object has no non-const methods", function() return LBT.Base.MakeConst(3).Set end, { expect = { nil } })
row("const object has no writable property", function() LBT.Base.MakeConst(3).x = 1 end,
  { err = "no member named 'x'" })
row("const object of another class", function()
  local b = base()
  return b.TakeConst(b, LBT.Unrelated.Make())
end, { err = "bad argument #2 to 'TakeConst' (Base expected, got Unrelated)" })

-- numbers and strings: the host's own errors -------------------------------------------------
row("string for an integer", function() return LBT.Add("x", 1) end,
  { err = "bad argument #1 to 'Add' (number expected, got string)" })
row("float for an integer", function() return LBT.Add(1, 1.5) end,
  { err = "bad argument #2 to 'Add' (number has no integer representation)" })
row("numeric strings are numbers", function() return LBT.Add("2", "3") end, { expect = { 5 } })
row("nil for an integer", function() return LBT.Add(1) end,
  { err = "bad argument #2 to 'Add' (number expected, got no value)" })
row("table for a double", function() return LBT.Half({}) end,
  { err = "bad argument #1 to 'Half' (number expected, got table)" })
row("table for a std::string", function() return LBT.Concat({}, "x") end,
  { err = "bad argument #1 to 'Concat' (string expected, got table)" })
row("nil for a std::string", function() return LBT.Concat(nil, "x") end,
  { err = "bad argument #1 to 'Concat' (string expected, got nil)" })
row("nil for a const char* is null", function() return LBT.Concat("a", nil) end, { expect = { "a<null>" } })
row("a missing const char* argument is null", function() return LBT.Concat("a") end, { expect = { "a<null>" } })
row("number for a string is its text", function() return LBT.Concat(1, 2) end, { expect = { "12" } })
row("boolean for a const char*", function() return LBT.Concat("a", true) end,
  { err = "bad argument #2 to 'Concat' (string expected, got boolean)" })
row("method argument errors count from the object", function()
  local b = base()
  return b:Locked(2, "x")
end, { err = "bad argument #2 to 'Locked' (number expected, got string)" })
row("bool takes the truth of any value", function()
  return LBT.Truth(nil), LBT.Truth(false), LBT.Truth(0), LBT.Truth(""), LBT.Truth({})
end, { expect = { false, false, true, true, true } })
row("integers are cut to the parameter's width", function()
  return LBT.Narrow(257), LBT.Narrow(-1), LBT.Short(65537), LBT.Wide(math.maxinteger)
end, { expect = { 1, 255, 1, math.maxinteger } })
row("double results", function() return LBT.Half(3) end, { expect = { 1.5 } })
row("null const char* result is nil", function() return LBT.NullText(true), LBT.NullText(false) end,
  { expect = { nil, "text" } })

-- native exceptions --------------------------------------------------------------------------
row("std::runtime_error from a free function", function() LBT.Throw("it broke") end, { err = "it broke" })
row("std::logic_error from a free function", function() LBT.ThrowLogic() end, { err = "logic from native" })
row("std::runtime_error from a member", function() base():Fail() end, { err = "boom from Fail" })
row("a failed check never leaves the method's lock held", function()
  local b = base()
  local ok = pcall(b.Locked, b, 1, "not a number")
  return ok, LBT.LockFree(), b:Locked(3, 4)
end, { expect = { false, true, 12 } })
row("a string argument before a failing one", function()
  local b = base()
  return b:Store(string.rep("long text ", 10), "x")
end, { err = "bad argument #2 to 'Store' (number expected, got string)" })

-- class table invariants -----------------------------------------------------------------------
row("a value other than a native function in a class table", function() return LBT.Broken.Make().planted end,
  { err = "not a cfunction" })
row("a __parent that is not a table, on read", function() return LBT.BadParent.Make().anything end,
  { err = "__parent is not a table" })
row("a __parent that is not a table, on write", function() LBT.BadParent.Make().anything = 1 end,
  { err = "__parent is not a table" })

-- dynamic members ------------------------------------------------------------------------------
-- Each row twice: through the generic walk (Derived) and through the fast path of a class
-- with native hooks (FastDerived); below each, a grandchild that walks generically.
for _, set in ipairs({ { "", "Derived", "GrandChild" }, { "fast path: ", "FastDerived", "FastGrandChild" },
                      { "fast path, no own properties: ", "FastBare" } }) do
local tag, D, G = set[1], LBT[set[2]], set[3] and LBT[set[3]]
row(tag .. "dynamic member wins over a base class method", function()
  return D.Make().Get
end, { expect = { 111 } })
row(tag .. "method registered on the class itself wins over a dynamic member", function()
  local d = D.Make()
  return type(d.Name), d:Name()
end, { expect = { "function", "Derived" } })
row(tag .. "dynamic read", function() return D.Make().answer end, { expect = { 42 } })
row(tag .. "dynamic read miss falls through to the base", function()
  local d = D.Make()
  return type(d.Set), d.nothing
end, { expect = { "function", nil } })
row(tag .. "dynamic write taken", function()
  local d = D.Make()
  d.dyn_value = 9
  d.answer = 43
  return d.dyn_value, d.answer
end, { expect = { 9, 43 } })
row(tag .. "dynamic write refused", function() D.Make().other = 1 end, { err = "no member named 'other'" })
row(tag .. "write of a base method name goes to the dynamic hook", function()
  local d = D.Make()
  d.Get = 5 -- "Get" is a dynamic member: the hook takes it
  local ok, msg = pcall(function() d.Set = 5 end)
  return d.Get, ok, msg:match("no member named '.-'$"), type(d.Set)
end, { expect = { 5, false, "no member named 'Set'", "function" } })
row(tag .. "members named like the layer's own keys read back as the members", function()
  local d = D.Make()
  local names = { "__name", "__const", "__parent", "__propget", "__propset", "__index", "__newindex",
                  "__gc", "__pairs", "__dynamic_index", "__type" }
  local got = {}
  for i, name in ipairs(names) do
    d[name] = i
    got[i] = tostring(d[name])
  end
  return table.concat(got, ","), d.__call, d.__unknown
end, { expect = { "1,2,3,4,5,6,7,8,9,10,11", nil, nil } })
row(tag .. "a base property setter after a refusing dynamic hook", function()
  local d = D.Make()
  d.x = 77
  return d.x
end, { expect = { 77 } })

if G then
row(tag .. "three levels: methods, properties and hooks of every level", function()
  local g = G.Make()
  g.x = 8
  g.dyn_deep = 4
  return g:Depth(), g:Extra(1), g.x, g.id, g.Get, g.answer, g.dyn_deep, g.nothing, g:Name(),
    getmetatable(D.Make()) == getmetatable(g).__parent
end, { expect = { 3, 2, 8, 1005, 111, 42, 4, nil, "Derived", true } })
row(tag .. "three levels: a refused write names the key", function() G.Make().other = 1 end,
  { err = "no member named 'other'" })
row(tag .. "three levels: a grandchild passes where the base is expected", function()
  return base():Take(G.Make()), D.Make():Extra(0)
end, { expect = { 5, 1 } })
end
end
row("fast path: an own property comes before the hook, and is read-only", function()
  local f = LBT.FastDerived.Make()
  local ok, msg = pcall(function() f.level = 3 end)
  return f.level, LBT.FastBare.Make().level, ok, LBT_strip(msg)
end, { expect = { 2, nil, false, "no member named 'level'" } })
row("fast path: the read hook gets the value handed at registration", function()
  return LBT.FastDerived.Make().hook_state, LBT.FastGrandChild.Make().hook_state
end, { expect = { "table", nil } })
row("fast path: a native exception in the hook is a script error", function()
  return LBT.FastDerived.Make().explode
end, { err = "hook failed" })
row("fast path: an object of another class handed to the fast index reads its own members", function()
  local fast = debug.getmetatable(LBT.FastDerived.Make()).__index
  local d = LBT.Derived.Make()
  return fast(d, "answer"), fast(d, "hook_state"), fast(LBT.FastGrandChild.Make(), "answer")
end, { expect = { 42, nil, 42 } })

-- results ----------------------------------------------------------------------------------------
row("null counted pointer is nil", function() return LBT.Base.Null() end, { expect = { nil } })
row("derived object returned as its base is seen as the base", function()
  local b = LBT.Derived.MakeAsBase()
  return getmetatable(b).__type, b:Name(), b.Extra
end, { expect = { "Base", "Derived", nil } })
row("object returned twice gives two userdata of one object", function()
  local a = base(3)
  local b = a:Same()
  a:Set(10)
  return rawequal(a, b), b:Get(), a:Refs()
end, { expect = { false, 10, 2 } })
row("raw member sees the whole stack", function()
  return base():Raw("first", "second")
end, { expect = { 2, "first" } })
row("const raw member on a const object", function()
  local c = LBT.Base.MakeConst(6)
  return c:RawConst("a", "b")
end, { expect = { 6, 2 } })
row("non-const raw member refuses a const object", function()
  local b = base()
  return b.Raw(LBT.Base.MakeConst(6))
end, { err = "bad argument #1 to 'Raw' (cannot be const)" })
row("plain native function in a class table", function()
  return base():Plain(), LBT.Base.MakeConst(1).Plain
end, { expect = { "userdata", nil } })
row("plain native function in a static table", function() return LBT.Base.PlainStatic(1, 2) end,
  { expect = { 2 } })
row("raw namespace function has no upvalue", function()
  return LBT.RawCount(1, 2, 3), debug.getupvalue(LBT.RawCount, 1)
end, { expect = { 3, nil } })
row("free function closures hold their pointer in a full userdata", function()
  local _, up = debug.getupvalue(LBT.Add, 1)
  return type(up)
end, { expect = { "userdata" } })

-- values other than the layer's getters in "__propget" --------------------------------------------
local function planted_getter(name, fn)
  return function()
    local b = base()
    local propget = getmetatable(b).__propget
    rawset(propget, name, fn)
    local ok, value = pcall(function() return b[name] end)
    rawset(propget, name, nil)
    if not ok then error(value, 0) end
    return value
  end
end
row("a plain native function in __propget is called with the object",
  planted_getter("viaRaw", LBT.RawCount), { expect = { 1 } })
row("a native closure with other upvalues in __propget",
  planted_getter("viaGmatch", string.gmatch("word", "%a+")), { expect = { "word" } })
row("a bound function of the layer in __propget is called, not taken for a getter",
  planted_getter("viaAdd", LBT.Add), { err = "bad argument #1 to 'Add' (number expected, got userdata)" })
row("a Lua function in __propget is not a getter", planted_getter("viaLua", function() return 1 end),
  { expect = { nil } })
row("a getter of another class planted in __propget checks its object", function()
  local b = base()
  local propget = getmetatable(b).__propget
  rawset(propget, "foreign", getmetatable(LBT.Point()).__propget.x)
  local ok, msg = pcall(function() return b.foreign end)
  rawset(propget, "foreign", nil)
  return ok, LBT_strip(msg)
end, { expect = { false, "bad argument #1 to '__index' (Point expected, got Base)" } })

-- The index function of a class keeps its own "__propget" for the objects of that class; called
-- with an object of another class it reads that object's members.
row("an index function called with an object of another class reads that object's members", function()
  local b = base()
  b.x = 42
  local pointIndex = getmetatable(LBT.Point()).__index
  return pointIndex(b, "x"), pointIndex(b, "id") == b.id, pointIndex(LBT.Point(), "x")
end, { expect = { 42, true, 3 } })

-- by-value class -----------------------------------------------------------------------------------
row("constructor ignores its arguments", function()
  local p = LBT.Point(10, 20, "x")
  return p.x, p.y
end, { expect = { 3, 4 } })
row("by-value result is a copy", function()
  local p = LBT.Point()
  p.x = 1
  local q = p:Moved(5)
  return p.x, q.x, q.y, getmetatable(q) == getmetatable(p), rawequal(p, q)
end, { expect = { 1, 6, 4, true, false } })
row("by-value object as const reference argument", function()
  local p = LBT.Point()
  return p:Sum(LBT.MakePoint())
end, { expect = { 14 } })
row("read-only property of a value", function() LBT.Point().y = 1 end, { err = "no member named 'y'" })

-- tables -------------------------------------------------------------------------------------------
row("no __metatable field anywhere", function()
  local b = base()
  local mt = getmetatable(b)
  return rawget(mt, "__metatable"), rawget(mt.__const, "__metatable"),
    rawget(getmetatable(LBT.Base), "__metatable"), rawget(getmetatable(LBT), "__metatable")
end, { expect = { nil, nil, nil, nil } })
row("class, const and static tables are linked", function()
  local mt = getmetatable(base())
  local const = mt.__const
  local static = getmetatable(LBT.Base)
  return mt.__type, const.__type, const.__class == mt, static.__class == mt,
    getmetatable(mt) == mt, getmetatable(const) == const, rawget(mt, "__class"), rawget(const, "__propset")
end, { expect = { "Base", "const Base", true, true, true, true, nil, nil } })
row("derived tables point at the base tables", function()
  local dmt = getmetatable(LBT.Derived.Make())
  local bmt = getmetatable(base())
  return dmt.__parent == bmt, dmt.__const.__parent == bmt.__const,
    getmetatable(LBT.Derived).__parent == getmetatable(LBT.Base)
end, { expect = { true, true, true } })
row("const members live in both tables, non-const in the class table only", function()
  local mt = getmetatable(base())
  return rawget(mt, "Get") ~= nil, rawget(mt.__const, "Get") ~= nil,
    rawget(mt, "Set") ~= nil, rawget(mt.__const, "Set"), rawget(mt.__const, "Raw"),
    rawget(mt.__const.__propget, "x") ~= nil, rawget(mt.__propset, "id")
end, { expect = { true, true, true, nil, nil, true, nil } })
row("reading a missing field of a class or const table is nil", function()
  local mt = getmetatable(base())
  return mt.nothing, mt.x, mt.__const.nothing, mt.__const.id
end, { expect = { nil, nil, nil, nil } })
row("writing a new field into a class table through its metamethod is refused", function()
  getmetatable(base()).added = 1
end, { err = "no member named 'added'" })
row("the visible class table is empty", function()
  return next(LBT.Base), type(getmetatable(LBT.Base).Make), type(getmetatable(LBT.Point).__call)
end, { expect = { nil, "function", "function" } })
row("nested namespace", function() return LBT.Inner.Add(2, 2) end, { expect = { 4 } })
row("reopened class keeps what it had and gains the new member", function()
  local b = base(8)
  return b:Again(), b:Get()
end, { expect = { 8, 8 } })

-- static tables of derived classes ----------------------------------------------------------
row("a derived static table reads its base's static members", function()
  return type(LBT.Derived.count), LBT.Derived.count == LBT.Base.count, LBT.Derived.PlainStatic(1, 2),
    LBT.GrandChild.Null(), LBT.GrandChild.nothing
end, { expect = { "number", true, 2, nil, nil } })
row("a base's read-only static property through a derived static table", function()
  LBT.GrandChild.count = 1
end, { err = "'count' is read-only" })
row("an unknown name written to a derived static table", function() LBT.GrandChild.nothing = 1 end,
  { err = "no writable variable 'nothing'" })

-- objects whose __gc a script ran by hand ----------------------------------------------------
-- The object is gone and its userdata has no metatable: every function that a script kept
-- from the class table refuses it instead of reaching the destroyed object.
row("an object after __gc by hand is refused by the functions kept from its class", function()
  local b = base(3)
  local mt = getmetatable(b)
  local get, raw, setx, getid = mt.Get, mt.Raw, mt.__propset.x, mt.__propget.id
  local index, newindex = mt.__index, mt.__newindex
  mt.__gc(b)
  local results = { select("#", index(b, "Get")) }
  for _, call in ipairs({ function() return get(b) end, function() return raw(b) end,
                          function() return setx(b, 1) end, function() return getid(b) end,
                          function() return newindex(b, "x", 1) end,
                          function() return b.x end }) do
    local ok, msg = pcall(call)
    results[#results + 1] = ok
    results[#results + 1] = LBT_strip(msg)
  end
  return table.unpack(results)
end, { expect = { 0, false, "bad argument #1 to 'get' (Base expected, got userdata)",
                  false, "bad argument #1 to 'raw' (Base expected, got userdata)",
                  false, "bad argument #1 to 'setx' (Base expected, got userdata)",
                  false, "bad argument #1 to 'getid' (Base expected, got userdata)",
                  false, "no member named 'x'",
                  false, "attempt to index a userdata value (upvalue 'b')" } })
row("__gc of a class refuses another library's userdata", function()
  getmetatable(base()).__gc(io.stdout)
end, { err = "bad argument #1 to '__gc' (Base expected, got userdata)" })

-- lookup functions called by hand ------------------------------------------------------------
row("a class's index function called with more than object and key", function()
  local b = base(6)
  local get = getmetatable(b).__index(b, "Get", "surplus", "values")
  return get(b), getmetatable(b).__index(b, "x", "surplus")
end, { expect = { 6, 0 } })
row("a namespace's lookup functions on a table that is not a namespace", function()
  local mt = getmetatable(LBT)
  local ok, msg = pcall(mt.__newindex, {}, "Add", 1)
  return select("#", mt.__index({}, "Add")), ok, LBT_strip(msg)
end, { expect = { 0, false, "no writable variable 'Add'" } })

-- LuaRef -------------------------------------------------------------------------------------------
row("LuaRef call and cast", function() return LBT.CallWith(function(x) return x * 2 end, 21) end,
  { expect = { 42 } })
row("LuaRef call error arrives with its text", function()
  LBT.CallWith(function() error("from the callee", 0) end, 1)
end, { err = "from the callee" })
row("LuaRef cast of a non-number to int", function() return LBT.CallWith(function() return {} end, 1) end,
  { err = "number expected, got table" })
row("LuaRef index goes through metamethods", function()
  return LBT.Lookup(setmetatable({}, { __index = function(_, k) return k .. "!" end }), "key")
end, { expect = { "key!" } })
row("LuaRef index error arrives with its text", function()
  return LBT.Lookup(setmetatable({}, { __index = function() error("no way", 0) end }), "key")
end, { err = "no way" })
row("LuaRef call from inside a coroutine", function()
  return coroutine.wrap(function() return LBT.CallWith(function(x) return x * 3 end, 5) end)()
end, { expect = { 15 } })
row("LuaRef made in a coroutine outlives the coroutine", function()
  local co = coroutine.create(function() LBT.Keep(function(x) return x + 100 end) end)
  assert(coroutine.resume(co))
  co = nil
  collectgarbage()
  collectgarbage()
  local v = LBT.CallKept(1)
  LBT.DropKept()
  return v
end, { expect = { 101 } })
row("LuaRef casts", function()
  return LBT.CastInt("12"), LBT.CastDouble("1.5"), LBT.CastString(12), LBT.CastBool(nil), LBT.CastBool(0),
    LBT.CastCString(nil), LBT.CastCString(7), LBT.CastCString("t")
end, { expect = { 12, 1.5, "12", false, true, nil, "7", "t" } })
row("LuaRef cast int of a float", function() return LBT.CastInt(2.5) end,
  { err = "number has no integer representation" })
row("LuaRef cast double of a string", function() return LBT.CastDouble("abc") end,
  { err = "number expected, got string" })
row("LuaRef cast string of nil", function() return LBT.CastString(nil) end,
  { err = "string expected, got nil" })
row("LuaRef cast const char* of a table", function() return LBT.CastCString({}) end,
  { err = "string expected, got table" })

-- methods found through method tables (setPlainMethodLookup) ---------------------------------------
-- The answers are the generic walk's; the rows read each name twice, once through the lookup
-- and once from what the method table kept.
local function plain() return LBT.Plain.Make() end
row("plain lookup: a method read twice is the same method and runs", function()
  local p = plain()
  LBT.BindPlainGet(false)  -- a registration: the method tables start empty
  local kept = rawget(getmetatable(p).__index, "Bump")
  local first, second = p.Bump, p.Bump
  return kept, rawequal(first, second), rawequal(rawget(getmetatable(p).__index, "Bump"), first), p:Bump(),
    p:Bump(), p:Get(), p:Raw(1, 2)
end, { expect = { nil, true, true, 1, 2, 11, 3 } })
row("plain lookup: a missing member is nil every time", function()
  local p = plain()
  return p.nothing, p.nothing, p[1], p[1]
end, { expect = { nil, nil, nil, nil } })
row("plain lookup: names of the layer's own keys are not members", function()
  local p = plain()
  local got = {}
  for i, name in ipairs({ "__name", "__const", "__parent", "__propget", "__index", "__gc", "__type", "__gc" }) do
    got[i] = tostring(p[name])
  end
  return table.concat(got, ",")
end, { expect = { "nil,nil,nil,nil,nil,nil,nil,nil" } })
row("plain lookup: calling a missing method", function() plain():Nothing() end,
  { err = "attempt to call a nil value (method 'Nothing')" })
row("plain lookup: write of a member", function() plain().Get = 1 end, { err = "no member named 'Get'" })
row("plain lookup: a const object has the const methods only", function()
  local c = LBT.Plain.MakeConst()
  return c:Get(), c:Get(), c.Bump, c.Bump, c.Raw
end, { expect = { 11, 11, nil, nil, nil } })
row("plain lookup: a const object refused by a non-const method", function()
  local p = plain()
  local bump = p.Bump
  bump(LBT.Plain.MakeConst())
end, { err = "bad argument #1 to 'bump' (cannot be const)" })
row("plain lookup: a method bound again after it was read is found as bound now", function()
  local p = plain()
  local before = p:Get()
  LBT.BindPlainGet(true)
  local after, fresh = p:Get(), LBT.Plain.Make():Get()
  LBT.BindPlainGet(false)
  return before, after, fresh, p:Get()
end, { expect = { 11, 12, 12, 11 } })
row("plain lookup: a value other than a native function in the class table", function()
  return LBT.PlainBroken.Make().planted
end, { err = "not a cfunction" })
row("plain lookup: a missing field of the class table is nil", function()
  local mt = getmetatable(plain())
  return mt.nothing, mt.__const.nothing, type(mt.__index)
end, { expect = { nil, nil, "table" } })
row("plain lookup: a derived class finds its own and the base's methods", function()
  local c = LBT.PlainChild.Make()
  return c:Own(), c:Bump(), c.nothing, c.__name, type(getmetatable(c).__index)
end, { expect = { 13, 1, nil, nil, "function" } })

-- method tables handled by a script ---------------------------------------------------------
local function missOf(obj) return debug.getmetatable(getmetatable(obj).__index).__index end
row("plain lookup: the miss function called by hand answers nil for any other table or value", function()
  local p = plain()
  local methods, miss, other = getmetatable(p).__index, missOf(p), {}
  return miss(5, "Get"), miss("x", "Get"), miss(other, "Get"), miss(getmetatable(p), "Get"), next(other),
    miss(getmetatable(p).__const.__index, "Get"), type(miss(methods, "Get")), p:Get()
end, { expect = { nil, nil, nil, nil, nil, nil, "function", 11 } })
row("plain lookup: the miss function as the strings' __index", function()
  local strings = getmetatable("")
  local old = strings.__index
  strings.__index = missOf(plain())
  local ok, get, len = pcall(function() return ("x").Get, ("x").len end)
  strings.__index = old
  return ok, get, len, ("x"):len()
end, { expect = { true, nil, nil, 1 } })
row("plain lookup: a write to a method table is refused as a write to the class", function()
  local p = plain()
  LBT.BindPlainGet(false)  -- a registration: the method tables start empty
  local methods, constMethods = getmetatable(p).__index, getmetatable(p).__const.__index
  local got = {}
  for i, write in ipairs({
    function() getmetatable(base()).Planted = 5 end,  -- the generic class's answer
    function() methods.Get = function() end end,
    function() methods.Planted = 5 end,
    function() methods[1] = true end,
    function() constMethods.Get = 1 end,
  }) do
    local ok, msg = pcall(write)
    got[i] = tostring(ok) .. ":" .. tostring(LBT_strip(msg))
  end
  return table.concat(got, ","), rawget(methods, "Planted"), p:Get(), p.Planted
end, { expect = { "false:no member named 'Planted',false:no member named 'Get',false:no member named 'Planted',"
  .. "false:no member named '1',false:no member named 'Get'", nil, 11, nil } })
row("plain lookup: the metatable of a method table can be neither read nor replaced", function()
  local p = plain()
  local methods, constMethods = getmetatable(p).__index, getmetatable(p).__const.__index
  local cleared, msg = pcall(setmetatable, methods, nil)
  local replaced = pcall(setmetatable, constMethods, {})
  return cleared, msg, replaced, getmetatable(methods), getmetatable(constMethods), p:Get(), p.nothing
end, { expect = { false, "cannot change a protected metatable", false, false, false, 11, nil } })
row("plain lookup: a generic class whose __index a script made a table stays generic", function()
  local cls = getmetatable(base())
  local index, planted = rawget(cls, "__index"), {}
  rawset(cls, "__index", planted)
  local ok, msg = pcall(LBT.BindBaseAgain)
  local kept, mt = rawequal(rawget(cls, "__index"), planted), getmetatable(planted)
  rawset(cls, "__index", index)
  return ok, msg, kept, mt, base():Again(), base().id, next(planted)
end, { expect = { true, nil, true, nil, 7, 1007, nil } })
row("plain lookup: a plain class whose __index a script replaced stays plain", function()
  local cls = getmetatable(plain())
  rawset(cls, "__index", function() end)
  local ok, msg = pcall(LBT.BindPlainProperty)
  LBT.BindPlainGet(false)  -- a registration gives the class new method tables
  return ok, LBT_strip(msg), type(rawget(cls, "__index")), getmetatable(rawget(cls, "__index")), plain():Get(),
    plain().seen
end, { expect = { false, "a property is added after setPlainMethodLookup", "table", false, 11, nil } })

-- class chains that loop ----------------------------------------------------------------------
row("a class chain that loops ends as a missing name ends", function()
  local function looped(t, run)
    local old = rawget(t, "__parent")
    rawset(t, "__parent", t)
    local ok, got = pcall(run)
    rawset(t, "__parent", old)
    return tostring(ok) .. ":" .. tostring(LBT_strip(got))
  end
  local b, p, c = base(), plain(), LBT.Base.MakeConst(3)
  local cls, static = getmetatable(b), getmetatable(LBT.Base)
  return looped(cls, function() return b.nothing end),
    looped(cls.__const, function() return c.nothing end),
    looped(cls, function() b.nothing = 1 end),
    looped(getmetatable(p), function() return p.nothing end),
    looped(getmetatable(p).__const, function() return LBT.Plain.MakeConst().nothing end),
    looped(static, function() return LBT.Base.nothing end),
    looped(static, function() LBT.Base.nothing = 1 end),
    looped(getmetatable(LBT), function() return LBT.nothing end),
    b:Get(), p:Get(), c:Get()
end, { expect = { "true:nil", "true:nil", "false:no member named 'nothing'", "true:nil", "true:nil", "true:nil",
  "false:no writable variable 'nothing'", "true:nil", 7, 11, 3 } })

return cases
