-- interactions under a failing allocator: a client started against the host's test server,
-- frames of the server decoded into messages, the client stopped. The host gives
-- host_send(bytes), which sends to this run's connection. A step that answers false or nil
-- stops the path with "<step> gave <value>".
local port = ...
local function must(step, value)
  if not value then error(step .. " gave " .. tostring(value), 0) end
  return value
end

local FLAG = 0x1A2B3C4F
local function frame(code, body)
  return string.pack("<I4I4I4I4", FLAG, code, 1, 48 + #body) .. string.rep("\0", 32) .. body
end
local function i32(v) return string.pack("<i4", v) end

require "interactions"
local client = must("createNew", INTERACTIONS.ZORVAN.createNew("oom", "127.0.0.1", tonumber(port), "box-17"))
client:Start()
local function wait_state(wanted)
  for _ = 1, 5000 do
    local state = client:CheckStatus()
    if state == wanted then return true end
    INTERACTIONS.SleepMs(1)
  end
  return false
end
must("NORMAL", wait_state("NORMAL"))
must("SendMessage", client:SendMessage("C2S_LOGIN_REQ", {}))
local frames = {
  { frame(10001, i32(0)), "C2S_LOGIN_RES" },
  { frame(10012, i32(5) .. i32(-6) .. i32(7) .. i32(-8) .. i32(9) .. i32(-10) .. i32(11) .. i32(0) .. "hello"),
    "S2C_OVERLAY_ADD_REQ" },
  { frame(10016, i32(3) .. i32(400)), "S2C_CMD_REQ" },
  { frame(10006, ""), "S2C_STOP_PUSH_REQ" },
}
for _, f in ipairs(frames) do
  must("host_send", host_send(f[1]))
  must("MSG_PENDING", wait_state("MSG_PENDING"))
  local _, message = client:CheckStatus()
  must("message " .. f[2], type(message) == "table" and message.code == f[2])
  client:ClearPending()
end
client:Stop()
client = nil
collectgarbage()
