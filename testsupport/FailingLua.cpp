// Lua states that run out of memory on purpose (see FailingLua.h).
#include "vesper_testsupport/FailingLua.h"

#include <cstdio>
#include <cstdlib>

#include "vesper_testsupport/FdCapture.h"

namespace VesperTest {

void* FailingAllocator::Alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* self = static_cast<FailingAllocator*>(ud);
    // With no block, osize is the kind of object Lua makes, not a size.
    const size_t held = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        self->m_live -= static_cast<long>(held);
        return nullptr;
    }
    if (nsize > held && self->m_armed.load()) {
        const long n = ++self->m_counted;
        const long from = self->m_failFrom.load();
        if (from != 0 && n >= from) {
            self->m_refused = true;
            return nullptr;
        }
    }
    void* block = std::realloc(ptr, nsize);
    if (block != nullptr) {
        self->m_live += static_cast<long>(nsize) - static_cast<long>(held);
    }
    return block;
}

void FailingAllocator::Arm(long failFrom)
{
    m_counted = 0;
    m_refused = false;
    m_failFrom = failFrom;
    m_armed = true;
}

void FailingAllocator::Disarm()
{
    m_armed = false;
}

namespace {

// The error object as text, without allocating (the allocator may still refuse).
std::string ErrorText(lua_State* L)
{
    if (lua_type(L, -1) == LUA_TSTRING) {
        return lua_tostring(L, -1);
    }
    return std::string("(error object is a ") + luaL_typename(L, -1) + ")";
}

}  // namespace

OomRun RunUnderFailingAllocator(const OomPath& path, long failFrom)
{
    OomRun run;
    run.failFrom = failFrom;
    FailingAllocator allocator;
    lua_State* L = lua_newstate(&FailingAllocator::Alloc, &allocator);
    if (L == nullptr) {
        run.status = LUA_ERRMEM;
        run.message = "cannot create a state";
        return run;
    }
    luaL_openlibs(L);
    if (path.setup) {
        path.setup(L);
    }
    if (luaL_loadfile(L, path.file.c_str()) != LUA_OK) {
        run.status = LUA_ERRSYNTAX;
        run.message = ErrorText(L);
        lua_close(L);
        return run;
    }
    for (const std::string& arg : path.args) {
        lua_pushlstring(L, arg.data(), arg.size());
    }
    {
        FdCapture out(1);
        FdCapture err(2);
        allocator.Arm(failFrom);
        run.status = lua_pcall(L, static_cast<int>(path.args.size()), 0, 0);
        if (run.status != LUA_OK) {
            run.message = ErrorText(L);
            lua_pop(L, 1);
        } else if (path.native) {
            run.nativeFailed = !path.native(L);
        }
        allocator.Disarm();
        run.counted = allocator.Counted();
        run.refused = allocator.Refused();
        // The state goes with what it holds (finalizers, the module's own clean-up) while
        // the streams are still captured: those lines belong to the run.
        lua_close(L);
        std::fflush(nullptr);
        run.output = out.Text() + err.Text();
    }
    run.liveAfterClose = allocator.Live();
    return run;
}

namespace {

// Whether the output of a false or nil result says why: it holds the path's failure line,
// or anything at all when the path names none.
bool SaysWhy(const OomRun& run, const std::string& failureLine)
{
    return failureLine.empty() ? !run.output.empty() : run.output.find(failureLine) != std::string::npos;
}

}  // namespace

bool OomRunAcceptable(const OomRun& run, std::string& why, const std::string& failureLine)
{
    if (run.liveAfterClose != 0) {
        why = "the closed state still holds " + std::to_string(run.liveAfterClose) + " bytes";
        return false;
    }
    if (run.status == LUA_OK && run.nativeFailed) {
        if (!run.refused) {
            why = "the native calls failed with nothing refused";
            return false;
        }
        if (!SaysWhy(run, failureLine)) {
            why = "the native calls failed without a failure line; the log ends: " +
                  run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
            return false;
        }
        return true;
    }
    if (run.status == LUA_OK) {
        if (run.refused) {
            why = "the path completed although allocation " + std::to_string(run.failFrom) +
                  " and every later one were refused";
            return false;
        }
        return true;
    }
    if (run.status != LUA_ERRMEM && run.status != LUA_ERRRUN && run.status != LUA_ERRGCMM) {
        why = "status " + std::to_string(run.status) + ": " + run.message;
        return false;
    }
    if (!run.refused) {
        why = "error with nothing refused: " + run.message;
        return false;
    }
    if (run.status == LUA_ERRMEM && run.message != "not enough memory") {
        why = "memory error with the text '" + run.message + "'";
        return false;
    }
    // A step of the path that answered false or nil says so in its error ("... gave false"):
    // the module must have said why on its log.
    if (run.status == LUA_ERRRUN && run.message.find(" gave ") != std::string::npos &&
        !SaysWhy(run, failureLine)) {
        why = "'" + run.message + "' without a failure line";
        return false;
    }
    return true;
}

OomSweepResult OomSweep(const OomPath& path, long stride, const std::string& failureLine)
{
    OomSweepResult result;
    const OomRun counting = RunUnderFailingAllocator(path, 0);
    result.count = counting.counted;
    if (counting.status != LUA_OK || counting.nativeFailed) {
        result.countingFailure = counting.message + "\n" + counting.output;
        return result;
    }
    if (stride < 1) {
        stride = 1;
    }
    for (long n = 1; n <= result.count; n += stride) {
        const OomRun run = RunUnderFailingAllocator(path, n);
        ++result.runs;
        if (run.status == LUA_ERRMEM) {
            ++result.memoryErrors;
        } else if (run.nativeFailed || run.message.find(" gave ") != std::string::npos) {
            ++result.falseResults;
        } else if (run.status != LUA_OK) {
            ++result.scriptErrors;
        } else {
            ++result.completed;
        }
        std::string why;
        if (!OomRunAcceptable(run, why, failureLine)) {
            result.faults.push_back("n=" + std::to_string(n) + ": " + why);
        }
    }
    return result;
}

}  // namespace VesperTest
