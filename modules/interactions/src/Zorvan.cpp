#include "Zorvan.h"

#include <inttypes.h>
#include <string.h>

#include <utility>

#include "Codec.h"
#include "InteractionsConfig.h"
#include "Log.h"
#include "ScriptValues.h"

namespace Interactions {

namespace {

// Slots of SendMessage's arguments (slot 1 is the object).
constexpr int kCommandSlot = 2;
constexpr int kBodySlot = 3;

// explicit_bzero is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void Wipe(std::string& secret)
{
    if (!secret.empty()) {
        explicit_bzero(&secret[0], secret.size());
    }
}

}  // namespace

// Only null selects a compiled-in key; an empty string is kept as the client's own default.
Zorvan::Zorvan(std::string name, std::string host, uint16_t port, std::string clientId, const char* secretKey,
               const char* vendorKey)
    : ZorvanLink(std::move(name), std::move(host), port, std::move(clientId)),
      m_secretKey(secretKey != nullptr ? secretKey : INTERACTIONS_DEFAULT_SECRET_KEY),
      m_vendorKey(vendorKey != nullptr ? vendorKey : INTERACTIONS_DEFAULT_VENDOR_KEY)
{}

Zorvan::~Zorvan()
{
    // Stopped here, before this object's members go, not only in the base.
    Stop();
    Wipe(m_secretKey);
    Wipe(m_vendorKey);
}

// The return value is the number of results for Lua: 3 after a failure, 1 for a plain state word,
// and 1 or 2 with a pending frame, depending on whether it decodes.
int Zorvan::CheckStatus(lua_State* L)
{
    // The frame is copied out under the lock and pushed after it is released: building the
    // table may raise a memory error, which must not leave the lock held.
    uint8_t frame[Protocol::kMaxFrame];
    size_t size = 0;
    const Status s = GetStatusAndFrame(frame, &size);
    // Tested first, so a frame left from a failed connection is not shown. The error texts are
    // string literals in the link, so their pointers stay good after the lock is released.
    if (s.state == WorkerState::Retrying || s.state == WorkerState::Error) {
        lua_pushstring(L, WorkerStateName(s.state));
        lua_pushstring(L, s.errorKind);
        lua_pushstring(L, s.errorText);
        return 3;
    }
    // A frame waiting for the script is shown in place of the state word.
    if (s.state == WorkerState::Normal && s.pending) {
        lua_pushliteral(L, "MSG_PENDING");
        return 1 + ParseAndPushMessage(L, frame, size);
    }
    lua_pushstring(L, WorkerStateName(s.state));
    return 1;
}

int Zorvan::ParseAndPushMessage(lua_State* L, const uint8_t* frame, size_t size)
{
    DecodedMessage message;
    // The caller adds this 0 or 1 to its own result count, so nothing may be left on the stack
    // here.
    if (!DecodeFrame(frame, size, &message)) {
        Log(LogLevel::Err, "Invalid protocol get for parsing, drop it!");
        return 0;
    }
    if (message.spec == nullptr) {
        Log(LogLevel::L1, "Unsupported request/response code of %" PRIu32 ", drop a received packet.",
            message.code);
    }
    // Filled with raw sets.
    lua_createtable(L, 0, static_cast<int>(message.fieldCount) + 2);
    // Each entry pushes key and value, which puts the table at -3 for the raw set. The two extra
    // slots reserved above are for "version" and "code".
    lua_pushliteral(L, "version");
    lua_pushinteger(L, static_cast<lua_Integer>(message.version));
    lua_rawset(L, -3);
    // A message with an unknown code still yields a table; the script can recognise it by the
    // missing "code" key.
    if (message.spec != nullptr) {
        lua_pushliteral(L, "code");
        lua_pushstring(L, message.spec->name);
        lua_rawset(L, -3);
    }
    for (size_t i = 0; i < message.fieldCount; ++i) {
        const DecodedField& f = message.fields[i];
        lua_pushstring(L, f.name);
        if (f.isText) {
            lua_pushlstring(L, reinterpret_cast<const char*>(f.text), f.textLength);
        } else {
            lua_pushinteger(L, static_cast<lua_Integer>(f.integer));
        }
        lua_rawset(L, -3);
    }
    return 1;
}

int Zorvan::SendMessage(lua_State* L)
{
    // Nothing with a destructor lives in this frame: a conversion below may raise a
    // script error.
    if (!IsConnected()) {
        Log(LogLevel::Err, "Could not send messages while connection be broken!");
        lua_pushboolean(L, 0);
        return 1;
    }
    if (lua_type(L, kCommandSlot) != LUA_TSTRING) {
        Log(LogLevel::Err, "Invalid message command of 'SendMessage'");
        lua_pushboolean(L, 0);
        return 1;
    }
    size_t commandLength = 0;
    const char* command = lua_tolstring(L, kCommandSlot, &commandLength);
    const Protocol::OutgoingSpec* spec = Protocol::FindOutgoing(command, commandLength);
    if (spec == nullptr) {
        Log(LogLevel::L1, "WARNING: Unsupported message '%s', ignored!", PushRendering(L, kCommandSlot));
        lua_pushboolean(L, 0);
        return 1;
    }
    const bool bodyIsTable = lua_type(L, kBodySlot) == LUA_TTABLE;
    if (!bodyIsTable && spec->bodyRule == Protocol::BodyRule::TableRequired) {
        Log(LogLevel::Err, "Invalid message body!");
        lua_pushboolean(L, 0);
        return 1;
    }

    // Field values stay on the stack until the frame is built: texts point into them.
    luaL_checkstack(L, static_cast<int>(spec->fieldCount) + 4, "SendMessage");
    int32_t version = 1;
    if (bodyIsTable) {
        lua_getfield(L, kBodySlot, "version");
        version = IntegerField(L, -1, kBodySlot, "version", 1);
    }
    FieldValue values[Protocol::kMaxFields];
    if (bodyIsTable) {
        for (size_t i = 0; i < spec->fieldCount; ++i) {
            const Protocol::FieldSpec& field = spec->fields[i];
            if (field.kind == Protocol::FieldKind::Zero) {
                continue;
            }
            lua_getfield(L, kBodySlot, field.name);
            if (field.kind == Protocol::FieldKind::Integer) {
                const int type = lua_type(L, -1);
                if (type == LUA_TNUMBER || type == LUA_TSTRING) {
                    values[i].kind = FieldValue::Kind::Integer;
                    values[i].integer = IntegerField(L, -1, kBodySlot, field.name, 0);
                }
            } else {
                values[i] = TextField(L, -1);
            }
        }
    }

    uint8_t frame[Protocol::kMaxSentFrame];
    const LoginDefaults defaults{m_secretKey.c_str(), m_vendorKey.c_str()};
    const size_t length =
        EncodeFrame(*spec, version, ClientId().data(), ClientId().size(), values, defaults, frame);
    const SendResult result = SendFrame(frame, length, spec->code == Protocol::C2S_HEARTBEAT_REQ);
    explicit_bzero(frame, length);  // a login frame carries the keys; nothing was written beyond
    switch (result) {
    case SendResult::Sent:
        lua_pushboolean(L, 1);
        return 1;
    case SendResult::NotConnected:
        Log(LogLevel::Err, "Could not send messages while connection be broken!");
        break;
    case SendResult::Failed:
        Log(LogLevel::Err, "Send packet of '%s' fail!", PushRendering(L, kCommandSlot));
        break;
    }
    lua_pushboolean(L, 0);
    return 1;
}

}  // namespace Interactions
