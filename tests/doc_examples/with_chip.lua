-- Runs a script (arg[1], with the rest as its arguments) on the simulated scaler chip, then
-- renders the chip's output and prints "prompt pixels N": how many of the sampled pixels
-- are not the blue test screen the chip shows after bring-up.
local script = table.remove(arg, 1)
arg[0] = script
dofile(script)

local sim = require "vproc_chipsim"
assert(sim.active, "the simulated chip is not loaded (LD_PRELOAD, CHIPSIM_DEVICE)")
local width, height = sim.render()
assert(width and width > 0, "the chip rendered nothing")
local blue = 0x0000FF
local others = 0
for y = 0, height - 1, 2 do
  for x = 0, width - 1, 2 do
    if sim.pixel(x, y) ~= blue then others = others + 1 end
  end
end
print(string.format("prompt pixels %d", others))
