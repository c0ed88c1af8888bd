/*
 * Builds a tree from arbitrary names in a fresh Lua state, saves it, loads it into a second tree
 * declared alike, and reports the first problem as text, with an empty string for success.
 * RunRoundTrip drives the steps: SaveAndLoad hands the input to the Lua driver script, Exchange
 * then sends the keys through LuaConfigure, and Hacked looks for a global that input text could
 * have set. A later step runs only if the earlier ones found nothing. They share one Lua state, so
 * Exchange meets the tree that the driver left behind. InputFromBytes turns raw bytes into such an
 * input.
 */
#include "RoundTrip.h"

#include <lua.hpp>

#include <cstdio>
#include <map>
#include <set>

#include "LuaCode.h"
#include "ScriptHost.h"
#include "prefvault/LuaConfigure.h"
#include "vesper_support/testing/LogCapture.h"

namespace PrefvaultTest {

namespace {

using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;
using VESPERLIB::LuaBinding::LogCapture;
using VESPERLIB::Prefvault::ValueOf;
using Params = std::map<std::string, SmartValue>;

// Declares, fills, saves, declares again, loads and compares. Arguments: the input table
// and the file name; results: LoadFile's result and "" or the first difference.
const char* const kDriver = R"(
local input, file = ...
-- The root's global may hide any library name: keep what the driver uses.
local CONFIGS, pairs, ipairs, type, tostring, format = CONFIGS, pairs, ipairs, type, tostring, string.format
local decl = { type = "object", members = {} }
local members = decl.members
for i, name in ipairs(input.names) do
  local kind = i % 4
  if kind == 0 then
    members[name] = { type = "string", value = "d" }
  elseif kind == 1 then
    members[name] = { type = "int", value = 7 }
  elseif kind == 2 then
    members[name] = { type = "object", members = { [name] = { type = "string", value = "" }, plain = "p" } }
  else
    members[name] = { type = "array", instances = input.instances,
                      item = { type = "object", members = { [name] = { type = "string", value = "" } } } }
  end
end

local counter = 0
local function text()
  counter = counter % #input.texts + 1
  return input.texts[counter]
end
-- Names that are methods of Object read as the method: those members are left at their
-- defaults (the save and load still cover them).
local function member(object, name)
  local value = object[name]
  if type(value) == "function" then return nil end
  return value
end

local root = CONFIGS.InstanceOf(decl, input.root)
_ENV[input.root] = root
for name, d in pairs(members) do
  if type(root[name]) ~= "function" then
    if d.type == "string" then
      root[name] = text()
    elseif d.type == "int" then
      root[name] = #text()
    elseif d.type == "object" then
      local inner = member(root, name)
      if inner then inner[name] = text() end
    else
      local array = member(root, name)
      for _, instance in ipairs(input.instances) do
        local item = array and member(array, instance)
        if item and type(item) ~= "string" then item[name] = text() end
      end
    end
  end
end

local function differs(a, b, path)
  if type(a) ~= type(b) then return path .. ": " .. type(a) .. " against " .. type(b) end
  if type(a) ~= "table" then
    if a ~= b then return path .. ": " .. format("%q", tostring(a)) .. " against " .. format("%q", tostring(b)) end
    return nil
  end
  for k, v in pairs(a) do
    local d = differs(v, b[k], path .. "[" .. format("%q", k) .. "]")
    if d then return d end
  end
  for k in pairs(b) do
    if a[k] == nil then return path .. "[" .. format("%q", k) .. "]: missing before the save" end
  end
  return nil
end

local before = root:ToTable()
if not root:SaveTo(file) then return false, "SaveTo failed" end
CONFIGS.Release(input.root)
local again = CONFIGS.InstanceOf(decl, input.root)
_ENV[input.root] = again
local loaded = again:LoadFile(file)
return loaded, differs(before, again:ToTable(), "root") or ""
)";

// Expects the receiving table on top of the stack and leaves it there, as lua_setfield pops the
// finished list. Strings are pushed with their length, so names holding zero bytes arrive whole.
void PushList(lua_State* L, const std::vector<std::string>& list, const char* field)
{
    lua_createtable(L, static_cast<int>(list.size()), 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        lua_pushlstring(L, list[i].data(), list[i].size());
        // Lua sequences start at 1: list[0] lands at index 1, where the driver's ipairs and #
        // expect it.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, field);
}

void PushInput(lua_State* L, const RoundTripInput& input)
{
    lua_createtable(L, 0, 5);
    lua_pushlstring(L, input.root.data(), input.root.size());
    lua_setfield(L, -2, "root");
    PushList(L, input.names, "names");
    PushList(L, input.instances, "instances");
    // The driver picks a text with counter % #input.texts, and an integer modulo by zero raises an
    // error in Lua, so an empty list is replaced by a single text.
    PushList(L, input.texts.empty() ? std::vector<std::string>{"x"} : input.texts, "texts");
}

// Tests the type against nil, so a global set to false counts as well.
bool Hacked(lua_State* L)
{
    bool hacked = lua_getglobal(L, "hacked") != LUA_TNIL;
    lua_pop(L, 1);
    return hacked;
}

// Joins the lines logged at level -1 and skips the others; the result is empty when there were
// none.
std::string Failures(const LogCapture& capture)
{
    std::string out;
    for (const auto& line : capture.Lines()) {
        if (line.level == -1) {
            out += line.text;
        }
    }
    return out;
}

// The order of the checks decides what is reported: a Lua error, a refused load, a difference, and
// last a failure that was logged although the trees match. The two early error returns leave their
// message on the Lua stack, which goes away with the caller's ScriptHost.
std::string SaveAndLoad(lua_State* L, const RoundTripInput& input, const std::string& file)
{
    LogCapture capture;
    if (luaL_loadstring(L, kDriver) != LUA_OK) {
        return std::string("driver: ") + lua_tostring(L, -1);
    }
    PushInput(L, input);
    lua_pushlstring(L, file.data(), file.size());
    if (lua_pcall(L, 2, 2, 0) != LUA_OK) {
        return std::string("round trip raised: ") + lua_tostring(L, -1);
    }
    bool loaded = lua_toboolean(L, -2) != 0;
    // Copied into a std::string before the pop, because Lua may free a string once it has left the
    // stack.
    std::string difference = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
    lua_pop(L, 2);
    if (!loaded) {
        return "LoadFile refused the saved file: " + Failures(capture);
    }
    if (!difference.empty()) {
        return "the loaded tree differs: " + difference;
    }
    std::string failures = Failures(capture);
    if (!failures.empty()) {
        return "failures logged: " + failures;
    }
    return "";
}

// Every accepted key compiles into the chunks; nothing else gets in.
std::string Exchange(lua_State* L, const RoundTripInput& input)
{
    Params request;
    Params values;
    std::set<std::string> accepted;
    std::vector<VESPERLIB::LuaCode::PathStep> steps;
    for (const std::string& key : input.keys) {
        request[key] = ValueOf(key);
        // The key doubles as the value written, so its odd characters pass through the value side
        // too.
        values[key] = ValueOf(key);
        if (VESPERLIB::LuaCode::ParseItemPath(key, steps)) {
            accepted.insert(key);
        }
    }
    LogCapture capture;
    Params result;
    LuaConfigure::GetToParameters(L, request, result);
    // Checked in one direction only: an accepted key may be missing from the answer, but a key
    // that ParseItemPath refused must not appear in it.
    for (const auto& entry : result) {
        if (accepted.count(entry.first) == 0) {
            return "a key that is not an item path was answered: " +
                   VESPERLIB::LuaCode::QuotedLiteral(entry.first);
        }
    }
    LuaConfigure::SetFromParameters(L, values);
    // The capture was opened before the read, so this search covers the chunks of both calls.
    for (const auto& line : capture.Lines()) {
        if (line.text.find("Could not load") != std::string::npos) {
            return "a generated chunk did not compile: " + line.text;
        }
    }
    return "";
}

}  // namespace

std::string RunRoundTrip(const RoundTripInput& input, const std::string& file)
{
    LogCapture quiet;  // the notes of dummy members and freed items
    std::string failure;
    {
        // The inner block makes the host close its Lua state before the file is removed, while
        // Release still runs with the state open.
        ScriptHost host;
        failure = SaveAndLoad(host.L, input, file);
        if (failure.empty()) {
            failure = Exchange(host.L, input);
        }
        if (failure.empty() && Hacked(host.L)) {
            failure = "input text ran as code";
        }
        LuaConfigure::Release(input.root);
    }
    std::remove(file.c_str());
    return failure;
}

// For example, the bytes 01 61 FF FE 04 62 give the member name "a" and the key "b". A second root
// field replaces the first; fields of the other kinds add up.
RoundTripInput InputFromBytes(const std::uint8_t* data, std::size_t size)
{
    RoundTripInput input;
    input.root = "fz";
    std::string field;
    auto flush = [&]() {
        if (field.empty()) {
            return;
        }
        std::string body = field.substr(1);
        // Modulo 5 gives every byte value a meaning: 0x30 is 48, which leaves 3, a text. Without
        // the cast, bytes from 0x80 up would be negative where char is signed.
        switch (static_cast<unsigned char>(field[0]) % 5) {
        case 0:
            input.root = body;
            break;
        case 1:
            input.names.push_back(body);
            break;
        case 2:
            input.instances.push_back(body);
            break;
        case 3:
            // Values are texts of C strings: a zero byte ends them.
            input.texts.push_back(body.substr(0, body.find('\0')));
            break;
        default:
            input.keys.push_back(body);
            break;
        }
        field.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        // The bound keeps the look-ahead inside the data, so a 0xff at the very end, like one
        // without 0xfe after it, is plain content.
        if (i + 1 < size && data[i] == 0xff && data[i + 1] == 0xfe) {
            flush();
            ++i;
            continue;
        }
        field += static_cast<char>(data[i]);
    }
    flush();
    // `hacked` is the check's own marker: a root or a key whose root has that name would
    // set the global through the tree itself, and the check would take it for code run.
    if (input.root == "hacked") {
        input.root = "fz";
    }
    std::vector<std::string> keys;
    std::vector<VESPERLIB::LuaCode::PathStep> steps;
    for (const std::string& key : input.keys) {
        // Keys that do not parse stay in, since Exchange needs them to check that they go
        // unanswered. The order of the test matters: steps is read only after a successful parse.
        if (!VESPERLIB::LuaCode::ParseItemPath(key, steps) || steps.front().name != "hacked") {
            keys.push_back(key);
        }
    }
    input.keys = keys;
    return input;
}

}  // namespace PrefvaultTest
