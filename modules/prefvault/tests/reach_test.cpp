// What the parameter exchange, a loaded file, a callback and a native thread may reach: the
// configuration trees and nothing else. Each fixture is the one that showed the fault:
// exchange keys that wrote package.path or read a script's secret, tree names that collided
// with the exchange's own names, saved files that ran any code, an onRead that freed the
// property being read, a native dump that deadlocked with a Submit from a callback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptHost.h"
#include "support/TempFiles.h"
#include "Support.h"
#include "vesper_support/testing/LogCapture.h"

using PrefvaultTest::ScriptHost;
using PrefvaultTest::WriteFile;
using VESPERLIB::LuaConfigure;
using VESPERLIB::SmartValue;
using VESPERLIB::LuaBinding::LogCapture;
using VESPERLIB::Prefvault::IntOf;
using VESPERLIB::Prefvault::StringOf;
using VESPERLIB::Prefvault::ValueOf;
using Params = std::map<std::string, SmartValue>;

namespace {

std::string TempPath(const std::string& tag)
{
    return PrefvaultTest::TempPath("reach", tag);
}

// Any failure of stat counts as absent, not just a missing file, and stat follows links, so a link
// whose target is gone gives false too.
bool Exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Asking rfind to search from position 0 makes it a prefix test: "Fail set configures: x" matches
// the start "Fail set configures:", while the same words further inside a line do not. Callers
// pass the fixed head of a message and leave its varying tail unchecked.
bool LoggedFailure(const LogCapture& capture, const std::string& start)
{
    for (const std::string& text : capture.Texts(-1)) {
        if (text.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Calls `function` of the script with the texts as arguments and returns its results as
// texts ("error: ..." when it raised).
std::vector<std::string> Call(ScriptHost& script, const std::string& function,
                              const std::vector<std::string>& args, int results)
{
    lua_State* L = script.L;
    lua_getglobal(L, function.c_str());
    for (const std::string& arg : args) {
        // Pushing with an explicit length keeps any zero bytes inside the text, which
        // lua_pushstring would cut at.
        lua_pushlstring(L, arg.data(), arg.size());
    }
    std::vector<std::string> out;
    // On success lua_pcall leaves exactly `results` values, filling up with nil when the function
    // returned fewer, so the loop below can index them without counting. On failure it leaves one
    // error value instead, which is popped after it is copied.
    if (lua_pcall(L, static_cast<int>(args.size()), results, 0) != LUA_OK) {
        out.push_back(std::string("error: ") + lua_tostring(L, -1));
        lua_pop(L, 1);
        return out;
    }
    // Walks from the deepest result to the top, so the texts come out in return order: with two
    // results, i = 2 reads the first at -2, then i = 1 the second at -1. The text that
    // luaL_tolstring pushes must be popped in each round, or the next negative index would point
    // one slot off.
    for (int i = results; i >= 1; --i) {
        const char* text = luaL_tolstring(L, -i, nullptr);
        out.push_back(text != nullptr ? text : "?");
        lua_pop(L, 1);
    }
    lua_pop(L, results);
    return out;
}

}  // namespace

// ---- the exchange reaches the trees only ---------------------------------------------------

TEST(Reach, ExchangeKeysOutsideTheTreesAreTreatedAsMissingRoots)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(R"(
        secret = { key = "s3cret" }
        path_before = package.path
        rch = CONFIGS.InstanceOf({ type = "object", members = { a = { type = "int", value = 1 }, name = "box" } }, "rch")
    )"),
              "");
    // Globals, libraries and the module's own table: none is a configuration tree.
    const char* outside[] = {"package.path", "secret.key", "CONFIGS.Submit",
                             "string.rep",   "_G.secret",  "os.exit"};
    for (const char* key : outside) {
        SCOPED_TRACE(key);
        Params request = {{key, ValueOf("default")}};
        Params result;
        EXPECT_EQ(LuaConfigure::GetToParameters(script.L, request, result), 0);
        // The message is built only when the expectation fails, so result[key], which would insert
        // an empty entry, does not run on success.
        EXPECT_EQ(result.count(key), 0u) << "read " << StringOf(result[key]);

        Params values = {{key, ValueOf(7)}};
        // Started after the read, so the line looked for below comes from the write attempt.
        LogCapture capture;
        EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, values), 0);
        EXPECT_TRUE(LoggedFailure(capture, "Fail set configures:"));
    }
    // The refused write carried the number 7, so a write that got through would show here as a
    // changed value, or as the type "number" where a function is expected.
    EXPECT_EQ(script.Eval("package.path == path_before"), "true");
    EXPECT_EQ(script.Eval("secret.key"), "s3cret");
    EXPECT_EQ(script.Eval("type(CONFIGS.Submit)"), "function");
    EXPECT_EQ(script.Eval("type(string.rep)"), "function");
    EXPECT_EQ(script.Eval("type(os.exit)"), "function");

    // Earlier entries stay written and earlier reads stay in the result.
    Params values = {{"rch.a", ValueOf(5)}, {"secret.key", ValueOf("pwned")}};
    // The map is sorted, so rch.a comes before secret.key and is already written when the second
    // key is refused. The answer is 0 all the same: a caller cannot read it as "nothing was
    // changed".
    EXPECT_EQ(LuaConfigure::SetFromParameters(script.L, values), 0);
    EXPECT_EQ(script.Eval("rch.a"), "5");
    EXPECT_EQ(script.Eval("secret.key"), "s3cret");
    Params request = {{"rch.name", ValueOf("")}, {"secret.key", ValueOf("")}, {"zzz.after", ValueOf(1)}};
    Params result;
    // Unlike the write, a partly successful read answers with the number of entries it delivered:
    // rch.name counts, secret.key and zzz.after do not.
    EXPECT_EQ(LuaConfigure::GetToParameters(script.L, request, result), 1);
    EXPECT_EQ(StringOf(result["rch.name"]), "box");
    LuaConfigure::Release("rch");
}

