// linkmesh_probe: the whole LINKMESH interface plus LINKMESH_PROBE, for script tests that
// need chosen times and records (test-only module, never installed):
//
//   LINKMESH_PROBE.set_now_ms(ms)         -- the module's clock reads ms; nil: the steady clock
//   LINKMESH_PROBE.pipe_info{ field = n }  -- a pipe_info with these fields, the rest zero
//   LINKMESH_PROBE.speed_loop(kind, results, clock)
//       -- runs the "send" or "recv" measuring loop over the given engine results, the
//       -- clock reading the given times in turn; it ends when either list runs out and
//       -- returns the reported rates (each also logged as the worker logs it)
#include <atomic>
#include <cstring>
#include <vector>

#include <vesper_luabind/LuaBind.h>
#include <vesper_luabind/Module.h>

#include "Clock.h"
#include "Module.h"
#include "PipeInfo.h"
#include "SpeedTest.h"

namespace {

std::atomic<int64_t> g_now{0};

int64_t FixedNow()
{
    return g_now.load();
}

int SetNowMs(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        Linkmesh::SetClock(nullptr);
        return 0;
    }
    g_now.store(static_cast<int64_t>(luaL_checkinteger(L, 1)));
    Linkmesh::SetClock(&FixedNow);
    return 0;
}

int64_t Field(lua_State* L, const char* name)
{
    lua_getfield(L, 1, name);
    const int64_t value = static_cast<int64_t>(luaL_optinteger(L, -1, 0));
    lua_pop(L, 1);
    return value;
}

int MakePipeInfo(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    k_pipe_info_t r;
    r.state = static_cast<int>(Field(L, "state"));
    r.longterm_tx_start_time = static_cast<uint64_t>(Field(L, "longterm_tx_start_time"));
    r.longterm_rx_start_time = static_cast<uint64_t>(Field(L, "longterm_rx_start_time"));
    r.longterm_tx_pkgs = Field(L, "longterm_tx_pkgs");
    r.longterm_tx_bytes = Field(L, "longterm_tx_bytes");
    r.longterm_tx_loss = Field(L, "longterm_tx_loss");
    r.longterm_tx_fast_retrans = Field(L, "longterm_tx_fast_retrans");
    r.longterm_rx_pkgs = Field(L, "longterm_rx_pkgs");
    r.longterm_rx_bytes = Field(L, "longterm_rx_bytes");
    r.srtt = static_cast<int>(Field(L, "srtt"));
    VESPERLIB::LuaBinding::Stack<k_lua_pipe_info_t>::push(L, k_lua_pipe_info_t(r));
    return 1;
}

class ScriptedIo : public Linkmesh::SpeedLoopIo {
public:
    ScriptedIo(std::atomic<bool>& stop, const std::vector<int>& results, const std::vector<int64_t>& clock,
               bool sending)
        : m_stop(stop), m_results(results), m_clock(clock), m_sending(sending)
    {}
    int Step() override
    {
        const int r = m_results[m_step++];
        if (m_step == m_results.size()) {
            m_stop = true;
        }
        return r;
    }
    int64_t NowMs() override
    {
        if (m_tick + 1 >= m_clock.size()) {
            m_stop = true;
        }
        return m_clock[m_tick < m_clock.size() ? m_tick++ : m_clock.size() - 1];
    }
    void Report(long long kbps) override
    {
        reports.push_back(kbps);
        Linkmesh::ReportSpeed(m_sending, kbps);
    }
    std::vector<long long> reports;

private:
    std::atomic<bool>& m_stop;
    const std::vector<int>& m_results;
    const std::vector<int64_t>& m_clock;
    bool m_sending;
    std::size_t m_step = 0;
    std::size_t m_tick = 0;
};

// Numbers of a sequence, read before anything with a destructor exists.
bool ReadSequence(lua_State* L, int index, int64_t* out, std::size_t capacity, std::size_t& n)
{
    n = static_cast<std::size_t>(luaL_len(L, index));
    if (n == 0 || n > capacity) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        lua_rawgeti(L, index, static_cast<lua_Integer>(i + 1));
        out[i] = static_cast<int64_t>(luaL_checkinteger(L, -1));
        lua_pop(L, 1);
    }
    return true;
}

int SpeedLoop(lua_State* L)
{
    const char* kind = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checktype(L, 3, LUA_TTABLE);
    const bool sending = std::strcmp(kind, "send") == 0;
    static int64_t results[4096];
    static int64_t clock[8192];
    std::size_t nResults = 0, nClock = 0;
    if (!ReadSequence(L, 2, results, 4096, nResults) || !ReadSequence(L, 3, clock, 8192, nClock)) {
        return luaL_error(L, "1 to 4096 results and 1 to 8192 clock readings");
    }
    static long long reports[4096];
    std::size_t nReports = 0;
    {
        std::vector<int> r(results, results + nResults);
        for (std::size_t i = 0; i < nResults; ++i) {
            r[i] = static_cast<int>(results[i]);
        }
        std::vector<int64_t> c(clock, clock + nClock);
        std::atomic<bool> stop{false};
        ScriptedIo io(stop, r, c, sending);
        Linkmesh::RunSpeedLoop(stop, sending, io);
        for (long long k : io.reports) {
            if (nReports < 4096) {
                reports[nReports++] = k;
            }
        }
    }
    lua_createtable(L, static_cast<int>(nReports), 0);
    for (std::size_t i = 0; i < nReports; ++i) {
        lua_pushinteger(L, static_cast<lua_Integer>(reports[i]));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int RegisterProbe(lua_State* L)
{
    Linkmesh::RegisterInterface(L);
    using namespace VESPERLIB::LuaBinding;
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("LINKMESH_PROBE")
        .addCFunction("set_now_ms", &SetNowMs)
        .addCFunction("pipe_info", &MakePipeInfo)
        .addCFunction("speed_loop", &SpeedLoop)
        .endNamespace();
    // clang-format on
    return 0;
}

}  // namespace

VESPER_LUA_MODULE(linkmesh_probe, RegisterProbe)
