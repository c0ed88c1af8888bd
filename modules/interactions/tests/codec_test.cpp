// Byte-exact frames of the ten messages the client sends, and the decoded fields of the
// ten it receives, including frames that end before their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Codec.h"

using namespace Interactions;
using namespace Interactions::Protocol;

namespace {

// An expected frame written field by field from the layout tables.
struct Bytes {
    // The whole frame, sized once by the constructor and zero filled, so a field that a row does
    // not write is expected to travel as zero bytes.
    std::vector<uint8_t> b;
    // Starts an expected frame: zeros of the full length, then the header that every message
    // shares. The body is added by chaining the setters below, and the finished bytes are taken
    // from b.
    Bytes(uint32_t code, size_t length, uint32_t version, const std::string& id) : b(length, 0)
    {
        // The header is four 32-bit numbers at 0, 4, 8 and 12: sync flag, message code, version
        // and the length of the whole frame, header included. It fills 16 bytes, so length must be
        // at least 16.
        U32(0, 0x1A2B3C4F).U32(4, code).U32(8, version).U32(12, static_cast<uint32_t>(length));
        // The identifier occupies bytes 16 to 47. A shorter frame, such as the header-only command
        // of 16 bytes, has no room for it, and writing it there would run past the vector.
        if (length >= 48) {
            Text(16, id);
        }
    }
    // Writes four bytes at a frame offset and returns the object, so that a row can chain its
    // fields in one expression. The offset is not checked: at + 4 must not exceed the length.
    Bytes& U32(size_t at, uint32_t v)
    {
        WriteU32(&b[at], v);
        return *this;
    }
    // The conversion to unsigned keeps the two's complement bits, so -2 is expected as 0xFFFFFFFE.
    Bytes& I32(size_t at, int32_t v) { return U32(at, static_cast<uint32_t>(v)); }
    // Copies the bytes of s without a terminator and without cutting them. The zero fill behind
    // them acts as the NUL, and a row that expects a cut text must pass it already cut. A text may
    // also end exactly at the frame end: "abcd" at 308 fills a frame of 312 bytes and leaves no
    // NUL.
    Bytes& Text(size_t at, const std::string& s)
    {
        std::memcpy(&b[at], s.data(), s.size());
        return *this;
    }
};

// One field value as a row gives it. The kind selects the member that Encode reads; the other one
// just holds 0 or an empty string.
struct Value {
    enum { Int, Str } kind;
    int32_t i;
    std::string s;
};
Value I(int32_t v)
{
    return Value{Value::Int, v, ""};
}
Value S(const std::string& v)
{
    return Value{Value::Str, 0, v};
}

// Runs the real encoder on a body given by field names and returns the frame it wrote. It also
// checks the returned length and the byte behind the frame, so each caller gets both checks. An
// unknown message name is reported and gives an empty vector.
std::vector<uint8_t> Encode(const char* name, const std::map<std::string, Value>& body, int32_t version = 1,
                            const std::string& id = "box-17",
                            LoginDefaults defaults = LoginDefaults{"908172", "B7391540"})
{
    const OutgoingSpec* spec = FindOutgoing(name, std::strlen(name));
    EXPECT_NE(spec, nullptr) << name;
    // EXPECT_NE records the failure but does not leave the function, so the null pointer has to be
    // handled here before it is used.
    if (spec == nullptr) {
        return {};
    }
    // The encoder takes its values by position in the spec, not by name. A field that the body
    // does not mention keeps the state FieldValue was constructed with, and the rows on defaults
    // rely on the encoder treating that as not given.
    FieldValue values[kMaxFields];
    for (size_t i = 0; i < spec->fieldCount; ++i) {
        // The lookup goes from the spec to the body, so a body name that the spec does not have is
        // ignored here. A misspelt name in a row shows up only as a difference in the bytes.
        auto it = body.find(spec->fields[i].name);
        if (it == body.end()) {
            continue;
        }
        if (it->second.kind == Value::Int) {
            values[i].kind = FieldValue::Kind::Integer;
            values[i].integer = it->second.i;
        } else {
            values[i].kind = FieldValue::Kind::Text;
            // The value points into the string held by body, without a copy. That works because
            // body outlives the call of EncodeFrame below. The length goes separately, so an empty
            // string is still a given text.
            values[i].text = it->second.s.data();
            values[i].length = it->second.s.size();
        }
    }
    // The eight spare bytes let the check behind the frame read out[n] even for the longest
    // message. The 0xEE fill also shows any byte inside the frame that the encoder leaves
    // unwritten, because the expected frames hold zeros there.
    std::vector<uint8_t> out(kMaxSentFrame + 8, 0xEE);
    const size_t n = EncodeFrame(*spec, version, id.data(), id.size(), values, defaults, out.data());
    EXPECT_EQ(n, spec->frameLength);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the frame";
    // Cutting the buffer to the returned length makes the comparison of vectors cover the length
    // as well as the content.
    out.resize(n);
    return out;
}

// One case: the message and body to encode, the version to send, and every byte that must come
// out. The name serves only to identify the case in a failure.
struct EncodeRow {
    const char* name;
    const char* message;
    std::map<std::string, Value> body;
    int32_t version;
    std::vector<uint8_t> expected;
};

}  // namespace

