// interactions_testkit: the test server, standard-stream capture and a few process
// figures for the script tests. Test-only module.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <vesper_luabind/Module.h>

#include "FdCapture.h"
#include "TestServer.h"

using InteractionsTest::FdCapture;
using InteractionsTest::TestServer;

namespace {

// Registry names of the two metatables. They differ so that luaL_checkudata raises a Lua error
// when a capture is passed where a server is expected, or the reverse.
const char kServerType[] = "interactions.testkit.server";
const char kCaptureType[] = "interactions.testkit.capture";

// Payload of a capture userdata. Lua frees the block without running C++ destructors, so it holds
// plain pointers, which CaptureGc deletes.
struct Capture {
    FdCapture* out;
    FdCapture* err;
};

// Returns the pointer inside the userdata by reference, so ServerClose can null it in place. An
// argument of another type raises a Lua error here.
TestServer*& ServerSlot(lua_State* L)
{
    return *static_cast<TestServer**>(luaL_checkudata(L, 1, kServerType));
}

TestServer* CheckServer(lua_State* L)
{
    TestServer* s = ServerSlot(L);
    // Null means close() has already run. The userdata outlives its server for as long as a script
    // refers to it.
    if (s == nullptr) {
        // Does not return: luaL_error leaves the function, so callers can use the result of
        // CheckServer without a null test.
        luaL_error(L, "test server is closed");
    }
    return s;
}

void PushString(lua_State* L, const std::string& s)
{
    // The length is passed explicitly so that zero bytes inside the data reach the script.
    lua_pushlstring(L, s.data(), s.size());
}

int ServerNew(lua_State* L)
{
    auto** slot = static_cast<TestServer**>(lua_newuserdata(L, sizeof(TestServer*)));
    *slot = nullptr;
    // The slot is nulled before the metatable brings in __gc, and the server is created after
    // that. If anything fails in between, the finalizer finds null or a whole object, not stray
    // memory.
    luaL_setmetatable(L, kServerType);
    *slot = new TestServer();
    if (!(*slot)->Ok()) {
        // The server is not deleted here: the userdata already owns it, and its finalizer deletes
        // it once the collector reaches it.
        return luaL_error(L, "test server could not listen");
    }
    return 1;
}

int ServerClose(lua_State* L)
{
    TestServer*& s = ServerSlot(L);
    // Serves as both close() and __gc. Nulling the slot makes a second run harmless, since
    // deleting null does nothing, so a closed server can still be collected.
    delete s;
    s = nullptr;
    return 0;
}

int ServerPort(lua_State* L)
{
    lua_pushinteger(L, CheckServer(L)->Port());
    return 1;
}

int ServerAccepted(lua_State* L)
{
    lua_pushinteger(L, CheckServer(L)->Accepted());
    return 1;
}

int ServerWaitAccepted(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const int count = static_cast<int>(luaL_checkinteger(L, 2));
    // Milliseconds, 5000 when the argument is absent or nil. A wait that does not succeed comes
    // back as a boolean, leaving the test to decide what to assert.
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForAccepted(count, ms));
    return 1;
}

// send(bytes [, {chunk sizes}])
int ServerSend(lua_State* L)
{
    TestServer* s = CheckServer(L);
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 2, &length);
    // A fixed array rather than a vector: the checks below may raise a Lua error, which can skip
    // destructors, and plain numbers need none.
    size_t chunks[64];
    size_t chunkCount = 0;
    if (!lua_isnoneornil(L, 3)) {
        luaL_checktype(L, 3, LUA_TTABLE);
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 3));
        // Sizes after the 64th are ignored. Each value is popped once read, so the stack does not
        // grow with the table.
        for (lua_Integer i = 1; i <= n && chunkCount < 64; ++i) {
            lua_rawgeti(L, 3, i);
            chunks[chunkCount++] = static_cast<size_t>(luaL_checkinteger(L, -1));
            lua_pop(L, 1);
        }
    }
    // The string and vector are built only after the last argument check. Without a table the
    // vector is empty.
    const bool ok = s->Send(std::string(bytes, length), std::vector<size_t>(chunks, chunks + chunkCount));
    lua_pushboolean(L, ok);
    return 1;
}

