-- One end of a VPN link, run inside a network namespace by the link test:
--   lua5.3 link_peer.lua listen|connect|try <password> <port> [server address...]
-- ("try" waits one second for the pipes to connect, "connect" five).
-- Prints "ready <interface>" once the link is up (the test gives it its address) (and, connecting, every pipe connected),
-- then answers "stats" with "pipe <n> <state> <tx packets> <rx packets>" lines and "end",
-- and "quit" (or the end of its input) by removing the link.
local kit = require "vesper_testkit"
require "linkmesh"
local L = LINKMESH

local role, password, port = arg[1], arg[2], tonumber(arg[3])
local servers = { table.unpack(arg, 4) }

L.init_log()
L.enable_log_console(L.LOG_INFO, true)
local options = L.bonding_options()
options.crypto_password = password
options.max_net_latency = 300
local link = L.create_new()
local name = link:create_link(options, "")
if name == "" then
  print("failed create_link")
  os.exit(1)
end
local pipes = {}
if role == "listen" then
  assert(link:add_listener(nil, port) == port, "listener")
else
  for _, server in ipairs(servers) do
    local pipe = link:add_client_pipe(1, server, port, nil)
    assert(pipe > 0, "pipe")
    pipes[#pipes + 1] = pipe
  end
  -- Bounded: a wrong password never connects, and the test wants to know that too.
  local deadline = kit.monotonic_ms() + (role == "try" and 1000 or 5000)
  local function all_connected()
    for _, p in ipairs(pipes) do
      if link:get_pipe_state(p) ~= "CONNECTED" then return false end
    end
    return true
  end
  while not all_connected() and kit.monotonic_ms() < deadline do kit.sleep_ms(20) end
end
print("ready " .. name)
io.stdout:flush()

for line in io.lines() do
  if line == "stats" then
    local list = link:get_pipes()
    for _, p in ipairs(list) do
      local info = link:get_pipe_info(p)
      print(string.format("pipe %d %s %d %d", p, info.state, info.longterm_tx_pkgs, info.longterm_rx_pkgs))
    end
    print("end")
    io.stdout:flush()
  elseif line == "quit" then
    break
  end
end
print("removed " .. tostring(link:destroy_link()))
io.stdout:flush()