// Covers each outgoing message with given values, defaults or both, comparing whole frames, so a
// field at a wrong offset and a stray byte between fields both fail.
TEST(Encode, EveryMessageIsByteExact)
{
    const std::string id = "box-17";
    // Longer than the 32-byte field it is put into, so the row with all fields also shows the cut
    // to 31 bytes.
    const std::string text40(40, 'x');
    // Offsets are counted from the start of the frame, so the body begins at 48. The lowest 32-bit
    // integer is written as -2147483647 - 1 because 2147483648 does not fit an int before the
    // minus is applied. In the heartbeat rows, integers that are not given are expected as 0,
    // while several texts have defaults of their own.
    const std::vector<EncodeRow> rows = {
        {"login defaults",
         "C2S_LOGIN_REQ",
         {},
         1,
         Bytes(10000, 144, 1, id).Text(48, "908172").Text(80, "B7391540").b},
        {"login given keys",
         "C2S_LOGIN_REQ",
         {{"cSecretKey", S("s3")}, {"cVendorKey", S("v9")}},
         1,
         Bytes(10000, 144, 1, id).Text(48, "s3").Text(80, "v9").b},
        {"login keys cut to 31 and 63 bytes",
         "C2S_LOGIN_REQ",
         {{"cSecretKey", S(std::string(40, 'k'))}, {"cVendorKey", S(std::string(70, 'v'))}},
         1,
         Bytes(10000, 144, 1, id).Text(48, std::string(31, 'k')).Text(80, std::string(63, 'v')).b},
        {"heartbeat",
         "C2S_HEARTBEAT_REQ",
         {{"iStatus", I(1)},
          {"iCpu", I(-2)},
          {"iMemory", I(3)},
          {"iStorage", I(0x7fffffff)},
          {"iNetwork", I(-2147483647 - 1)}},
         1,
         Bytes(10002, 68, 1, id)
             .I32(48, 1)
             .I32(52, -2)
             .I32(56, 3)
             .I32(60, 0x7fffffff)
             .I32(64, -2147483647 - 1)
             .b},
        {"heartbeat defaults", "C2S_HEARTBEAT_REQ", {}, 1, Bytes(10002, 68, 1, id).b},
        {"start push response defaults",
         "S2C_START_PUSH_RES",
         {{"cVideoFPS", S("25")}},
         1,
         Bytes(10005, 308, 1, id)
             .Text(48, "unknown")
             .Text(80, "0x0")
             .Text(112, "25")
             .Text(144, "0")
             .Text(176, "unknown")
             .Text(208, "0")
             .Text(240, "1")
             .Text(272, "0")
             .b},
        {"start push response all fields",
         "S2C_START_PUSH_RES",
         {{"cVideoFormat", S("H264")},
          {"cVideoDimension", S("1920x1080")},
          {"cVideoFPS", S("30.00")},
          {"cVideoBitrate", S("4000")},
          {"cAudioFormat", S("AAC")},
          {"cAudioSampleRate", S("48000")},
          {"cAudioChannelCount", S("2")},
          {"cAudioBitrate", S(text40)},
          {"iRetCode", I(-5)}},
         1,
         Bytes(10005, 308, 1, id)
             .Text(48, "H264")
             .Text(80, "1920x1080")
             .Text(112, "30.00")
             .Text(144, "4000")
             .Text(176, "AAC")
             .Text(208, "48000")
             .Text(240, "2")
             .Text(272, std::string(31, 'x'))
             .I32(304, -5)
             .b},
        {"stop push response",
         "S2C_STOP_PUSH_RES",
         {{"iRetCode", I(7)}},
         1,
         Bytes(10007, 52, 1, id).I32(48, 7).b},
        {"alarm", "C2S_ALARM_REQ", {{"iAlarmCode", I(12)}}, 1, Bytes(10008, 52, 1, id).I32(48, 12).b},
        {"stop push request has no body", "C2S_STOP_PUSH_REQ", {}, 1, Bytes(10010, 48, 1, id).b},
        {"overlay add response",
         "S2C_OVERLAY_ADD_RES",
         {{"iResourcesID", I(4)}, {"iRetCode", I(-1)}},
         1,
         Bytes(10013, 56, 1, id).I32(48, 4).I32(52, -1).b},
        {"overlay delete response never sends its return code",
         "S2C_OVERLAY_DEL_RES",
         {{"iResourcesID", I(9)}, {"iRetCode", I(5)}},
         1,
         Bytes(10015, 56, 1, id).I32(48, 9).b},
        {"command response", "S2C_CMD_RES", {{"iRetCode", I(3)}}, 1, Bytes(10017, 52, 1, id).I32(48, 3).b},
        {"push parameters request default",
         "C2S_GET_PUSH_PARAMETERS_REQ",
         {},
         1,
         Bytes(10018, 80, 1, id).Text(48, "0").b},
        {"push parameters request",
         "C2S_GET_PUSH_PARAMETERS_REQ",
         {{"cInputVideoFPS", S("59.94")}},
         1,
         Bytes(10018, 80, 1, id).Text(48, "59.94").b},
        {"version from the script", "C2S_ALARM_REQ", {}, 2, Bytes(10008, 52, 2, id).b},
        {"negative version travels as its bit pattern",
         "S2C_CMD_RES",
         {},
         -1,
         Bytes(10017, 52, 0xFFFFFFFFu, id).b},
    };
    for (const EncodeRow& row : rows) {
        // Adds the row name to each failure below, including those raised inside Encode.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Encode(row.message, row.body, row.version), row.expected);
    }
}

