-- The binding layer seen from scripts, through the stock lua5.3 (C build) and, with
-- LUABIND_TESTMOD=luabind_testmodcxx, through the C++-built test host.
local runner = require("case_runner")

describe("binding layer", function()
  local balanced = require(os.getenv("LUABIND_TESTMOD") or "luabind_testmod")

  it("leaves the stack balanced after registration", function()
    assert.is_true(balanced)
  end)

  describe("rows", function()
    for _, case in ipairs(require("failure_cases")) do
      it(case.name, function()
        local ok, why = runner.check(case)
        assert(ok, why)
      end)
    end
  end)
end)
