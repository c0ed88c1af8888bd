#include "LogOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Descriptors.h"
#include "Log.h"

namespace Interactions {
namespace LogOutput {

namespace {

// How a descriptor is written.
enum class Kind {
    Closed,  // nothing open there: lines are dropped and counted
    Plain,   // a regular file (or anything else that takes every write at once): written whole
    Stream,  // a pipe or a terminal: through a non-blocking description of our own
    Socket,  // send() without waiting and without SIGPIPE
};

// While lines wait in a queue, the writer thread looks this often whether the stream has
// been pointed elsewhere (its poll() on the old file would not end by itself).
constexpr int kRecheckMs = 200;

size_t LinesIn(const char* data, size_t size)
{
    size_t lines = 0;
    for (size_t i = 0; i < size; ++i) {
        lines += data[i] == '\n' ? 1u : 0u;
    }
    return lines != 0 ? lines : 1;
}

// One stream's queue and what it knows of its descriptor. Used under g_mutex only.
// Trivially destructible on purpose: a worker still logging while the process exits
// finds it intact.
class StreamQueue {
public:
    explicit constexpr StreamQueue(int fd) : m_fd(fd) {}

    // Looks at the descriptor and, when it now names another file (or none), writes there
    // from now on. True when it changed.
    bool Follow();
    Kind GetKind() const { return m_kind; }
    bool Fits(size_t size) const { return m_tail - m_head + size <= kQueueCapacity; }
    // Queues a whole line; a line that does not fit is dropped and counted.
    void Append(const char* data, size_t size);
    // A line that cannot be written anywhere: counted.
    void Drop(const char* data, size_t size) { m_dropped += LinesIn(data, size); }
    // Writes what the descriptor takes now (everything, for a plain file).
    void Flush();
    // A plain file's line, whatever its length, past the queue; then the count of the lines
    // dropped before it, if any.
    void WriteWhole(const char* data, size_t size);
    bool Waiting() const { return !m_broken && m_head != m_tail; }
    // The descriptor to wait on for room.
    int PollFd() const { return m_own >= 0 ? m_own : m_fd; }
    uint64_t Dropped() const { return m_dropped; }
    size_t Queued() const { return m_tail - m_head; }

    bool watched = false;  // the writer thread waits on this queue's descriptor

private:
    ssize_t WriteSome(const char* data, size_t size);
    bool WriteAll(const char* data, size_t size);
    // The line "WARNING: Output was not read, N line(s) dropped" into `line`; its length,
    // 0 when it does not fit.
    size_t FormatReport(char* line, size_t size) const;
    void Discard()
    {
        m_head = m_tail = 0;
        m_midLine = false;
    }
    void OpenOwn();
    void CloseOwn();