// ---- every name a tree may have round-trips ------------------------------------------------

namespace {

// Both members start at -1, which no later step writes, so a member that was never loaded shows up
// as -1 in the compared texts. Returning the tree lets the C++ side work on it from the stack,
// without looking up a global whose name may be a reserved word.
const char* const kDriver = R"(
    local CONFIGS, _G = CONFIGS, _G
    function declare(name)
        -- Locals only: the root's global may hide any name this driver uses.
        local t = CONFIGS.InstanceOf({ type = "object", members = {
            x = { type = "int", value = -1 }, [name] = { type = "int", value = -1 } } }, name)
        _G[name] = t   -- as scripts keep their roots
        return t
    end
)";

// Declares the tree `name` with a member of the same name, fills, saves, declares again,
// loads, and exchanges; "" when everything came back, else the first difference.
std::string RoundTripName(const std::string& name)
{
    std::string file = TempPath("name");
    ScriptHost script;
    if (script.Run(kDriver) != "") {
        return "driver";
    }
    lua_State* L = script.L;
    // declare(name); t.x = 42; t[name] = 43; t:SaveTo(file)
    auto declare = [&]() {
        // Leaves the new tree on top of the stack, where the steps after each call expect it.
        lua_getglobal(L, "declare");
        lua_pushlstring(L, name.data(), name.size());
        lua_call(L, 1, 1);
    };
    declare();
    lua_pushinteger(L, 42);
    // The C API takes the member name as a plain string, so names that could not follow a dot in
    // Lua source, such as "end", work here. lua_setfield pops the value and still honours
    // __newindex, so the write goes through the tree's own hook.
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, 43);
    lua_setfield(L, -2, name.c_str());
    lua_getfield(L, -1, "SaveTo");
    // The method was just pushed above the tree, which is now at -2. Pushing the tree again
    // supplies the self argument that a colon call would pass.
    lua_pushvalue(L, -2);
    lua_pushstring(L, file.c_str());
    lua_call(L, 2, 1);
    bool saved = lua_toboolean(L, -1) != 0;
    lua_settop(L, 0);
    if (!saved) {
        return "not saved";
    }
    // The old tree has to go before the second declaration, so that its members start from -1
    // again and 42 and 43 can come only from the file.
    LuaConfigure::Release(name);
    declare();
    LogCapture capture;
    lua_getfield(L, -1, "LoadFile");
    lua_pushvalue(L, -2);
    lua_pushstring(L, file.c_str());
    lua_call(L, 2, 1);
    lua_pop(L, 1);
    lua_getfield(L, -1, "x");
    lua_getfield(L, -2, name.c_str());
    // The two values were pushed in order, so x is at -2 and the member named like the tree at -1.
    // lua_tointeger also accepts a float with a whole value, so 42.0 from the file compares equal
    // to 42.
    std::string loaded = std::to_string(lua_tointeger(L, -2)) + "," + std::to_string(lua_tointeger(L, -1));
    lua_settop(L, 0);
    std::remove(file.c_str());
    if (loaded != "42,43") {
        return "loaded " + loaded + (capture.Texts(-1).empty() ? "" : ": " + capture.Texts(-1)[0]);
    }

    // For the tree "end" the keys are "end.x" and "end.end". Neither is valid Lua source, so they
    // come back only if the exchange resolves the path by its parts rather than as an expression.
    Params request = {{name + ".x", ValueOf(0)}, {name + "." + name, ValueOf(0)}};
    Params result;
    LuaConfigure::GetToParameters(L, request, result);
    std::string read =
        std::to_string(IntOf(result[name + ".x"])) + "," + std::to_string(IntOf(result[name + "." + name]));
    if (read != "42,43") {
        return "read " + read;
    }
    Params values = {{name + ".x", ValueOf(7)}, {name + "." + name, ValueOf(8)}};
    // The answer counts the written entries, so anything but 2 means that at least one key was not
    // accepted. The new values 7 and 8 differ from the loaded ones, so the dump below cannot pass
    // on old contents.
    if (LuaConfigure::SetFromParameters(L, values) != 2) {
        return "set refused";
    }
    Params dump;
    // The dump gets no Lua state, so it checks the names and the values just written by a route
    // separate from GetToParameters.
    LuaConfigure::DumpConfiguresToParameters(name, dump, false);
    std::string written =
        std::to_string(IntOf(dump[name + ".x"])) + "," + std::to_string(IntOf(dump[name + "." + name]));
    // Released before the comparison, so the tree is dropped whether or not the values match.
    LuaConfigure::Release(name);
    if (written != "7,8") {
        return "written " + written;
    }
    return "";
}

}  // namespace

