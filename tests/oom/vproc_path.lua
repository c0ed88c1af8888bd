-- vproc's bring-up on the simulated chip and Care rounds under a failing allocator. A step
-- that answers false or nil stops the path with "<step> gave <value>".
local device, address = ...
local function must(step, value)
  if not value then error(step .. " gave " .. tostring(value), 0) end
  return value
end

require "vproc"
local scaler = must("createNew", VPROC.createNew(device, tonumber(address)))
scaler:SetSourceFormat(VIDSRC_1920x1080p60)
scaler:SetDestFormat(VIDOUT_1280x720p60)
scaler:Care()
must("GetOutputInfo", scaler:GetOutputInfo())
scaler:SetOutMode(OUTCTRL_ASPECT)
scaler:SetSourceCrop(0, 0, 0.5, 0)
scaler:SetDestWindow(0.5, 0.5)
must("GetSourceCrop", scaler:GetSourceCrop())
must("GetDestWindow", scaler:GetDestWindow())
scaler:SetBrightness(140)
scaler:ShowPrompt({ title = "ENCODER", message = "No signal on HDMI", lock = 1 })
scaler:Care()
scaler:HidePrompt()
scaler:HideBlue()
for _ = 1, 3 do
  scaler:Care()
end
scaler = nil
collectgarbage()