    const int m_fd;
    Kind m_kind = Kind::Plain;
    bool m_isFifo = false;
    bool m_known = false;  // m_open/m_device/m_inode/m_type name the current file
    bool m_open = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    mode_t m_type = 0;
    // Our non-blocking description of a pipe or terminal, open only while lines wait for
    // it: the host that points the stream elsewhere lets go of the old file, and its reader
    // sees the end, without waiting for the module's next line.
    int m_own = -1;
    bool m_broken = false;   // the reader has gone: lines are discarded until the file changes
    bool m_midLine = false;  // the descriptor has taken part of the line at the front
    size_t m_head = 0;       // bytes at the front already written
    size_t m_tail = 0;
    uint64_t m_dropped = 0;  // lines dropped since the last report
    char m_buffer[kQueueCapacity] = {};
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
StreamQueue g_out(STDOUT_FILENO);
StreamQueue g_err(STDERR_FILENO);
// The writer thread (g_mutex).
bool g_writerRunning = false;
bool g_stopping = false;
int g_writerWake = -1;
pthread_t g_writer;

StreamQueue& QueueOf(int fd)
{
    return fd == STDERR_FILENO ? g_err : g_out;
}

class Locked {
public:
    Locked() { pthread_mutex_lock(&g_mutex); }
    ~Locked() { pthread_mutex_unlock(&g_mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

bool StreamQueue::Follow()
{
    struct stat st {};
    const bool open = fstat(m_fd, &st) == 0;
    if (!open) {
        st = {};
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (m_known && open == m_open && st.st_dev == m_device && st.st_ino == m_inode && type == m_type) {
        return false;
    }
    CloseOwn();
    m_known = true;
    m_open = open;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_type = type;
    m_broken = false;
    m_isFifo = S_ISFIFO(st.st_mode);
    if (!open) {
        m_kind = Kind::Closed;
    } else if (S_ISSOCK(st.st_mode)) {
        m_kind = Kind::Socket;
    } else if (m_isFifo || S_ISCHR(st.st_mode)) {
        m_kind = Kind::Stream;
    } else {
        m_kind = Kind::Plain;
    }
    if (m_midLine) {
        // The old file took the start of the front line; its rest would arrive cut on the
        // new one.
        const void* end = std::memchr(m_buffer + m_head, '\n', m_tail - m_head);
        m_head = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - m_buffer) + 1 : m_tail;
        m_midLine = false;
        ++m_dropped;
    }
    if (m_kind == Kind::Closed && m_head != m_tail) {
        m_dropped += LinesIn(m_buffer + m_head, m_tail - m_head);
    }
    if (m_kind == Kind::Closed || m_head == m_tail) {
        Discard();
    }
    return true;
}

void StreamQueue::OpenOwn()
{
    // A description of our own, so that O_NONBLOCK does not change how the host's
    // descriptor behaves for the host's own writes.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", m_fd);
    m_own = Descriptors::MoveAboveStandard(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

void StreamQueue::CloseOwn()
{
    if (m_own >= 0) {
        close(m_own);
        m_own = -1;
    }
}

ssize_t StreamQueue::WriteSome(const char* data, size_t size)
{
    if (m_kind == Kind::Socket) {
        return send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    int fd = m_fd;
    if (m_kind == Kind::Stream) {
        if (m_own < 0) {
            OpenOwn();
        }
        if (m_own >= 0) {
            fd = m_own;
        } else {
            // No description of our own: only what a descriptor with room takes whole.
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) == 0) {
                errno = EAGAIN;
                return -1;
            }
            if (size > PIPE_BUF) {
                size = PIPE_BUF;
            }
        }
    }
    if (!m_isFifo) {
        return write(fd, data, size);
    }
    // A pipe whose reader has gone raises SIGPIPE, which would end the host: hold it back
    // for this write and take back the one the write raised.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

void StreamQueue::Append(const char* data, size_t size)
{
    if (m_broken) {
        return;
    }
    if (!Fits(size)) {
        m_dropped += LinesIn(data, size);
        return;
    }
    if (m_tail + size > kQueueCapacity) {
        std::memmove(m_buffer, m_buffer + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
    std::memcpy(m_buffer + m_tail, data, size);
    m_tail += size;
}

bool StreamQueue::WriteAll(const char* data, size_t size)
{
    while (size != 0) {
        const ssize_t n = write(m_fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void StreamQueue::WriteWhole(const char* data, size_t size)
{
    if (!WriteAll(data, size)) {
        // A descriptor not open for writing (what the host left at 1 or 2 after closing
        // it) is like a closed one; a plain file that refuses (a full disk) loses the
        // line, as it always did.
        if (errno == EBADF) {
            Drop(data, size);
        }
        return;
    }
    char line[160];
    const size_t length = FormatReport(line, sizeof line);
    if (length != 0 && WriteAll(line, length)) {
        m_dropped = 0;
    }
}

size_t StreamQueue::FormatReport(char* line, size_t size) const
{
    if (m_dropped == 0) {
        return 0;
    }
    size_t length = Debug::_INTERACT_DBG_TIME.Format(line, size);
    const char* tag = m_fd == STDERR_FILENO ? "(ERR) " : "(L1) ";
    const int n =
        snprintf(line + length, size - length, "%sWARNING: Output was not read, %llu line(s) dropped\n", tag,
                 static_cast<unsigned long long>(m_dropped));
    if (n <= 0 || length + static_cast<size_t>(n) >= size) {
        return 0;
    }
    return length + static_cast<size_t>(n);
}

void StreamQueue::Flush()
{
    bool moved = false;
    for (int round = 0; round < 2 && !m_broken; ++round) {
        while (m_head < m_tail) {
            const ssize_t n = WriteSome(m_buffer + m_head, m_tail - m_head);
            if (n > 0) {
                m_head += static_cast<size_t>(n);
                m_midLine = m_buffer[m_head - 1] != '\n';
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (m_kind != Kind::Plain) {
                // The reader has gone (or the descriptor broke): nothing will be read.
                m_broken = true;
            }
            // A plain file that refuses (a full disk) loses these lines, as it always did.
            Discard();
            CloseOwn();
            return;
        }
        if (m_head == m_tail) {
            Discard();
            CloseOwn();  // nothing waits: the old file is not held once the host lets it go
        }
        // Output flows again: say what was lost, in the place where it was lost.
        if (!moved) {
            return;
        }
        char line[160];
        const size_t length = FormatReport(line, sizeof line);
        if (length == 0 || !Fits(length)) {
            return;
        }
        m_dropped = 0;
        Append(line, length);
    }
}

void Notify(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

// Writes what the descriptors take whenever they have room, until the module goes.
void* WriterMain(void*)
{
    Locked guard;
    while (!g_stopping) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = pollfd{g_writerWake, POLLIN, 0};
        bool waiting = false;
        for (StreamQueue* q : {&g_out, &g_err}) {
            // A stream pointed elsewhere gets its lines there, in order.
            q->Follow();
            q->Flush();
            q->watched = q->Waiting();
            if (!q->watched) {
                continue;
            }
            waiting = true;
            // A duplicate: another thread may close or replace the queue's descriptor
            // while this one waits on it.
            const int fd = fcntl(q->PollFd(), F_DUPFD_CLOEXEC, Descriptors::kLowestOwn);
            if (fd < 0) {
                q->watched = false;
                continue;
            }
            fds[count++] = pollfd{fd, POLLOUT, 0};
        }
        pthread_mutex_unlock(&g_mutex);
        // Asleep until woken while nothing waits; while lines wait, up early now and then
        // to see whether the stream still is the file waited on.
        while (poll(fds, count, waiting ? kRecheckMs : -1) < 0 && errno == EINTR) {}
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t drained = 0;
            while (read(g_writerWake, &drained, sizeof drained) < 0 && errno == EINTR) {}
        }
        for (nfds_t i = 1; i < count; ++i) {
            close(fds[i].fd);
        }
        pthread_mutex_lock(&g_mutex);
        for (StreamQueue* q : {&g_out, &g_err}) {
            q->watched = false;
        }
    }
    // The guard unlocks.
    return nullptr;
}

// Under g_mutex: a queue is left waiting; make sure the writer thread waits on it.
void WakeWriter(StreamQueue& q)
{
    if (g_stopping || q.watched) {
        return;
    }
    if (g_writerRunning) {
        Notify(g_writerWake);
        return;
    }
    g_writerWake = Descriptors::MoveAboveStandard(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (g_writerWake < 0) {
        return;  // the next line written tries again
    }
    // The host's signals are not for this thread.
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    g_writerRunning = pthread_create(&g_writer, nullptr, WriterMain, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (g_writerRunning) {
        pthread_setname_np(g_writer, kWriterName);  // found by name in top, gdb and the tests
    }
    if (!g_writerRunning) {
        close(g_writerWake);
        g_writerWake = -1;
    }
}

// Stops the writer thread when the module is unloaded (or the process exits): its code
// must not run once the module is gone. Lines logged after it are written synchronously
// as far as the descriptor takes them.
struct WriterStop {
    ~WriterStop()
    {
        pthread_mutex_lock(&g_mutex);
        g_stopping = true;
        const bool running = g_writerRunning;
        if (running) {
            Notify(g_writerWake);
        }
        pthread_mutex_unlock(&g_mutex);
        if (running) {
            pthread_join(g_writer, nullptr);
            close(g_writerWake);
        }
    }
};
WriterStop g_writerStop;

}  // namespace

Exclusive::Exclusive()
{
    pthread_mutex_lock(&g_mutex);
}

Exclusive::~Exclusive()
{
    pthread_mutex_unlock(&g_mutex);
}

void WriteLine(int fd, FILE* stream, const char* text, size_t length)
{
    const int saved = errno;  // callers may report errno after their line
    Locked guard;
    StreamQueue& q = QueueOf(fd);
    const bool changed = q.Follow();
    switch (q.GetKind()) {
    case Kind::Closed:
        q.Drop(text, length);
        break;
    case Kind::Plain:
        // Whatever the host buffered on the same stream goes first, so lines stay in
        // order. A plain file never makes this wait for a reader.
        flockfile(stream);
        fflush(stream);
        q.Flush();
        q.WriteWhole(text, length);
        funlockfile(stream);
        break;
    case Kind::Stream:
    case Kind::Socket:
        // The host's own buffer is left to the host: writing it here could wait.
        if (!q.Fits(length)) {
            q.Flush();  // the lines ahead may go now (to a stream just pointed elsewhere)
        }
        q.Append(text, length);
        q.Flush();
        break;
    }
    if (changed && q.watched && g_writerRunning) {
        // The writer waits on the old file: it lets go of it and looks again.
        Notify(g_writerWake);
    } else if (q.Waiting()) {
        WakeWriter(q);
    }
    errno = saved;
}

uint64_t DroppedLines(int fd)
{
    Locked guard;
    return QueueOf(fd).Dropped();
}

size_t QueuedBytes(int fd)
{
    Locked guard;
    return QueueOf(fd).Queued();
}

}  // namespace LogOutput
}  // namespace Interactions