TEST(Reach, EveryNameOfATreeRoundTripsThroughFilesAndTheExchange)
{
    const char* names[] = {
        // Lua's reserved words
        "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "goto", "if", "in",
        "local", "nil", "not", "or", "repeat", "return", "then", "true", "until", "while",
        // the environment, the result table of the old read chunk, globals a chunk could use
        "_ENV", "r", "pcall", "CONFIGS", "_G", "string", "setmetatable", "next", "type", "error",
        // the binding layer's own keys and the metamethods its class tables hold
        "__name", "__type", "__const", "__class", "__parent", "__propget", "__propset", "__index",
        "__newindex", "__gc", "__pairs", "__call", "__dynamic_index", "__dynamic_newindex", "__fastdynamic",
        "__metatable"};
    // RoundTripName builds a new ScriptHost for each name. That matters because the driver
    // overwrites the global of that name, for example "type" or "_G", which would upset the names
    // that follow.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RoundTripName(name), "");
    }
}

// ---- a loaded file can only set the trees --------------------------------------------------

namespace {

// The defaults 1280 and "box" differ from what the test files assign, so each value tells whether
// its statement ran.
const char* const kFileTree = R"(
    hf = CONFIGS.InstanceOf({ type = "object", members = {
        video = { type = "object", members = { width = { type = "int", value = 1280 } } },
        name = "box" } }, "hf")
    function load_file(file) return hf:LoadFile(file) end
)";

}  // namespace

