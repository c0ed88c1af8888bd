// capgate_driversim: the simulated capture drivers for the script tests.
//
//   local sim = require "capgate_driversim"
//   local driver = sim.fifo()                -- a FIFO standing in for a driver's /proc file
//   driver:path()
//   local records, faults = driver:take("vin")   -- every record written since the last take,
//                                                 -- decoded field by field; faults: texts
//   driver:close()                          -- the driver goes away (its read end closes)
//   local lone = sim.fifo_without_reader(ms) -- a FIFO nobody reads; a blocked open is let
//   lone:path(); lone:rescued()              -- go after ms (rescued() is then true)
//   local stalled = sim.stalled_fifo(ms)     -- a driver that stays but stops reading; it
//   stalled:path(); stalled:rescued()        -- goes away after ms to let a blocked write go
//   stalled:resume("vin")                    -- it reads again: as take()
//   sim.decode("ain", bytes)                 -- the same for bytes read from a file
//   local cap = sim.limit_file_size(n)       -- cuts writes to regular files at n bytes
//   cap:restore()                            -- also done by collection
//   sim.child_fd_listing()                   -- `ls -l /proc/self/fd/` as a started program
//                                            -- sees it: the descriptors it inherited
//
// Test-only module; never installed.
#include <spawn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include <vesper_luabind/Module.h>

#include "vesper_testsupport/FileSizeLimit.h"
#include "vesper_testsupport/LuaClass.h"

#include "DriverSim.h"

