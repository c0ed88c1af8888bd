// The reverse-path filter switch-off of --over, against a stand-in of the
// /proc/sys tree in a temporary folder (the host's own files are never
// written by tests).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "RelayHarness.h"
#include "vesper_testsupport/ReadFile.h"

using namespace PortrelayTest;

namespace {

class FakeProcSys {
public:
    FakeProcSys()
    {
        char pattern[] = "/tmp/portrelay-proc-XXXXXX";
        m_root = ::mkdtemp(pattern);
    }
    ~FakeProcSys()
    {
        const std::string cmd = "rm -rf '" + m_root + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
    std::string Root() const { return m_root + "/"; }
    // Creates the file (and its folders) holding "1".
    void Create(const std::string& relative)
    {
        const std::string path = m_root + "/" + relative;
        std::string dir;
        for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
            ::mkdir(path.substr(0, pos).c_str(), 0700);
        }
        std::ofstream(path) << "1";
    }
    std::string Read(const std::string& relative) const
    {
        std::string text;
        return VesperTest::ReadFile(m_root + "/" + relative, text) ? text : "<missing>";
    }

private:
    std::string m_root;
};

const char* const kAll = "net/ipv4/conf/all/rp_filter";

TEST(ReversePathFilter, OverInterfaceWritesZeroToAllAndToTheInterface)
{
    struct Row {
        const char* name;
        std::string over;
        std::map<std::string, std::string> expected;  // file -> content afterwards
    };
    const std::vector<Row> rows = {
        {"named interface", "eth9", {{kAll, "0"}, {"net/ipv4/conf/eth9/rp_filter", "0"}}},
        {"asterisk means none", "*", {{kAll, "1"}, {"net/ipv4/conf/eth9/rp_filter", "1"}}},
        {"empty means none", "", {{kAll, "1"}, {"net/ipv4/conf/eth9/rp_filter", "1"}}},
        {"unknown interface: only all", "nosuch0", {{kAll, "0"}, {"net/ipv4/conf/eth9/rp_filter", "1"}}},
        {"name with a slash is no path", "a/b", {{kAll, "0"}, {"net/ipv4/conf/a/b/rp_filter", "1"}}},
        {"dot-dot is no path", "..", {{kAll, "0"}, {"net/ipv4/rp_filter", "1"}}},
        {"dot is no path", ".", {{kAll, "0"}, {"net/ipv4/conf/rp_filter", "1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeProcSys proc;
        for (const auto& file : row.expected) {
            proc.Create(file.first);
        }
        ChildOptions options{{"--over", row.over, "--listen", "x", "--to", "127.0.0.1:9"}, "", 0, true, {}};
        options.hooks.procRoot = proc.Root();
        Child child(options);
        // The start goes on after the filter step: the service address fails.
        EXPECT_EQ(child.WaitExit(), 1);
        EXPECT_EQ(child.Stderr(), "Invalid service address port: x\nService start failed!\n");
        for (const auto& file : row.expected) {
            EXPECT_EQ(proc.Read(file.first), file.second) << file.first;
        }
    }
}

TEST(ReversePathFilter, MissingFilesAreSkippedSilently)
{
    FakeProcSys proc;
    proc.Create("net/ipv4/conf/eth9/rp_filter");  // no "all" file
    ChildOptions options{{"--over", "eth9", "--listen", "x", "--to", "127.0.0.1:9"}, "", 0, true, {}};
    options.hooks.procRoot = proc.Root();
    Child child(options);
    EXPECT_EQ(child.WaitExit(), 1);
    EXPECT_EQ(proc.Read("net/ipv4/conf/eth9/rp_filter"), "0");
    EXPECT_EQ(proc.Read(kAll), "<missing>");  // not created either
    // Comparing both outputs in full shows that the missing file is not mentioned anywhere.
    EXPECT_EQ(child.Stdout(), "Resolved server host address '127.0.0.1'->'127.0.0.1'\n");
    EXPECT_EQ(child.Stderr(), "Invalid service address port: x\nService start failed!\n");
}

}  // namespace
