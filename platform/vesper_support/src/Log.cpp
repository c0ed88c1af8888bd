/*
 * Formats a message on the calling thread without a lock, then hands it to the installed sink or
 * to standard error while holding one recursive mutex. The level threshold is an atomic tested
 * first, so a dropped message costs neither formatting nor locking. Sink and user pointer are
 * replaced together under that mutex, so a message cannot meet a sink paired with another's
 * pointer.
 */
#include "vesper_support/Log.h"
#include "vesper_support/testing/LogSink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace VESPERLIB {
namespace LuaBinding {

const char* luabinding_module_name = "luabinding";

namespace {

struct LogState {
    std::recursive_mutex mutex;  // a sink may log again
    LogSink sink = nullptr;
    void* user = nullptr;
    std::atomic<int> maxLevel{3};
};

LogState& State()
{
    // Built on first use, so a message logged while other statics are being initialised still
    // finds a ready state.
    static LogState state;
    return state;
}

}  // namespace

void SetLogSink(LogSink sink, void* user, LogSink* previous, void** previousUser)
{
    LogState& state = State();
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    if (previous != nullptr) {
        *previous = state.sink;
    }
    if (previousUser != nullptr) {
        *previousUser = state.user;
    }
    state.sink = sink;
    state.user = user;
}

void SetLogLevel(int maxLevel)
{
    State().maxLevel.store(maxLevel);
}

int GetLogLevel()
{
    return State().maxLevel.load();
}

void VL_LOG(int level, const char* module, const char* format, ...)
{
    LogState& state = State();
    if (level > state.maxLevel.load(std::memory_order_relaxed) || format == nullptr) {
        return;
    }
    char small[512];
    std::string text;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so a second pass needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // The returned length leaves out the terminator: 511 characters fit in small, 512 take the
    // second pass.
    if (static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    if (module == nullptr) {
        module = "";
    }

    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    if (state.sink != nullptr) {
        state.sink(level, module, text.c_str(), state.user);
        return;
    }
    std::fprintf(stderr, "[%s:%d] %s", module, level, text.c_str());
    std::fflush(stderr);
}

}  // namespace LuaBinding
}  // namespace VESPERLIB
