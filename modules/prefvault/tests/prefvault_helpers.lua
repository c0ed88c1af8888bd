-- Shared helpers of the prefvault script tests: log capture and small fixtures.
local kit = require "vesper_testkit"
require "prefvault"

local M = {}

-- Splits captured standard error into records {level, module, text}.
function M.parse(text)
  local records = {}
  for line in text:gmatch("[^\n]*\n") do
    local module, level, rest = line:match("^%[([^:%]]*):(%-?%d+)%] (.*)$")
    if module then
      records[#records + 1] = { level = tonumber(level), module = module, text = rest }
    elseif #records > 0 then
      records[#records].text = records[#records].text .. line
    end
  end
  return records
end

-- Runs fn with standard error captured; returns the records and fn's results.
function M.capture(fn, ...)
  local cap = kit.capture("stderr")
  local results = table.pack(pcall(fn, ...))
  local text = cap:text()
  cap:restore()
  if not results[1] then
    error(results[2], 0)
  end
  return M.parse(text), table.unpack(results, 2, results.n)
end

function M.has(records, level, text)
  for _, r in ipairs(records) do
    if r.level == level and r.text == text then
      return true
    end
  end
  return false
end

function M.count(records, level, text)
  local n = 0
  for _, r in ipairs(records) do
    if r.level == level and (text == nil or r.text == text) then
      n = n + 1
    end
  end
  return n
end

function M.describe(records)
  local out = {}
  for _, r in ipairs(records) do
    out[#out + 1] = string.format("(%d) %q", r.level, r.text)
  end
  return table.concat(out, "\n")
end

-- A fresh temporary file name.
function M.tmpname()
  local name = os.tmpname()
  os.remove(name)
  return name
end

function M.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("a")
  f:close()
  return text
end

function M.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A declaration used by several tests.
function M.encoder()
  return {
    type = "object",
    members = {
      video = { type = "object", members = {
        width = { type = "int", value = 1280 },
        height = { type = "int", value = 720 },
        fps = { type = "double", value = 29.97 },
        enabled = { type = "bool", value = 1 },
        codec = { type = "string", value = "h264" },
      } },
      audio = { type = "object", members = { rate = 48000, channels = { type = "integer", value = 2 } } },
      streams = { type = "array", instances = { 1, 2, "main" }, item = { type = "object", members = {
        port = { type = "int", value = 554 },
        url = { type = "string", value = "" },
      } } },
      name = "box",
    },
  }
end

return M
