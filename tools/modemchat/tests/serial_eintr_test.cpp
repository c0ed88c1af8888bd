// Writes to the port interrupted by signals and cut short by the kernel. The test program
// is linked with -Wl,--wrap=write: every write() of the port layer comes through
// __wrap_write below, which plays a script of outcomes on the port's descriptor (EINTR
// without writing anything, or a write of only the first bytes) and hands every other
// descriptor to the real call untouched.
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "SerialPort.h"
#include "SimModem.h"
#include "Talk.h"

extern "C" ssize_t __real_write(int fd, const void* data, size_t length);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t length);

namespace {

// One outcome of a write on the port: interrupted before any byte, or at most `limit` bytes.
struct Outcome {
    bool interrupted;
    std::size_t limit;
};
constexpr Outcome kInterrupt{true, 0};
constexpr Outcome Short(std::size_t limit)
{
    return Outcome{false, limit};
}

std::mutex g_mutex;
dev_t g_device = 0;  // the terminal whose writes are scripted (0: none)
std::deque<Outcome> g_script;
int g_interruptions = 0;

bool IsScriptedDevice(int fd)
{
    struct stat st {};
    return g_device != 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_device;
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t length)
{
    Outcome next{false, length};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_script.empty() && IsScriptedDevice(fd)) {
            next = g_script.front();
            g_script.pop_front();
        }
        if (next.interrupted) {
            ++g_interruptions;
        }
    }
    if (next.interrupted) {
        errno = EINTR;
        return -1;
    }
    return __real_write(fd, data, next.limit < length ? next.limit : length);
}

namespace Modemchat {
namespace {

using Clock = std::chrono::steady_clock;

struct ScriptedPort {
    ModemchatTest::Pty pty;
    SerialPort* port = SerialCreate();

    ScriptedPort()
    {
        SerialSetDevice(port, pty.slave_path().c_str());
        struct stat st {};
        if (fstat(pty.holder(), &st) == 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_device = st.st_rdev;
        }
    }
    ~ScriptedPort()
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_device = 0;
            g_script.clear();
        }
        SerialRelease(port);
    }
    void Play(std::vector<Outcome> outcomes)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_script.assign(outcomes.begin(), outcomes.end());
        g_interruptions = 0;
    }
    std::size_t Left()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_script.size();
    }
    int Interruptions()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_interruptions;
    }
    // What the modem's side has received once `count` bytes are there, or after 5 seconds.
    std::string Received(std::size_t count)
    {
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (got.size() < count && Clock::now() < deadline) {
            pollfd p{pty.master(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                continue;
            }
            char buf[256];
            const ssize_t n = read(pty.master(), buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
};

TEST(SerialWriteInterrupted, OneWriteGoesOnAfterEintr)
{
    const struct {
        const char* name;
        bool timed;
    } rows[] = {{"SerialWrite", false}, {"SerialWriteTimed", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPort p;
        ASSERT_EQ(SerialOpen(p.port), kSerialOk);
        p.Play({kInterrupt, kInterrupt});
        std::size_t written = 99;
        const int rc = row.timed ? SerialWriteTimed(p.port, "AT\r", 3, &written, 1000)
                                 : SerialWrite(p.port, "AT\r", 3, &written);
        EXPECT_EQ(rc, kSerialOk);
        EXPECT_EQ(written, 3u);
        EXPECT_EQ(p.Interruptions(), 2);
        EXPECT_EQ(p.Left(), 0u);
        EXPECT_EQ(p.Received(3), "AT\r");
    }
}

// The talk's commands arrive whole and in order through interruptions and short writes.
TEST(SerialWriteInterrupted, TalkTokensArriveWhole)
{
    ScriptedPort p;
    ASSERT_EQ(SerialOpen(p.port), kSerialOk);
    p.Play({kInterrupt, Short(2), kInterrupt, kInterrupt, Short(1), kInterrupt, Short(3), kInterrupt});
    std::string why;
    EXPECT_TRUE(SendTalkTokens(p.port, {"ATZ\r", "AT&F\r"}, 2000, &why)) << why;
    EXPECT_EQ(p.Interruptions(), 5);
    EXPECT_EQ(p.Left(), 0u);
    EXPECT_EQ(p.Received(9), "ATZ\rAT&F\r");
}

}  // namespace
}  // namespace Modemchat
