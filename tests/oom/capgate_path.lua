-- capgate's records under a failing allocator: open both arguments files (regular files here,
-- as a driver's may be), hand a video and an audio record over, change one field, go back to
-- the defaults. A step that answers false or nil stops the path with "<step> gave <value>".
local vin_file, ain_file = ...
local function must(step, value, reason)
  if not value then error(step .. " gave " .. tostring(value) .. " " .. tostring(reason), 0) end
  return value
end

require "capgate"
local vin = must("createVinArgs", AVIN.createVinArgs(vin_file))
must("UpdateArgs", vin:UpdateArgs({
  video_src = "hdmi", format_name = "1920x1080p60",
  cap_cap_w = 1920, cap_cap_h = 1080,
  line_width = 1920, f0_height = 1080, f1_height = 1080,
  frame_rate = AMBA_VIDEO_FPS_60,
  video_format = AMBA_VIDEO_FORMAT_PROGRESSIVE,
  aspect_ratio = AMBA_VIDEO_RATIO_16_9,
  input_type = AMBA_VIDEO_TYPE_YUV_BT1120,
  bit_resolution = AMBA_VIDEO_BITS_16,
  input_format = AMBA_VIN_INPUT_FORMAT_YUV_422_PROG,
  pixel_freq = 148500000, signal_locked = true,
}))
must("UpdateArgs", vin:UpdateArgs({ frame_rate = AMBA_VIDEO_FPS(29.97), cap_cap_w = 1280 }))
vin:ResetDefaults()
local ain = must("createAinArgs", AVIN.createAinArgs(ain_file))
must("UpdateArgs", ain:UpdateArgs({ audio_src = "hdmi", sampling = 48000, channels = 2, bit_width = 16 }))
ain:ResetDefaults()
vin, ain = nil, nil
collectgarbage()
