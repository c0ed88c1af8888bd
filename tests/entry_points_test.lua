-- Each module's `require` with its global name already taken by a number: a script error
-- (status 1 and the message), never an uncaught exception that ends the host.
local interpreter = os.getenv("LUA_INTERPRETER") or "lua5.3"
local built = {}
for name in (os.getenv("VESPER_MODULES") or ""):gmatch("[^,]+") do built[name] = true end

local rows = {
  { module = "prefvault", global = "CONFIGS" },
  { module = "interactions", global = "INTERACTIONS" },
  { module = "vproc", global = "VPROC" },
  { module = "capgate", global = "AVIN" },
  { module = "linkmesh", global = "LINKMESH" },
}

local function run(command)
  local pipe = assert(io.popen(command .. " 2>&1; echo \"status=$?\""))
  local text = pipe:read("a")
  pipe:close()
  return text
end

describe("module entry points", function()
  for _, row in ipairs(rows) do
    if built[row.module] then
      it(row.module .. " refuses a taken global with a script error", function()
        local text = run(string.format("%s -e '%s = 5' -e 'require(\"%s\")'", interpreter, row.global, row.module))
        assert.is_truthy(text:find("'" .. row.global .. "' is not a namespace", 1, true), text)
        assert.is_truthy(text:find("status=1\n", 1, true), text)
      end)
    else
      pending(row.module .. " is not part of this build")
    end
  end
end)
