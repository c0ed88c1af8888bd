// Benchmarks of the configuration database, each printed as a ratio against a baseline
// measured in the same run (the median of rounds that alternate the two, with the smallest
// and largest round ratio):
//   field read  enc.video.width            vs the same read of plain Lua tables   (goal <= 20)
//   field write enc.video.width = i        vs the same write to plain Lua tables  (goal <= 25)
//   SaveTo of 10,000 properties            vs writing the same lines with Lua io  (goal <= 3)
//   LoadFile of those 10,000 lines         vs running the same lines on tables    (goal <= 3)
//   Submit with one change in 10,000       vs one Lua pass over 10,000 table fields
//   heap bytes per declared integer property                                      (goal <= 256)
#include <malloc.h>
#include <unistd.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "prefvault/LuaConfigure.h"
#include "vesper_support/testing/LogSink.h"
#include "vesper_testsupport/Figures.h"

namespace {

lua_State* NewState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, &luaopen_prefvault);
    lua_call(L, 0, 0);
    return L;
}

void Run(lua_State* L, const std::string& code)
{
    if (luaL_dostring(L, code.c_str()) != 0) {
        std::fprintf(stderr, "bench script failed: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
}

// One run of a Lua snippet compiled as a function, in seconds, after a full collection.
double RunOnce(lua_State* L, const char* function)
{
    Run(L, "collectgarbage()");
    lua_getglobal(L, function);
    auto start = std::chrono::steady_clock::now();
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "bench step failed: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Comparison {
    double ours;       // median seconds
    double baseline;   // median seconds
    double ratio;      // median of the per-round ratios
    double low, high;  // smallest and largest per-round ratio
};

// Rounds of the two snippets in alternation (ours first in even rounds, the baseline first
// in odd ones), so that a slow phase of the machine touches both; `scale` divides the
// times (snippets that repeat the work).
Comparison Compare(lua_State* L, const std::string& ours, const std::string& baseline, int rounds,
                   double scale = 1)
{
    Run(L, "bench_ours = function() " + ours + " end");
    Run(L, "bench_baseline = function() " + baseline + " end");
    std::vector<double> a, b, ratios;
    for (int round = 0; round < rounds; ++round) {
        double x, y;
        if (round % 2 == 0) {
            x = RunOnce(L, "bench_ours");
            y = RunOnce(L, "bench_baseline");
        } else {
            y = RunOnce(L, "bench_baseline");
            x = RunOnce(L, "bench_ours");
        }
        a.push_back(x / scale);
        b.push_back(y / scale);
        ratios.push_back(x / y);
    }
    Comparison c;
    c.ours = VesperTest::Median(a);
    c.baseline = VesperTest::Median(b);
    c.ratio = VesperTest::Median(ratios);
    const VesperTest::Spread spread = VesperTest::SpreadOf(ratios);
    c.low = spread.low;
    c.high = spread.high;
    return c;
}

void Report(const char* what, const Comparison& c, const char* goal)
{
    std::printf("%-42s %9.3f ms vs %9.3f ms  ratio %6.2f (%.2f..%.2f)  (goal %s)\n", what, c.ours * 1e3,
                c.baseline * 1e3, c.ratio, c.low, c.high, goal);
}

const char* kTree = R"(
    function big_declaration()
        local members = {}
        for o = 1, 100 do
            local props = {}
            for p = 1, 100 do props["p" .. p] = { type = "int", value = p } end
            members["o" .. o] = { type = "object", members = props }
        end
        return { type = "object", members = members }
    end
    function plain_tree()
        local t = {}
        for o = 1, 100 do
            local obj = {}
            for p = 1, 100 do obj["p" .. p] = p end
            t["o" .. o] = obj
        end
        return t
    end
)";

}  // namespace

int main()
{
    VESPERLIB::LuaBinding::SetLogLevel(0);
    lua_State* L = NewState();
    Run(L, kTree);
    Run(L, R"(
        enc = CONFIGS.InstanceOf({ type = "object", members = {
            video = { type = "object", members = { width = { type = "int", value = 1280 } } } } }, "enc")
        plain = { video = { width = 1280 } }
    )");

    const int n = 1000000;
    std::string count = std::to_string(n);
    Report("read enc.video.width (1e6 times)",
           Compare(L, "local t = enc local x for i = 1, " + count + " do x = t.video.width end",
                   "local t = plain local x for i = 1, " + count + " do x = t.video.width end", 7),
           "<= 20");
    Report("write enc.video.width = i (1e6 times)",
           Compare(L, "local t = enc for i = 1, " + count + " do t.video.width = i end",
                   "local t = plain for i = 1, " + count + " do t.video.width = i end", 7),
           "<= 25");

    // Persistence of a 10,000-property tree.
    char folder[] = "/tmp/prefvault-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    std::string dir = folder;
    Run(L, "big = CONFIGS.InstanceOf(big_declaration(), 'big') big_plain = plain_tree()");
    Run(L, "for o = 1, 100 do for p = 1, 100 do big['o' .. o]['p' .. p] = o * p end end CONFIGS.Submit()");
    std::string ours = dir + "/big.lua";
    std::string theirs = dir + "/plain.lua";
    Run(L, "ours, theirs = '" + ours + "', '" + theirs + "'");
    Run(L, "big:SaveTo(ours)");
    Run(L, R"(
        lines = {}
        for line in io.lines(ours) do lines[#lines + 1] = line end
    )");
    Report("SaveTo, 10,000 properties",
           Compare(L, "big:SaveTo(ours)", R"(
        local f = io.open(theirs, "w")
        for i = 1, #lines do f:write(lines[i], "\n") end
        f:close()
    )",
                   15),
           "<= 3");

    Run(L, "big_plain_file = theirs:gsub('plain.lua', 'plain_tables.lua')");
    Run(L, R"(
        local f = io.open(big_plain_file, "w")
        for i = 1, #lines do f:write((lines[i]:gsub("^big%.", "big_plain.")), "\n") end
        f:close()
    )");
    Report("LoadFile, 10,000 properties", Compare(L, "big:LoadFile(ours)", "dofile(big_plain_file)", 15),
           "<= 3");

    // Submit with one change: the tree has no file (Submit would rewrite it).
    Run(L, "big2 = CONFIGS.InstanceOf(big_declaration(), 'big2') CONFIGS.Submit()");
    Run(L, "CONFIGS.Release('big')");
    Report("Submit, one change in 10,000 properties",
           Compare(L, "for i = 1, 20 do big2.o50.p50 = i CONFIGS.Submit() end",
                   "for i = 1, 20 do local s = 0 for _, o in pairs(big_plain) do for _, v in pairs(o) do s = "
                   "s + v end "
                   "end end",
                   7, 20),
           "none; baseline: one Lua pass");

    // Memory per declared integer property.
    Run(L, "decl = big_declaration() collectgarbage() collectgarbage()");
    std::size_t before = mallinfo2().uordblks;
    Run(L, "big3 = CONFIGS.InstanceOf(decl, 'big3') collectgarbage() collectgarbage()");
    std::size_t after = mallinfo2().uordblks;
    double perProperty = static_cast<double>(after - before) / 10000.0;
    std::printf("%-46s %10.1f bytes per property (tree of 100 objects x 100; goal <= 256)\n",
                "memory per declared integer property", perProperty);

    lua_close(L);
    if (std::system(("rm -rf " + dir).c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    return 0;
}
