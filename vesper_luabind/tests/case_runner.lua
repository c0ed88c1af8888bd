-- Runs one row of failure_cases.lua. Returns true, or false and a description.
local M = {}

-- "chunk:12: text" -> "text"; a message without a position stays as it is.
function M.strip_position(msg)
  if type(msg) ~= "string" then return msg end
  return (msg:gsub("^[^\n]-:%d+: ", "", 1))
end

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function M.check(case)
  local packed = table.pack(pcall(case.run))
  local ok = packed[1]
  if case.err then
    if ok then
      return false, "expected error " .. show(case.err) .. ", got success"
    end
    local got = M.strip_position(packed[2])
    if got ~= case.err then
      return false, "expected error " .. show(case.err) .. ", got " .. show(packed[2])
    end
    return true
  end
  if not ok then
    return false, "unexpected error " .. show(packed[2])
  end
  local expect = case.expect or {}
  local n = math.max(#expect, packed.n - 1)
  for i = 1, n do
    local want, got = expect[i], packed[i + 1]
    if want ~= got then
      return false, string.format("result %d: expected %s, got %s", i, show(want), show(got))
    end
    if math.type(want) ~= math.type(got) then
      return false, string.format("result %d: expected %s %s, got %s %s", i,
        tostring(math.type(want)), show(want), tostring(math.type(got)), show(got))
    end
  end
  return true
end

return M
