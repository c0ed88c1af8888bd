// The engine's log: per channel a level, a console switch and up to kMaxFiles
// descriptors, each with its format. One write() per line, under one lock, so that
// lines from the engine's thread and the caller's never interleave.
//
// A log reader that leaves or stalls costs log lines, nothing else: no write ever blocks
// (a pipe or FIFO is written through a non-blocking description of its own, sockets with
// MSG_DONTWAIT, anything else only when poll says it takes data) and none raises SIGPIPE
// (blocked around the write on the writing thread only, and a SIGPIPE the write raised
// taken back, so the host's own handling of the signal is unchanged). Lines that could
// not be written are counted per descriptor and reported there once it takes lines again.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "bonding/bonding.h"

namespace {

constexpr int kChannels = 9;
constexpr int kMaxFiles = 8;
constexpr int kDefaultInfoLevel = 5;
constexpr int kDefaultLevel = 3;

const char* const kChannelNames[kChannels] = {"INFO", "KCP", "FEC",       "CRYPTO", "PIPE_STATE",
                                              "TX",   "RX",  "HANDSHAKE", "ROUTE"};

enum class Kind { kFile, kPipe, kSocket, kOther };

struct LogFile {
    int fd;  // the descriptor given, closed by bond_init_log
    int format;
    int out;  // where lines go: fd, or a non-blocking description of the same pipe
    Kind kind;
    unsigned long long lost;  // lines not written since the last one that was
};

struct Channel {
    int level = kDefaultLevel;
    bool console = true;
    int files = 0;
    LogFile file[kMaxFiles] = {};
};

struct LogState {
    std::mutex lock;
    Channel channel[kChannels];
    LogState() { Reset(false); }
    // Back to the start-up set-up; descriptors the log kept are closed once.
    void Reset(bool closeFiles)
    {
        for (int c = 0; c < kChannels; ++c) {
            Channel& ch = channel[c];
            if (closeFiles) {
                for (int i = 0; i < ch.files; ++i) {
                    const int fd = ch.file[i].fd;
                    bool closedAlready = false;
                    for (int d = 0; d < c && !closedAlready; ++d)
                        for (int j = 0; j < channel[d].files; ++j)
                            closedAlready = closedAlready || channel[d].file[j].fd == fd;
                    for (int j = 0; j < i; ++j)
                        closedAlready = closedAlready || ch.file[j].fd == fd;
                    if (closedAlready)
                        continue;
                    if (ch.file[i].out != fd)
                        close(ch.file[i].out);
                    close(fd);
                }
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            channel[c] = Channel();
            channel[c].level = c == 0 ? kDefaultInfoLevel : kDefaultLevel;
        }
    }
};

// Nothing to tear down, so an engine that logs while the process ends (or the library is
// unloaded) never meets a destroyed log.
static_assert(std::is_trivially_destructible<LogState>::value, "the log outlives every engine");

LogState& State()
{
    static LogState state;
    return state;
}

bool ValidChannel(int channel)
{
    return channel >= 0 && channel < kChannels;
}

Kind KindOf(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Kind::kOther;
    if (S_ISREG(st.st_mode))
        return Kind::kFile;
    if (S_ISFIFO(st.st_mode))
        return Kind::kPipe;
    if (S_ISSOCK(st.st_mode))
        return Kind::kSocket;
    return Kind::kOther;
}

// A pipe or FIFO reopened as a description of its own, non-blocking, so that whoever
// else holds the descriptor keeps the mode they chose. -1 when it cannot be (a FIFO
// without a reader, no /proc): its writes are then guarded by poll.
int NonBlockingDescription(int fd)
{
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// One write that neither blocks nor raises SIGPIPE. True when all of it was written;
// a line that cannot go out whole is not started (pipes take up to PIPE_BUF at once).
bool WriteLine(int fd, Kind kind, bool nonBlocking, const std::string& line)
{
    if (kind == Kind::kSocket) {
        for (;;) {
            const ssize_t n = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n == static_cast<ssize_t>(line.size());
        }
    }
    if (!nonBlocking && kind != Kind::kFile) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
            return false;
    }
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    std::size_t done = 0;
    bool broken = false;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (broken && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done == line.size();
}

// Control bytes in a message never start a new line of their own.
void AppendEscaped(std::string& out, const std::string& text, char quote, bool jsonStyle)
{
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (quote != 0 && c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\\' && (jsonStyle || quote != 0)) {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += jsonStyle ? "\\u00" : "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void AppendCsvField(std::string& out, const std::string& text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\"\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += ' ';
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string Stamp()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    char text[40];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

// A line that a pipe takes in one piece (PIPE_BUF bytes), so that it is never torn; only
// a message of heavily escaped bytes comes near it.
std::string Capped(Kind kind, std::string line)
{
    if (kind != Kind::kFile && line.size() > PIPE_BUF) {
        line.resize(PIPE_BUF - 4);
        line += "...\n";
    }
    return line;
}

std::string Format(int format, const std::string& stamp, int channel, int level, const std::string& message)
{
    std::string line;
    line.reserve(message.size() + 64);
    const std::string name = kChannelNames[channel];
    switch (format) {
    case 'K':
        line = "time=\"" + stamp + "\" channel=" + name + " level=" + std::to_string(level) + " msg=\"";
        AppendEscaped(line, message, '"', false);
        line += "\"\n";
        break;
    case 'C':
        line = stamp + "," + name + "," + std::to_string(level) + ",";
        AppendCsvField(line, message);
        line += "\n";
        break;
    case 'J':
        line = "{\"time\":\"" + stamp + "\",\"channel\":\"" + name + "\",\"level\":" + std::to_string(level) +
               ",\"msg\":\"";
        AppendEscaped(line, message, '"', true);
        line += "\"}\n";
        break;
    default:  // 'T'
        line = stamp + " [" + name + "] (L" + std::to_string(level) + ") ";
        AppendEscaped(line, message, 0, false);
        line += "\n";
        break;
    }
    return line;
}

}  // namespace

void bond_init_log()
{
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.Reset(true);
}

void bond_set_log_level(int channel, int level)
{
    if (!ValidChannel(channel))
        return;
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.channel[channel].level = level;
}

void bond_enable_log_console(int channel, bool on)
{
    if (!ValidChannel(channel))
        return;
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.channel[channel].console = on;
}

bool bond_add_log_file(int channel, int fd, int format)
{
    if (!ValidChannel(channel) || fd < 0 || fcntl(fd, F_GETFD) < 0)
        return false;
    if (format != 'T' && format != 'K' && format != 'C' && format != 'J')
        return false;
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    Channel& ch = state.channel[channel];
    if (ch.files == kMaxFiles)
        return false;
    LogFile file{fd, format, fd, KindOf(fd), 0};
    if (file.kind == Kind::kPipe && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        // The same pipe on another channel shares its description.
        for (int c = 0; c < kChannels && file.out == fd; ++c)
            for (int i = 0; i < state.channel[c].files; ++i)
                if (state.channel[c].file[i].fd == fd)
                    file.out = state.channel[c].file[i].out;
        if (file.out == fd) {
            const int reopened = NonBlockingDescription(fd);
            if (reopened >= 0)
                file.out = reopened;
        }
    }
    ch.file[ch.files++] = file;
    return true;
}

void bond_log(int channel, int level, const char* format, ...)
{
    if (!ValidChannel(channel) || format == nullptr)
        return;
    LogState& state = State();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        const Channel& ch = state.channel[channel];
        if (level > ch.level || (!ch.console && ch.files == 0))
            return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    const std::string message(buffer);
    const std::string stamp = Stamp();
    std::lock_guard<std::mutex> hold(state.lock);
    const Channel& ch = state.channel[channel];
    if (level > ch.level)
        return;
    if (ch.console) {
        const Kind kind = KindOf(STDERR_FILENO);
        WriteLine(STDERR_FILENO, kind, false, Capped(kind, Format('T', stamp, channel, level, message)));
    }
    for (int i = 0; i < ch.files; ++i) {
        LogFile& file = state.channel[channel].file[i];
        const bool nonBlocking = file.out != file.fd || (fcntl(file.out, F_GETFL) & O_NONBLOCK) != 0;
        if (file.lost != 0) {
            char text[96];
            snprintf(text, sizeof text, "%llu log line(s) could not be written", file.lost);
            if (!WriteLine(file.out, file.kind, nonBlocking, Format(file.format, stamp, 0, 2, text))) {
                ++file.lost;
                continue;
            }
            file.lost = 0;
        }
        if (!WriteLine(file.out, file.kind, nonBlocking,
                       Capped(file.kind, Format(file.format, stamp, channel, level, message))))
            ++file.lost;
    }
}