TEST(Reach, HostileFilesChangeNothingButTheTreeAndFailWithALogLine)
{
    const std::string marker = TempPath("marker");
    const std::string file = TempPath("hostile");
    // Several bodies could not finish by themselves: 8 characters doubled 60 times would be 2^63
    // bytes, and `return f()` is a tail call that never fills the stack. They end only if the
    // loader stops them. The `do ... end` around one return is needed because Lua allows return
    // only as the last statement of a block.
    struct Row {
        const char* what;
        std::string body;
        const char* loaded;  // LoadFile's answer: "true" (a statement raised), "false" (refused)
    } rows[] = {
        {"os", "os.execute('touch " + marker + "')", "true"},
        {"io", "io.open('" + marker + "', 'w'):write('x')", "true"},
        {"require", "require('os').execute('touch " + marker + "')", "true"},
        {"load", "load('pwned = true')()", "true"},
        {"global table", "_G.pwned = true", "true"},
        {"string.rep through the string metatable", "local s = ('x'):rep(1 << 30) pwned = true", "false"},
        {"string method in a tail call", "do return ('x'):rep(1 << 30) end", "false"},
        {"string grown without end", "local s = 'xxxxxxxx' for i = 1, 60 do s = s .. s end", "false"},
        {"setmetatable on the root", "setmetatable(hf, { __newindex = function() end })", "true"},
        {"a method of the root", "hf:SaveTo('" + marker + "')", "true"},
        {"a function of its own", "local function f() hf.name = 'own' end f()", "false"},
        {"loop without end", "while true do end", "false"},
        {"recursion without end", "local function f() return f() end f()", "false"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new script for each row keeps a global such as `pwned` from being carried into the
        // next one.
        ScriptHost script;
        ASSERT_EQ(script.Run(kFileTree), "");
        // The body stands between two plain assignments. Width 640 proves that the file was
        // started, and a name still at "box" proves that nothing ran past the body.
        WriteFile(file, "-- Configure of object 'hf', saved at 2024-3-7 9:5:0\nhf.video.width = 640\n" +
                            row.body + "\nhf.name = 'after'\n");
        LogCapture capture;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Call(script, "load_file", {file}, 1), std::vector<std::string>{row.loaded});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(LoggedFailure(capture, "Fail to load configure file '" + file + "' with errors: "));
        EXPECT_EQ(script.Eval("hf.video.width"), "640");  // the statement before ran
        EXPECT_EQ(script.Eval("hf.name"), "box");         // nothing after
        EXPECT_EQ(script.Eval("pwned"), "nil");
        EXPECT_EQ(script.Eval("getmetatable(hf) ~= nil and type(getmetatable(hf).__newindex)"), "function");
        EXPECT_FALSE(Exists(marker));
        // The time is checked after the call has returned, so this catches a load that is stopped
        // too late; one that is never stopped would hang in the call itself.
        EXPECT_LT(seconds, 30.0);
        // If a row did create the marker, removing it keeps the following rows from failing for
        // the same reason.
        std::remove(marker.c_str());
        LuaConfigure::Release("hf");
    }
    std::remove(file.c_str());
}

TEST(Reach, PrecompiledFilesAreNotRun)
{
    const std::string file = TempPath("binary");
    ScriptHost script;
    ASSERT_EQ(script.Run(kFileTree), "");
    // string.dump gives the function as a binary chunk, and 'wb' writes its bytes unchanged. The
    // function would set the width to 1 and create `pwned`, so either effect would show that it
    // ran.
    ASSERT_EQ(
        script.Run("local f = io.open('" + file +
                   "', 'wb') f:write(string.dump(function() hf.video.width = 1 pwned = true end)) f:close()"),
        "");
    LogCapture capture;
    EXPECT_EQ(Call(script, "load_file", {file}, 1), std::vector<std::string>{"false"});
    // The message differs from the "with errors:" line of the text files: here the file is refused
    // before its first statement, so the width stays at 1280 instead of taking a partial change.
    EXPECT_TRUE(LoggedFailure(capture, "Fail to load configure file '" + file + "' for object 'hf'."));
    EXPECT_EQ(script.Eval("hf.video.width"), "1280");
    EXPECT_EQ(script.Eval("pwned"), "nil");
    LuaConfigure::Release("hf");
    std::remove(file.c_str());
}