int ServerReceived(lua_State* L)
{
    TestServer* s = CheckServer(L);
    if (lua_isnoneornil(L, 2)) {
        PushString(L, s->Received());
    } else {
        const lua_Integer index = luaL_checkinteger(L, 2);
        // Scripts count connections from 1 and the server from 0, so received(1) reads
        // ReceivedOn(0). An index below 1 gives an empty string and never reaches the unsigned
        // cast, where -1 would become a huge number.
        PushString(L, index >= 1 ? s->ReceivedOn(static_cast<size_t>(index - 1)) : std::string());
    }
    return 1;
}

int ServerFrames(lua_State* L)
{
    // Works on a copy, so the table's size and contents agree even if more frames arrive while it
    // is being filled.
    const std::vector<std::string> frames = CheckServer(L)->Frames();
    lua_createtable(L, static_cast<int>(frames.size()), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        PushString(L, frames[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int ServerWaitFrames(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const lua_Integer count = luaL_checkinteger(L, 2);
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForFrames(static_cast<size_t>(count), ms));
    return 1;
}

int ServerWaitBytes(lua_State* L)
{
    TestServer* s = CheckServer(L);
    const lua_Integer count = luaL_checkinteger(L, 2);
    const int ms = static_cast<int>(luaL_optinteger(L, 3, 5000));
    lua_pushboolean(L, s->WaitForBytes(static_cast<size_t>(count), ms));
    return 1;
}

int ServerWaitPeerClose(lua_State* L)
{
    TestServer* s = CheckServer(L);
    // The timeout is the second argument here, not the third, because this wait takes no count.
    const int ms = static_cast<int>(luaL_optinteger(L, 2, 5000));
    lua_pushboolean(L, s->WaitForPeerClose(ms));
    return 1;
}

int ServerCloseClient(lua_State* L)
{
    CheckServer(L)->CloseClient();
    return 0;
}

int ServerPause(lua_State* L)
{
    TestServer* s = CheckServer(L);
    // Follows Lua truth: a missing argument, nil or false resumes reading, while other values, 0
    // included, pause it.
    s->PauseReading(lua_toboolean(L, 2) != 0);
    return 0;
}

int ServerRefuse(lua_State* L)
{
    CheckServer(L)->Refuse();
    return 0;
}

int ServerListen(lua_State* L)
{
    lua_pushboolean(L, CheckServer(L)->Listen());
    return 1;
}

int ServerStall(lua_State* L)
{
    lua_pushboolean(L, CheckServer(L)->Stall());
    return 1;
}

// ---- capture of both standard streams -------------------------------------------------

Capture* CheckCapture(lua_State* L)
{
    return static_cast<Capture*>(luaL_checkudata(L, 1, kCaptureType));
}

int CaptureNew(lua_State* L)
{
    auto* c = static_cast<Capture*>(lua_newuserdata(L, sizeof(Capture)));
    c->out = nullptr;
    c->err = nullptr;
    // Both pointers are null before the finalizer is attached, so CaptureGc can run safely on a
    // capture that is only partly built.
    luaL_setmetatable(L, kCaptureType);
    c->out = new FdCapture(1);
    c->err = new FdCapture(2);
    // Tested after both objects exist. On failure the finalizer disposes of the pair, including
    // the one that succeeded.
    if (!c->out->Ok() || !c->err->Ok()) {
        return luaL_error(L, "standard streams could not be captured");
    }
    return 1;
}

int CaptureStop(lua_State* L)
{
    Capture* c = CheckCapture(L);
    // Stopping restores the streams but keeps the objects, so out() and err() can still be called
    // afterwards. The pointers are null only once the finalizer has run.
    if (c->out != nullptr) {
        c->out->Restore();
    }
    if (c->err != nullptr) {
        c->err->Restore();
    }
    return 0;
}

int CaptureGc(lua_State* L)
{
    Capture* c = CheckCapture(L);
    delete c->out;
    delete c->err;
    c->out = nullptr;
    c->err = nullptr;
    return 0;
}

int CaptureOut(lua_State* L)
{
    Capture* c = CheckCapture(L);
    PushString(L, c->out != nullptr ? c->out->Text() : std::string());
    return 1;
}

int CaptureErr(lua_State* L)
{
    Capture* c = CheckCapture(L);
    PushString(L, c->err != nullptr ? c->err->Text() : std::string());
    return 1;
}

// ---- process figures --------------------------------------------------------------------

int NowMs(lua_State* L)
{
    timespec now{};
    // The monotonic clock is not moved by changes to the system date, so differences between two
    // readings are usable as durations. 12 s and 345678901 ns give 12345.
    clock_gettime(CLOCK_MONOTONIC, &now);
    lua_pushinteger(L, static_cast<lua_Integer>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return 1;
}

int FdCount(lua_State* L)
{
    lua_Integer count = 0;
    // Entries starting with a dot are \".\" and \"..\". With 0, 1 and 2 open the listing also
    // shows its own descriptor: four are counted, and the decrement leaves 3. If the directory
    // cannot be opened the result is 0.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
        --count;  // the descriptor of the listing itself
    }
    lua_pushinteger(L, count);
    return 1;
}

// Finds the first line that starts with the field name and reads the number after it. The name
// must include the colon. For \"VmRSS:   1234 kB\", stoll skips the blanks and stops at the unit,
// giving 1234. The result is -1 when the file cannot be read or has no such line.
lua_Integer StatusField(const char* path, const char* field)
{
    std::ifstream in(path);
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) {
            return static_cast<lua_Integer>(std::stoll(line.substr(n)));
        }
    }
    return -1;
}

int RssKb(lua_State* L)
{
    lua_pushinteger(L, StatusField("/proc/self/status", "VmRSS:"));
    return 1;
}

int ThreadCount(lua_State* L)
{
    lua_pushinteger(L, StatusField("/proc/self/status", "Threads:"));
    return 1;
}

// The ids of the process's threads ({ [tid] = true }). A joined thread can still be listed for
// a moment while it finishes exiting, so tests follow particular threads by id rather than
// compare counts.
int ThreadIds(lua_State* L)
{
    lua_newtable(L);
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                lua_pushboolean(L, 1);
                // The key is the directory entry's name, a string: a script must look up
                // ids[\"1234\"], not ids[1234].
                lua_setfield(L, -2, entry->d_name);
            }
        }
        closedir(dir);
    }
    return 1;
}

