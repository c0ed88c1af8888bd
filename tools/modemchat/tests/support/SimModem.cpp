/*
 * Plays a scripted peer on the master side of a pseudo-terminal from one thread, and separately
 * runs a child program and collects its output. Run passes the bytes it reads to Consume, which
 * logs them, matches them against the script and queues timed answers; Run writes these when they
 * fall due. While the thread runs, the script position, unmatched input and queue belong to it
 * alone, and the log and match count are shared with the test under a mutex. Stop wakes the thread
 * through a pipe and joins it.
 */
#include "SimModem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ModemchatTest {

namespace {

// Reads errno, so it has to follow the failed call directly; an error that comes as a return value
// must be copied to errno first, as RunProgram does after spawning.
void Fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

int PollTimeoutMs(Clock::time_point due)
{
    auto left = std::chrono::duration_cast<milliseconds>(due - Clock::now()).count();
    if (left < 0) {
        return 0;
    }
    // The cast drops the fraction, so one millisecond is added: with 2.4 ms left the count is 2
    // and the wait 3. Without it poll would wake early and spin with zero time-outs until the
    // moment came.
    return static_cast<int>(std::min<long long>(left + 1, 60000));
}

}  // namespace

Pty::Pty()
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of spawned programs. The slave can be opened only after the grant
    // and unlock below.
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) {
        Fail("posix_openpt");
    }
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        Fail("grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        Fail("ptsname_r");
    }
    m_slavePath = name;
    // Run depends on this: it reads until read fails, and a full line must make write fail instead
    // of blocking the thread.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_holder = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_holder < 0) {
        Fail("open slave");
    }
    // Raw by default, so that nothing is echoed back or translated behind the tool's back.
    struct termios t = Settings();
    cfmakeraw(&t);
    SetSettings(t);
}

Pty::~Pty()
{
    if (m_holder >= 0) {
        close(m_holder);
    }
    if (m_master >= 0) {
        close(m_master);
    }
}

struct termios Pty::Settings() const
{
    struct termios t {};
    if (tcgetattr(m_holder, &t) != 0) {
        Fail("tcgetattr");
    }
    return t;
}

void Pty::SetSettings(const struct termios& settings)
{
    // TCSANOW applies the change at once, without waiting for pending output or discarding input.
    if (tcsetattr(m_holder, TCSANOW, &settings) != 0) {
        Fail("tcsetattr");
    }
}

SimModem::SimModem(Pty& pty) : m_pty(pty)
{
    // Run polls the read end beside the master, so a byte from Stop can end a wait that has no
    // time-out.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Fail("pipe2");
    }
}

SimModem::~SimModem()
{
    // The thread must be joined before the pipe it polls is closed, and destroying a joinable
    // std::thread would terminate the process.
    Stop();
    close(m_wake[0]);
    close(m_wake[1]);
}

// Takes no lock although Run reads the same fields, which is why the thread must not be running
// yet.
void SimModem::Play(std::vector<Exchange> script, bool repeat)
{
    m_script = std::move(script);
    m_repeat = repeat;
    m_next = 0;
}

void SimModem::Start()
{
    m_running = true;
    m_thread = std::thread([this] { Run(); });
}

void SimModem::Stop()
{
    // Makes a second call harmless, such as the destructor's after a test has already stopped the
    // modem.
    if (!m_running) {
        return;
    }
    m_running = false;
    char c = 'x';
    (void)!write(m_wake[1], &c, 1);
    m_thread.join();
}

std::vector<Received> SimModem::Log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

// One command may be spread over several log entries, because reads split the stream at arbitrary
// points; joining them lets a test search for it whole.
std::string SimModem::AllReceived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (const Received& r : m_log) {
        all += r.bytes;
    }
    return all;
}

std::size_t SimModem::Matched() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_matched;
}

bool SimModem::WaitMatched(std::size_t count, milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked before waiting, so earlier matches count. The total keeps growing
    // over repeated passes and may exceed the script's length.
    return m_changed.wait_for(lock, timeout, [&] { return m_matched >= count; });
}

void SimModem::Consume(const std::string& bytes, Clock::time_point at)
{
    if (!bytes.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back({at, bytes});
        m_changed.notify_all();
    }
    // Leftover bytes are kept between calls, so an expected "ATZ" that arrives as "AT" and then
    // "Z" still matches.
    m_unmatched += bytes;
    while (m_next < m_script.size()) {
        const Exchange& ex = m_script[m_next];
        const std::size_t pos = m_unmatched.find(ex.expect);
        if (pos == std::string::npos) {
            break;
        }
        // Drops the match and everything before it: with "xxATZab" and "ATZ" expected, pos is 2,
        // five bytes go and "ab" stays for the next exchange.
        m_unmatched.erase(0, pos + ex.expect.size());
        // Called without the mutex held, so the callback may use Log or Matched; its own exchange
        // is not counted yet.
        if (ex.on_match) {
            ex.on_match();
        }
        // Delays add up from here: parts of 100 and 50 ms fall due after 100 and 150 ms. Time
        // spent in on_match comes on top.
        Clock::time_point due = Clock::now();
        for (const AnswerPart& part : ex.answer) {
            due += milliseconds(part.delay_ms);
            m_outgoing.push_back({due, part.bytes, ex.endless, part.delay_ms, part.bytes});
            if (ex.endless) {
                break;
            }
        }
        ++m_next;
        if (m_repeat && m_next == m_script.size()) {
            m_next = 0;
        }
        {
            // Counted after queueing, so a return from WaitMatched means that the answer is
            // queued, not that it has been sent.
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_matched;
            m_changed.notify_all();
        }
        // An empty text is found at position 0 every time, so a repeating script made up of such
        // exchanges would otherwise never leave this loop.
        if (ex.expect.empty() && m_repeat) {
            break;  // an unconditional exchange fires once a pass
        }
    }
}

