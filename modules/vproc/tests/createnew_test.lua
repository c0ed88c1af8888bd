-- createNew's failures, in the order a box meets them: each returns nil with the
-- transport's message and leaves the process sound; a wrong node or address is left for
-- the next one named; then the chip comes up, and its node and address stay.
-- Runs in its own process: the transport, once the chip is up, stays open.
local kit = require "vesper_testkit"
local H = require "vproc_helpers"
local sim = require "vproc_chipsim"
require "vproc"

local DEVICE, quietly = H.DEVICE, H.quietly

describe("VPROC.createNew failures", function()
  assert.is_true(sim.active)

  local rows = {
    {name = "nil device path", device = nil, funcs = 1,
     text = "VPROC ERROR: Could not open i2c device: Bad address\n"},
    {name = "missing node", device = "/dev/i2c-vproc-missing", funcs = 1,
     text = "VPROC ERROR: Could not open i2c device: No such file or directory\n"},
    {name = "adapter without plain I2C", device = DEVICE, funcs = 0x0E0000,
     text = "VPROC:ERROR: Specified device does not support I2C control!\n"},
    {name = "failing adapter query", device = DEVICE, funcs = 1, query_fails = true,
     text = "VPROC ERROR: Query I2C functions: Input/output error\n"},
  }
  for _, row in ipairs(rows) do
    it("returns nil for a " .. row.name .. " and keeps the bus closed", function()
      sim.set_funcs(row.funcs)
      sim.fail_funcs(row.query_fails or false)
      collectgarbage()
      local before = kit.open_fds()
      local object, text = quietly(function() return VPROC.createNew(row.device, 0xDC) end)
      assert.is_nil(object)
      assert.are.equal(row.text, text)
      collectgarbage()  -- the captures' descriptors
      assert.are.equal(before, kit.open_fds())
      assert.are.equal(0, sim.open_count())
      sim.fail_funcs(false)
    end)
  end

  -- Refused before anything is opened: the system would open the path before a zero byte,
  -- and an address outside the bus's 8-bit form would be cut to another one (all but the
  -- last three of these to the chip's own).
  local REFUSED = "VPROC ERROR: Could not open i2c device: Invalid argument\n"
  local refused = {
    {DEVICE .. "\0/elsewhere", 0xDC}, {DEVICE .. "\0", 0xDC},
    {DEVICE, 0x200DC}, {DEVICE, 0xDC + 2^31 // 1}, {DEVICE, 0xDC + 2^32 // 1}, {DEVICE, 0xDC + 3 * 2^31 // 1},
    {DEVICE, math.mininteger + 0xDC}, {DEVICE, 0xDC - 2^32 // 1},
    {DEVICE, 0x100}, {DEVICE, -1}, {DEVICE, math.maxinteger},
  }
  for _, row in ipairs(refused) do
    local device, address = row[1], row[2]
    it(("refuses %q at 0x%X without using the bus"):format(device, address), function()
      sim.set_funcs(1)
      sim.clear_log()
      collectgarbage()
      local before = kit.open_fds()
      local object, text = quietly(function() return VPROC.createNew(device, address) end)
      assert.is_nil(object)
      assert.are.equal(REFUSED, text)
      collectgarbage()
      assert.are.equal(before, kit.open_fds())
      assert.are.equal(0, sim.open_count())
      assert.are.equal(0, sim.transactions())
    end)
  end

  it("does not take a path with a zero byte for the node a failed bring-up keeps open", function()
    sim.set_funcs(1)
    local object = quietly(function() return VPROC.createNew(DEVICE, 0x20) end)
    assert.is_nil(object)
    assert.are.equal(1, sim.open_count())
    sim.clear_log()
    local text
    object, text = quietly(function() return VPROC.createNew(DEVICE .. "\0/elsewhere", 0x20) end)
    assert.is_nil(object)
    assert.are.equal(REFUSED, text)
    assert.are.equal(0, sim.open_count())
    assert.are.equal(0, sim.transactions())
  end)

  it("returns nil for a silent chip and keeps the device open", function()
    sim.set_funcs(1)
    sim.set_chip_id(-1)
    local object, text = quietly(function() return VPROC.createNew(DEVICE, 0xDC) end)
    assert.is_nil(object)
    assert.matches("VPROC:WARNING: The VPROC  initialize fail!\n", text, 1, true)
    -- The first transfer (the SDK's page selection) is refused, then the soft reset.
    assert.matches("^Write address %x%x%x%x fail! %(bytes=2%)\n", text)
    assert.matches("I2C_RDWR: No such device or address\n", text, 1, true)
    assert.are.equal(1, sim.open_count())
  end)

  it("returns nil for a chip with another id after resetting it", function()
    sim.set_chip_id(0x0084)
    local object, text = quietly(function() return VPROC.createNew(DEVICE, 0xDC) end)
    assert.is_nil(object)
    assert.are.equal("VPROC:I2C Already initialized.\nGet chip id = 0x0084\nGet chip id = 0x0084\n" ..
                     "Get chip id = 0x0084\nVPROC:WARNING: The VPROC  initialize fail!\n", text)
  end)

  it("closes the node of a failed bring-up when another node is named, and tries that one", function()
    sim.set_chip_id(0x0085)
    local object, text = quietly(function() return VPROC.createNew("/dev/i2c-vproc-missing", 0xDC) end)
    assert.is_nil(object)
    assert.are.equal("VPROC ERROR: Could not open i2c device: No such file or directory\n", text)
    assert.are.equal(0, sim.open_count())
  end)

  it("after a bring-up at a wrong address, tries the chip's own address afresh", function()
    local object, text = quietly(function() return VPROC.createNew(DEVICE, 0x20) end)
    assert.is_nil(object)
    assert.matches("VPROC:WARNING: The VPROC  initialize fail!\n", text, 1, true)
    assert.matches("I2C_RDWR: No such device or address\n", text, 1, true)
    assert.are.equal(1, sim.open_count())
    -- The right address on the same node: the old descriptor goes, the new one is opened
    -- with the new address (no "Already initialized"). The chip is still silent this time.
    sim.set_chip_id(-1)
    object, text = quietly(function() return VPROC.createNew(DEVICE, 0xDC) end)
    assert.is_nil(object)
    assert.is_falsy(text:find("Already initialized", 1, true))
    assert.are.equal(1, sim.open_count())
  end)

  it("brings the chip up once it answers, on the device already open", function()
    sim.set_chip_id(0x0085)
    local object, text = quietly(function() return VPROC.createNew(DEVICE, 0xDC) end)
    assert.is_not_nil(object)
    assert.are.equal("VPROC:I2C Already initialized.\n", text)
    assert.are.equal(1, object:IsBlue())
    assert.are.equal(1, sim.open_count())
  end)

  it("once the chip is up, another node and address are ignored", function()
    local object, text = quietly(function() return VPROC.createNew("/dev/ignored", 0x20) end)
    assert.is_not_nil(object)
    assert.are.equal("VPROC:I2C Already initialized.\n", text)
    assert.are.equal(1, object:IsBlue())
    assert.are.equal(1, sim.open_count())
    object, text = quietly(function() return VPROC.createNew(nil, 0) end)
    assert.is_not_nil(object)
    assert.are.equal("VPROC:I2C Already initialized.\n", text)
  end)

  it("raises argument errors for wrong argument types", function()
    assert.has_error(function() VPROC.createNew({}, 0xDC) end)
    assert.has_error(function() VPROC.createNew(DEVICE, "x") end)
    assert.has_error(function() VPROC.createNew(DEVICE) end)
  end)
end)