// "address" or "thread" when built with a sanitizer, whose quarantine and shadow memory
// make resident size no measure of leaks (the sanitizer checks those itself).
int Sanitizer(lua_State* L)
{
#if defined(__SANITIZE_ADDRESS__)
    // Chosen at compile time from the compiler's own macros; the script gets nil when neither is
    // defined.
    lua_pushliteral(L, "address");
#elif defined(__SANITIZE_THREAD__)
    lua_pushliteral(L, "thread");
#else
    lua_pushnil(L);
#endif
    return 1;
}

// The null pair ends the list for luaL_setfuncs, so new entries go above it.
const luaL_Reg kServerMethods[] = {
    {"accepted", ServerAccepted},
    {"close", ServerClose},
    {"close_client", ServerCloseClient},
    {"frames", ServerFrames},
    {"listen", ServerListen},
    {"pause", ServerPause},
    {"port", ServerPort},
    {"received", ServerReceived},
    {"refuse", ServerRefuse},
    {"send", ServerSend},
    {"stall", ServerStall},
    {"wait_accepted", ServerWaitAccepted},
    {"wait_bytes", ServerWaitBytes},
    {"wait_frames", ServerWaitFrames},
    {"wait_peer_close", ServerWaitPeerClose},
    {nullptr, nullptr},
};

const luaL_Reg kCaptureMethods[] = {
    {"err", CaptureErr},
    {"out", CaptureOut},
    {"stop", CaptureStop},
    {nullptr, nullptr},
};

// Must stay a true array, not a pointer: luaL_newlib takes the table's size from its length.
const luaL_Reg kFunctions[] = {
    {"capture", CaptureNew},
    {"fd_count", FdCount},
    {"now_ms", NowMs},
    {"rss_kb", RssKb},
    {"sanitizer", Sanitizer},
    {"server", ServerNew},
    {"thread_count", ThreadCount},
    {"thread_ids", ThreadIds},
    {nullptr, nullptr},
};

// Creates the metatable under the given registry name, where luaL_setmetatable and luaL_checkudata
// find it later, and leaves the Lua stack as it was.
void NewClass(lua_State* L, const char* name, const luaL_Reg* methods, lua_CFunction gc)
{
    luaL_newmetatable(L, name);
    // Methods get a table of their own instead of using the metatable as __index, so a script
    // cannot reach __gc as a method of the object.
    lua_newtable(L);
    luaL_setfuncs(L, methods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

int Register(lua_State* L)
{
    // Both metatables are registered before the function table is returned, so they exist by the
    // time a script can call server() or capture().
    NewClass(L, kServerType, kServerMethods, ServerClose);
    NewClass(L, kCaptureType, kCaptureMethods, CaptureGc);
    luaL_newlib(L, kFunctions);
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(interactions_testkit, Register)
