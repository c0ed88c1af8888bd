// libFuzzer target: a configuration file holding whatever the input is, loaded into a tree
// of every member kind (text, integer, number, flag, object, array). Whoever can write the file
// controls every byte of it, so loading must never raise, never create or change a global,
// and must leave every declared property with a value of its type; the tree it leaves must
// then save and load back to the same values. Any failure aborts, so that libFuzzer keeps
// the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ScriptHost.h"
#include "vesper_support/testing/LogCapture.h"

namespace {

// Arguments: the fuzzed file and a second file name. Returns "" or the first failure.
const char* const kDriver = R"(
local file, second = ...
local CONFIGS, pairs, pcall, type, tostring, math = CONFIGS, pairs, pcall, type, tostring, math
local decl = { type = "object", members = {
  name = { type = "string", value = "d" },
  count = { type = "int", value = 7 },
  ratio = { type = "double", value = 0.5 },
  on = { type = "bool", value = true },
  inner = { type = "object", members = { flag = { type = "string", value = "" }, level = 3 } },
  list = { type = "array", instances = { "a", 2 },
           item = { type = "object", members = { v = { type = "string", value = "" }, n = 1 } } },
} }
local leaves = {
  { "name", "string", function(t) return t.name end },
  { "count", "integer", function(t) return t.count end },
  { "ratio", "number", function(t) return t.ratio end },
  { "on", "boolean", function(t) return t.on end },
  { "inner.flag", "string", function(t) return t.inner.flag end },
  { "inner.level", "number", function(t) return t.inner.level end },
  { "list.a.v", "string", function(t) return t.list.a.v end },
  { "list[2].n", "number", function(t) return t.list[2].n end },
}
local function kind(v)
  if math.type(v) == "integer" then return "integer" end
  return type(v)
end
local function read(tree)
  local values = {}
  for i, leaf in pairs(leaves) do
    local ok, v = pcall(leaf[3], tree)
    if not ok then return nil, leaf[1] .. " raised: " .. tostring(v) end
    local k = kind(v)
    if k ~= leaf[2] and not (leaf[2] == "number" and k == "integer") then
      return nil, leaf[1] .. " is a " .. k
    end
    values[i] = v
  end
  return values
end
local function globals()
  local names = {}
  for k, v in pairs(_G) do names[k] = v end
  return names
end

local tree = CONFIGS.InstanceOf(decl, "fz")
fz = tree
local before = globals()
local ok, loaded = pcall(tree.LoadFile, tree, file)
if not ok then return "LoadFile raised: " .. tostring(loaded) end
if type(loaded) ~= "boolean" then return "LoadFile answered a " .. type(loaded) end
local now = globals()
for k, v in pairs(now) do
  if before[k] ~= v then return "the file set the global " .. tostring(k) end
end
for k in pairs(before) do
  if now[k] == nil then return "the file removed the global " .. tostring(k) end
end
local first, why = read(tree)
if not first then return "after the file: " .. why end
if not tree:SaveTo(second) then return "SaveTo failed" end
CONFIGS.Release("fz")
local again = CONFIGS.InstanceOf(decl, "fz")
fz = again
if not again:LoadFile(second) then return "the saved file did not load" end
local back, why2 = read(again)
if not back then return "after the saved file: " .. why2 end
for i, leaf in pairs(leaves) do
  if first[i] ~= back[i] and first[i] == first[i] then
    return leaf[1] .. ": " .. tostring(first[i]) .. " saved, " .. tostring(back[i]) .. " loaded"
  end
end
return ""
)";

void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string stem = "/tmp/prefvault_load_fuzz_" + std::to_string(::getpid());
    static const std::string file = stem + ".lua";
    static const std::string second = stem + "_saved.lua";
    WriteAll(file, data, size);
    std::string failure;
    {
        VESPERLIB::LuaBinding::LogCapture quiet;  // the refused files' log lines
        PrefvaultTest::ScriptHost host;
        if (luaL_loadstring(host.L, kDriver) != LUA_OK) {
            failure = std::string("driver: ") + lua_tostring(host.L, -1);
        } else {
            lua_pushlstring(host.L, file.data(), file.size());
            lua_pushlstring(host.L, second.data(), second.size());
            if (lua_pcall(host.L, 2, 1, 0) != LUA_OK) {
                failure = std::string("driver raised: ") + lua_tostring(host.L, -1);
            } else if (lua_tostring(host.L, -1) == nullptr) {
                failure = "driver answered no text";
            } else {
                failure = lua_tostring(host.L, -1);
            }
        }
        VESPERLIB::LuaConfigure::Release("fz");
    }
    std::remove(file.c_str());
    std::remove(second.c_str());
    if (!failure.empty()) {
        std::fprintf(stderr, "loading the file failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
