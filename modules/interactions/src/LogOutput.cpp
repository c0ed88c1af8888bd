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

#include "Log.h"

namespace Interactions {
namespace LogOutput {

namespace {

// How a descriptor is written.
enum class Kind {
    Plain,   // a regular file (or anything else that takes every write at once): written whole
    Stream,  // a pipe or a terminal: through a non-blocking description of our own
    Socket,  // send() without waiting and without SIGPIPE
};

// One stream's queue and what it knows of its descriptor. Used under g_mutex only.
// Trivially destructible on purpose: a worker still logging while the process exits
// finds it intact.
class StreamQueue {
public:
    explicit constexpr StreamQueue(int fd) : m_fd(fd) {}

    // Looks at the descriptor and, when it now names another file, writes there from now on.
    void Follow();
    bool IsPlain() const { return m_kind == Kind::Plain; }
    // Queues a whole line; a line that does not fit is dropped and counted.
    void Append(const char* data, size_t size);
    // Writes what the descriptor takes now (everything, for a plain file).
    void Flush();
    // A plain file's line, whatever its length, past the queue.
    void WriteWhole(const char* data, size_t size);
    bool Waiting() const { return !m_broken && m_head != m_tail; }
    // The descriptor to wait on for room.
    int PollFd() const { return m_own >= 0 ? m_own : m_fd; }
    uint64_t Dropped() const { return m_dropped; }
    size_t Queued() const { return m_tail - m_head; }

    bool watched = false;  // the writer thread waits on this queue's descriptor

private:
    ssize_t WriteSome(const char* data, size_t size);
    void Discard() { m_head = m_tail = 0; }

    const int m_fd;
    Kind m_kind = Kind::Plain;
    bool m_isFifo = false;
    bool m_known = false;  // m_device/m_inode/m_type name the current file
    dev_t m_device = 0;
    ino_t m_inode = 0;
    mode_t m_type = 0;
    int m_own = -1;         // our non-blocking description of a pipe or terminal
    bool m_broken = false;  // the reader has gone: lines are discarded until the file changes
    size_t m_head = 0;      // bytes at the front already written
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

void StreamQueue::Follow()
{
    struct stat st {};
    if (fstat(m_fd, &st) != 0) {
        st = {};  // closed: writes fail and are discarded until a file is there again
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (m_known && st.st_dev == m_device && st.st_ino == m_inode && type == m_type) {
        return;
    }
    if (m_own >= 0) {
        close(m_own);
        m_own = -1;
    }
    m_known = true;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_type = type;
    m_broken = false;
    m_isFifo = S_ISFIFO(st.st_mode);
    if (S_ISSOCK(st.st_mode)) {
        m_kind = Kind::Socket;
    } else if (m_isFifo || S_ISCHR(st.st_mode)) {
        m_kind = Kind::Stream;
        // A description of our own, so that O_NONBLOCK does not change how the host's
        // descriptor behaves for the host's own writes.
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", m_fd);
        m_own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } else {
        m_kind = Kind::Plain;
    }
}

ssize_t StreamQueue::WriteSome(const char* data, size_t size)
{
    if (m_kind == Kind::Socket) {
        return send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    int fd = m_fd;
    if (m_kind == Kind::Stream) {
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
    if (m_tail - m_head + size > kQueueCapacity) {
        size_t lines = 0;
        for (size_t i = 0; i < size; ++i) {
            lines += data[i] == '\n' ? 1u : 0u;
        }
        m_dropped += lines != 0 ? lines : 1;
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

void StreamQueue::WriteWhole(const char* data, size_t size)
{
    while (size != 0) {
        const ssize_t n = write(m_fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void StreamQueue::Flush()
{
    bool moved = false;
    for (int round = 0; round < 2 && !m_broken; ++round) {
        while (m_head < m_tail) {
            const ssize_t n = WriteSome(m_buffer + m_head, m_tail - m_head);
            if (n > 0) {
                m_head += static_cast<size_t>(n);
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
            return;
        }
        if (m_head == m_tail) {
            Discard();
        }
        // Output flows again: say what was lost, in the place where it was lost.
        if (!moved || m_dropped == 0) {
            return;
        }
        char line[160];
        size_t length = Debug::_INTERACT_DBG_TIME.Format(line, sizeof line);
        const char* tag = m_fd == STDERR_FILENO ? "(ERR) " : "(L1) ";
        const int n = snprintf(line + length, sizeof line - length,
                               "%sWARNING: Output was not read, %llu line(s) dropped\n", tag,
                               static_cast<unsigned long long>(m_dropped));
        if (n <= 0 || length + static_cast<size_t>(n) >= sizeof line) {
            return;
        }
        length += static_cast<size_t>(n);
        if (m_tail - m_head + length > kQueueCapacity) {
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
        for (StreamQueue* q : {&g_out, &g_err}) {
            q->Follow();
            q->watched = q->Waiting();
            if (!q->watched) {
                continue;
            }
            // A duplicate: another thread may close or replace the queue's descriptor
            // while this one waits on it.
            const int fd = fcntl(q->PollFd(), F_DUPFD_CLOEXEC, 3);
            if (fd < 0) {
                q->watched = false;
                continue;
            }
            fds[count++] = pollfd{fd, POLLOUT, 0};
        }
        pthread_mutex_unlock(&g_mutex);
        while (poll(fds, count, -1) < 0 && errno == EINTR) {}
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
            q->Follow();
            q->Flush();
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
    g_writerWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

void WriteLine(int fd, FILE* stream, const char* text, size_t length)
{
    const int saved = errno;  // callers may report errno after their line
    Locked guard;
    StreamQueue& q = QueueOf(fd);
    q.Follow();
    if (q.IsPlain()) {
        // Whatever the host buffered on the same stream goes first, so lines stay in
        // order. A plain file never makes this wait for a reader.
        flockfile(stream);
        fflush(stream);
        q.Flush();
        q.WriteWhole(text, length);
        funlockfile(stream);
    } else {
        // The host's own buffer is left to the host: writing it here could wait.
        q.Append(text, length);
        q.Flush();
        if (q.Waiting()) {
            WakeWriter(q);
        }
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
