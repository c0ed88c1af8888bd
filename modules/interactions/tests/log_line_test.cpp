// The client's log lines: the time stamp at their head, and lines longer than the line
// buffer (a long host text from a script) written whole, with one line end.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "Log.h"
#include "vesper_testsupport/FdCapture.h"

using VesperTest::FdCapture;

namespace {

const std::regex
    kStamp(R"(\[(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]\] )");

}  // namespace

TEST(LogLine, TheStampIsTheSameOnAStreamAndInALine)
{
    std::ostringstream stream;
    stream << Interactions::Debug::_INTERACT_DBG_TIME;
    EXPECT_TRUE(std::regex_match(stream.str(), kStamp)) << stream.str();

    char small[8];
    EXPECT_EQ(Interactions::Debug::_INTERACT_DBG_TIME.Format(small, sizeof small), 0u);  // does not fit
    EXPECT_STREQ(small, "");
}

TEST(LogLine, LinesOfEveryLengthAreWrittenWholeWithOneLineEnd)
{
    for (const size_t length : {10u, 480u, 490u, 511u, 512u, 2000u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        std::string written;
        {
            FdCapture out(1);
            ASSERT_TRUE(out.Ok());
            Interactions::Log(Interactions::LogLevel::L3,
                              "Could not resolve '%s', assume it be an IP address.", text.c_str());
            written = out.Text();
        }
        const std::string expected = "(L3) Could not resolve '" + text + "', assume it be an IP address.\n";
        ASSERT_GT(written.size(), expected.size());
        EXPECT_TRUE(std::regex_match(written.substr(0, written.size() - expected.size()), kStamp));
        EXPECT_EQ(written.substr(written.size() - expected.size()), expected);
    }
}