TEST(Encode, ClientIdentifierIsCutTo31Bytes)
{
    // The identifier field is 32 bytes wide, from 16 to 47. Of these 40 bytes, 31 fit before the
    // closing NUL at offset 47.
    const std::string id(40, 'c');
    EXPECT_EQ(Encode("C2S_STOP_PUSH_REQ", {}, 1, id), Bytes(10010, 48, 1, std::string(31, 'c')).b);
}

TEST(Encode, LoginDefaultsComeFromTheClientSettings)
{
    // Both login texts are absent from the body, so they must come from the defaults passed in.
    // Values other than those Encode uses by itself show that the encoder has no fixed texts of
    // its own here.
    EXPECT_EQ(Encode("C2S_LOGIN_REQ", {}, 1, "id", LoginDefaults{"abc", "def"}),
              Bytes(10000, 144, 1, "id").Text(48, "abc").Text(80, "def").b);
}

TEST(Encode, NamesAreExactAndCaseSensitive)
{
    EXPECT_EQ(FindOutgoing("c2s_login_req", 13), nullptr);
    EXPECT_EQ(FindOutgoing("C2S_LOGIN_RE", 12), nullptr);
    // The array really contains the NUL at index 13, and the given length includes it. A lookup
    // that compared only up to the first NUL would accept this name, so the length has to take
    // part in the comparison.
    EXPECT_EQ(FindOutgoing("C2S_LOGIN_REQ\0", 14), nullptr);
    EXPECT_EQ(FindOutgoing("C2S_LOGIN_RES", 13), nullptr);  // a server message
    size_t count = 0;
    const OutgoingSpec* all = OutgoingMessages(&count);
    ASSERT_EQ(count, 10u);
    for (size_t i = 0; i < count; ++i) {
        // Comparing addresses rather than names proves that each name leads back to its own table
        // entry. If two entries shared a name, the later one could not be found and would fail
        // here.
        EXPECT_EQ(FindOutgoing(all[i].name, std::strlen(all[i].name)), &all[i]);
        // Callers size their buffers by kMaxSentFrame, as Encode does above, so a longer message
        // added to the table would overrun them.
        EXPECT_LE(all[i].frameLength, kMaxSentFrame);
    }
}

