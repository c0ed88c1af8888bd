-- prefvault's main path under a failing allocator: declare a tree, write its fields, save it,
-- load the saved file back. The host then reads and writes paths through the native exchange.
-- A step that answers false or nil stops the path with "<step> gave <value>".
local file = ...
local function must(step, value)
  if not value then error(step .. " gave " .. tostring(value), 0) end
  return value
end

require "prefvault"
local changes = 0
box = CONFIGS.InstanceOf({
  type = "object",
  members = {
    name = { type = "string", value = "encoder" },
    video = {
      type = "object",
      onChanged = function() changes = changes + 1 end,
      members = {
        width = { type = "int", value = 1280 },
        fps = { type = "double", value = 25 },
        enabled = { type = "bool", value = 1 },
        serial = { type = "string", value = "V-1", writeEnable = false },
      },
    },
    streams = { type = "array", instances = { "main", "backup" },
                item = { type = "object", members = { url = "" } } },
    -- instances named by numbers, each a nested object: their names are texts of numbers
    slots = { type = "array", instances = { 3, 1, 2.5 },
              item = { type = "object", members = { port = { type = "int", value = 554 },
                                                   inner = { type = "object", members = { on = true } } } } },
  },
}, "box")
must("InstanceOf", box)
box.video.width = 1920
box.video.fps = 29.97
box.name = "studio encoder"
box.streams.main.url = "rtmp://example.net/live/one"
CONFIGS.Submit()
must("SaveTo", box:SaveTo(file))
box.video.width = 640
must("LoadFile", box:LoadFile(file))
must("width after LoadFile", box.video.width == 1920)
box:ResetChanges()
-- a file that reads members nobody declared: each read makes a dummy member
local extra = io.open(file .. ".extra", "w")
for i = 1, 8 do
  extra:write(string.format("box.extra.k%d = box.more.m%d\n", i, i))
end
extra:close()
must("LoadFile of undeclared members", box:LoadFile(file .. ".extra"))
os.remove(file .. ".extra")
box:ResetChanges()
-- objects whose userdata are left to the collector at once: their finalizers are called
-- while memory is refused
for i = 1, 40 do
  must("undeclared object read", box.more["g" .. i])
end
local t = must("ToTable", box:ToTable())
must("FromTable", box:FromTable({ video = { width = t.video.width + 1 } }))
must("Dump", CONFIGS.Dump("box.video"))
