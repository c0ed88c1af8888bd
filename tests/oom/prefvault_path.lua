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
local t = must("ToTable", box:ToTable())
must("FromTable", box:FromTable({ video = { width = t.video.width + 1 } }))
must("Dump", CONFIGS.Dump("box.video"))