// ---- decoding ------------------------------------------------------------------------------

namespace {

// An owned copy of one decoded field, in a form that can be compared and printed after the
// decoder's result is gone.
struct Field {
    std::string name;
    bool text;
    int32_t i;
    std::string s;
};
// All four members count, also the one that does not belong to the kind. A decoded integer must
// therefore come with an empty text, and a decoded text with the integer 0, as FI and FS build
// them.
bool operator==(const Field& a, const Field& b)
{
    return a.name == b.name && a.text == b.text && a.i == b.i && a.s == b.s;
}
// GoogleTest uses this to print the fields when two lists differ; without it a failure would show
// raw bytes.
std::ostream& operator<<(std::ostream& o, const Field& f)
{
    return f.text ? o << f.name << "=\"" << f.s << '"' : o << f.name << '=' << f.i;
}
Field FI(const char* n, int32_t v)
{
    return Field{n, false, v, ""};
}
Field FS(const char* n, const std::string& v)
{
    return Field{n, true, 0, v};
}

// Decodes a frame and copies the result into plain values. A message without a spec gives an empty
// code name, which is how the tests recognise an unknown code. The version is handed out in both
// cases.
std::vector<Field> Decode(const std::vector<uint8_t>& frame, std::string* code, uint32_t* version)
{
    DecodedMessage m{};
    // The fatal ASSERT macros cannot be used in a function that returns a value. The braces above
    // clear m, so after a refused frame the rest reads an empty result.
    EXPECT_TRUE(DecodeFrame(frame.data(), frame.size(), &m));
    *code = m.spec != nullptr ? m.spec->name : "";
    *version = m.version;
    std::vector<Field> fields;
    for (size_t i = 0; i < m.fieldCount; ++i) {
        const DecodedField& f = m.fields[i];
        // The text is built from pointer and length, because a field cut by the frame end has no
        // NUL to stop at.
        fields.push_back(Field{f.name, f.isText, f.integer,
                               std::string(reinterpret_cast<const char*>(f.text), f.textLength)});
    }
    return fields;
}

// One case: the bytes received, the name expected for their code, and the fields in the order the
// decoder must deliver them.
struct DecodeRow {
    const char* name;
    std::vector<uint8_t> frame;
    const char* code;
    std::vector<Field> fields;
};

// A frame as the server would send it. The length may be chosen shorter than the message needs,
// which is how the rows for cut frames are made.
Bytes In(uint32_t code, size_t length, uint32_t version = 1)
{
    return Bytes(code, length, version, "server");
}

}  // namespace

