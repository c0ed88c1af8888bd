-- Saves the crash test's tree to arg[1] in a loop, a new round of values each time, until killed.
local tree = require "killsave_tree"
require "prefvault"
local cfg = CONFIGS.InstanceOf(tree.declaration(), "kill")
local n = 0
while true do
  n = n + 1
  tree.fill(cfg, n)
  cfg:SaveTo(arg[1])
end
