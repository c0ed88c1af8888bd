-- Shared helpers of the interactions script tests: frame builders, waits on conditions
-- with deadlines, log capture and line checks, and a connected client fixture.
require "interactions"
local kit = require "vesper_testkit"
local peers = require "interactions_peers"

-- `kit`: capture and process figures shared by every component's tests; `peers`: the
-- scripted ZORVAN server of tests/support.
local H = { kit = kit, peers = peers }

H.FLAG = 0x1A2B3C4F

-- A frame with the given header fields and body bytes; `length` defaults to the real one.
function H.frame(code, version, body, length)
  body = body or ""
  local total = 48 + #body
  local header = string.pack("<I4I4I4I4", H.FLAG, code, version or 1, length or total)
  return header .. string.rep("\0", 32) .. body
end

function H.i32(v) return string.pack("<i4", v) end
function H.u32(v) return string.pack("<I4", v) end

-- `text` NUL-padded (or cut) to `width` bytes.
function H.text(text, width)
  if #text >= width then return text:sub(1, width) end
  return text .. string.rep("\0", width - #text)
end

-- Reads a frame sent by the client into its header fields.
function H.header(frame)
  local flag, code, version, length = string.unpack("<I4I4I4I4", frame)
  return { flag = flag, code = code, version = version, length = length }
end

function H.int_at(frame, offset) return (string.unpack("<i4", frame, offset + 1)) end

-- The text of a fixed-width field: up to the first NUL.
function H.text_at(frame, offset, width)
  local field = frame:sub(offset + 1, offset + width)
  return (field:match("^([^%z]*)"))
end

-- Polls `condition` every few milliseconds until it holds or `ms` pass.
function H.wait_until(condition, ms)
  local deadline = kit.monotonic_ms() + (ms or 5000)
  while true do
    local result = condition()
    if result then return result end
    if kit.monotonic_ms() > deadline then return false end
    INTERACTIONS.SleepMs(3)
  end
end

function H.wait_state(client, state, ms)
  return H.wait_until(function() return (client:CheckStatus()) == state end, ms)
end

-- Waits for a pending message and returns the values CheckStatus gave with it.
function H.wait_message(client, ms)
  local got
  H.wait_until(function()
    local values = table.pack(client:CheckStatus())
    if values[1] == "MSG_PENDING" then got = values return true end
    return false
  end, ms)
  if not got then return nil end
  return table.unpack(got, 1, got.n)
end

function H.lines(text)
  local out = {}
  for line in text:gmatch("([^\n]*)\n") do out[#out + 1] = line end
  return out
end

local STAMP = "^%[%d%d%-%d%d %d%d:%d%d:%d%d%] "

-- The message texts of the lines with the given tag ("L1", "L3", "ERR"), after checking
-- that every line has the stamp and a tag allowed on that stream.
function H.messages(text, tag, stream)
  local out = {}
  for _, line in ipairs(H.lines(text)) do
    local rest = line:gsub(STAMP, "", 1)
    assert(rest ~= line, "line without a time stamp: " .. line)
    local t, message = rest:match("^%((%w+)%) (.*)$")
    assert(t, "line without a level tag: " .. line)
    if stream == "out" then
      assert(t == "L1" or t == "L3", "tag " .. t .. " on standard output: " .. line)
    elseif stream == "err" then
      assert(t == "ERR", "tag " .. t .. " on standard error: " .. line)
    end
    if t == tag then out[#out + 1] = message end
  end
  return out
end

function H.count(list, wanted)
  local n = 0
  for _, v in ipairs(list) do if v == wanted then n = n + 1 end end
  return n
end

-- Captures both standard streams for the duration of `body(capture)`, where
-- `capture:out()` and `capture:err()` give what was written to each so far; always
-- restores them.
function H.with_capture(body)
  local out = kit.capture("stdout")
  local err = kit.capture("stderr")
  local capture = {
    out = function() return out:text() end,
    err = function() return err:text() end,
  }
  local ok, failure = pcall(body, capture)
  out:restore()
  err:restore()
  if not ok then error(failure, 0) end
end

-- A started client connected to a fresh test server.
function H.connected(id, ...)
  local server = peers.server()
  local client = INTERACTIONS.ZORVAN.createNew("test", "127.0.0.1", server:port(), id or "box-17", ...)
  client:Start()
  assert(server:wait_accepted(1, 5000), "no connection")
  assert(H.wait_state(client, "NORMAL", 5000), "not NORMAL")
  return client, server
end

function H.close(client, server)
  if client then client:Stop() end
  if server then server:close() end
end

-- An expected client frame: header, client identifier cut to 31 bytes, then `fields`, a
-- list of { offset, bytes } written over the zero-filled body.
function H.expected(code, length, version, id, fields)
  local bytes = string.pack("<I4I4I4I4", H.FLAG, code, version, length) .. H.text(id:sub(1, 31), 32)
  bytes = bytes .. string.rep("\0", length - 48)
  for _, f in ipairs(fields or {}) do
    local offset, value = f[1], f[2]
    bytes = bytes:sub(1, offset) .. value .. bytes:sub(offset + #value + 1)
  end
  assert(#bytes == length)
  return bytes
end

return H
