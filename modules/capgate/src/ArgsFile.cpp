#include "ArgsFile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "Log.h"

using VESPERLIB::LuaBinding::RefCountedObjectPtr;

namespace Capgate {

ArgsFile::ArgsFile(const RecordLayout& layout, int descriptor, std::string path)
    : m_layout(layout), m_descriptor(descriptor), m_path(std::move(path)), m_record(), m_driverRecord(),
      m_delivered(false), m_stalled(false)
{
    Reset();
}

ArgsFile::~ArgsFile()
{
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

namespace {

// write(2) that turns a reader gone away into EPIPE alone. The kernel would also raise
// SIGPIPE at the writing thread, which by default ends the host. The signal is blocked on
// this thread for the call and, when the write raised one, taken before the mask is put
// back; a SIGPIPE that was already pending belongs to the host and stays. The host's
// disposition and every other thread are left alone.
ssize_t WriteWithoutPipeSignal(int descriptor, const void* bytes, size_t size)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t saved;
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = -1;
    do {
        written = write(descriptor, bytes, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (masked) {
        if (written < 0 && error == EPIPE && !pendingBefore) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    errno = error;
    return written;
}

// True once the descriptor can take a write without blocking, false when it cannot within
// waitMs or poll fails; timedOut tells the two apart. A driver that stays attached but stops reading fills its
// FIFO; a blocking write would then wait for ever. A signal of the host's interrupting the
// wait does not start it afresh: the time left is taken from the monotonic clock, so the
// whole wait stays within the bound whatever the host's timers do. Regular and /proc files
// are always ready.
bool WaitUntilWritable(int descriptor, int waitMs, bool& timedOut)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = waitMs;
    timedOut = false;
    for (;;) {
        pollfd ready{descriptor, POLLOUT, 0};
        const int n = poll(&ready, 1, left);
        if (n > 0) {
            return (ready.revents & POLLOUT) != 0;
        }
        if (n == 0) {
            timedOut = true;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsedMs >= waitMs) {
            timedOut = true;
            return false;
        }
        left = waitMs - static_cast<int>(elapsedMs);
    }
}

}  // namespace

bool ArgsFile::HandOver()
{
    if (m_descriptor < 0) {
        return false;
    }
    // A driver that let the last wait run out is not waited for again until it has made
    // room: a script that keeps updating a stalled driver pays the wait once, not per call.
    bool timedOut = false;
    if (!WaitUntilWritable(m_descriptor, m_stalled ? 0 : kHandOverWaitMs, timedOut)) {
        m_delivered = false;
        m_stalled = m_stalled || timedOut;
        return false;
    }
    m_stalled = false;
    const ssize_t written = WriteWithoutPipeSignal(m_descriptor, m_record, m_layout.size);
    // A short write is not finished with a second one: the driver would take the rest for
    // a record of its own.
    m_delivered = written == static_cast<ssize_t>(m_layout.size);
    if (m_delivered) {
        std::memcpy(m_driverRecord, m_record, m_layout.size);
    }
    return m_delivered;
}

bool ArgsFile::HandOverOrReport()
{
    if (HandOver()) {
        return true;
    }
    PrintError(m_layout.writeFailure);
    return false;
}

ArgsFile::Outcome ArgsFile::Accept(const uint8_t* record)
{
    std::memcpy(m_record, record, m_layout.size);
    if (m_delivered && std::memcmp(m_record, m_driverRecord, m_layout.size) == 0) {
        return Outcome::Unchanged;
    }
    if (m_descriptor < 0) {
        return Outcome::InvalidHandle;
    }
    return HandOverOrReport() ? Outcome::Written : Outcome::WriteFailed;
}

namespace {

// Opens an arguments file write-only, without creating it; prints the error line and returns
// -1 when the path is null or cannot be opened.
int OpenArgumentsFile(const char* path)
{
    if (path == nullptr) {
        PrintError("Invalid arguments proc file specified!");
        return -1;
    }
    // Close-on-exec: a program the host starts must not inherit a driver's file. Without
    // blocking: a blocking open of a FIFO that nobody reads waits for a reader for ever,
    // while this one fails at once (ENXIO). The hand-overs then block as before.
    int descriptor = -1;
    do {
        descriptor = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) {
        const int status = fcntl(descriptor, F_GETFL);
        if (status < 0 || fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
            close(descriptor);
            descriptor = -1;
        }
    }
    if (descriptor < 0) {
        PrintError(std::string("Could not open the arugments proc file of '") + path + "'");
    }
    return descriptor;
}

// Opens the file and makes the object around its descriptor; the path is copied before the
// file is opened so that nothing can fail while a descriptor has no owner.
template <class Args>
RefCountedObjectPtr<Args> Make(const char* path)
{
    std::string kept = path != nullptr ? path : "";
    const int descriptor = OpenArgumentsFile(path);
    if (descriptor < 0) {
        return nullptr;
    }
    Args* args = new (std::nothrow) Args(descriptor, std::move(kept));
    if (args == nullptr) {
        close(descriptor);
    }
    return RefCountedObjectPtr<Args>(args);
}

}  // namespace

// ---- video input ------------------------------------------------------------------------------

AmbaVinArgs::AmbaVinArgs(int descriptor, std::string path) : ArgsFile(kVinLayout, descriptor, std::move(path))
{}

RefCountedObjectPtr<AmbaVinArgs> AmbaVinArgs::createNew(const char* path)
{
    RefCountedObjectPtr<AmbaVinArgs> args = Make<AmbaVinArgs>(path);
    if (!args) {
        return nullptr;
    }
    // The driver learns the defaults at once; a failed write is reported, the object kept.
    args->HandOverOrReport();
    return args;
}

void AmbaVinArgs::ResetDefaults()
{
    Reset();
    if (Descriptor() >= 0) {
        HandOverOrReport();
    }
}

// ---- audio input ------------------------------------------------------------------------------

AmbaAinArgs::AmbaAinArgs(int descriptor, std::string path) : ArgsFile(kAinLayout, descriptor, std::move(path))
{}

RefCountedObjectPtr<AmbaAinArgs> AmbaAinArgs::createNew(const char* path)
{
    return Make<AmbaAinArgs>(path);
}

void AmbaAinArgs::ResetDefaults()
{
    Reset();
}

}  // namespace Capgate
