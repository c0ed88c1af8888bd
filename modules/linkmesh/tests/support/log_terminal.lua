-- The engine's log towards a terminal that the test reads only when it chooses: standard
-- error (the console) or, with a path, add_log_file2 on it. Each line read from standard
-- input is a count of listeners to add and remove (one log line each); "done" answers it.
-- usage: lua5.3 log_terminal.lua [PATH]
require "linkmesh"
local L = LINKMESH
local path = arg[1]
L.init_log()
if path then
  L.enable_log_console(L.LOG_INFO, false)
  assert(L.add_log_file2(L.LOG_INFO, path, L.LOG_FMT_TEXT))
end
local t = L.create_test_recv()
for n in io.lines() do
  for _ = 1, tonumber(n) do t:remove_listener(t:add_listener("127.0.0.1", 0)) end
  io.stdout:write("done\n")
  io.stdout:flush()
end
L.init_log()
