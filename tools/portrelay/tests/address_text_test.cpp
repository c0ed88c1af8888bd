// Reading "<host>:<port>" texts and numbers the way the command line does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Settings.h"
#include "Startup.h"

namespace {

TEST(AddressText, SplitsAtColonsSkippingEmptyParts)
{
    struct Row {
        std::string text;
        bool hasHost;
        std::string host;
        bool hasPort;
        std::string port;
    };
    const std::string longHost(254, 'h');
    const std::vector<Row> rows = {
        {"1.2.3.4:80", true, "1.2.3.4", true, "80"},
        {"*:5000", true, "*", true, "5000"},
        {"5000", true, "5000", false, ""},
        {":80", true, "80", false, ""},
        {"host::80", true, "host", true, "80"},
        {"a:b:c", true, "a", true, "b"},
        {"", false, "", false, ""},
        {":::", false, "", false, ""},
        // Only the first 255 characters count: a port past them is not seen.
        {longHost + ":80", true, longHost, false, ""},
        {std::string(253, 'h') + ":80", true, std::string(253, 'h'), true, "8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 20));
        const Portrelay::HostPort got = Portrelay::SplitHostPort(row.text);
        EXPECT_EQ(got.hasHost, row.hasHost);
        EXPECT_EQ(got.host, row.host);
        EXPECT_EQ(got.hasPort, row.hasPort);
        EXPECT_EQ(got.port, row.port);
    }
}

TEST(AddressText, PortsAreReadWithAutomaticBaseWithinRange)
{
    struct Row {
        const char* text;
        bool ok;
        uint16_t port;
    };
    for (const Row& row : std::vector<Row>{{"80", true, 80},
                                           {"0x50", true, 80},
                                           {"0120", true, 80},
                                           {"65535", true, 65535},
                                           {"1", true, 1},
                                           {"80/tcp", true, 80},
                                           {"65536", false, 0},
                                           {"0", false, 0},
                                           {"-1", false, 0},
                                           {"089", false, 0},  // octal stops at 8: reads 0
                                           {"x", false, 0},
                                           {"18446744073709551697", false, 0}}) {
        SCOPED_TRACE(row.text);
        uint16_t port = 0;
        EXPECT_EQ(Portrelay::ReadPort(row.text, port), row.ok);
        if (row.ok) {
            EXPECT_EQ(port, row.port);
        }
    }
}

}  // namespace
