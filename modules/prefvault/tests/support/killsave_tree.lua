-- The tree of the crash test: objects, an array of objects, and texts that need quoting.
local M = {}

function M.declaration()
  local members = {}
  for o = 1, 4 do
    local props = {}
    for p = 1, 40 do
      props["i" .. p] = { type = "int", value = 0 }
      props["d" .. p] = { type = "double", value = 0 }
      props["s" .. p] = { type = "string", value = "" }
    end
    members["obj" .. o] = { type = "object", members = props }
  end
  members.list = { type = "array", instances = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 },
    item = { type = "object", members = { port = { type = "int", value = 0 }, url = { type = "string", value = "" } } } }
  return { type = "object", members = members }
end

function M.text(n)
  return "v" .. n .. " \"q\" 'a' ]] ]=] \\ \n end"
end

-- Sets every value from the round number n.
function M.fill(cfg, n)
  for o = 1, 4 do
    local obj = cfg["obj" .. o]
    for p = 1, 40 do
      obj["i" .. p] = n
      obj["d" .. p] = n + 0.5
      obj["s" .. p] = M.text(n)
    end
  end
  for i = 1, 10 do
    cfg.list[i].port = n
    cfg.list[i].url = M.text(n)
  end
end

-- The round number every value agrees on, or nil and the first disagreement.
function M.check(cfg)
  local n = cfg.obj1.i1
  for o = 1, 4 do
    local obj = cfg["obj" .. o]
    for p = 1, 40 do
      if obj["i" .. p] ~= n then return nil, "obj" .. o .. ".i" .. p end
      if obj["d" .. p] ~= n + 0.5 then return nil, "obj" .. o .. ".d" .. p end
      if obj["s" .. p] ~= M.text(n) then return nil, "obj" .. o .. ".s" .. p end
    end
  end
  for i = 1, 10 do
    if cfg.list[i].port ~= n or cfg.list[i].url ~= M.text(n) then return nil, "list[" .. i .. "]" end
  end
  return n
end

return M