TEST(Reach, SavedFilesStillLoadThroughTheFieldWritesOfEveryTree)
{
    const std::string file = TempPath("saved");
    ScriptHost script;
    ASSERT_EQ(script.Run(R"(
        writes = {}
        local function note(o, p, v) writes[#writes + 1] = p:Name() .. "=" .. tostring(v) p:InternalSetInt(v) return true end
        sv = CONFIGS.InstanceOf({ type = "object", members = {
            Name = { type = "object", members = { width = { type = "int", value = 1, onWrite = note } } },
            ro = { type = "int", value = 3, writeEnable = false },
            streams = { type = "array", instances = { 1, "main" }, item = { type = "object", members = { port = 554 } } },
        } }, "sv")
        other = CONFIGS.InstanceOf({ type = "object", members = { level = 0 } }, "other")
    )"),
              "");
    // A member named like a method is reached as the member; a second registered tree is
    // reachable; a read-only property keeps its value; a missing path makes a dummy.
    WriteFile(file, "-- Configure of object 'sv', saved at 2024-3-7 9:5:0\n"
                    "sv.Name.width = 640\nsv.ro = 9\nsv.streams[1].port = 80\nsv.streams['main'].port = 81\n"
                    "other.level = 5\nsv.gone.value = 3\n_ENV[\"sv\"].streams[1].port = 82\n");
    LogCapture capture;
    ASSERT_EQ(script.Run("assert(sv:LoadFile('" + file + "'))"), "");
    // The first text is read only when the expectation fails, and then the list has at least one
    // element. An empty list also shows that the write to the read-only `ro` and the missing path
    // `gone` were not logged as failures.
    EXPECT_TRUE(capture.Texts(-1).empty()) << capture.Texts(-1)[0];
    // Only width has the `note` callback, so one entry is expected. The file says 640, but the
    // callback receives a float, hence "640.0".
    EXPECT_EQ(script.Eval("table.concat(writes, ',')"), "width=640.0");
    EXPECT_EQ(script.Eval("sv.ro"), "3");
    // The file writes this port twice, first 80 and at the end 82 through _ENV["sv"], so 82.0
    // shows both that this spelling reaches the tree and that statements run in file order.
    EXPECT_EQ(script.Eval("sv.streams[1].port"), "82.0");
    EXPECT_EQ(script.Eval("sv.streams.main.port"), "81.0");
    EXPECT_EQ(script.Eval("other.level"), "5.0");
    EXPECT_EQ(script.Eval("sv.gone.value"), "3.0");
    // What SaveTo writes loads back unchanged.
    ASSERT_EQ(script.Run("sv.streams.main.port = 99 assert(sv:SaveTo('" + file + "'))"), "");
    // Setting the port to 1 first means that 99 can come only from the file, and emptying `writes`
    // leaves just the callback of this load to be counted.
    ASSERT_EQ(script.Run("sv.streams.main.port = 1 writes = {} assert(sv:LoadFile('" + file + "'))"), "");
    EXPECT_EQ(script.Eval("sv.streams.main.port"), "99.0");
    EXPECT_EQ(script.Eval("table.concat(writes, ',')"), "width=640.0");
    LuaConfigure::Release("sv");
    LuaConfigure::Release("other");
    std::remove(file.c_str());
}

// ---- an onRead that replaces its own property ----------------------------------------------

TEST(Reach, OnReadReplacingItsOwnPropertyReadsTheValueItHad)
{
    ScriptHost script;
    ASSERT_EQ(script.Run(R"(
        -- The callback replaces the property it is called for by an object, and lets the
        -- collector take the last reference to the old one.
        local function replace(name)
            return function(o, p) p = nil o[name] = { replaced = 1 } collectgarbage() collectgarbage() end
        end
        function fresh()
            return CONFIGS.InstanceOf({ type = "object", members = {
                name = { type = "string", value = "box-of-the-test", onRead = replace("name") },
                arr = { type = "array", instances = { 1 },
                        item = { type = "string", value = "instance-text", onRead = replace("1") } },
            } }, "orr")
        end
        doors = {
            ["field read"] = function() return fresh().name end,
            ["array read"] = function() return fresh().arr[1] end,
            ["ToTable"] = function() return fresh():ToTable().name end,
            ["Dump"] = function() fresh() return CONFIGS.Dump("orr.name")["orr.name"] end,
        }
    )"),
              "");
    // Memory that was given back may still hold the old text by chance, so a single correct read
    // proves little; many repetitions make a wrong one likely to show.
    const int kReads = 300;
    struct Door {
        const char* name;
        const char* expected;
    } doors[] = {{"field read", "box-of-the-test"},
                 {"array read", "instance-text"},
                 {"ToTable", "box-of-the-test"},
                 {"Dump", "box-of-the-test"}};
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        int wrong = 0;
        for (int i = 0; i < kReads; ++i) {
            // Each door calls fresh() first, because the read before it replaced the property with
            // an object. The comparison adds 1 for a wrong text and 0 for a right one.
            wrong += script.Eval("doors['" + std::string(door.name) + "']()") != door.expected;
        }
        EXPECT_EQ(wrong, 0) << "of " << kReads;
    }
    // The parameter exchange reads through the same hook.
    int wrong = 0;
    for (int i = 0; i < kReads; ++i) {
        // One exchange replaces both properties, so the tree has to be declared again before every
        // round.
        ASSERT_EQ(script.Run("fresh()"), "");
        Params request = {{"orr.name", ValueOf("")}, {"orr.arr[1]", ValueOf("")}};
        Params result;
        LuaConfigure::GetToParameters(script.L, request, result);
        wrong += StringOf(result["orr.name"]) != "box-of-the-test" ||
                 StringOf(result["orr.arr[1]"]) != "instance-text";
    }
    EXPECT_EQ(wrong, 0) << "of " << kReads;
    LuaConfigure::Release("orr");
}

