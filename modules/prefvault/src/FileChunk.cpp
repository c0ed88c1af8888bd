#include "FileChunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Dummy.h"
#include "Registry.h"

namespace VESPERLIB {
namespace Prefvault {

using Object = LuaConfigure::Object;
using ObjectPtr = RefCountedObjectPtr<Object>;

namespace {

// A saved line is a few instructions for dozens of bytes: these bounds leave a file of any
// size far more than its statements need.
const long kInstructionsPerFile = 1000000;
const long kInstructionsPerByte = 8;
const std::size_t kMemoryPerFile = 32u * 1024 * 1024;
const std::size_t kMemoryPerByte = 16;

// One run of a file: the thread it runs on, its chunk, what it may still spend.
struct Run {
    lua_State* thread;
    const void* chunk;
    long instructionsLeft;
    // Memory: the state's allocator is wrapped for the run (BoundedAlloc); `growth` is what
    // the state took since the run began, less what it gave back.
    long long growth;
    long long memoryLimit;
    lua_Alloc hostAlloc;
    void* hostData;
    char memoryRefusal[LUA_IDSIZE + 96];  // where the allocator refused, once it did
    // Time: the thread's processor time at the start, and the monotonic moment before which
    // the limit cannot have been reached (processor time grows no faster than the clock).
    double cpuStart;
    std::chrono::steady_clock::time_point nextTimeCheck;
    bool refused;
    Run* outer;  // a callback of a write may load another file meanwhile
};

thread_local Run* t_runs = nullptr;

Run* RunOf(lua_State* L)
{
    for (Run* run = t_runs; run != nullptr; run = run->outer) {
        if (run->thread == L) {
            return run;
        }
    }
    return nullptr;
}

double ThreadCpuSeconds()
{
    struct timespec now;
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::chrono::steady_clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// True once the run has had the processor for kFileSeconds. The monotonic clock is read at
// every instruction (cheap); the thread's processor clock only once the monotonic one says
// the limit could have been reached.
bool OutOfTime(Run& run)
{
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now < run.nextTimeCheck) {
        return false;
    }
    double used = ThreadCpuSeconds() - run.cpuStart;
    if (used >= kFileSeconds) {
        return true;
    }
    run.nextTimeCheck = now + Seconds(kFileSeconds - used);
    return false;
}

// The chunk's own frame is the running one of the run's thread (not a stand-in's metamethod,
// a finalizer or anything else of native code): an error raised now unwinds Lua's frames
// only. Reads the call information only, so it may run inside the allocator.
bool ChunkRunning(Run& run, lua_Debug& ar)
{
    return lua_getstack(run.thread, 0, &ar) != 0 && lua_getinfo(run.thread, "Sl", &ar) != 0 &&
           std::strcmp(ar.what, "main") == 0;
}

// The state's allocator while a file runs: the host's, refusing growth beyond the run's
// bound while the chunk itself runs (Lua then collects and tries once more before it raises
// its memory error). Growth made inside native code (a member write and its callbacks) is
// counted, and refused by the hook once the chunk runs again.
void* BoundedAlloc(void* data, void* block, std::size_t oldSize, std::size_t newSize)
{
    Run& run = *static_cast<Run*>(data);
    const long long old = block != nullptr ? static_cast<long long>(oldSize) : 0;
    const long long change = static_cast<long long>(newSize) - old;
    if (change > 0 && run.growth + change > run.memoryLimit) {
        lua_Debug ar;
        if (ChunkRunning(run, ar)) {
            if (run.memoryRefusal[0] == '\0') {
                std::snprintf(run.memoryRefusal, sizeof run.memoryRefusal,
                              "%s:%d: the file takes more memory than a configuration file may", ar.short_src,
                              ar.currentline);
            }
            return nullptr;
        }
    }
    void* result = run.hostAlloc(run.hostData, block, oldSize, newSize);
    if (result != nullptr || newSize == 0) {
        run.growth += change;
    }
    return result;
}

// Installs BoundedAlloc on L's state for the life of the guard; the host's allocator is back
// on every way out.
class AllocatorGuard {
public:
    AllocatorGuard(lua_State* L, Run& run) : m_L(L)
    {
        run.hostAlloc = lua_getallocf(L, &run.hostData);
        m_alloc = run.hostAlloc;
        m_data = run.hostData;
        lua_setallocf(L, &BoundedAlloc, &run);
    }
    ~AllocatorGuard() { lua_setallocf(m_L, m_alloc, m_data); }
    AllocatorGuard(const AllocatorGuard&) = delete;
    AllocatorGuard& operator=(const AllocatorGuard&) = delete;

private:
    lua_State* m_L;
    lua_Alloc m_alloc;
    void* m_data;
};

int CollectAll(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// ---- the stand-ins of objects --------------------------------------------------------------
//
// A full userdata holding the object's pointer; its user value is the object's own userdata,
// which holds the object. Its metatable (upvalue 2 of both metamethods) is made for the run
// and hidden; upvalue 1 maps objects' userdata to their stand-ins.

struct StandIn {
    Object* object;
};

int StandInIndex(lua_State* L);
int StandInNewIndex(lua_State* L);

// Pushes the stand-in of the object userdata at `index`.
void PushStandIn(lua_State* L, int index, int cache, int metatable)
{
    index = lua_absindex(L, index);
    lua_pushvalue(L, index);
    if (lua_rawget(L, cache) == LUA_TUSERDATA) {
        return;
    }
    lua_pop(L, 1);
    Object* object = LuaBinding::Userdata::get<Object>(L, index, false);
    StandIn* standIn = static_cast<StandIn*>(lua_newuserdata(L, sizeof(StandIn)));
    standIn->object = object;
    lua_pushvalue(L, index);
    lua_setuservalue(L, -2);
    lua_pushvalue(L, metatable);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, index);
    lua_pushvalue(L, -2);
    lua_rawset(L, cache);
}

int StandInIndex(lua_State* L)
{
    Object* object = static_cast<StandIn*>(lua_touserdata(L, 1))->object;
    lua_settop(L, 2);
    ReadMemberOf(L, object);
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        PushStandIn(L, -1, lua_upvalueindex(1), lua_upvalueindex(2));
    }
    return 1;
}

void Refuse(lua_State* L, Run& run, int level, const char* reason);

// What a written value costs outside the state: a property keeps its own copy of a text, and
// a table makes a member for each entry, texts and tables copied again wherever a table
// holds them. The walk ends once the cost passes `budget`, so it is bounded by the budget
// whatever the table (one shared by many others, or holding itself).
long long WriteCost(lua_State* L, int index, int depth, long long budget)
{
    const long long kMember = static_cast<long long>(
        std::max(sizeof(LuaConfigure::DummyObject), sizeof(LuaConfigure::DummyProperty)) + 64);
    switch (lua_type(L, index)) {
    case LUA_TSTRING:
        return static_cast<long long>(lua_rawlen(L, index));
    case LUA_TTABLE:
        break;
    default:
        return 0;
    }
    if (depth > kMaxDepth || !lua_checkstack(L, 3)) {
        return 0;  // the write refuses what lies deeper
    }
    index = lua_absindex(L, index);
    long long cost = 0;
    lua_pushnil(L);
    while (cost <= budget && lua_next(L, index) != 0) {
        cost += kMember + WriteCost(L, -2, depth + 1, budget - cost);
        cost += WriteCost(L, -1, depth + 1, budget - cost);
        lua_pop(L, 1);
    }
    if (cost > budget) {
        lua_pop(L, 1);  // the key the walk stopped at
    }
    return cost;
}

int StandInNewIndex(lua_State* L)
{
    Object* object = static_cast<StandIn*>(lua_touserdata(L, 1))->object;
    lua_settop(L, 3);
    // The copies a write makes count against the run's memory as what the state takes does.
    if (Run* run = RunOf(L)) {
        long long budget = run->memoryLimit - run->growth;
        long long cost = WriteCost(L, 3, 0, budget);
        if (cost > budget) {
            Refuse(L, *run, 1, "the file takes more memory than a configuration file may");
        }
        run->growth += cost;
    }
    return WriteMemberOf(L, object);
}

// Stack of L on return: the cache and the metatable.
void PushStandInTables(lua_State* L)
{
    lua_createtable(L, 0, 16);
    int cache = lua_gettop(L);
    lua_createtable(L, 0, 3);
    int metatable = lua_gettop(L);
    lua_pushvalue(L, cache);
    lua_pushvalue(L, metatable);
    lua_pushcclosure(L, &StandInIndex, 2);
    lua_setfield(L, metatable, "__index");
    lua_pushvalue(L, cache);
    lua_pushvalue(L, metatable);
    lua_pushcclosure(L, &StandInNewIndex, 2);
    lua_setfield(L, metatable, "__newindex");
    lua_pushboolean(L, 0);
    lua_setfield(L, metatable, "__metatable");
}

// ---- the bounds ----------------------------------------------------------------------------

// The function at `level` of L's stack is the run's chunk.
bool ChunkAt(lua_State* L, int level, const Run& run)
{
    lua_Debug ar;
    if (lua_getstack(L, level, &ar) == 0 || lua_getinfo(L, "f", &ar) == 0) {
        return false;
    }
    bool chunk = lua_topointer(L, -1) == run.chunk;
    lua_pop(L, 1);
    return chunk;
}

// The function being called is one of the stand-ins' metamethods.
bool MayCall(lua_State* L, lua_Debug* ar)
{
    if (lua_getinfo(L, "f", ar) == 0) {
        return false;
    }
    lua_CFunction function = lua_tocfunction(L, -1);
    lua_pop(L, 1);
    return function == &StandInIndex || function == &StandInNewIndex;
}

// Raises from the hook. Only done while the chunk itself is at `level` 0 or 1, so that the
// error unwinds Lua's own frames and never a native one of this module.
void Refuse(lua_State* L, Run& run, int level, const char* reason)
{
    run.refused = true;
    luaL_where(L, level);
    lua_pushstring(L, reason);
    lua_concat(L, 2);
    lua_error(L);
}

void Hook(lua_State* L, lua_Debug* ar)
{
    Run* run = RunOf(L);
    if (run == nullptr) {
        return;
    }
    switch (ar->event) {
    case LUA_HOOKCOUNT:
        if (!ChunkAt(L, 0, *run)) {
            return;
        }
        if (--run->instructionsLeft < 0) {
            Refuse(L, *run, 0, "the file runs more instructions than a configuration file may");
        }
        if (OutOfTime(*run)) {
            Refuse(L, *run, 0, "the file runs longer than a configuration file may");
        }
        if (run->growth > run->memoryLimit) {
            // Taken by native code meanwhile (the allocator refuses the chunk's own growth).
            lua_gc(L, LUA_GCCOLLECT, 0);
            if (run->growth > run->memoryLimit) {
                Refuse(L, *run, 0, "the file takes more memory than a configuration file may");
            }
        }
        return;
    case LUA_HOOKCALL:
    case LUA_HOOKTAILCALL:
        // A tail call's hook runs before the called function takes the caller's frame: a tail
        // call the chunk makes finds the chunk one level down, as an ordinary call does.
        if (ChunkAt(L, 1, *run) && !MayCall(L, ar)) {
            Refuse(L, *run, 1, "a configuration file may only assign values, the call is refused");
        }
        return;
    default:
        return;
    }
}

// The environment: `roots` as stand-ins, in the tables at `cache` and `metatable`.
void PushEnvironment(lua_State* L, const std::vector<ObjectPtr>& roots, int cache, int metatable)
{
    lua_createtable(L, 0, static_cast<int>(roots.size()));
    int environment = lua_gettop(L);
    for (const ObjectPtr& root : roots) {
        const std::string& name = root->NameText();
        lua_pushlstring(L, name.data(), name.size());
        LuaBinding::Stack<ObjectPtr>::push(L, root);
        PushStandIn(L, -1, cache, metatable);
        lua_remove(L, -2);
        lua_rawset(L, environment);
    }
}

// The chunk's environment, made under protection (every step allocates, and the native
// frames own the file's text and the roots): the stand-in tables, and as _ENV the registered
// roots of the state and `own`'s root. False, with the reason, when memory ran out.
bool SetEnvironment(lua_State* thread, int chunk, Object* own, std::string& message)
{
    std::vector<ObjectPtr> roots = Roots(MainThread(thread));
    ObjectPtr ownRoot = own->GetRoot();
    roots.push_back(ownRoot ? ownRoot : ObjectPtr(own));
    lua_pushvalue(thread, chunk);
    const bool made = LuaBinding::protectedCall(thread, 1, 0, [&roots](lua_State* S) {
        PushStandInTables(S);  // slots 2 and 3
        PushEnvironment(S, roots, 2, 3);
        lua_setupvalue(S, 1, 1);  // the chunk's _ENV
        return 0;
    });
    if (!made) {
        const char* text = lua_tostring(thread, -1);
        message = text != nullptr ? text : "not enough memory";
        lua_pop(thread, 1);
    }
    return made;
}

// Reads the file at `path` whole into `text`: Ran, or NotCompiled (cannot be read, or is no
// regular file: a pipe or a device would hold the load or feed it without end) or Refused
// (larger than kMaxFileBytes), with the reason in `message`. Reads one byte beyond the cap
// at most, so a file that grows meanwhile is refused as well.
FileRun ReadWhole(const char* path, std::string& text, std::string& message)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        message = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return FileRun::NotCompiled;
    }
    const std::string cap = std::to_string(kMaxFileBytes);
    struct stat info;
    FileRun outcome = FileRun::Ran;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        message = std::string("cannot read ") + path + ": not a regular file";
        outcome = FileRun::NotCompiled;
    } else if (info.st_size > static_cast<off_t>(kMaxFileBytes)) {
        message = "the file has " + std::to_string(info.st_size) +
                  " bytes, more than a configuration file may (" + cap + ")";
        outcome = FileRun::Refused;
    } else {
        text.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t done = 0;
        while (outcome == FileRun::Ran) {
            if (done == text.size()) {
                if (text.size() > kMaxFileBytes) {
                    message = "the file grew while it was read, beyond what a configuration file may have (" +
                              cap + " bytes)";
                    outcome = FileRun::Refused;
                    break;
                }
                text.resize(std::min(kMaxFileBytes + 1, text.size() * 2));
            }
            ssize_t got = ::read(fd, &text[done], text.size() - done);
            if (got > 0) {
                done += static_cast<std::size_t>(got);
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                message = std::string("cannot read ") + path + ": " + std::strerror(errno);
                outcome = FileRun::NotCompiled;
            }
        }
        text.resize(outcome == FileRun::Ran ? done : 0);
    }
    ::close(fd);
    return outcome;
}

