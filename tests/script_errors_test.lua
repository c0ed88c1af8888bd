-- What a script author sees of every module: require gives the namespace table, objects
-- print as their class, and a wrong argument, property value or table field is reported
-- like Lua's own errors, with the script's position and the member's name. Each row runs a
-- chunk named "p.lua" and compares the whole message.
local modules = {
  { "prefvault", "CONFIGS" }, { "interactions", "INTERACTIONS" }, { "vproc", "VPROC" },
  { "capgate", "AVIN" }, { "linkmesh", "LINKMESH" },
}
local loaded = {}
for _, m in ipairs(modules) do loaded[m[1]] = require(m[1]) end

local args_path = os.tmpname()
local fixtures = {
  cfg = CONFIGS.InstanceOf({ type = "object", members = { video = { type = "object", members = {
    width = { type = "int", value = 1280 } } } } }, "errors_root"),
  client = INTERACTIONS.ZORVAN.createNew("errors", "127.0.0.1", 1, "box"),
  scaler = VPROC.createNew(os.getenv("CHIPSIM_DEVICE"), 0xDC),
  vin = AVIN.createVinArgs(args_path),
  options = LINKMESH.bonding_options(),
  test = LINKMESH.create_test_send(),
}
fixtures.width = fixtures.cfg.video:GetPropertyObject("width")

local function run(code)
  local chunk = assert(load(code, "=p.lua", "t", setmetatable({ F = fixtures }, { __index = _G })))
  local ok, err = pcall(chunk)
  assert(not ok, "no error from: " .. code)
  return err
end

describe("every module", function()
  teardown(function()
    CONFIGS.Release("errors_root")
    os.remove(args_path)
  end)

  it("gives its namespace table from require", function()
    for _, m in ipairs(modules) do
      assert.are.equal("table", type(loaded[m[1]]), m[1])
      assert.are.equal(_G[m[2]], loaded[m[1]], m[1])
    end
  end)

  it("prints its objects with their class names", function()
    local rows = {
      { fixtures.cfg, "Object" }, { fixtures.width, "Property" }, { fixtures.client, "ZorvanInteraction" },
      { fixtures.scaler, "WrapVPROC" }, { fixtures.vin, "AmbaVinArgs" }, { fixtures.options, "bonding_options" },
      { fixtures.test, "test_send" },
    }
    for _, row in ipairs(rows) do
      local text = tostring(row[1])
      assert.are.equal(row[2] .. ": ", text:sub(1, #row[2] + 2), text)
    end
  end)

  local rows = {
    -- linkmesh: properties of a value record, methods, namespace functions
    { "linkmesh option written with a wrong type", "local o = F.options\n\no.mtu = 'big'",
      "p.lua:3: bad argument #2 to 'mtu' (number expected, got string)" },
    { "linkmesh text option written with a table", "F.options.crypto_password = {}",
      "p.lua:1: bad argument #2 to 'crypto_password' (string expected, got table)" },
    { "linkmesh method", "local t = F.test\nt:add_client_pipe('heavy', '127.0.0.1', 1, nil)",
      "p.lua:2: bad argument #1 to 'add_client_pipe' (number expected, got string)" },
    { "linkmesh record argument", "F.test:start({})",
      "p.lua:1: bad argument #1 to 'start' (bonding_options expected, got table)" },
    { "linkmesh function", "LINKMESH.set_log_level(LINKMESH.LOG_INFO, 'loud')",
      "p.lua:1: bad argument #2 to 'set_log_level' (number expected, got string)" },
    { "linkmesh constant", "LINKMESH.LOG_TX = 1", "p.lua:1: 'LOG_TX' is read-only" },
    -- interactions
    { "interactions createNew", "INTERACTIONS.ZORVAN.createNew('n', '127.0.0.1', 'http', 'id')",
      "p.lua:1: bad argument #3 to 'createNew' (number expected, got string)" },
    { "interactions createNew under pcall", "local ok, e = pcall(INTERACTIONS.ZORVAN.createNew, {})\nerror(e, 0)",
      "bad argument #1 to 'createNew' (string expected, got table)" },
    { "interactions SleepMs", "INTERACTIONS.SleepMs('long')",
      "p.lua:1: bad argument #1 to 'SleepMs' (number expected, got string)" },
    { "interactions method on another module's object (its classes are not interactions' own)",
      "F.client.Start(F.vin)", "p.lua:1: bad argument #1 to 'Start' (ZorvanInteraction expected, got userdata)" },
    -- vproc
    { "vproc method", "local v = F.scaler\nv:SetBrightness('x')",
      "p.lua:2: bad argument #1 to 'SetBrightness' (number expected, got string)" },
    { "vproc method with a fraction", "F.scaler:SetSourceFormat(1.5)",
      "p.lua:1: bad argument #1 to 'SetSourceFormat' (number has no integer representation)" },
    { "vproc createNew", "VPROC.createNew({}, 1)",
      "p.lua:1: bad argument #1 to 'createNew' (string expected, got table)" },
    { "vproc prompt field", "F.scaler:ShowPrompt({ message = 'm', lock = 1.5 })",
      "p.lua:1: bad field 'lock' in options (integer expected, got number with a fraction)" },
    -- capgate
    { "capgate table field", "local vin = F.vin\nvin:UpdateArgs({ cap_cap_h = 'tall' })",
      "p.lua:2: bad argument #1 to 'UpdateArgs' (field 'cap_cap_h': number expected, got string)" },
    { "capgate table field under pcall", "local ok, e = pcall(F.vin.UpdateArgs, F.vin, { frame_rate = {} })\nerror(e, 0)",
      "bad argument #2 to 'UpdateArgs' (field 'frame_rate': number expected, got table)" },
    { "capgate createVinArgs", "AVIN.createVinArgs({})",
      "p.lua:1: bad argument #1 to 'createVinArgs' (string expected, got table)" },
    { "capgate AMBA_VIDEO_FPS", "AMBA_VIDEO_FPS('fast')",
      "p.lua:1: bad argument #1 to 'AMBA_VIDEO_FPS' (number expected, got string)" },
    -- prefvault
    { "prefvault declaration field",
      "local d = { type = 'object', members = { width = { type = 'int', value = 'abc' } } }\n\nCONFIGS.InstanceOf(d, 'errors_decl')",
      "p.lua:3: bad argument #1 to 'InstanceOf' (field 'members.width.value': number expected, got string)" },
    { "prefvault nested declaration field",
      "CONFIGS.InstanceOf({ type = 'array', instances = { 1 }, item = { type = 'object', members = {\n"
        .. "  rate = { type = 'double', changeMark = 0.5 } } } }, 'errors_decl')",
      "p.lua:1: bad argument #1 to 'InstanceOf' (field 'item.members.rate.changeMark': number has no integer representation)" },
    { "prefvault function", "CONFIGS.Release({})",
      "p.lua:1: bad argument #1 to 'Release' (string expected, got table)" },
    { "prefvault property method", "local w = F.width\nw:InternalSetInt('wide')",
      "p.lua:2: bad argument #1 to 'InternalSetInt' (number expected, got string)" },
    { "prefvault object method with an object", "F.cfg:SaveTo(F.cfg)",
      "p.lua:1: bad argument #1 to 'SaveTo' (string expected, got userdata)" },
    { "prefvault method on a property", "F.cfg.LoadFile(F.width, 'x')",
      "p.lua:1: bad argument #1 to 'LoadFile' (Object expected, got ConfigureItem)" },
  }
  for _, row in ipairs(rows) do
    it("reports " .. row[1], function()
      assert.are.equal(row[3], run(row[2]))
    end)
  end
end)
