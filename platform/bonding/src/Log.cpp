// The engine's log: per channel a level, a console switch and up to kMaxFiles
// descriptors, each with its format. One write() per line, under one lock, so that
// lines from the engine's thread and the caller's never interleave.
//
// Each file the log writes to is one sink, shared by every channel (and the console) that
// logs to it: lines to one file go through one open file description, so two channels on
// one file follow each other at one offset instead of writing over each other.
//
// A log reader that leaves or stalls costs log lines, nothing else: no write ever blocks
// and none raises SIGPIPE. Regular files are written as they are and sockets with
// MSG_DONTWAIT; anything else (pipes, FIFOs, terminals, devices) through a non-blocking
// description of the log's own, reopened through /proc/self/fd, so that whoever else
// holds the descriptor keeps the mode they chose. Without one, a pipe is written only when
// poll says it takes data (a line to a pipe is at most PIPE_BUF bytes, which it then takes
// whole) and anything else not at all while it blocks (poll calls a terminal writable
// while it has any room at all). The end of a line that a terminal or a socket took only
// in part is finished before anything else goes there, so no line is torn. SIGPIPE is
// blocked around the write on the writing thread only, and a SIGPIPE the write raised
// taken back, so the host's own handling of the signal is unchanged. Lines that could not
// be written are counted per descriptor and reported there once it takes lines again.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
constexpr int kMaxSinks = kChannels * kMaxFiles;
constexpr int kDefaultInfoLevel = 5;
constexpr int kDefaultLevel = 3;

// Indexed by channel number, so the order is part of the interface: 0 is INFO and 8 is ROUTE. A
// new channel needs a name here and a larger kChannels.
const char* const kChannelNames[kChannels] = {"INFO", "KCP", "FEC",       "CRYPTO", "PIPE_STATE",
                                              "TX",   "RX",  "HANDSHAKE", "ROUTE"};

enum class Kind { kFile, kPipe, kSocket, kOther };

// One file the log writes to, whichever channels log there.
struct Sink {
    bool used;
    dev_t dev;
    ino_t ino;
    Kind kind;
    int out;     // the descriptor written: a descriptor given, or the log's own handle
    bool owned;  // out is the log's own, closed with the sink
    std::size_t tailSize;
    char tail[PIPE_BUF];  // the end of a line the file took only in part, written first
};

struct LogFile {
    int fd;  // the descriptor given, closed by bond_init_log
    int format;
    int sink;
    unsigned long long lost;  // lines not written since the last one that was
};

// A message passes when its level is at most the channel's, so a higher setting lets more through.
// Only the first `files` entries of the array are in use.
struct Channel {
    int level = kDefaultLevel;
    bool console = true;
    int files = 0;
    LogFile file[kMaxFiles] = {};
};

void CloseSink(Sink& sink);

