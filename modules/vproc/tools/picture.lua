-- Shows what the scaler's main output looks like: brings the simulated chip up, shows a
-- prompt (and optionally a test screen) and writes the picture as a PNG file.
--
--   CHIPSIM_DEVICE=/dev/i2c-sim LD_PRELOAD=build/default/platform/libchipsim.so \
--   LUA_CPATH='build/default/lua/?.so;;' lua5.3 modules/vproc/tools/picture.lua out.png \
--     [title] [message] [blue pattern]
local out, title, message, pattern = arg[1] or "vproc.png", arg[2], arg[3] or "No signal", arg[4]
require "vproc"
local sim = require "vproc_chipsim"
if not sim.active then
  io.stderr:write("picture.lua: set CHIPSIM_DEVICE and preload libchipsim.so\n")
  os.exit(1)
end
local v = VPROC.createNew(os.getenv("CHIPSIM_DEVICE"), 0xDC)
if not v then
  os.exit(1)
end
v:Care()
if pattern then
  v:SetBluePattern(math.tointeger(tonumber(pattern)) or BLUE_BLUE)
end
v:ShowPrompt({title = title, message = message, lock = 1})
if not sim.write_png(out) then
  io.stderr:write("picture.lua: cannot write " .. out .. "\n")
  os.exit(1)
end
print(out)
