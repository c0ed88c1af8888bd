// Lua states whose allocator runs out of memory on purpose: every request that grows a block
// is counted, and from the n-th one on each such request is refused (frees and shrinks always
// succeed, as Lua expects). Lua answers a refusal with an emergency collection and one retry;
// refusing everything from n on makes that retry fail too, so the path really sees its
// allocation n fail, whichever allocation that is.
//
// A path is a Lua file run in a fresh state: standard libraries open, the file loaded, then
// called with the allocator armed, so that what it does from its first statement on (require
// of the module included) is under test. OomSweep runs it once unarmed to count its
// allocations, then once for every n up to that count (or every stride-th).
#pragma once

#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace VesperTest {

class FailingAllocator {
public:
    // The lua_Alloc; `ud` is the FailingAllocator.
    static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize);

    // failFrom 0: count only; n: refuse the n-th counted request and every one after it.
    void Arm(long failFrom);
    void Disarm();  // nothing counted or refused any more
    long Counted() const { return m_counted.load(); }
    bool Refused() const { return m_refused.load(); }
    long Live() const { return m_live.load(); }  // bytes held by the state

private:
    std::atomic<bool> m_armed{false};
    std::atomic<long> m_failFrom{0};
    std::atomic<long> m_counted{0};
    std::atomic<bool> m_refused{false};
    std::atomic<long> m_live{0};
};

// What one run of a path gave.
struct OomRun {
    long failFrom = 0;
    int status = LUA_OK;        // of the call of the path
    std::string message;        // the error object's text, "" when it was none
    long counted = 0;           // allocations the path asked for while armed
    bool refused = false;       // whether a request was refused
    bool nativeFailed = false;  // `native` answered false
    std::string output;         // what standard output and standard error got meanwhile
    long liveAfterClose = 0;
};

// A path: the Lua file, what the host does to the fresh state before it (unarmed: host
// functions, globals, package.preload), the file's arguments (its `...`), and what native code
// of the host does with the state once the file has run (armed too). `native` returns false
// when a call answered failure; the module must then have logged why.
struct OomPath {
    std::string file;
    std::function<void(lua_State*)> setup;
    std::vector<std::string> args;
    std::function<bool(lua_State*)> native;
};

// Runs the path once in a fresh state; `failFrom` as for Arm.
OomRun RunUnderFailingAllocator(const OomPath& path, long failFrom);

// Whether a run ended as a path may end when memory runs out: an error of the script (a
// memory error, a script error, an error of a finalizer) caught by the host, or completion
// when nothing was refused. `why` says what is wrong otherwise.
// A false or nil result must have logged `failureLine` (any output when it is empty).
bool OomRunAcceptable(const OomRun& run, std::string& why, const std::string& failureLine = std::string());

// The sweep: one counting run (which must complete), then every n = 1, 1 + stride, ... up to
// the count. Returns the runs that were not acceptable, each with its reason.
struct OomSweepResult {
    long count = 0;               // allocations of the unfailed path
    std::string countingFailure;  // the counting run's error, "" when it completed
    long runs = 0;
    long memoryErrors = 0;            // runs ended by LUA_ERRMEM
    long scriptErrors = 0;            // by another error of the script (or a finalizer)
    long falseResults = 0;            // by a step or a native call answering false
    long completed = 0;               // completed: nothing was refused
    std::vector<std::string> faults;  // "n=...: reason"
};
// `failureLine`: a text the log of every false or nil result must hold (the module's error
// line, such as "[prefvault:-1]"); empty: any output will do.
OomSweepResult OomSweep(const OomPath& path, long stride, const std::string& failureLine = std::string());

}  // namespace VesperTest
