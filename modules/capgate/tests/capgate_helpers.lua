-- Shared by the capgate script tests: the records as the drivers expect them, the driver
-- FIFO, and standard-output capture.
local sim = require "capgate_driversim"
local kit = require "vesper_testkit"
local assert = require "luassert"

local H = {}

-- The defaults, written out from the driver documentation.
local DEFAULTS = {
  vin = {
    video_src = "unknown", cap_start_x = 0, cap_start_y = 0, cap_cap_w = 1280, cap_cap_h = 720,
    sync_start = 0, video_system = 0, frame_rate = 8533333, aspect_ratio = 0, input_type = 2,
    video_format = 2, bit_resolution = 16, input_format = 2, line_width = 1280, f0_height = 720,
    f1_height = 720, hs_front_porch = 0, hs_pulse_width = 0, hs_back_porch = 0,
    f0_vs_front_porch = 0, f0_vs_pulse_width = 0, f0_vs_back_porch = 0, f1_vs_front_porch = 0,
    f1_vs_pulse_width = 0, f1_vs_back_porch = 0, signal_locked = 0, freerun = 0,
    pixel_freq = 74250000, video_signal_type = 3, hdcp_content = 0, interlaced = 0,
    format_name = "unknown",
  },
  ain = { audio_src = "unknown", audio_signal_type = 2, sampling = 48000, channels = 2, bit_width = 16 },
}

-- The defaults of a record, with some fields changed.
function H.record(kind, changes)
  local r = {}
  for k, v in pairs(DEFAULTS[kind]) do r[k] = v end
  for k, v in pairs(changes or {}) do r[k] = v end
  return r
end

-- A simulated driver: a FIFO standing in for the driver's arguments file.
function H.driver() return sim.fifo() end

-- The records the driver received since the last call, each decoded field by field and
-- checked for padding and text terminators.
function H.take(driver, kind)
  local records, faults = driver:take(kind)
  assert.are.same({}, faults)
  return records
end

-- Runs fn with standard output captured; returns the captured text, then fn's results.
-- An error in fn is raised again after the capture is restored.
function H.stdout(fn, ...)
  local cap = kit.capture("stdout")
  local results = table.pack(pcall(fn, ...))
  local text = cap:text()
  cap:restore()
  if not results[1] then error(results[2], 0) end
  return text, table.unpack(results, 2, results.n)
end

H.VIN_WRITE_FAILED = "Could not write VIN media informations into driver!"
H.AIN_WRITE_FAILED = "Could not write AIN media informations into driver!"

function H.line(message) return "CAPGATE ERROR: " .. message .. "\n" end

function H.open_line(path) return H.line("Could not open the arugments proc file of '" .. path .. "'") end

return H