namespace {

using CapgateTest::DecodedRecord;
using CapgateTest::FifoDriver;
using CapgateTest::ReaderlessFifo;
using CapgateTest::RecordKind;
using CapgateTest::StalledDriver;
using VesperTest::FileSizeLimit;

const char kFifoType[] = "capgate.driversim.fifo";
const char kLimitType[] = "capgate.driversim.limit";
const char kLoneType[] = "capgate.driversim.lone";
const char kStalledType[] = "capgate.driversim.stalled";

template <class T>
T*& Slot(lua_State* L, const char* type)
{
    return *static_cast<T**>(luaL_checkudata(L, 1, type));
}

// A new userdata of `type` owning a T made from `args`; a script error when it cannot be made.
template <class T, class... Args>
int PushOwned(lua_State* L, const char* type, const char* failure, Args... args)
{
    auto** slot = static_cast<T**>(lua_newuserdata(L, sizeof(T*)));
    *slot = nullptr;
    luaL_setmetatable(L, type);
    *slot = new (std::nothrow) T(args...);
    if (*slot == nullptr || !(*slot)->Ok()) {
        delete *slot;
        *slot = nullptr;
        return luaL_error(L, "%s", failure);
    }
    return 1;
}

// The T of the userdata at 1; an argument error once it has been released.
template <class T>
T* Live(lua_State* L, const char* type)
{
    T* object = Slot<T>(L, type);
    luaL_argcheck(L, object != nullptr, 1, "already closed");
    return object;
}

// close() and __gc: releases the T (nothing the second time).
template <class T, const char* type>
int Release(lua_State* L)
{
    T*& object = Slot<T>(L, type);
    delete object;
    object = nullptr;
    return 0;
}

RecordKind CheckKind(lua_State* L, int index)
{
    static const char* const kinds[] = {"vin", "ain", nullptr};
    return luaL_checkoption(L, index, nullptr, kinds) == 0 ? RecordKind::Vin : RecordKind::Ain;
}

// Pushes the records (an array of field tables) and the faults (an array of texts, each
// naming the record it was found in).
int PushDecoded(lua_State* L, const std::vector<DecodedRecord>& records,
                const std::vector<std::string>& streamFaults)
{
    lua_createtable(L, static_cast<int>(records.size()), 0);
    lua_newtable(L);
    lua_Integer faultCount = 0;
    for (const std::string& fault : streamFaults) {
        lua_pushlstring(L, fault.data(), fault.size());
        lua_rawseti(L, -2, ++faultCount);
    }
    lua_Integer index = 0;
    for (const DecodedRecord& record : records) {
        ++index;
        lua_newtable(L);
        for (const auto& number : record.numbers) {
            lua_pushinteger(L, static_cast<lua_Integer>(number.second));
            lua_setfield(L, -2, number.first.c_str());
        }
        for (const auto& text : record.texts) {
            lua_pushlstring(L, text.second.data(), text.second.size());
            lua_setfield(L, -2, text.first.c_str());
        }
        lua_rawseti(L, -3, index);
        for (const std::string& fault : record.faults) {
            const std::string line = "record " + std::to_string(index) + ": " + fault;
            lua_pushlstring(L, line.data(), line.size());
            lua_rawseti(L, -2, ++faultCount);
        }
    }
    return 2;
}

int Fifo(lua_State* L)
{
    return PushOwned<FifoDriver>(L, kFifoType, "cannot make a driver FIFO");
}

// Decodes the bytes a driver read, records of the kind named at 2.
int PushRead(lua_State* L, const std::string& bytes)
{
    const RecordKind kind = CheckKind(L, 2);
    std::vector<std::string> faults;
    const std::vector<DecodedRecord> records = CapgateTest::DecodeStream(kind, bytes, &faults);
    return PushDecoded(L, records, faults);
}

int FifoTake(lua_State* L)
{
    return PushRead(L, Live<FifoDriver>(L, kFifoType)->Drain());
}

unsigned CheckRescueMs(lua_State* L)
{
    const lua_Integer rescueMs = luaL_checkinteger(L, 1);
    luaL_argcheck(L, rescueMs > 0 && rescueMs <= 60000, 1, "milliseconds, at most a minute");
    return static_cast<unsigned>(rescueMs);
}

int FifoWithoutReader(lua_State* L)
{
    return PushOwned<ReaderlessFifo>(L, kLoneType, "cannot make a FIFO", CheckRescueMs(L));
}

template <class T, const char* type>
int PathOf(lua_State* L)
{
    lua_pushstring(L, Live<T>(L, type)->Path().c_str());
    return 1;
}

template <class T, const char* type>
int RescuedOf(lua_State* L)
{
    lua_pushboolean(L, Live<T>(L, type)->Rescued() ? 1 : 0);
    return 1;
}

int StalledFifo(lua_State* L)
{
    return PushOwned<StalledDriver>(L, kStalledType, "cannot make a driver FIFO", CheckRescueMs(L));
}

int StalledResume(lua_State* L)
{
    return PushRead(L, Live<StalledDriver>(L, kStalledType)->Resume());
}

int Decode(lua_State* L)
{
    const RecordKind kind = CheckKind(L, 1);
    size_t length = 0;
    const char* bytes = luaL_checklstring(L, 2, &length);
    std::vector<std::string> faults;
    const std::vector<DecodedRecord> records =
        CapgateTest::DecodeStream(kind, std::string(bytes, length), &faults);
    return PushDecoded(L, records, faults);
}

int LimitFileSize(lua_State* L)
{
    const lua_Integer bytes = luaL_checkinteger(L, 1);
    luaL_argcheck(L, bytes >= 0, 1, "a size");
    return PushOwned<FileSizeLimit>(L, kLimitType, "cannot limit the file size",
                                    static_cast<uint64_t>(bytes));
}

int LimitRestore(lua_State* L)
{
    FileSizeLimit* limit = Slot<FileSizeLimit>(L, kLimitType);
    if (limit != nullptr) {
        limit->Restore();
    }
    return 0;
}

// Starts `ls -l /proc/self/fd/` the way a host starts a program (fork and exec, inheriting
// every descriptor not marked close-on-exec) and gives what it printed. The environment is
// left out: a sanitizer runtime preloaded into the test's interpreter must not be forced
// into the listing program.
int ChildFdListing(lua_State* L)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return luaL_error(L, "pipe: %s", strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char program[] = "ls";
    char longList[] = "-l";
    char folder[] = "/proc/self/fd/";
    char* argv[] = {program, longList, folder, nullptr};
    char pathVariable[] = "PATH=/usr/bin:/bin";
    char* envp[] = {pathVariable, nullptr};
    pid_t child = -1;
    const int failed = posix_spawnp(&child, "ls", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    char chunk[1024];
    for (;;) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            luaL_addlstring(&buffer, chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    if (failed == 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    luaL_pushresult(&buffer);
    if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return luaL_error(L, "the listing program failed");
    }
    return 1;
}

int Register(lua_State* L)
{
    static const luaL_Reg fifoMethods[] = {{"path", PathOf<FifoDriver, kFifoType>},
                                           {"take", FifoTake},
                                           {"close", Release<FifoDriver, kFifoType>},
                                           {nullptr, nullptr}};
    static const luaL_Reg limitMethods[] = {{"restore", LimitRestore}, {nullptr, nullptr}};
    static const luaL_Reg loneMethods[] = {{"path", PathOf<ReaderlessFifo, kLoneType>},
                                           {"rescued", RescuedOf<ReaderlessFifo, kLoneType>},
                                           {"close", Release<ReaderlessFifo, kLoneType>},
                                           {nullptr, nullptr}};
    static const luaL_Reg stalledMethods[] = {{"path", PathOf<StalledDriver, kStalledType>},
                                              {"resume", StalledResume},
                                              {"rescued", RescuedOf<StalledDriver, kStalledType>},
                                              {"close", Release<StalledDriver, kStalledType>},
                                              {nullptr, nullptr}};
    VesperTest::NewLuaClass(L, kFifoType, fifoMethods, Release<FifoDriver, kFifoType>);
    VesperTest::NewLuaClass(L, kLoneType, loneMethods, Release<ReaderlessFifo, kLoneType>);
    VesperTest::NewLuaClass(L, kLimitType, limitMethods, Release<FileSizeLimit, kLimitType>);
    VesperTest::NewLuaClass(L, kStalledType, stalledMethods, Release<StalledDriver, kStalledType>);
    static const luaL_Reg functions[] = {{"child_fd_listing", ChildFdListing},
                                         {"decode", Decode},
                                         {"fifo", Fifo},
                                         {"fifo_without_reader", FifoWithoutReader},
                                         {"limit_file_size", LimitFileSize},
                                         {"stalled_fifo", StalledFifo},
                                         {nullptr, nullptr}};
    luaL_newlib(L, functions);
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(capgate_driversim, Register)
