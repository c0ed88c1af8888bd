// Entry point of the interactions module: INTERACTIONS.SleepMs, INTERACTIONS.ZORVAN.createNew
// and the class "ZorvanInteraction".
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <vesper_luabind/LuaBind.h>

#include "Zorvan.h"

using Interactions::Zorvan;
using VESPERLIB::LuaBinding::RefCountedObjectPtr;

namespace {

// createNew(name, host, port, clientId [, secretKey [, vendorKey]]). Text arguments take
// strings or numbers; the port keeps its low 16 bits. The optional fifth and sixth
// arguments give this client its own defaults for the login keys (nil or absent: the
// compiled-in ones). All arguments are checked before anything with a destructor exists.
int createNew(lua_State* L)
{
    size_t nameLength = 0;
    size_t hostLength = 0;
    size_t idLength = 0;
    using namespace VESPERLIB::LuaBinding;
    const char* name = checkString(L, 1, &nameLength);
    const char* host = checkString(L, 2, &hostLength);
    const lua_Integer port = checkInteger(L, 3);
    const char* clientId = checkString(L, 4, &idLength);
    const char* secretKey = optString(L, 5, nullptr);
    const char* vendorKey = optString(L, 6, nullptr);
    Zorvan* client = nullptr;
    char failure[128] = {0};
    try {
        client = new Zorvan(std::string(name, nameLength), std::string(host, hostLength),
                            static_cast<uint16_t>(static_cast<uint64_t>(port) & 0xFFFFu),
                            std::string(clientId, idLength), secretKey, vendorKey);
    } catch (const std::exception& e) {
        snprintf(failure, sizeof failure, "%s", e.what());
    }
    if (client == nullptr) {
        return VESPERLIB::LuaBinding::scriptError(L, "%s", failure);
    }
    // A push that runs out of memory lets the client go before its error is raised.
    return pushCounted(L, client);
}

// Sleeps the calling thread; a negative time does not sleep.
void SleepMs(lua_Integer ms)
{
    if (ms <= 0) {
        return;
    }
    timespec left{};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// Registers INTERACTIONS and leaves it for `require`.
int Register(lua_State* L)
{
    using namespace VESPERLIB::LuaBinding;
    // clang-format off
    getGlobalNamespace(L)
        .beginNamespace("INTERACTIONS")
        .addFunction("SleepMs", &SleepMs)
        .beginNamespace("ZORVAN")
        .addCFunction("createNew", &createNew)
        .beginClass<Zorvan>("ZorvanInteraction")
        .addCFunction("CheckStatus", &Zorvan::CheckStatus)
        .addFunction("ClearPending", &Zorvan::ClearPending)
        .addFunction("GetCurrentSession", &Zorvan::GetCurrentSession)
        .addFunction("GetTimeToLastHeartbeat", &Zorvan::GetTimeToLastHeartbeat)
        .addFunction("Start", &Zorvan::Start)
        .addFunction("Stop", &Zorvan::Stop)
        .addFunction("Reset", &Zorvan::Reset)
        .addCFunction("SendMessage", &Zorvan::SendMessage)
        // Methods only: a script's client:CheckStatus() finds its method by a table read.
        .setPlainMethodLookup()
        .endClass()
        .endNamespace()
        .endNamespace();
    // clang-format on
    lua_getglobal(L, "INTERACTIONS");
    return 1;
}

}  // namespace

VESPER_LUA_MODULE(interactions, Register)
