// The frame reader's log lines: one line per resynchronisation however long it lasts, and
// one line with the bytes skipped when the sync flag is found again or the connection ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vesper_testsupport/FdCapture.h"
#include "FrameReader.h"
#include "ResyncLog.h"

using Interactions::FrameReader;
using Interactions::ResyncLog;
using VesperTest::FdCapture;

namespace {

// Writes the value lowest byte first, whatever the host's byte order: 0x1A2B3C4F becomes the bytes
// 4F 3C 2B 1A.
std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// The length goes into the header as given, even when no frame could have it. Frame(10001, 52) is
// the 16-byte header plus 36 bytes of 'b'; Frame(10001, 8) is a bare 16-byte header that claims 8,
// which is how the test makes a bad length.
std::string Frame(uint32_t code, uint32_t length)
{
    std::string f = U32(0x1A2B3C4F) + U32(code) + U32(1) + U32(length);
    f.resize(length < 16 ? 16 : length, 'b');
    return f;
}

// The message texts of the captured lines (stamp and level tag taken off).
std::vector<std::string> Messages(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // Without a closing newline `end` is npos; substr then clamps the count to the rest of the
        // text, and the last step of the loop moves `at` to the end.
        const std::string line = text.substr(at, end - at);
        const size_t tag = line.find(") ");
        out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Feeds `stream` to a reader and its log, as the worker does; `ended` closes the connection.
std::vector<std::string> Feed(const std::string& stream, bool ended)
{
    FdCapture err(2);
    FdCapture out(1);
    FrameReader reader;
    ResyncLog log;
    size_t at = 0;
    while (at < stream.size()) {
        // Bounded on both sides: by what the reader asks for, and by what is left, so that the
        // copy does not run past the end of the stream.
        const size_t n = std::min(reader.Wanted(), stream.size() - at);
        std::memcpy(reader.WritePointer(), stream.data() + at, n);
        at += n;
        const FrameReader::Result r = reader.Commit(n);
        log.Report(r);
        if (r.event == FrameReader::Event::FrameComplete) {
            reader.Release();
        }
    }
    if (ended) {
        log.ConnectionEnded();
    }
    // The stderr lines come first and the stdout lines after them, whatever their order in time,
    // so an expected list has to put its "stdout: " entries last.
    std::vector<std::string> lines = Messages(err.Text());
    for (const std::string& line : Messages(out.Text())) {
        lines.push_back("stdout: " + line);
    }
    return lines;
}

const char kFirst16[] =
    "Invalid header flag 0x5a5a5a5a found (required 0x1A2B3C4F), searching the new sync flag...";

}  // namespace

TEST(ResyncLog, OneLinePerEpisodeAndOneWithTheBytesSkipped)
{
    struct Row {
        const char* name;
        std::string stream;
        bool ended;
        std::vector<std::string> lines;
    };
    // 16005 bytes make 1000 whole bad headers and 5 bytes over. Those 5 and the first 11 bytes of
    // the next frame make one more bad header, so 1001 are found: the first is logged and 1000 are
    // counted. If the connection ends instead, the 5 bytes never fill a header, which leaves 16000
    // bytes and 999.
    const std::string garbage(16 * 1000 + 5, '\x5A');
    const std::string good = Frame(10001, 52);
    // In the bad length row the 16 header bytes add to the garbage, 16 + 16005 = 16021, and the
    // unlogged count rises by one to 1001, since the bad length took the logged place. The flag
    // 0x62626262 in the last row is four of the 'b' bytes that Frame() fills with.
    const std::vector<Row> rows = {
        {"one bad header: its line alone", std::string(16, '\x5A') + good, false, {kFirst16}},
        {"a long episode",
         garbage + good,
         false,
         {kFirst16,
          "Found the sync flag again, 16005 bytes skipped in all, further invalid headers not logged: 1000"}},
        {"two episodes, each with its first line",
         garbage + good + garbage + good,
         false,
         {kFirst16,
          "Found the sync flag again, 16005 bytes skipped in all, further invalid headers not logged: 1000",
          kFirst16,
          "Found the sync flag again, 16005 bytes skipped in all, further invalid headers not logged: 1000"}},
        {"the connection ends inside an episode",
         good + garbage,
         true,
         {kFirst16, "Connection ended while searching the sync flag, 16000 bytes skipped in all, further "
                    "invalid headers not "
                    "logged: 999"}},
        {"a connection that ends in sync adds nothing",
         garbage + good,
         true,
         {kFirst16,
          "Found the sync flag again, 16005 bytes skipped in all, further invalid headers not logged: 1000"}},
        {"a bad length begins an episode like a bad flag",
         Frame(10001, 8) + garbage + good,
         false,
         {"Invalid protocol size of 8 found (required at least 16), searching the new sync flag...",
          "Found the sync flag again, 16021 bytes skipped in all, further invalid headers not logged: 1001"}},
        // The 104 bytes past the first 4096 of the oversize frame begin a new episode.
        {"an oversize frame after garbage ends the episode",
         garbage + Frame(10001, 4200),
         false,
         {kFirst16,
          "Found the sync flag again, 16005 bytes skipped in all, further invalid headers not logged: 1000",
          "Invalid header flag 0x62626262 found (required 0x1A2B3C4F), searching the new sync flag...",
          "stdout: Too large protocol size of 4200, truncated it to 4096"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lists are compared whole and in order, so a surplus log line fails a row just as a
        // missing one does.
        EXPECT_EQ(Feed(row.stream, row.ended), row.lines);
    }
}
