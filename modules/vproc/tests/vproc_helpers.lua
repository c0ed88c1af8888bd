-- Shared by the vproc script tests: the simulated node and running a call with both
-- standard streams captured.
local kit = require "vesper_testkit"

local H = {}

-- The node the tests' environment names in CHIPSIM_DEVICE.
H.DEVICE = "/dev/i2c-vproc-sim"

-- Runs f(...) with both standard streams captured; returns its first result and the text
-- written. An error in f is raised again once the streams are restored.
function H.quietly(f, ...)
  io.stdout:flush()
  local out, err = kit.capture("stdout"), kit.capture("stderr")
  local result = table.pack(pcall(f, ...))
  io.stdout:flush()
  local text = out:text() .. err:text()
  out:restore()
  err:restore()
  assert(result[1], result[2])
  return result[2], text
end

return H
