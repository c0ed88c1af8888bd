-- linkmesh under a failing allocator: a link object with a listener and a pipe, its records
-- read, then a speed test on loopback started and stopped. A step that answers false or nil
-- stops the path with "<step> gave <value>".
local function must(step, value)
  if not value then error(step .. " gave " .. tostring(value), 0) end
  return value
end

require "linkmesh"
local L = LINKMESH
L.init_log()
for channel = L.LOG_INFO, L.LOG_ROUTE do
  L.enable_log_console(channel, false)
end
local options = L.bonding_options()
options.crypto_password = "correct horse battery staple"
options.mtu = 1300

local link = must("create_new", L.create_new())
local listener = link:add_listener("127.0.0.1", 0)
must("add_listener", listener > 0)
local pipe = link:add_client_pipe(1, "127.0.0.1", listener, nil)
must("add_client_pipe", pipe > 0)
must("get_pipes", #link:get_pipes() == 1)
must("get_connections", link:get_connections())
must("get_pipe_info", link:get_pipe_info(pipe))
must("get_pipe_state", link:get_pipe_state(pipe))
must("remove_pipe", link:remove_pipe(pipe))
must("remove_listener", link:remove_listener(listener))

local receiver = must("create_test_recv", L.create_test_recv())
local port = receiver:add_listener("127.0.0.1", 0)
must("add_listener", port > 0)
receiver:start(options)
local sender = must("create_test_send", L.create_test_send())
must("add_client_pipe", sender:add_client_pipe(1, "127.0.0.1", port, nil) > 0)
sender:start(options)
sender:stop()
receiver:stop()
link, sender, receiver = nil, nil, nil
collectgarbage()
L.init_log()