TEST(Decode, EveryReceivedMessage)
{
    // Too long for the 256 bytes between offsets 52 and 308 of the version 1 layout, but short
    // enough for the 1024 bytes between 52 and 1076 of the long one. One text thus serves both
    // layouts.
    const std::string url(300, 'u');
    // For the start push request the version chooses where the watermark is read: at 308 for
    // version 1 and at 1076 for versions 0 and 2. A URL that fills its 256 bytes has no NUL, so
    // the decoder must stop at the field width and not run on into the watermark.
    const std::vector<DecodeRow> rows = {
        {"login response", In(10001, 52).I32(48, -3).b, "C2S_LOGIN_RES", {FI("iRetCode", -3)}},
        {"heartbeat response", In(10003, 52).I32(48, 0).b, "C2S_HEARTBEAT_RES", {FI("iRetCode", 0)}},
        {"start push v1",
         In(10004, 400).I32(48, 2).Text(52, "rtmp://a/b").Text(308, "mark").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 2), FS("cPushUrl", "rtmp://a/b"), FS("cWatermark", "mark")}},
        {"start push v1 url fills its 256 bytes",
         In(10004, 320).Text(52, url.substr(0, 256)).Text(308, "w").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 0), FS("cPushUrl", url.substr(0, 256)), FS("cWatermark", "w")}},
        {"start push v2",
         In(10004, 1200, 2).I32(48, 1).Text(52, url).Text(1076, "wm2").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 1), FS("cPushUrl", url), FS("cWatermark", "wm2")}},
        {"start push v0 takes the long layout",
         In(10004, 1100, 0).Text(52, "x").Text(1076, "y").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 0), FS("cPushUrl", "x"), FS("cWatermark", "y")}},
        {"watermark runs to the end of the frame",
         In(10004, 312).Text(308, "abcd").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 0), FS("cPushUrl", ""), FS("cWatermark", "abcd")}},
        {"stop push request", In(10006, 48).b, "S2C_STOP_PUSH_REQ", {}},
        {"alarm response", In(10009, 52).I32(48, 44).b, "C2S_ALARM_RES", {FI("iRetCode", 44)}},
        {"stop push response", In(10011, 52).I32(48, 1).b, "C2S_STOP_PUSH_RES", {FI("iRetCode", 1)}},
        {"overlay add",
         In(10012, 90)
             .I32(48, 5)
             .I32(52, -6)
             .I32(56, 7)
             .I32(60, -8)
             .I32(64, 9)
             .I32(68, -10)
             .I32(72, 11)
             .I32(76, -12)
             .Text(80, "hello")
             .b,
         "S2C_OVERLAY_ADD_REQ",
         {FI("iResourcesID", 5), FI("iType", -6), FI("iLocation", 7), FI("iXVal", -8), FI("iYVal", 9),
          FI("iXLength", -10), FI("iYLength", 11), FI("iReserve", -12), FS("cContent", "hello")}},
        {"overlay delete", In(10014, 52).I32(48, 77).b, "S2C_OVERLAY_DEL_REQ", {FI("iResourcesID", 77)}},
        {"command",
         In(10016, 56).I32(48, 3).I32(52, -4).b,
         "S2C_CMD_REQ",
         {FI("iCMD", 3), FI("iReserve", -4)}},
        {"push parameters",
         In(10019, 1076).Text(48, "fps=25").I32(1072, 8).b,
         "C2S_GET_PUSH_PARAMETERS_RES",
         {FS("cParameters", "fps=25"), FI("iRetCode", 8)}},
        // Frames that end before their fields: missing integers read 0, texts what arrived.
        {"short login response", In(10001, 50).b, "C2S_LOGIN_RES", {FI("iRetCode", 0)}},
        {"header-only command", In(10016, 16).b, "S2C_CMD_REQ", {FI("iCMD", 0), FI("iReserve", 0)}},
        {"url cut by the frame end",
         In(10004, 60).I32(48, 9).Text(52, "rtmp://a").b,
         "S2C_START_PUSH_REQ",
         {FI("iType", 9), FS("cPushUrl", "rtmp://a"), FS("cWatermark", "")}},
        {"push parameters without return code",
         In(10019, 1074).Text(48, "p").b,
         "C2S_GET_PUSH_PARAMETERS_RES",
         {FS("cParameters", "p"), FI("iRetCode", 0)}},
        {"overlay content without terminator",
         In(10012, 83).Text(80, "abc").b,
         "S2C_OVERLAY_ADD_REQ",
         {FI("iResourcesID", 0), FI("iType", 0), FI("iLocation", 0), FI("iXVal", 0), FI("iYVal", 0),
          FI("iXLength", 0), FI("iYLength", 0), FI("iReserve", 0), FS("cContent", "abc")}},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string code;
        uint32_t version = 0;
        const std::vector<Field> fields = Decode(row.frame, &code, &version);
        EXPECT_EQ(code, row.code);
        // The expected version is read from the row's own frame at offset 8, so the table needs no
        // column for it.
        EXPECT_EQ(version, ReadU32(&row.frame[8]));
        EXPECT_EQ(fields, row.fields);
    }
}

