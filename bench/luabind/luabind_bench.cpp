// Overhead of the binding layer as scripts meet it, against hand-written lua_CFunctions that
// do the same work, measured in one run:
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

constexpr int kIterations = 2000000;
constexpr int kRounds = 9;

struct Run {
    const char* chunk;
    int objectRef;
    int fnRef = LUA_NOREF;
    double best = 1e9;
};

// Runs every chunk once per round, the rounds interleaved so that a slower stretch of the
// machine hits all of them alike; keeps the fastest round of each.
void timeAll(lua_State* L, Run* runs, int count)
{
    for (int i = 0; i < count; ++i) {
        if (luaL_loadstring(L, runs[i].chunk) != LUA_OK) {
            std::fprintf(stderr, "bench chunk: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
        runs[i].fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < count; ++i) {
            Run& run = runs[i];
            lua_rawgeti(L, LUA_REGISTRYINDEX, run.fnRef);
            lua_rawgeti(L, LUA_REGISTRYINDEX, run.objectRef);
            lua_pushinteger(L, kIterations);
            const auto start = std::chrono::steady_clock::now();
            if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
                std::fprintf(stderr, "bench run: %s\n", lua_tostring(L, -1));
                std::exit(1);
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            run.best = std::min(run.best, elapsed.count());
        }
    }
    for (int i = 0; i < count; ++i)
        luaL_unref(L, LUA_REGISTRYINDEX, runs[i].fnRef);
}

const char* const kCallCached = "local o, n = ... local f = o.Add local s = 0 "
                                "for i = 1, n do s = s + f(o, i, 1) end return s";
const char* const kCallMethod = "local o, n = ... local s = 0 for i = 1, n do s = s + o:Add(i, 1) end return s";
const char* const kPropertyRead = "local o, n = ... local s = 0 for i = 1, n do s = s + o.value end return s";
// The loop alone, to take out of both sides.
const char* const kEmpty = "local o, n = ... local s = 0 for i = 1, n do s = s + i end return s";

void report(const char* what, double bound, double plain, double loop, double goal)
{
    const double ratio = (bound - loop) / (plain - loop);
    std::printf("%-44s bound %7.1f ns  hand-written %7.1f ns  ratio %.2f%s\n", what,
                (bound - loop) * 1e9 / kIterations, (plain - loop) * 1e9 / kIterations, ratio,
                goal > 0 ? (ratio <= goal ? "  (goal met)" : "  (goal MISSED)") : "");
    if (goal > 0)
        std::printf("  goal <= %.2f\n", goal);
}

} // namespace

int main()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    getGlobalNamespace(L)
        .beginClass<Counter>("Counter")
            .addFunction("Add", &Counter::Add)
            .addProperty("value", &Counter::GetValue, &Counter::SetValue)
            .addStaticFunction("Make", &Counter::Make)
        .endClass();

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
    const double loop = runs[0].best;
    const double boundCall = runs[1].best, plainCall = runs[2].best;
    const double boundMethod = runs[3].best, plainMethod = runs[4].best;
    const double boundRead = runs[5].best, plainRead = runs[6].best;

    std::printf("luabind: %d iterations, best of %d rounds, loop cost %.1f ns taken out\n", kIterations, kRounds,
                loop * 1e9 / kIterations);
    report("member call f(o, a, b), two ints -> int", boundCall, plainCall, loop, 1.3);
    report("property read o.value", boundRead, plainRead, loop, 1.5);
    report("method call o:Add(a, b) with its lookup", boundMethod, plainMethod, loop, 0);

    luaL_unref(L, LUA_REGISTRYINDEX, bound);
    luaL_unref(L, LUA_REGISTRYINDEX, plainMethods);
    luaL_unref(L, LUA_REGISTRYINDEX, plainProperty);
    lua_close(L);
    return 0;
}
