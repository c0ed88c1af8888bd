-- Focused runner of the failure rows for the test hosts (luahost.cpp):
--   luabind_cxxhost host_runner.lua <module name>
-- Prints one line per failing row and a closing count; exits non-zero on any failure.
local module = assert(arg[1], "module name expected")
local balanced = require(module)
local runner = require("case_runner")

local passed, failed = 0, 0
local function report(name, ok, why)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    print("FAIL " .. name .. ": " .. tostring(why))
  end
end

report("registration leaves the stack balanced", balanced == true, "stack changed")
for _, case in ipairs(require("failure_cases")) do
  report(case.name, runner.check(case))
end

-- Lua's own errors travel through the module's frames as C++ throws: each must arrive whole,
-- neither swallowed by the layer nor turned into another text.
local own = {
  { "luaL_argerror through a member", function() local b = LBT.Base.Make(1); return b.Get(1) end,
    "bad argument #1 to 'Get' (Base expected, got number)" },
  { "luaL_error from a script callback inside a bound call", function()
      return LBT.CallWith(function() error({ code = 7 }) end, 1)
    end, "error object is not a string" },
  { "error() with a table inside a dynamic hook's caller", function()
      local d = LBT.Derived.Make()
      d.dyn_x = 1
      return d.dyn_x + {}
    end, "attempt to perform arithmetic on a table value" },
}
for _, r in ipairs(own) do
  local ok, msg = pcall(r[2])
  local got = runner.strip_position(msg)
  report(r[1], not ok and got == r[3], "got " .. tostring(msg))
end

collectgarbage()
collectgarbage()
report("no object left alive", LBT.BaseAlive() == 0, LBT.BaseAlive() .. " alive")

print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0)
