// Overhead of the binding layer as scripts meet it, against hand-written lua_CFunctions that
// do the same work, measured in one run as the median of alternating rounds:
//   1. a bound member function with two integer arguments and an integer result, called
//      from Lua (goal: at most 1.3 times the hand-written function);
//   2. a bound property read, against a hand-written "__index" returning the same field
//      (goal: at most 1.5).
// Also shown: the method call including its lookup through the class index function, which
// the hand-written object does with a plain method table.
#include <vesper_luabind/LuaBind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesper_testsupport/Figures.h"

using namespace VESPERLIB::LuaBinding;

namespace {

class Counter : public RefCountedObjectType<int> {
public:
    int Add(int a, int b) { return m_total += a + b, m_total & 0xffff; }
    int GetValue() const { return m_value; }
    void SetValue(int v) { m_value = v; }
    static RefCountedObjectPtr<Counter> Make() { return RefCountedObjectPtr<Counter>(new Counter()); }

    int m_total = 0;
    int m_value = 7;
};

// ---- the hand-written counterpart ---------------------------------------------------------

// Each hand-written object kind has its own metatable.
const char* const kPlainName = "PlainCounter";
const char* const kPlainIndexName = "PlainCounterIndexed";

struct Plain {
    Counter counter;
};

int plainAdd(lua_State* L)
{
    Plain* p = static_cast<Plain*>(luaL_checkudata(L, 1, kPlainName));
    const int a = static_cast<int>(luaL_checkinteger(L, 2));
    const int b = static_cast<int>(luaL_checkinteger(L, 3));
    lua_pushinteger(L, p->counter.Add(a, b));
    return 1;
}

// "__index" of the property object: answers "value" and nothing else.
int plainIndex(lua_State* L)
{
    Plain* p = static_cast<Plain*>(luaL_checkudata(L, 1, kPlainIndexName));
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "value") == 0) {
        lua_pushinteger(L, p->counter.GetValue());
        return 1;
    }
    return 0;
}

int plainGc(lua_State* L)
{
    static_cast<Plain*>(lua_touserdata(L, 1))->~Plain();
    return 0;
}

// Pushes a plain object; `withIndexFunction` gives it plainIndex, else a method table.
void pushPlain(lua_State* L, bool withIndexFunction)
{
    new (lua_newuserdata(L, sizeof(Plain))) Plain();
    luaL_newmetatable(L, withIndexFunction ? kPlainIndexName : kPlainName);
    lua_pushcfunction(L, &plainGc);
    lua_setfield(L, -2, "__gc");
    if (withIndexFunction) {
        lua_pushcfunction(L, &plainIndex);
    } else {
        lua_newtable(L);
        lua_pushcfunction(L, &plainAdd);
        lua_setfield(L, -2, "Add");
    }
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
}

// ---- timing -------------------------------------------------------------------------------

// Rounds of every chunk, alternating: each round runs all of them back to back, in the
// opposite order from the round before, so that a slower stretch of a shared machine
// hits the bound and the hand-written side alike. A ratio is taken within each round
// (loop cost of that round taken out of both sides); the figure is the median of the
// rounds' ratios, shown with its spread.
constexpr int kIterations = 1000000;
constexpr int kRounds = 15;  // odd: the median is one of them

struct Run {
    Run(const char* c, int object) : chunk(c), objectRef(object) {}
    const char* chunk;
    int objectRef;
    int fnRef = LUA_NOREF;
    std::vector<double> seconds;  // one per round
};

double timeOnce(lua_State* L, const Run& run)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, run.fnRef);
    lua_rawgeti(L, LUA_REGISTRYINDEX, run.objectRef);
    lua_pushinteger(L, kIterations);
    const auto start = std::chrono::steady_clock::now();
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "bench run: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

