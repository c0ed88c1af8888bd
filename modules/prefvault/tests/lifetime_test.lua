local h = require "prefvault_helpers"

describe("lifetime", function()
  it("keeps callbacks working after the declaring coroutine is gone", function()
    local seen = {}
    local co = coroutine.create(function()
      local cfg = CONFIGS.InstanceOf({ type = "object", members = {
        x = { type = "int", value = 1, onChanged = function(_, p, old, new) seen[#seen + 1] = new end },
        y = { type = "int", value = 1, onRead = function(_, p) p:InternalSetInt(42) end },
      } }, "life_co")
      _G.life_co = cfg
      local _ = cfg.ghost          -- a dummy made inside the coroutine
      coroutine.yield()
    end)
    assert(coroutine.resume(co))
    co = nil
    collectgarbage()
    collectgarbage()
    local cfg = _G.life_co
    cfg.x = 5
    assert.are.same({ 5.0 }, seen)
    assert.are.equal(42, cfg.y)
    local file = h.tmpname()
    h.write(file, "life_co.x = 7\nlife_co.ghost.z = 1\n")
    assert.is_true(cfg:LoadFile(file))
    assert.are.same({ 5.0, 7.0 }, seen)
    os.remove(file)
    CONFIGS.Submit()
    CONFIGS.Release("life_co")
    _G.life_co = nil
  end)

  it("runs callbacks of a tree used from inside a coroutine", function()
    local seen = 0
    local cfg = CONFIGS.InstanceOf({ type = "object", members = {
      x = { type = "int", value = 1, onChanged = function() seen = seen + 1 end } } }, "life_co2")
    local co = coroutine.wrap(function() cfg.x = 2; coroutine.yield(); cfg.x = 3 end)
    co()
    co()
    assert.are.equal(2, seen)
    CONFIGS.Release("life_co2")
  end)

  it("loads a file from inside a coroutine", function()
    local cfg = CONFIGS.InstanceOf({ type = "object", members = { x = { type = "int", value = 1 } } }, "life_co3")
    _G.life_co3 = cfg
    local file = h.tmpname()
    h.write(file, "life_co3.x = 12\n")
    local ok = coroutine.wrap(function() return cfg:LoadFile(file) end)()
    assert.is_true(ok)
    assert.are.equal(12, cfg.x)
    os.remove(file)
    CONFIGS.Release("life_co3")
    _G.life_co3 = nil
  end)

  it("frees released trees: 1000 InstanceOf/Release cycles destroy every item", function()
    local decl = { type = "object", members = {} }
    for i = 1, 100 do decl.members["p" .. i] = { type = "int", value = i } end
    local records = h.capture(function()
      for _ = 1, 1000 do
        local root = CONFIGS.InstanceOf(decl, "life_cycle")
        root.p1 = 2
        CONFIGS.Release("life_cycle")
      end
      root = nil
      collectgarbage()
      collectgarbage()
      CONFIGS.Release("life_cycle")   -- any registry operation frees what is unreachable
    end)
    local destroyed = 0
    for _, r in ipairs(records) do
      local name = r.level == 3 and r.text:match("^Destroy '(.*)'%.\n$")
      if name and (name == "life_cycle" or name:match("^p%d+$")) then destroyed = destroyed + 1 end
    end
    assert.are.equal(1000 * 101, destroyed)
  end)

  it("keeps a replaced root working while a script holds a member of it", function()
    local old = CONFIGS.InstanceOf({ type = "object", members = { sub = { type = "object", members = { v = 1 } } } },
      "life_hold")
    local sub = old.sub
    old = nil
    CONFIGS.InstanceOf({ type = "object", members = { v = 2 } }, "life_hold")
    collectgarbage()
    collectgarbage()
    CONFIGS.Release("life_trigger")
    sub.v = 9
    assert.are.equal(9.0, sub.v)
    assert.are.equal("life_hold.sub", sub:WhoAmI())
    assert.are.equal("life_hold", sub:Root():Name())
    local records = h.capture(function()
      sub = nil
      collectgarbage()
      collectgarbage()
      CONFIGS.Release("life_hold")
      collectgarbage()
      CONFIGS.Release("life_trigger")
    end)
    local destroyed = {}
    for _, r in ipairs(records) do
      local name = r.text:match("^Destroy '(.*)'%.\n$")
      if name then destroyed[name] = (destroyed[name] or 0) + 1 end
    end
    assert.are.equal(2, destroyed.life_hold, h.describe(records))
    assert.are.equal(1, destroyed.sub)
  end)
end)