// As Lua's own file loader: a UTF-8 byte order mark is dropped, and a first line that starts
// with '#' is dropped (its line end kept, so that line numbers stay those of the file).
void SkipFirstLine(std::string& text)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    if (!text.empty() && text[0] == '#') {
        text.erase(0, std::min(text.find('\n'), text.size()));
    }
}

}  // namespace

long FileInstructionLimit(std::size_t bytes)
{
    return kInstructionsPerFile + kInstructionsPerByte * static_cast<long>(bytes);
}

std::size_t FileMemoryLimit(std::size_t bytes)
{
    return kMemoryPerFile + kMemoryPerByte * bytes;
}

FileRun RunConfigurationFile(lua_State* L, const char* path, Object* own, std::string& message)
{
    std::string source;
    FileRun read = ReadWhole(path, source, message);
    if (read != FileRun::Ran) {
        return read;
    }
    std::size_t bytes = source.size();
    SkipFirstLine(source);
    if (!lua_checkstack(L, 2)) {
        message = "stack overflow";
        return FileRun::NotCompiled;
    }
    int top = lua_gettop(L);
    lua_State* thread = nullptr;  // held on L's stack for the run
    if (!LuaBinding::protectedCall(L, 0, 1, [&thread](lua_State* S) {
            thread = lua_newthread(S);
            return 1;
        })) {
        const char* text = lua_tostring(L, -1);
        message = text != nullptr ? text : "not enough memory";
        lua_settop(L, top);
        return FileRun::Refused;
    }
    FileRun outcome = FileRun::Ran;
    if (!lua_checkstack(thread, 12)) {
        message = "stack overflow";
        outcome = FileRun::NotCompiled;
    } else if (luaL_loadbufferx(thread, source.data(), source.size(), ("@" + std::string(path)).c_str(),
                                "t") != LUA_OK) {
        const char* text = lua_tostring(thread, -1);
        message = text != nullptr ? text : "";
        outcome = FileRun::NotCompiled;
    } else {
        int chunk = lua_gettop(thread);
        if (!SetEnvironment(thread, chunk, own, message)) {
            lua_settop(L, top);
            return FileRun::Refused;
        }
        lua_pushvalue(thread, chunk);

        Run run{};
        run.thread = thread;
        run.chunk = lua_topointer(thread, chunk);
        run.instructionsLeft = FileInstructionLimit(bytes);
        run.memoryLimit = static_cast<long long>(FileMemoryLimit(bytes));
        run.cpuStart = ThreadCpuSeconds();
        run.nextTimeCheck = std::chrono::steady_clock::now() + Seconds(kFileSeconds);
        run.outer = t_runs;
        int status;
        {
            AllocatorGuard bounded(L, run);
            t_runs = &run;
            lua_sethook(thread, &Hook, LUA_MASKCALL | LUA_MASKCOUNT, 1);
            status = lua_pcall(thread, 0, 0, 0);
            lua_sethook(thread, nullptr, 0, 0);
            t_runs = run.outer;
        }
        if (status != LUA_OK) {
            const char* text = lua_tostring(thread, -1);
            message = text != nullptr ? text : "(error object is not a string)";
            if (status == LUA_ERRMEM && run.memoryRefusal[0] != '\0') {
                message = run.memoryRefusal;
            }
            outcome = run.refused || status == LUA_ERRMEM ? FileRun::Refused : FileRun::Raised;
        }
    }
    lua_settop(L, top);
    if (outcome == FileRun::Refused) {
        // What the refused file built is garbage now: it goes at once, not at some later
        // cycle (protected: a finalizer may raise).
        lua_pushcfunction(L, &CollectAll);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            lua_pop(L, 1);
        }
    }
    return outcome;
}

}  // namespace Prefvault
}  // namespace VESPERLIB