void timeAll(lua_State* L, Run* runs, int count)
{
    for (int i = 0; i < count; ++i) {
        if (luaL_loadstring(L, runs[i].chunk) != LUA_OK) {
            std::fprintf(stderr, "bench chunk: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        runs[i].fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    for (int i = 0; i < count; ++i) {
        timeOnce(L, runs[i]);  // warm-up, not counted
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < count; ++k) {
            Run& run = runs[round % 2 == 0 ? k : count - 1 - k];
            run.seconds.push_back(timeOnce(L, run));
        }
    }
    for (int i = 0; i < count; ++i) {
        luaL_unref(L, LUA_REGISTRYINDEX, runs[i].fnRef);
    }
}

const char* const kCallCached = "local o, n = ... local f = o.Add local s = 0 "
                                "for i = 1, n do s = s + f(o, i, 1) end return s";
const char* const kCallMethod =
    "local o, n = ... local s = 0 for i = 1, n do s = s + o:Add(i, 1) end return s";
const char* const kPropertyRead = "local o, n = ... local s = 0 for i = 1, n do s = s + o.value end return s";
// The loop alone, to take out of both sides.
const char* const kEmpty = "local o, n = ... local s = 0 for i = 1, n do s = s + i end return s";

// Prints one comparison; returns false when it has a goal and its median misses it.
bool report(const char* what, const Run& bound, const Run& plain, const Run& loop, double goal)
{
    std::vector<double> ratios, boundNs, plainNs;
    for (size_t r = 0; r < loop.seconds.size(); ++r) {
        const double b = bound.seconds[r] - loop.seconds[r];
        const double p = plain.seconds[r] - loop.seconds[r];
        ratios.push_back(b / p);
        boundNs.push_back(b * 1e9 / kIterations);
        plainNs.push_back(p * 1e9 / kIterations);
    }
    const VesperTest::Spread ratio = VesperTest::SpreadOf(ratios);
    const VesperTest::Spread b = VesperTest::SpreadOf(boundNs);
    const VesperTest::Spread p = VesperTest::SpreadOf(plainNs);
    std::printf("%-40s bound %6.1f ns  hand-written %6.1f ns  ratio %.2f  (rounds %.2f-%.2f)%s\n", what,
                b.median, p.median, ratio.median, ratio.low, ratio.high,
                goal > 0 ? (ratio.median <= goal ? "  goal met" : "  goal MISSED") : "");
    if (goal > 0) {
        std::printf("  goal: median ratio <= %.2f\n", goal);
    }
    return goal <= 0 || ratio.median <= goal;
}

}  // namespace

int main()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // clang-format off
    getGlobalNamespace(L)
        .beginClass<Counter>("Counter")
        .addFunction("Add", &Counter::Add)
        .addProperty("value", &Counter::GetValue, &Counter::SetValue)
        .addStaticFunction("Make", &Counter::Make)
        .endClass();
    // clang-format on

    Stack<RefCountedObjectPtr<Counter>>::push(L, Counter::Make());
    const int bound = luaL_ref(L, LUA_REGISTRYINDEX);
    pushPlain(L, false);
    const int plainMethods = luaL_ref(L, LUA_REGISTRYINDEX);
    pushPlain(L, true);
    const int plainProperty = luaL_ref(L, LUA_REGISTRYINDEX);

    Run runs[] = {
        {kEmpty, bound},
        {kCallCached, bound},
        {kCallCached, plainMethods},
        {kCallMethod, bound},
        {kCallMethod, plainMethods},
        {kPropertyRead, bound},
        {kPropertyRead, plainProperty},
    };
    timeAll(L, runs, static_cast<int>(sizeof runs / sizeof runs[0]));
    const VesperTest::Spread loop = VesperTest::SpreadOf(runs[0].seconds);

    std::printf("luabind: median of %d alternating rounds of %d iterations, loop cost %.1f ns taken out "
                "within each round\n",
                kRounds, kIterations, loop.median * 1e9 / kIterations);
    bool ok = report("member call f(o, a, b), two ints -> int", runs[1], runs[2], runs[0], 1.3);
    ok = report("property read o.value", runs[5], runs[6], runs[0], 1.5) && ok;
    report("method call o:Add(a, b) with its lookup", runs[3], runs[4], runs[0], 0);

    luaL_unref(L, LUA_REGISTRYINDEX, bound);
    luaL_unref(L, LUA_REGISTRYINDEX, plainMethods);
    luaL_unref(L, LUA_REGISTRYINDEX, plainProperty);
    lua_close(L);
    return ok ? 0 : 1;
}