TEST(Decode, CodesTheServerNeverSendsAreUnknown)
{
    // These are codes of messages the client itself sends, the neighbours just outside the range
    // in use, and the extremes of the 32-bit number.
    for (uint32_t code : {10000u, 10002u, 10005u, 10007u, 10018u, 10020u, 9999u, 0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        std::string name;
        uint32_t version = 0;
        // An unknown code is not a refusal: Decode expects DecodeFrame to succeed, only without
        // spec and fields. The version 3 must still come through.
        EXPECT_TRUE(Decode(In(code, 64, 3).b, &name, &version).empty());
        EXPECT_EQ(name, "");
        EXPECT_EQ(version, 3u);
    }
}

TEST(Decode, FewerBytesThanAHeaderAreRefused)
{
    const std::vector<uint8_t> frame = In(10001, 52).b;
    DecodedMessage m{};
    // The header ends at byte 16, so 15 bytes are refused and 16 accepted, although the buffer
    // behind the pointer holds a complete frame both times.
    EXPECT_FALSE(DecodeFrame(frame.data(), 15, &m));
    EXPECT_TRUE(DecodeFrame(frame.data(), 16, &m));
}

TEST(Decode, NothingIsReadPastTheGivenBytes)
{
    // The decoded text of a field that runs to the end stops at the given size even when
    // the buffer holds more.
    std::vector<uint8_t> frame = In(10012, 120).Text(80, std::string(40, 'q')).b;
    DecodedMessage m{};
    // The header announces 120 bytes but 90 are given. The given size has to win: the content
    // starts at 80, so 90 - 80 = 10 of its 40 bytes may be reported.
    ASSERT_TRUE(DecodeFrame(frame.data(), 90, &m));
    // Fatal, because the next line indexes the ninth field, the content that runs to the frame
    // end.
    ASSERT_EQ(m.fieldCount, 9u);
    EXPECT_EQ(m.fields[8].textLength, 10u);
}

TEST(Encode, TextsAtTheFieldWidthKeepOneByteLessForTheNul)
{
    // Each text field holds at most width - 1 bytes: a text one byte short of the width is
    // kept whole, one of exactly the width or one byte more loses its last bytes.
    const struct {
        const char* field;
        size_t offset;
        size_t width;
    } fields[] = {{"cSecretKey", 48, 32}, {"cVendorKey", 80, 64}};
    for (const auto& field : fields) {
        // For the 32-byte field this gives 31, 32 and 33 bytes, for the 64-byte field 63, 64 and
        // 65. In each case the same width - 1 bytes must remain.
        for (const size_t given : {field.width - 1, field.width, field.width + 1}) {
            SCOPED_TRACE(std::string(field.field) + " of " + std::to_string(given) + " bytes");
            const std::string text(given, 't');
            const std::vector<uint8_t> frame = Encode("C2S_LOGIN_REQ", {{field.field, S(text)}});
            // Stops the test before the frame is indexed if the encoder returned another length.
            ASSERT_EQ(frame.size(), 144u);
            // Takes the full width including the NUL, so the comparison also sees a last byte that
            // is not zero.
            const std::string kept(reinterpret_cast<const char*>(&frame[field.offset]), field.width);
            // The NUL is appended as a character. As a string literal it would count as empty and
            // add nothing.
            EXPECT_EQ(kept, std::string(field.width - 1, 't') + '\0');
        }
    }
}

TEST(Encode, ClientIdentifierOfExactly32BytesKeeps31)
{
    for (const size_t given : {31u, 32u}) {
        // All four bytes of the alarm code are non-zero, so a terminator written one byte too far,
        // at offset 48, would change the code and show in the comparison.
        SCOPED_TRACE(given);
        // The body right behind the identifier must stay untouched, too.
        EXPECT_EQ(Encode("C2S_ALARM_REQ", {{"iAlarmCode", I(0x01020304)}}, 1, std::string(given, 'c')),
                  Bytes(10008, 52, 1, std::string(31, 'c')).I32(48, 0x01020304).b);
    }
}

TEST(Encode, AnEmptyTextIsSentEmptyNotAsTheDefault)
{
    // Encode passes these as given texts of length 0, unlike fields left out of the body. The
    // expected frame therefore has zeros at 48 and 80 where the defaults would stand.
    EXPECT_EQ(Encode("C2S_LOGIN_REQ", {{"cSecretKey", S("")}, {"cVendorKey", S("")}}),
              Bytes(10000, 144, 1, "box-17").b);
    // Here the identifier is empty too, so everything behind the 16 header bytes must be zero.
    EXPECT_EQ(Encode("C2S_GET_PUSH_PARAMETERS_REQ", {{"cInputVideoFPS", S("")}}, 1, ""),
              Bytes(10018, 80, 1, "").b);
}