struct LogState {
    std::mutex lock;
    Channel channel[kChannels];
    Sink sink[kMaxSinks];
    Sink console;  // standard error's own sink, while no log file shares its file
    unsigned long long consoleLost;
    // The one LogState is static, so its sinks start zeroed (unused) before this runs; they
    // are not cleared here, which would touch every tail buffer for nothing.
    LogState() { Reset(); }
    // Back to the start-up set-up; descriptors the log kept are closed once.
    void Reset()
    {
        for (Sink& s : sink) {
            CloseSink(s);
        }
        CloseSink(console);
        for (int c = 0; c < kChannels; ++c) {
            const Channel& ch = channel[c];
            for (int i = 0; i < ch.files; ++i) {
                const int fd = ch.file[i].fd;
                bool closedAlready = false;
                for (int d = 0; d < c && !closedAlready; ++d) {
                    for (int j = 0; j < channel[d].files; ++j) {
                        closedAlready = closedAlready || channel[d].file[j].fd == fd;
                    }
                }
                for (int j = 0; j < i; ++j) {
                    closedAlready = closedAlready || ch.file[j].fd == fd;
                }
                if (!closedAlready) {
                    close(fd);
                }
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            channel[c] = Channel();
            channel[c].level = c == 0 ? kDefaultInfoLevel : kDefaultLevel;
        }
        consoleLost = 0;
    }
};

// Nothing to tear down, so an engine that logs while the process ends (or the library is
// unloaded) never meets a destroyed log.
static_assert(std::is_trivially_destructible<LogState>::value, "the log outlives every engine");

LogState& State()
{
    // Built on the first call, which C++11 makes thread-safe, so logging also works from
    // constructors that run before main.
    static LogState state;
    return state;
}

bool ValidChannel(int channel)
{
    return channel >= 0 && channel < kChannels;
}

Kind KindOf(const struct stat& st)
{
    if (S_ISREG(st.st_mode)) {
        return Kind::kFile;
    }
    if (S_ISFIFO(st.st_mode)) {
        return Kind::kPipe;
    }
    if (S_ISSOCK(st.st_mode)) {
        return Kind::kSocket;
    }
    return Kind::kOther;
}

bool SameFile(const Sink& sink, const struct stat& st)
{
    return sink.used && sink.dev == st.st_dev && sink.ino == st.st_ino;
}

// A non-blocking description of the log's own of what fd names, or -1 when there is
// none to be had: a FIFO without a reader, no /proc and no terminal name, a terminal held
// exclusively, or the multiplexer of pseudo-terminals (opening it again would make a new
// terminal, not reach this one).
int PrivateHandle(int fd, const struct stat& st)
{
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2) {
        return -1;
    }
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    char path[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int handle = open(path, kFlags);
    if (handle < 0 && isatty(fd) && ttyname_r(fd, path, sizeof path) == 0) {
        handle = open(path, kFlags);
    }
    struct stat again;
    if (handle >= 0 &&
        (fstat(handle, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
        close(handle);
        handle = -1;
    }
    return handle;
}

void OpenSink(Sink& sink, int fd, const struct stat& st)
{
    sink.used = true;
    sink.dev = st.st_dev;
    sink.ino = st.st_ino;
    sink.kind = KindOf(st);
    sink.out = fd;
    sink.owned = false;
    sink.tailSize = 0;
    if ((sink.kind == Kind::kPipe || sink.kind == Kind::kOther) && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        const int handle = PrivateHandle(fd, st);
        if (handle >= 0) {
            sink.out = handle;
            sink.owned = true;
        }
    }
}

// Whether the sink's descriptor may be written now without blocking.
bool Ready(const Sink& sink)
{
    if (sink.kind == Kind::kFile || sink.kind == Kind::kSocket || sink.owned) {
        return true;
    }
    if ((fcntl(sink.out, F_GETFL) & O_NONBLOCK) != 0) {
        return true;  // non-blocking by its holder's choice
    }
    if (sink.kind != Kind::kPipe) {
        return false;  // poll cannot tell whether a whole line fits
    }
    pollfd ready{sink.out, POLLOUT, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// As much as the descriptor takes at once, without raising SIGPIPE: the bytes written.
std::size_t Put(const Sink& sink, const char* data, std::size_t size)
{
    std::size_t done = 0;
    if (sink.kind == Kind::kSocket) {
        while (done < size) {
            const ssize_t n = send(sink.out, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (done < size) {
        const ssize_t n = write(sink.out, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
    return done;
}

// The end of a line begun earlier. True when nothing of it is left.
bool FinishTail(Sink& sink)
{
    if (sink.tailSize == 0) {
        return true;
    }
    if (!Ready(sink)) {
        return false;
    }
    const std::size_t n = Put(sink, sink.tail, sink.tailSize);
    memmove(sink.tail, sink.tail + n, sink.tailSize - n);
    sink.tailSize -= n;
    return sink.tailSize == 0;
}

void CloseSink(Sink& sink)
{
    if (sink.used) {
        FinishTail(sink);  // one last try, so that the reader is not left a torn line
        if (sink.owned) {
            close(sink.out);
        }
    }
    sink.used = false;
    sink.owned = false;
    sink.tailSize = 0;
}

// One line to a sink, never blocking. True when it was written, or begun with its end
// kept to go before anything else; false when none of it went out.
bool WriteLine(Sink& sink, const std::string& line)
{
    if (!FinishTail(sink) || !Ready(sink)) {
        return false;
    }
    const std::size_t n = Put(sink, line.data(), line.size());
    if (n == line.size()) {
        return true;
    }
    const std::size_t rest = line.size() - n;
    if (n == 0 || sink.kind == Kind::kFile || rest > sizeof sink.tail) {
        return false;  // a file that takes part of a line is full; lines elsewhere fit the tail
    }
    memcpy(sink.tail, line.data() + n, rest);
    sink.tailSize = rest;
    return true;
}

// The sink of a descriptor being added: the one of its file if the log has it already.
// -1 when none is left (every file of every channel has one, so this does not happen).
int SinkFor(LogState& state, int fd, const struct stat& st)
{
    int free = -1;
    for (int i = 0; i < kMaxSinks; ++i) {
        if (SameFile(state.sink[i], st)) {
            return i;
        }
        if (!state.sink[i].used && free < 0) {
            free = i;
        }
    }
    if (free < 0) {
        return -1;
    }
    if (SameFile(state.console, st) && state.console.owned) {
        // The console's own description of this file, with any line it has begun.
        state.sink[free] = state.console;
        state.console.used = false;
        state.console.owned = false;
        state.console.tailSize = 0;
    } else {
        OpenSink(state.sink[free], fd, st);
    }
    return free;
}

// Where console lines go: standard error as it is now (the host may have moved it), the
// sink of a log file on the same file if there is one.
Sink* ConsoleSink(LogState& state)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) {
        CloseSink(state.console);
        return nullptr;
    }
    for (Sink& sink : state.sink) {
        if (SameFile(sink, st)) {
            CloseSink(state.console);
            return &sink;
        }
    }
    if (!SameFile(state.console, st)) {
        CloseSink(state.console);
        OpenSink(state.console, STDERR_FILENO, st);
    }
    return &state.console;
}

// Control bytes in a message never start a new line of their own.
void AppendEscaped(std::string& out, const std::string& text, char quote, bool jsonStyle)
{
    static const char hex[] = "0123456789abcdef";
    // The bytes are taken as unsigned so that those from 0x80 up, such as UTF-8 text, are not
    // mistaken for control bytes and pass unchanged.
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

// CSV doubles a quote instead of using a backslash: a"b becomes "a""b". Line breaks turn into
// visible \n and \r, and other control bytes, tabs included, into a space.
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
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut, not
    // rounded: 987654 prints as .987.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

// A line that a pipe takes in one piece (PIPE_BUF bytes), so that it is never torn, and
// that a sink's tail holds; only a message of heavily escaped bytes comes near it.
std::string Capped(Kind kind, std::string line)
{
    if (kind != Kind::kFile && line.size() > PIPE_BUF) {
        line.resize(PIPE_BUF - 4);
        line += "...\n";
    }
    return line;
}

// Builds the complete line with its newline, so that WriteAll can hand it over in one piece. The
// channel must already be checked, as it indexes the name table directly.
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
        // With no quote character and no JSON style, backslashes stay as they are; only control
        // bytes are escaped.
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
    state.Reset();
}

void bond_set_log_level(int channel, int level)
{
    if (!ValidChannel(channel)) {
        return;
    }
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.channel[channel].level = level;
}

void bond_enable_log_console(int channel, bool on)
{
    if (!ValidChannel(channel)) {
        return;
    }
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.channel[channel].console = on;
}

bool bond_add_log_file(int channel, int fd, int format)
{
    struct stat st;
    if (!ValidChannel(channel) || fd < 0 || fstat(fd, &st) != 0) {
        return false;
    }
    if (format != 'T' && format != 'K' && format != 'C' && format != 'J') {
        return false;
    }
    LogState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    Channel& ch = state.channel[channel];
    if (ch.files == kMaxFiles) {
        return false;
    }
    const int sink = SinkFor(state, fd, st);
    if (sink < 0) {
        return false;
    }
    ch.file[ch.files++] = LogFile{fd, format, sink, 0};
    return true;
}

namespace {

// A line, preceded by the report of the lines lost before it, if any.
void Emit(Sink& sink, unsigned long long& lost, int format, const std::string& stamp, int channel, int level,
          const std::string& message)
{
    if (lost != 0) {
        char text[96];
        snprintf(text, sizeof text, "%llu log line(s) could not be written", lost);
        if (!WriteLine(sink, Capped(sink.kind, Format(format, stamp, 0, 2, text)))) {
            ++lost;
            return;
        }
        lost = 0;
    }
    if (!WriteLine(sink, Capped(sink.kind, Format(format, stamp, channel, level, message)))) {
        ++lost;
    }
}

}  // namespace

void bond_log(int channel, int level, const char* format, ...)
{
    if (!ValidChannel(channel) || format == nullptr) {
        return;
    }
    LogState& state = State();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        const Channel& ch = state.channel[channel];
        if (level > ch.level || (!ch.console && ch.files == 0)) {
            return;
        }
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    const std::string message(buffer);
    const std::string stamp = Stamp();
    std::lock_guard<std::mutex> hold(state.lock);
    Channel& ch = state.channel[channel];
    if (level > ch.level) {
        return;
    }
    if (ch.console) {
        if (Sink* console = ConsoleSink(state)) {
            Emit(*console, state.consoleLost, 'T', stamp, channel, level, message);
        }
    }
    for (int i = 0; i < ch.files; ++i) {
        LogFile& file = ch.file[i];
        Emit(state.sink[file.sink], file.lost, file.format, stamp, channel, level, message);
    }
}
