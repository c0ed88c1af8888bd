#include "Protocol.h"

#include <cstring>
#include <string>

namespace Interactions {
namespace Protocol {

namespace {

constexpr FieldKind I = FieldKind::Integer;
constexpr FieldKind C = FieldKind::Text;
constexpr FieldKind Z = FieldKind::Zero;
// Integer and received rows carry this source too, beside a null default text.
constexpr DefaultSource L = DefaultSource::Literal;

// Supplies two initialisers, the pointer and the element count. It needs a real array: with a
// pointer, sizeof would give a wrong count.
#define FIELDS(array) array, sizeof(array) / sizeof(array[0])

// ---- frames the client sends -------------------------------------------------------------

constexpr FieldSpec kLoginReq[] = {
    {"cSecretKey", C, 48, 32, nullptr, DefaultSource::SecretKey},
    {"cVendorKey", C, 80, 64, nullptr, DefaultSource::VendorKey},
};
constexpr FieldSpec kHeartbeatReq[] = {
    {"iStatus", I, 48, 4, nullptr, L},  {"iCpu", I, 52, 4, nullptr, L},     {"iMemory", I, 56, 4, nullptr, L},
    {"iStorage", I, 60, 4, nullptr, L}, {"iNetwork", I, 64, 4, nullptr, L},
};
constexpr FieldSpec kStartPushRes[] = {
    {"cVideoFormat", C, 48, 32, "unknown", L},  {"cVideoDimension", C, 80, 32, "0x0", L},
    {"cVideoFPS", C, 112, 32, "0.00", L},       {"cVideoBitrate", C, 144, 32, "0", L},
    {"cAudioFormat", C, 176, 32, "unknown", L}, {"cAudioSampleRate", C, 208, 32, "0", L},
    {"cAudioChannelCount", C, 240, 32, "1", L}, {"cAudioBitrate", C, 272, 32, "0", L},
    {"iRetCode", I, 304, 4, nullptr, L},
};
constexpr FieldSpec kRetCodeOnly[] = {
    {"iRetCode", I, 48, 4, nullptr, L},
};
constexpr FieldSpec kAlarmReq[] = {
    {"iAlarmCode", I, 48, 4, nullptr, L},
};
constexpr FieldSpec kOverlayAddRes[] = {
    {"iResourcesID", I, 48, 4, nullptr, L},
    {"iRetCode", I, 52, 4, nullptr, L},
};
constexpr FieldSpec kOverlayDelRes[] = {
    {"iResourcesID", I, 48, 4, nullptr, L},
    {"", Z, 52, 4, nullptr, L},
};
constexpr FieldSpec kGetPushParamsReq[] = {
    {"cInputVideoFPS", C, 48, 32, "0", L},
};

constexpr OutgoingSpec kOutgoing[] = {
    {"C2S_LOGIN_REQ", C2S_LOGIN_REQ, 144, BodyRule::TableRequired, FIELDS(kLoginReq)},
    {"C2S_HEARTBEAT_REQ", C2S_HEARTBEAT_REQ, 68, BodyRule::TableRequired, FIELDS(kHeartbeatReq)},
    {"S2C_START_PUSH_RES", S2C_START_PUSH_RES, 308, BodyRule::TableRequired, FIELDS(kStartPushRes)},
    {"S2C_STOP_PUSH_RES", S2C_STOP_PUSH_RES, 52, BodyRule::AnyBody, FIELDS(kRetCodeOnly)},
    {"C2S_ALARM_REQ", C2S_ALARM_REQ, 52, BodyRule::TableRequired, FIELDS(kAlarmReq)},
    {"C2S_STOP_PUSH_REQ", C2S_STOP_PUSH_REQ, 48, BodyRule::AnyBody, nullptr, 0},
    {"S2C_OVERLAY_ADD_RES", S2C_OVERLAY_ADD_RES, 56, BodyRule::TableRequired, FIELDS(kOverlayAddRes)},
    {"S2C_OVERLAY_DEL_RES", S2C_OVERLAY_DEL_RES, 56, BodyRule::TableRequired, FIELDS(kOverlayDelRes)},
    {"S2C_CMD_RES", S2C_CMD_RES, 52, BodyRule::TableRequired, FIELDS(kRetCodeOnly)},
    {"C2S_GET_PUSH_PARAMETERS_REQ", C2S_GET_PUSH_PARAMETERS_REQ, 80, BodyRule::TableRequired,
     FIELDS(kGetPushParamsReq)},
};

constexpr size_t kOutgoingCount = sizeof(kOutgoing) / sizeof(kOutgoing[0]);

// The lengths of the outgoing names, so that a lookup compares lengths before bytes.
struct NameLengths {
    size_t of[kOutgoingCount];
};

constexpr NameLengths OutgoingNameLengths()
{
    NameLengths lengths{};
    for (size_t i = 0; i < kOutgoingCount; ++i) {
        lengths.of[i] = std::char_traits<char>::length(kOutgoing[i].name);
    }
    return lengths;
}

constexpr NameLengths kOutgoingNameLengths = OutgoingNameLengths();

// ---- frames the client receives ------------------------------------------------------------
// Width 0 marks a text field that runs to the end of the received frame.

const FieldSpec kStartPushReqV1[] = {
    {"iType", I, 48, 4, nullptr, L},
    {"cPushUrl", C, 52, 256, nullptr, L},
    {"cWatermark", C, 308, 0, nullptr, L},
};
// The wider cPushUrl moves cWatermark from 308 (52 + 256) to 1076 (52 + 1024), so reading a frame
// with the other layout would split the URL in the wrong place.
const FieldSpec kStartPushReqV2[] = {
    {"iType", I, 48, 4, nullptr, L},
    {"cPushUrl", C, 52, 1024, nullptr, L},
    {"cWatermark", C, 1076, 0, nullptr, L},
};
// Eight integers fill 48 to 79; cContent takes whatever the frame has from 80 on.
const FieldSpec kOverlayAddReq[] = {
    {"iResourcesID", I, 48, 4, nullptr, L}, {"iType", I, 52, 4, nullptr, L},
    {"iLocation", I, 56, 4, nullptr, L},    {"iXVal", I, 60, 4, nullptr, L},
    {"iYVal", I, 64, 4, nullptr, L},        {"iXLength", I, 68, 4, nullptr, L},
    {"iYLength", I, 72, 4, nullptr, L},     {"iReserve", I, 76, 4, nullptr, L},
    {"cContent", C, 80, 0, nullptr, L},
};
const FieldSpec kOverlayDelReq[] = {
    {"iResourcesID", I, 48, 4, nullptr, L},
};
const FieldSpec kCmdReq[] = {
    {"iCMD", I, 48, 4, nullptr, L},
    {"iReserve", I, 52, 4, nullptr, L},
};
// cParameters has a fixed width because iRetCode follows it, at 48 + 1024 = 1072.
const FieldSpec kGetPushParamsRes[] = {
    {"cParameters", C, 48, 1024, nullptr, L},
    {"iRetCode", I, 1072, 4, nullptr, L},
};

// One row for each code, since the search looks at the code alone. The S2C_START_PUSH_REQ row is
// the version 1 layout.
const IncomingSpec kIncoming[] = {
    {"C2S_LOGIN_RES", C2S_LOGIN_RES, FIELDS(kRetCodeOnly)},
    {"C2S_HEARTBEAT_RES", C2S_HEARTBEAT_RES, FIELDS(kRetCodeOnly)},
    {"S2C_START_PUSH_REQ", S2C_START_PUSH_REQ, FIELDS(kStartPushReqV1)},
    {"S2C_STOP_PUSH_REQ", S2C_STOP_PUSH_REQ, nullptr, 0},
    {"C2S_ALARM_RES", C2S_ALARM_RES, FIELDS(kRetCodeOnly)},
    {"C2S_STOP_PUSH_RES", C2S_STOP_PUSH_RES, FIELDS(kRetCodeOnly)},
    {"S2C_OVERLAY_ADD_REQ", S2C_OVERLAY_ADD_REQ, FIELDS(kOverlayAddReq)},
    {"S2C_OVERLAY_DEL_REQ", S2C_OVERLAY_DEL_REQ, FIELDS(kOverlayDelReq)},
    {"S2C_CMD_REQ", S2C_CMD_REQ, FIELDS(kCmdReq)},
    {"C2S_GET_PUSH_PARAMETERS_RES", C2S_GET_PUSH_PARAMETERS_RES, FIELDS(kGetPushParamsRes)},
};
const IncomingSpec kStartPushReqOtherVersions = {"S2C_START_PUSH_REQ", S2C_START_PUSH_REQ,
                                                 FIELDS(kStartPushReqV2)};

#undef FIELDS

}  // namespace

const OutgoingSpec* OutgoingMessages(size_t* count)
{
    *count = sizeof(kOutgoing) / sizeof(kOutgoing[0]);
    return kOutgoing;
}

const OutgoingSpec* FindOutgoing(const char* name, size_t length)
{
    for (size_t i = 0; i < kOutgoingCount; ++i) {
        if (kOutgoingNameLengths.of[i] == length && std::memcmp(kOutgoing[i].name, name, length) == 0) {
            return &kOutgoing[i];
        }
    }
    return nullptr;
}

const IncomingSpec* FindIncoming(uint32_t code, uint32_t version)
{
    // Must come before the table search, which would return the version 1 layout for this code.
    // Every version but 1, including 0, gets the wider layout; for other codes the version is
    // ignored.
    if (code == S2C_START_PUSH_REQ && version != 1) {
        return &kStartPushReqOtherVersions;
    }
    for (const IncomingSpec& spec : kIncoming) {
        if (spec.code == code) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace Protocol
}  // namespace Interactions
