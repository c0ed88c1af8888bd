#include "Output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Portrelay {

namespace {

// Flushing starts before a busy pass fills the queue, so that a reader that
// keeps up never sees lines dropped.
constexpr size_t kEagerFlush = 16 * 1024;

std::unique_ptr<OutputQueue> outQueue;
std::unique_ptr<OutputQueue> errQueue;  // null when stderr shares outQueue

ssize_t WriteRecord(void* cookie, const char* data, size_t size)
{
    const int saved = errno;  // callers print errno texts after their lines
    OutputQueue* queue = static_cast<OutputQueue*>(cookie);
    queue->Append(data, size);
    if (queue->Queued() >= kEagerFlush) {
        queue->Flush();
    }
    errno = saved;
    return static_cast<ssize_t>(size);
}

bool IsPipeOrSocket(const struct stat& st)
{
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// A pipe's descriptor is reopened as a description of its own, made
// non-blocking, so that whoever else holds the pipe keeps the mode they chose.
// Sockets need nothing: every send asks not to wait.
void MakeNonBlocking(int fd, const struct stat& st)
{
    if (!S_ISFIFO(st.st_mode)) {
        return;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened >= 0) {
        const bool moved = ::dup2(reopened, fd) == fd;
        ::close(reopened);
        if (moved) {
            return;
        }
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

FILE* QueuedStream(OutputQueue* queue)
{
    cookie_io_functions_t io{};
    io.write = WriteRecord;
    FILE* stream = ::fopencookie(queue, "w", io);
    // Unbuffered: every formatted line reaches the queue as one record.
    if (stream) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

void Report(OutputQueue* queue)
{
    if (queue) {
        queue->Flush();
    }
}

}  // namespace

OutputQueue::OutputQueue(int fd, bool isSocket, size_t capacity)
    : m_fd(fd), m_isSocket(isSocket), m_capacity(capacity)
{}

void OutputQueue::Append(const char* data, size_t size)
{
    if (m_broken) {
        return;
    }
    if (!Fits(size)) {
        size_t lines = 0;
        for (size_t i = 0; i < size; ++i) {
            lines += data[i] == '\n';
        }
        m_dropped += lines > 0 ? lines : 1;
        return;
    }
    m_queue.append(data, size);
}

void OutputQueue::Flush()
{
    if (m_broken) {
        return;
    }
    bool moved = false;
    for (int round = 0; round < 2; ++round) {
        while (m_head < m_queue.size()) {
            const char* p = m_queue.data() + m_head;
            const size_t left = m_queue.size() - m_head;
            const ssize_t n =
                m_isSocket ? ::send(m_fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(m_fd, p, left);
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
            // The reader has gone (or the descriptor broke): nothing will be read.
            m_broken = true;
            m_queue.clear();
            m_head = 0;
            return;
        }
        if (m_head == m_queue.size()) {
            m_queue.clear();
            m_head = 0;
        } else if (m_head >= m_capacity / 2) {
            m_queue.erase(0, m_head);
            m_head = 0;
        }
        // Output flows again: say what was lost, in the place where it was lost.
        if (!moved || m_dropped == 0) {
            return;
        }
        char line[128];
        const int length =
            std::snprintf(line, sizeof line, "WARNING: Output was not read, %llu line(s) dropped\n",
                          static_cast<unsigned long long>(m_dropped));
        if (length <= 0 || !Fits(static_cast<size_t>(length))) {
            return;
        }
        m_queue.append(line, static_cast<size_t>(length));
        m_dropped = 0;
    }
}

void DivertUnreadableOutput()
{
    struct stat out {};
    struct stat err {};
    const bool outPiped = ::fstat(STDOUT_FILENO, &out) == 0 && IsPipeOrSocket(out);
    const bool errPiped = ::fstat(STDERR_FILENO, &err) == 0 && IsPipeOrSocket(err);
    const bool shared = outPiped && errPiped && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    std::fflush(stdout);
    std::fflush(stderr);
    if (outPiped && !outQueue) {
        MakeNonBlocking(STDOUT_FILENO, out);
        outQueue = std::make_unique<OutputQueue>(STDOUT_FILENO, S_ISSOCK(out.st_mode),
                                                 OutputQueue::kDefaultCapacity);
        if (FILE* stream = QueuedStream(outQueue.get())) {
            stdout = stream;
        }
    }
    if (shared) {
        if (FILE* stream = QueuedStream(outQueue.get())) {
            stderr = stream;
        }
    } else if (errPiped && !errQueue) {
        MakeNonBlocking(STDERR_FILENO, err);
        errQueue = std::make_unique<OutputQueue>(STDERR_FILENO, S_ISSOCK(err.st_mode),
                                                 OutputQueue::kDefaultCapacity);
        if (FILE* stream = QueuedStream(errQueue.get())) {
            stderr = stream;
        }
    }
}

void FlushOutput()
{
    if (!outQueue) {
        std::fflush(stdout);
    }
    Report(outQueue.get());
    Report(errQueue.get());
}

OutputWait OutputWaiting()
{
    OutputWait wait;
    if (outQueue && outQueue->Waiting()) {
        wait.fds[0] = outQueue->Fd();
    }
    if (errQueue && errQueue->Waiting()) {
        wait.fds[1] = errQueue->Fd();
    }
    return wait;
}

void OutputInterest::BeforeWait()
{
    FlushOutput();
    const OutputWait wait = OutputWaiting();
    for (int i = 0; i < 2; ++i) {
        if (m_registered[i] == wait.fds[i]) {
            continue;
        }
        if (m_registered[i] >= 0) {
            m_poll.Remove(m_registered[i]);
        }
        m_registered[i] = wait.fds[i] >= 0 && m_poll.Add(wait.fds[i], EventPoll::kWrite) ? wait.fds[i] : -1;
    }
}

}  // namespace Portrelay
