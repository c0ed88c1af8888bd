-- A name lookup whose nameserver never answers holds neither Stop, nor the collection of a
-- started client, nor the closing of the Lua state. The script runs under lua5.3 in a
-- network and mount namespace of its own (unshare -n -m), with /etc/resolv.conf replaced by
-- one naming 127.0.0.1, where the script itself keeps a silent nameserver on port 53; the
-- system's configuration is never touched. Needs root (CI runs as root); skipped elsewhere.
local kit = require "vesper_testkit"

local HOST = "zorvan.invalid"  -- not in /etc/hosts: the lookup goes to the nameserver

local function shell_quote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

-- The reason this machine cannot run the test, or nil.
local function missing()
  local uid = io.open("/proc/self/status"):read("a"):match("\nUid:%s+(%d+)")
  if uid ~= "0" then return "needs root to make namespaces (uid " .. tostring(uid) .. ")" end
  if not os.execute("env -u LD_PRELOAD unshare -n -m true 2>/dev/null") then
    return "unshare -n -m is refused here (no CAP_SYS_ADMIN?)"
  end
  return nil
end

describe("a stalled name lookup in a script", function()
  local reason = missing()
  if reason then
    it("is not run: " .. reason, function() pending(reason) end)
    return
  end

  it("holds neither Stop, nor collection, nor lua_close", function()
    local resolv = os.tmpname()
    finally(function() os.remove(resolv) end)
    local f = assert(io.open(resolv, "w"))
    f:write("nameserver 127.0.0.1\n")
    f:close()

    -- The namespace is set up without the sanitizer runtime preloaded into ip and mount;
    -- the interpreter gets it back. `timeout` bounds the whole run whatever happens.
    local lua = os.getenv("VESPER_LUA") or "lua5.3"
    local inner = table.concat({
      "ip link set lo up",
      "mount --bind " .. shell_quote(resolv) .. " /etc/resolv.conf",
      "LD_PRELOAD=\"$VESPER_PRELOAD\" exec " .. lua .. " support/stalled_lookup_probe.lua " .. HOST,
    }, " && ")
    local command = "VESPER_PRELOAD=\"$LD_PRELOAD\" exec env -u LD_PRELOAD timeout -s KILL 60 unshare -n -m sh -c "
      .. shell_quote(inner) .. " 2>&1"
    local pipe = assert(io.popen(command, "r"))
    local probe, log = {}, {}
    local closing_at
    for line in pipe:lines() do
      local key, value = line:match("^probe (%S+) (.*)$")
      if key then
        probe[key] = value
        if key == "closing" then closing_at = kit.monotonic_ms() end
      else
        log[#log + 1] = line
      end
    end
    local exited_at = kit.monotonic_ms()
    local ok, how, status = pipe:close()
    local output = table.concat(log, "\n")
    assert.is_true(ok, "the probe ended with " .. tostring(how) .. " " .. tostring(status) .. ":\n" .. output)

    assert.are.equal("CONNECTING", probe.state_before_stop)
    assert.is_true(tonumber(probe.stop_ms) < 150, "Stop took " .. probe.stop_ms .. " ms")
    assert.are.equal("IDLE", probe.state_after_stop)
    assert.is_true(tonumber(probe.collect_ms) < 150, "collection took " .. probe.collect_ms .. " ms")
    -- Measured from outside: closing the state, then the end of the process (a sanitizer's
    -- exit checks included), so the bound is wider; a lookup left to run its course would
    -- hold it for 10 s.
    assert.is_not_nil(closing_at, "the probe did not reach lua_close:\n" .. output)
    assert.is_true(exited_at - closing_at < 1000, "lua_close took " .. (exited_at - closing_at) .. " ms")
    -- Every lookup went to our nameserver, once, and none ended: each was abandoned.
    assert.are.equal(HOST .. "," .. HOST .. "," .. HOST, probe.names)
    assert.is_nil(output:find("resolve", 1, true), output)
  end)
end)