// ---- a native dump beside a Submit from a callback -----------------------------------------

TEST(Reach, NativeDumpBesideSubmitFromOnChangedEnds)
{
    // The script thread and a native dumper run together for a few seconds; a deadlock
    // leaves both threads stuck on locks the process cannot get back, so the process ends.
    auto script = std::make_shared<ScriptHost>();
    // Each change of level submits from inside its callback on the script thread while the other
    // thread dumps, so both paths compete for the same trees' locks. The nested objects give the
    // dump more to walk through.
    ASSERT_EQ(script->Run(R"(
        local function submit() CONFIGS.Submit() end
        dl = CONFIGS.InstanceOf({ type = "object", members = {
            level = { type = "int", value = 0, onChanged = submit },
            video = { type = "object", members = { width = { type = "int", value = 0 },
                      deeper = { type = "object", members = { x = 0 } } } },
        } }, "dl")
        function work(n)
            for i = 1, n do dl.level = i dl.video.width = i dl.video.deeper.x = i end
        end
    )"),
              "");
    // The flag and the counters are shared by value with the threads, so each thread keeps them
    // alive for as long as it runs.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto dumps = std::make_shared<std::atomic<long>>(0);
    auto rounds = std::make_shared<std::atomic<long>>(0);
    std::promise<std::string> finished;
    std::future<std::string> outcome = finished.get_future();
    std::thread dumper([stop, dumps]() {
        while (!stop->load()) {
            Params out;
            LuaConfigure::DumpConfiguresToParameters("", out, true);
            ++*dumps;
        }
    });
    std::thread writer([script, stop, rounds, &finished]() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::string error;
        while (error.empty() && std::chrono::steady_clock::now() < end) {
            // Each round ends at 50 and the next starts at 1, so every assignment changes the
            // value, across rounds too, and onChanged has a reason to fire each time.
            error = script->Run("work(50)");
            ++*rounds;
        }
        // The dumper has no time limit of its own and leaves its loop only through this flag, so
        // the flag is set on an error as well as at the end of the time.
        stop->store(true);
        finished.set_value(error);
    });
    // The writer stops starting rounds after 3 seconds, so 60 leaves ample room for a slow machine
    // before the lack of an answer is taken for a deadlock.
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %ld write rounds, %ld dumps, then no progress\n", rounds->load(),
                     dumps->load());
        // _exit skips the flushing of stdio as well as destructors, so the message is flushed by
        // hand. A normal return is no way out here: joining a stuck thread would wait for ever,
        // and destroying an unjoined std::thread ends in std::terminate.
        std::fflush(stderr);
        ::_exit(1);
    }
    // Both joins come before the Eval below, so the main thread touches the Lua state only once
    // the writer is done with it.
    writer.join();
    dumper.join();
    EXPECT_EQ(outcome.get(), "");
    // Both counts must be above zero, or the two sides never ran beside each other and the absence
    // of a deadlock would mean nothing.
    EXPECT_GT(dumps->load(), 0);
    EXPECT_GT(rounds->load(), 0);
    // The last write to level was submitted by its own callback, so no unsaved change may remain
    // on it.
    EXPECT_EQ(script->Eval("dl:GetPropertyObject('level'):InternalGetChanged()"), "false");
    LuaConfigure::Release("dl");
}
