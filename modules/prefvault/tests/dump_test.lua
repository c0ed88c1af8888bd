local h = require "prefvault_helpers"

describe("Dump", function()
  setup(function()
    CONFIGS.InstanceOf({ type = "object", members = {
      video = { type = "object", members = { port = 1, width = 2 } },
      videoX = { type = "object", members = { port = 3 } },
      audio = { type = "object", members = { port = 4, deep = { type = "object", members = { port = 5 } } } },
      streams = { type = "array", instances = { "main" }, item = { type = "object", members = { url = "u" } } },
      secret = { type = "string", value = "s", readEnable = false },
      flag = { type = "bool", value = 1 },
    } }, "dmp")
  end)
  teardown(function() CONFIGS.Release("dmp") end)

  local function keys(t)
    local out = {}
    for k in pairs(t) do if k:sub(1, 4) == "dmp." or k == "dmp" then out[#out + 1] = k end end
    table.sort(out)
    return out
  end

  it("returns every readable property of every root by default", function()
    local records, t = h.capture(CONFIGS.Dump)
    assert.are.same({ "dmp.audio.deep.port", "dmp.audio.port", "dmp.flag", "dmp.streams['main'].url",
                      "dmp.video.port", "dmp.video.width", "dmp.videoX.port" }, keys(t))
    assert.are.equal(1, t["dmp.flag"])
    assert.are.equal(2.0, t["dmp.video.width"])
    assert.is_true(h.has(records, 0, "Write-only property of 'secret', can't read.\n"))
  end)

  it("returns object paths only with the flag", function()
    local t = CONFIGS.Dump("*", true)
    assert.are.same({ "dmp", "dmp.audio", "dmp.audio.deep", "dmp.streams", "dmp.streams['main']",
                      "dmp.video", "dmp.videoX" }, keys(t))
    assert.are.equal("~object~", t["dmp.audio"])
  end)

  it("selects with patterns", function()
    local rows = {
      { "dmp.video", { "dmp.video.port", "dmp.video.width", "dmp.videoX.port" } },
      { "dmp.*.port", { "dmp.audio.port", "dmp.video.port", "dmp.videoX.port" } },
      { "dmp.streams[\"main\"]", { "dmp.streams['main'].url" } },
      { "dmp.audio.deep.port.more", {} },
      { "nothing", {} },
    }
    for _, row in ipairs(rows) do
      assert.are.same(row[2], keys(CONFIGS.Dump(row[1])), row[1])
    end
  end)
end)