void SimModem::Run()
{
    // Gives exchanges that expect nothing their chance before any input arrives; the empty string
    // adds no log entry.
    Consume("", Clock::now());
    for (;;) {
        const auto now = Clock::now();
        // Only the front part is looked at, so a later one never overtakes it.
        const bool due = !m_outgoing.empty() && m_outgoing.front().due <= now;
        int timeout = -1;
        if (!m_outgoing.empty() && !due) {
            timeout = PollTimeoutMs(m_outgoing.front().due);
        }
        struct pollfd fds[2] = {};
        fds[0].fd = m_pty.master();
        // POLLOUT is requested only when a part is due; a writable line would otherwise wake poll
        // at once on every pass. With a part due the time-out stays -1, and the wait ends when the
        // line takes data.
        fds[0].events = static_cast<short>(POLLIN | (due ? POLLOUT : 0));
        fds[1].fd = m_wake[0];
        fds[1].events = POLLIN;
        const int rc = poll(fds, 2, timeout);
        if (rc < 0 && errno != EINTR) {
            return;
        }
        // Checked before any transfer, so Stop leaves answers that are still queued unsent.
        if (fds[1].revents != 0) {
            return;
        }

        if (fds[0].revents & POLLIN) {
            char buf[4096];
            for (;;) {
                const ssize_t n = read(m_pty.master(), buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                Consume(std::string(buf, static_cast<std::size_t>(n)), Clock::now());
            }
        }

        // A bounded number of writes a pass, so that input and Stop are never starved.
        for (int writes = 0; writes < 16 && !m_outgoing.empty() && m_outgoing.front().due <= Clock::now();
             ++writes) {
            Outgoing& out = m_outgoing.front();
            const ssize_t n = write(m_pty.master(), out.bytes.data(), out.bytes.size());
            if (n < 0) {
                break;  // the line is full: wait until it takes more
            }
            // If 4 of 10 bytes are taken, the other 6 stay in front with their old due time and go
            // out first on a later pass.
            if (static_cast<std::size_t>(n) < out.bytes.size()) {
                out.bytes.erase(0, static_cast<std::size_t>(n));
                break;
            }
            // Copied because out refers to the element that the erase removes.
            Outgoing done = out;
            m_outgoing.erase(m_outgoing.begin());
            if (done.endless) {
                // The interval runs from the completed write, so a slow line does not pile up
                // overdue repeats. The text is restored because partial writes shorten bytes.
                done.due = Clock::now() + milliseconds(done.interval_ms);
                done.bytes = done.original;
                m_outgoing.push_back(std::move(done));
            }
        }
    }
}

RunResult RunProgram(const std::string& program, const std::string& argv0,
                     const std::vector<std::string>& args, milliseconds limit, const std::string& emulator,
                     const RunOptions& options)
{
    std::vector<std::string> words;
    std::string path = program;
    if (!emulator.empty()) {
        path = emulator;
        // The spawned process is the emulator, so the program's own argv[0] has to be handed over
        // through its -0 option.
        words = {emulator, "-0", argv0, program};
    } else {
        words = {argv0};
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must be complete by now and stay unchanged until the
    // spawn.
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // Close-on-exec leaves the child only the copies that dup2 makes on 1 and 2, where the flag is
    // cleared.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        Fail("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive an exec, so both are reset here; the attributes
    // take effect only through the flags set below.
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    RunResult result;
    result.started = Clock::now();
    pid_t pid = -1;
    // The emulator may be a bare name looked up in PATH, while the program is taken as a path.
    const int spawned = emulator.empty()
                            ? posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ)
                            : posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up its writing ends, or the reads below would never see end-of-file.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        errno = spawned;
        Fail("posix_spawn");
    }
    if (options.pid != nullptr) {
        options.pid->store(pid);
    }
    bool out_open = true;
    if (options.stdout_reader_gone) {
        close(out[0]);
        out_open = false;
    }

    const auto deadline = result.started + limit;
    bool err_open = true;
    // Past the limit the program is asked to end (SIGTERM, which lets a coverage build write
    // its counters), a second later it is killed, a second after that the pipes are left.
    int ends_asked = 0;
    while (out_open || err_open) {
        struct pollfd fds[2] = {};
        // poll skips a negative descriptor and reports no events for it, which retires a finished
        // stream while the other is still read.
        fds[0].fd = out_open ? out[0] : -1;
        fds[0].events = POLLIN;
        fds[1].fd = err_open ? err[0] : -1;
        fds[1].events = POLLIN;
        int timeout = result.timed_out ? 1000 : PollTimeoutMs(deadline);
        const int rc = poll(fds, 2, timeout);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc == 0) {
            // Ends the loop even if a descendant of the killed program still holds a pipe open and
            // no end-of-file comes.
            if (ends_asked == 2) {
                break;
            }
            result.timed_out = true;
            kill(pid, ends_asked++ == 0 ? SIGTERM : SIGKILL);
            continue;
        }
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, including a bare POLLHUP; the read then returns 0 and
            // marks the stream as finished.
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    if (!options.stdout_reader_gone) {
        close(out[0]);
    }
    close(err[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    result.ended = Clock::now();
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // An exit with 3 gives 3, and death by SIGKILL gives -9, so the sign tells the two apart.
        result.status = -WTERMSIG(wstatus);
    }
    return result;
}

}  // namespace ModemchatTest
