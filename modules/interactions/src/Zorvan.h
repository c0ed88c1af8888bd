// Interactions::Zorvan, the script-visible client of the ZORVAN interaction server
// ("ZorvanInteraction"): the connection worker of ZorvanLink plus the conversions between
// script tables and frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vesper_luabind/LuaBind.h>

#include "ZorvanLink.h"

namespace Interactions {

// The counted base comes first: GCC 12 otherwise warns (falsely) that the base's
// "delete this" frees a pointer at an offset into the object.
class Zorvan : public VESPERLIB::LuaBinding::RefCountedObjectType<int>, public ZorvanLink {
public:
    // `secretKey` and `vendorKey` are this client's defaults for the login keys; null
    // takes the compiled-in defaults.
    Zorvan(std::string name, std::string host, uint16_t port, std::string clientId, const char* secretKey,
           const char* vendorKey);
    ~Zorvan() override;

    // The script-visible members of the worker, declared here so that every bound member
    // is a member of this class (a member pointer to a base member, adjusted on each call,
    // trips UBSan's vptr check under GCC).
    void ClearPending() { ZorvanLink::ClearPending(); }
    int GetCurrentSession() { return ZorvanLink::GetCurrentSession(); }
    int GetTimeToLastHeartbeat() { return ZorvanLink::GetTimeToLastHeartbeat(); }
    bool Start() { return ZorvanLink::Start(); }
    bool Stop() { return ZorvanLink::Stop(); }
    void Reset() { ZorvanLink::Reset(); }

    // State word, or the state with the error kind and text, or "MSG_PENDING" with the
    // decoded pending message.
    int CheckStatus(lua_State* L);
    // (command, body) -> true when the frame was written to the connection.
    int SendMessage(lua_State* L);

    // Pushes the table of a received frame; pushes nothing and returns 0 for fewer bytes
    // than a header.
    static int ParseAndPushMessage(lua_State* L, const uint8_t* frame, size_t size);

private:
    std::string m_secretKey;
    std::string m_vendorKey;
};

}  // namespace Interactions
