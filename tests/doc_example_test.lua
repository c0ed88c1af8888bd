-- Runs the worked example of a reference page as a script author would: the page's first
-- ```lua block, in this lua5.3, with what it writes on standard output compared whole with
-- the page's first ```output block after it (when the page has one). Every other ```lua
-- block of the page must at least compile. The page is named by DOC_PAGE (see
-- vesper_add_doc_example); errors in the example stand at the page's own line numbers.
local kit = require "vesper_testkit"

local page = assert(os.getenv("DOC_PAGE"), "DOC_PAGE names the page whose example runs")
local chunkname = "@" .. (page:match("(doc/[^/]+)$") or page)

-- The fenced blocks of the page: info string, line of the first line inside, text.
local function fenced_blocks(path)
  local blocks, open = {}, nil
  local number = 0
  for line in io.lines(path) do
    number = number + 1
    if open then
      if line:match("^```%s*$") then
        open.text = table.concat(open.lines, "\n") .. "\n"
        blocks[#blocks + 1] = open
        open = nil
      else
        open.lines[#open.lines + 1] = line
      end
    else
      local info = line:match("^```(%S*)%s*$")
      if info then open = { info = info, first = number + 1, lines = {} } end
    end
  end
  assert(open == nil, page .. ": a fenced block is not closed")
  return blocks
end

-- Compiles a block so that its line numbers are the page's.
local function compile(block)
  return load(string.rep("\n", block.first - 1) .. block.text, chunkname, "t")
end

local blocks = fenced_blocks(page)
local example, expected, others = nil, nil, {}
for _, block in ipairs(blocks) do
  if block.info == "lua" then
    if example == nil then example = block else others[#others + 1] = block end
  elseif block.info == "output" and example ~= nil and expected == nil then
    expected = block
  end
end

describe("the worked example of " .. chunkname:sub(2), function()
  it("is on the page", function()
    assert.is_not_nil(example, "no ```lua block on " .. page)
  end)

  it("compiles every other ```lua block", function()
    for _, block in ipairs(others) do
      local chunk, err = compile(block)
      assert.is_not_nil(chunk, err)
    end
  end)

  it("runs and prints what the page shows", function()
    local chunk = assert(compile(example))
    io.stdout:flush()
    local out = kit.capture("stdout")
    local ok, err = pcall(chunk)
    io.stdout:flush()
    local printed = out:text()
    out:restore()
    assert(ok, tostring(err) .. "\n(printed so far:)\n" .. printed)
    if expected then
      assert.are.equal(expected.text, printed)
    end
  end)
end)
