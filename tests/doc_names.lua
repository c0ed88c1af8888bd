-- Checks a module's reference page against what the module registers when it is loaded.
-- Usage: lua5.3 doc_names.lua MODULE NAMESPACE PAGE
--
-- A name the page documents is a backticked name at the start of a heading or of a list
-- item ("### `CONFIGS.Submit()`", "- `VIDSRC_1920x1080p60`"); the name runs up to the first
-- character that is neither a letter, a digit, "_", "." nor ":". Names are written:
--   NS.name          an entry of the namespace NS (a function, property, sub-namespace or class)
--   Class.name       a static function, property or constant of a class
--   Class:name       a method of a class's objects
--   Class.name       (also) a property of a class's objects
--   NAME             a global the module sets (besides its namespace)
-- A table whose header's first cell is "name" documents the backticked name at the start
-- of the first cell of each row ("| `AMBA_VIDEO_FPS_60` | 8533333 |"), for families of
-- constants; when its header also has a "value" column, that cell must be the number the
-- registered name holds. Fields of tables and declaration keys are written in tables
-- whose first header cell is another word ("field", "key"), or as plain text.
local module, namespace, page = arg[1], arg[2], arg[3]

local before = {}
for k in pairs(_G) do before[k] = true end
require(module)

local registered = {}
local function add(name) registered[name] = true end

-- Raw walks only: class tables carry __pairs for their objects, which a walk of the
-- tables themselves must not call.
local function raw(t) return next, t, nil end

local function visible(key)
  return type(key) == "string" and key:sub(1, 2) ~= "__"
end

-- Keys of a binding-layer table: plain entries, then properties (get and set tables).
local function entries(t)
  local out = {}
  for k, v in raw(t) do
    if visible(k) then out[k] = v end
  end
  for _, which in ipairs({"__propget", "__propset"}) do
    local props = rawget(t, which)
    if type(props) == "table" then
      for k in raw(props) do
        if visible(k) and out[k] == nil then out[k] = "property" end
      end
    end
  end
  return out
end

local seen = {}
local function walk_namespace(t, path)
  if seen[t] then return end
  seen[t] = true
  local mt = getmetatable(t)
  local merged = entries(t)
  if type(mt) == "table" then
    for k, v in pairs(entries(mt)) do
      if merged[k] == nil then merged[k] = v end
    end
  end
  for k, v in pairs(merged) do
    local cmt = type(v) == "table" and getmetatable(v)
    local class = type(cmt) == "table" and rawget(cmt, "__class")
    add(path .. "." .. k)
    if type(class) == "table" then
      -- A class: its statics on its own table, its members on the class table.
      for s in pairs(entries(cmt)) do add(k .. "." .. s) end
      for m, mv in pairs(entries(class)) do
        add(k .. (type(mv) == "function" and ":" or ".") .. m)
      end
      local const = rawget(class, "__const")
      if type(const) == "table" then
        for c in pairs(entries(const)) do
          if not registered[k .. ":" .. c] then add(k .. "." .. c) end
        end
      end
    elseif type(v) == "table" then
      walk_namespace(v, path .. "." .. k)
    end
  end
end

for k in pairs(_G) do
  if not before[k] and k ~= namespace then add(k) end
end
add(namespace)
walk_namespace(_G[namespace], namespace)

-- The cells of a table row, without the outer bars and blanks.
local function cells(line)
  local out = {}
  for cell in line:gsub("^%s*|", ""):gsub("|%s*$", ""):gmatch("[^|]*") do
    out[#out + 1] = cell:match("^%s*(.-)%s*$")
  end
  return out
end

local documented, order, wrong = {}, {}, {}
local function document(name)
  if not documented[name] then
    documented[name] = true
    order[#order + 1] = name
  end
end

local lines = {}
local file = assert(io.open(page, "r"))
for line in file:lines() do lines[#lines + 1] = line end
file:close()

local value_column = nil  -- inside a names table: the index of its value column, or false
for i, line in ipairs(lines) do
  local name = line:match("^#+%s+`([%w_.:]+)") or line:match("^%s*[-*]%s+`([%w_.:]+)")
  if name then document(name) end
  if not line:match("^%s*|") then
    value_column = nil
  elseif value_column == nil and (lines[i + 1] or ""):match("^%s*|[%s|:-]+$") then
    -- A header row: is it a names table?
    local head = cells(line)
    if head[1] == "name" then
      value_column = false
      for c, title in ipairs(head) do
        if title == "value" then value_column = c end
      end
    end
  elseif value_column ~= nil and not line:match("^%s*|[%s|:-]+$") then
    local row = cells(line)
    local cell = row[1]:match("^`([%w_.:]+)`")
    if cell then
      document(cell)
      if value_column then
        local shown = (row[value_column] or ""):gsub("`", "")
        local actual = _G[cell]
        if type(actual) ~= "number" or tonumber(shown) ~= actual then
          wrong[#wrong + 1] = string.format("%s is %s on %s, registered as %s", cell, shown, page, tostring(actual))
        end
      end
    end
  end
end

local missing, unknown = {}, {}
for name in pairs(registered) do
  if not documented[name] then missing[#missing + 1] = name end
end
for _, name in ipairs(order) do
  if not registered[name] then unknown[#unknown + 1] = name end
end
table.sort(missing)
for _, name in ipairs(missing) do print("registered by " .. module .. " but not on " .. page .. ": " .. name) end
for _, name in ipairs(unknown) do print("on " .. page .. " but not registered by " .. module .. ": " .. name) end
for _, text in ipairs(wrong) do print("wrong value: " .. text) end
local count = 0
for _ in pairs(registered) do count = count + 1 end
print(string.format("%s: %d registered names, %d documented", module, count, #order))
os.exit((#missing == 0 and #unknown == 0 and #wrong == 0 and count > 1) and 0 or 1)
