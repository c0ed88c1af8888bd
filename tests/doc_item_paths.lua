-- Checks the table of item paths on prefvault's page against the module: every path the
-- table gives in its WhoAmI column is the WhoAmI (and Dump key) of an item of the tree
-- below, and every path of its saved-file column starts a line of the tree's saved file.
-- Usage: lua5.3 doc_item_paths.lua PAGE
local page = assert(arg[1], "usage: lua5.3 doc_item_paths.lua PAGE")
require "prefvault"

-- The names the table speaks of: members of the root and of an object, instances of an array.
r = CONFIGS.InstanceOf({ type = "object", members = {
  video = { type = "object", members = { width = 1280 } },
  ["my-key"] = 1, ["end"] = "e", [3] = 3,
  list = { type = "array", instances = { 2, -1, "main", "a b", "it's" }, item = 0 },
} }, "r")

local whoami = {}
for path in pairs(CONFIGS.Dump("r")) do whoami[path] = true end
local function remember(object, names)
  for _, name in ipairs(names) do
    local item = object:GetPropertyObject(name)
    whoami[assert(item, "no member " .. name):WhoAmI()] = true
  end
end
remember(r, { "my-key", "end", "3" })
remember(r.video, { "width" })
remember(r.list, { "2", "-1", "main", "a b", "it's" })

local file = os.tmpname()
assert(r:SaveTo(file), "the tree was not saved")
local saved = {}
for line in io.lines(file) do
  local path = line:match("^(.-) = ")
  if path then saved[path] = true end
end
os.remove(file)

-- The table: the rows after the header "| member or instance | `WhoAmI`...".
local rows, inside = 0, false
local failures = {}
for line in io.lines(page) do
  if line:match("^| member or instance |") then
    inside = true
  elseif inside and not line:match("^|") then
    break
  elseif inside and not line:match("^|%-") then
    local cells = {}
    for cell in line:gmatch("|([^|]*)") do cells[#cells + 1] = cell end
    rows = rows + 1
    for path in cells[2]:gmatch("`([^`]+)`") do
      if not whoami[path] then failures[#failures + 1] = "WhoAmI/Dump give no path " .. path end
    end
    for path in cells[3]:gmatch("`([^`]+)`") do
      if not saved[path] then failures[#failures + 1] = "the saved file has no line for " .. path end
    end
  end
end
if rows < 5 then failures[#failures + 1] = "the page's table of item paths has " .. rows .. " rows" end
for _, f in ipairs(failures) do print("FAIL: " .. f) end
if #failures > 0 then os.exit(1) end
print(rows .. " rows of item paths as the page says")
