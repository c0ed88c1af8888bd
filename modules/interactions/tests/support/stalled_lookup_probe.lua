-- Run by stalled_lookup_test.lua inside a network and mount namespace of its own, where
-- /etc/resolv.conf names 127.0.0.1 and this script answers nothing on port 53: every
-- lookup of a name that is not in /etc/hosts stalls. Prints "probe <key> <value>" lines;
-- the worker's own log lines go to the same standard output.
--
--   lua5.3 stalled_lookup_probe.lua <host>
require "interactions"
local kit = require "vesper_testkit"
local peers = require "interactions_peers"

io.stdout:setvbuf("line")
local host = assert(arg[1], "host name expected")
local dns = peers.silent_name_server(53)

local function report(key, value)
  io.stdout:write("probe ", key, " ", tostring(value), "\n")
end

-- A started client whose lookup has reached the silent nameserver.
local function stalled()
  local queries = dns:queries()
  local client = INTERACTIONS.ZORVAN.createNew("t", host, 7000, "id")
  client:Start()
  assert(dns:wait_queries(queries + 1, 5000), "the lookup did not reach the nameserver")
  return client
end

-- Stop during the lookup.
local client = stalled()
report("state_before_stop", (client:CheckStatus()))
local t0 = kit.monotonic_ms()
client:Stop()
report("stop_ms", kit.monotonic_ms() - t0)
report("state_after_stop", (client:CheckStatus()))
client = nil

-- Collection of a started client during the lookup.
client = stalled()
t0 = kit.monotonic_ms()
client = nil
collectgarbage()
collectgarbage()
report("collect_ms", kit.monotonic_ms() - t0)

-- Closing the state with a started client during the lookup: os.exit closes the state
-- (the client's collection runs there) and then ends the process.
local last = stalled()
report("names", table.concat(dns:names(), ","))
report("closing", last ~= nil)
os.exit(true, true)
