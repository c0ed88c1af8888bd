/*
 * Drives a POSIX terminal device as a serial line: opens it non-blocking, switches off line
 * processing, applies the settings held in the port object and moves bytes after poll-based waits.
 * Terminal requests go through the port's SerialSystem, while open, poll, read, write and close go
 * to the kernel directly. The line setters share one read-change-write step and record a value in
 * the object only once the terminal accepted it, so the object can seed the next open. Opening
 * saves the settings it found, and release puts them back before closing. For ports on the
 * kernel's system, a process-wide record lets a signal handler do the same.
 */
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <thread>

namespace Modemchat {

struct SerialPrivate {
    int fd = -1;  // -1 while closed, so that nothing ever acts on descriptor 0 by mistake
    // Terminal settings found at open, before the raw ones went in; SerialRelease writes them
    // back.
    struct termios saved {};
    // Borrowed, not owned: release frees the port and this record but leaves the system alone.
    SerialSystem* system = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// Passes each request straight to the C library and leaves errno for the caller. It holds no
// state, so one instance can serve several ports.
class Kernel final : public SerialSystem {
public:
    int GetAttr(int fd, struct termios* settings) override { return tcgetattr(fd, settings); }
    int SetAttr(int fd, int when, const struct termios* settings) override
    {
        return tcsetattr(fd, when, settings);
    }
    int Flush(int fd, int queue) override { return tcflush(fd, queue); }
    int Drain(int fd) override
    {
        int rc;
        // A signal can interrupt tcdrain with output still queued; trying again keeps that from
        // being reported as a failed drain.
        do {
            rc = tcdrain(fd);
        } while (rc != 0 && errno == EINTR);
        return rc;
    }
    int InputQueued(int fd, int* count) override { return ioctl(fd, FIONREAD, count); }
    int OutputQueued(int fd, int* count) override { return ioctl(fd, TIOCOUTQ, count); }
    int GetModemLines(int fd, int* lines) override { return ioctl(fd, TIOCMGET, lines); }
    int SetModemLines(int fd, const int* lines) override { return ioctl(fd, TIOCMSET, lines); }
};

// Accepts null, so an operation that asks here first answers "port closed" instead of following a
// null pointer.
bool IsOpen(const SerialPort* port)
{
    return port != nullptr && port->open != 0;
}

// What a signal handler needs to put a port back: written only while `armed` is 0, so a
// handler that sees 1 reads a complete record. Process-global, as the port is the one
// piece of hardware the program drives.
struct ExitRestore {
    volatile std::sig_atomic_t armed = 0;
    int fd = -1;
    struct termios saved {};
};
ExitRestore g_exit_restore;

void ArmExitRestore(int fd, const struct termios& saved)
{
    // Disarm first: a handler running between the two assignments below would otherwise pair the
    // new descriptor with the old settings.
    g_exit_restore.armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_exit_restore.fd = fd;
    g_exit_restore.saved = saved;
    // The fences keep the compiler from moving the plain writes past the flag, which is what a
    // handler interrupting this same thread depends on.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_exit_restore.armed = 1;
}

// Before the descriptor is closed: a handler must never act on a number that may be reused.
void DisarmExitRestore(int fd)
{
    // A port opened later may have taken over the record; closing an earlier one must leave that
    // entry armed.
    if (g_exit_restore.armed != 0 && g_exit_restore.fd == fd) {
        g_exit_restore.armed = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

int Fd(const SerialPort* port)
{
    return port->priv->fd;
}

SerialSystem& Sys(const SerialPort* port)
{
    return *port->priv->system;
}

// Waits until `fd` is ready for `events` or the deadline passes; restarts after signals.
// 1 ready (hang-up and errors count as ready: the next read or write tells the cause),
// 0 timed out, -1 failed.
int WaitUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Whole milliseconds, rounded up, so that a wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // Once the deadline has passed the remainder is negative, which poll takes as "wait for
        // ever"; the clamp turns it into 0, a single look. The upper bound is there because poll
        // takes an int, and the loop waits again if it cut the time short.
        const int64_t ms = std::clamp<int64_t>(left.count(), 0, INT_MAX);
        struct pollfd pfd {};
        pfd.fd = fd;
        pfd.events = events;
        const int rc = poll(&pfd, 1, static_cast<int>(ms));
        if (rc > 0) {
            return 1;
        }
        if (rc == 0) {
            if (Clock::now() < deadline) {
                continue;
            }
            return 0;
        }
        // An interrupted poll goes round again with the time left computed from the same deadline,
        // so repeated signals do not stretch the wait.
        if (errno != EINTR) {
            return -1;
        }
    }
}

Clock::time_point DeadlineAfter(int wait_ms)
{
    return Clock::now() + std::chrono::milliseconds(wait_ms);
}

// A look at the descriptor that hardly waits at all (the microsecond look of the port layer).
int Peek(int fd, short events)
{
    // The deadline is already reached when WaitUntil compares it, so poll gets 0 milliseconds.
    return WaitUntil(fd, events, Clock::now());
}

// Reads the settings, lets `change` alter its own bits, applies them at once.
template <typename Change>
int ChangeSettings(SerialPort* port, Change change)
{
    // Starts from the terminal's current settings, not a blank struct, so that bits set by the
    // open and by the other setters survive.
    struct termios settings {};
    if (Sys(port).GetAttr(Fd(port), &settings) != 0) {
        return kSerialSettings;
    }
    change(settings);
    if (Sys(port).SetAttr(Fd(port), TCSANOW, &settings) != 0) {
        return kSerialSettings;
    }
    return kSerialOk;
}

int SetModemLine(SerialPort* port, int bit, int on)
{
    if (on != 0 && on != 1) {
        return kSerialUnknown;
    }
    // TIOCMSET replaces the whole set of lines, so the current state is read first. Writing `bit`
    // alone would, for instance, lower RTS while raising DTR.
    int lines = 0;
    if (Sys(port).GetModemLines(Fd(port), &lines) != 0) {
        return kSerialIoctl;
    }
    if (on) {
        lines |= bit;
    } else {
        lines &= ~bit;
    }
    if (Sys(port).SetModemLines(Fd(port), &lines) != 0) {
        return kSerialIoctl;
    }
    return kSerialOk;
}

const char* ParityText(int parity)
{
    switch (parity) {
    case kParityNone:
        return "none";
    case kParityOdd:
        return "odd";
    case kParityEven:
        return "even";
    default:
        return "unknown";
    }
}

const char* FlowText(int flow)
{
    switch (flow) {
    case kFlowNone:
        return "off";
    case kFlowHardware:
        return "hardware";
    case kFlowSoftware:
        return "xon/xoff";
    default:
        return "unknown";
    }
}

}  // namespace

const char* SerialErrorText(int code)
{
    // Indexed by SerialError, so the order must follow the enum: kSerialTimeout is 9 and picks the
    // tenth entry, "timeout error".
    static const char* const kNames[] = {
        "no error",     "unknown error",          "open error",  "close error",
        "flush error",  "get/set settings error", "read error",  "write error",
        "select error", "timeout error",          "ioctl error", "port closed error",
    };
    if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0])) {
        return kNames[1];
    }
    return kNames[code];
}

SerialSystem& KernelSerialSystem()
{
    // One shared instance, whose address also matters: SerialOpen compares a port's system with it
    // to decide whether the exit record applies.
    static Kernel kernel;
    return kernel;
}

SerialPort* SerialCreate()
{
    return SerialCreate(KernelSerialSystem());
}

SerialPort* SerialCreate(SerialSystem& system)
{
    // Running out of memory comes back as nullptr, not as an exception, and a port whose private
    // part could not be allocated is freed before returning.
    auto* port = new (std::nothrow) SerialPort{};
    if (port == nullptr) {
        return nullptr;
    }
    port->priv = new (std::nothrow) SerialPrivate{};
    if (port->priv == nullptr) {
        delete port;
        return nullptr;
    }
    port->priv->system = &system;
    SerialSetDevice(port, "/dev/ttyS0");
    port->baud = 115200;
    port->data_bits = 8;
    port->stop_bits = 1;
    port->flow_control = kFlowNone;
    port->parity = kParityNone;
    port->open = 0;
    port->dtr = 0;
    port->rts = 0;
    return port;
}

// Changes only the stored name: an open port keeps its descriptor, and the next SerialOpen uses
// the new path.
void SerialSetDevice(SerialPort* port, const char* path)
{
    std::size_t n = 0;
    // `n` ends at 30 at most and `device` has 31 bytes, so the terminator always fits; a
    // 35-character path keeps its first 30. A null path leaves `n` at 0 and gives an empty name.
    while (path != nullptr && n < kSerialDeviceMax && path[n] != '\0') {
        ++n;
    }
    if (n > 0) {
        std::memcpy(port->device, path, n);
    }
    port->device[n] = '\0';
}

int SerialOpen(SerialPort* port)
{
    // O_NOCTTY keeps the line from becoming the controlling terminal, O_NONBLOCK keeps the open
    // from waiting for carrier, and O_CLOEXEC keeps the descriptor out of programs started by
    // exec.
    int fd = ::open(port->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return kSerialOpen;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }

    SerialSystem& sys = *port->priv->system;
    struct termios base {};
    struct termios saved {};
    // The flush drops bytes queued before this open. Of the two copies, `base` is altered for raw
    // use and `saved` stays as found for the way back.
    if (sys.Flush(fd, TCIOFLUSH) != 0 || sys.GetAttr(fd, &base) != 0 || sys.GetAttr(fd, &saved) != 0) {
        ::close(fd);
        return kSerialSettings;
    }

    // Without these flags there is no echo, line editing, signal character or newline translation,
    // so a carriage return reaches the modem, and comes back from it, as it is.
    base.c_iflag = IGNPAR;
    base.c_oflag = 0;
    base.c_lflag = 0;
    // CLOCAL makes the driver ignore the carrier line, so a modem dropping carrier does not hang
    // up the terminal; CREAD enables the receiver. The other control bits stay as found until the
    // setters below change theirs.
    base.c_cflag |= CLOCAL | CREAD;
    for (int cc : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP, VEOL}) {
        base.c_cc[cc] = 0;
    }
    if (sys.SetAttr(fd, TCSANOW, &base) != 0) {
        ::close(fd);
        return kSerialSettings;
    }

    // The setters called below take the descriptor from here, so it has to be stored before them;
    // the open flag goes up only at the end.
    port->priv->fd = fd;
    port->priv->saved = saved;
    // The exit path calls tcsetattr itself, so recording a port of another system would let a
    // handler go round that system.
    if (&sys == &KernelSerialSystem()) {
        ArmExitRestore(fd, saved);
    }
    // Bring the line to the object's settings; a value the terminal refuses stays as found.
    SerialSetBaud(port, port->baud);
    SerialSetDataBits(port, port->data_bits);
    SerialSetParity(port, port->parity);
    SerialSetStopBits(port, port->stop_bits);
    SerialSetFlowControl(port, port->flow_control);
    port->open = 1;
    return kSerialOk;
}

// Leaves the line settings as they are: putting back those found at open belongs to SerialRelease,
// which does it before calling this.
int SerialClose(SerialPort* port)
{
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    DisarmExitRestore(Fd(port));
    int rc = ::close(Fd(port));
    // The port counts as closed whatever close returned, since the descriptor must not be used or
    // closed a second time.
    port->priv->fd = -1;
    port->open = 0;
    return rc == 0 ? kSerialOk : kSerialClose;
}

int SerialSetBaud(SerialPort* port, int baud)
{
    speed_t speed;
    // termios takes speed codes, not plain numbers, so only the rates listed here can be
    // translated; another, such as 1200, is refused before the terminal is touched.
    switch (baud) {
    case 300:
        speed = B300;
        break;
    case 2400:
        speed = B2400;
        break;
    case 4800:
        speed = B4800;
        break;
    case 9600:
        speed = B9600;
        break;
    case 19200:
        speed = B19200;
        break;
    case 38400:
        speed = B38400;
        break;
    case 57600:
        speed = B57600;
        break;
    case 115200:
        speed = B115200;
        break;
    case 460800:
        speed = B460800;
        break;
    default:
        return kSerialUnknown;
    }
    int rc = ChangeSettings(port, [speed](struct termios& t) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    });
    if (rc == kSerialOk) {
        port->baud = baud;
    }
    return rc;
}

int SerialSetDataBits(SerialPort* port, int bits)
{
    tcflag_t size;
    switch (bits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return kSerialUnknown;
    }
    // The size is a field of several bits, so it is cleared before the new value goes in: on
    // Linux, or-ing CS7 onto CS8 would leave 8 data bits.
    int rc = ChangeSettings(
        port, [size](struct termios& t) { t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size; });
    if (rc == kSerialOk) {
        port->data_bits = bits;
    }
    return rc;
}

int SerialSetParity(SerialPort* port, int parity)
{
    if (parity != kParityNone && parity != kParityOdd && parity != kParityEven) {
        return kSerialUnknown;
    }
    int rc = ChangeSettings(port, [parity](struct termios& t) {
        if (parity == kParityNone) {
            t.c_cflag &= ~static_cast<tcflag_t>(PARENB);  // PARODD means nothing without PARENB
        } else if (parity == kParityOdd) {
            t.c_cflag |= PARENB | PARODD;
        } else {
            t.c_cflag |= PARENB;
            // Must be cleared explicitly, or a change from odd to even would leave PARODD set and
            // the line still odd.
            t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        }
    });
    if (rc == kSerialOk) {
        port->parity = parity;
    }
    return rc;
}

int SerialSetStopBits(SerialPort* port, int bits)
{
    if (bits != 1 && bits != 2) {
        return kSerialUnknown;
    }
    int rc = ChangeSettings(port, [bits](struct termios& t) {
        if (bits == 2) {
            t.c_cflag |= CSTOPB;
        } else {
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        }
    });
    if (rc == kSerialOk) {
        port->stop_bits = bits;
    }
    return rc;
}

int SerialSetFlowControl(SerialPort* port, int flow)
{
    if (flow != kFlowNone && flow != kFlowHardware && flow != kFlowSoftware) {
        return kSerialUnknown;
    }
    int rc = ChangeSettings(port, [flow](struct termios& t) {
        // The two kinds of flow control exclude each other, so each choice also clears the other's
        // bits. Going from software to hardware drops the three input flags and sets CRTSCTS in
        // one request; kFlowNone clears both.
        const tcflag_t soft = IXON | IXOFF | IXANY;
        if (flow == kFlowSoftware) {
            t.c_iflag |= soft;
        } else {
            t.c_iflag &= ~soft;
        }
        if (flow == kFlowHardware) {
            t.c_cflag |= CRTSCTS;
        } else {
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        }
    });
    if (rc == kSerialOk) {
        port->flow_control = flow;
    }
    return rc;
}

// The stored value records the last request that succeeded. SerialOpen does not apply it, unlike
// the baud rate and the other line settings.
int SerialSetDtr(SerialPort* port, int on)
{
    int rc = SetModemLine(port, TIOCM_DTR, on);
    if (rc == kSerialOk) {
        port->dtr = on;
    }
    return rc;
}

int SerialSetRts(SerialPort* port, int on)
{
    int rc = SetModemLine(port, TIOCM_RTS, on);
    if (rc == kSerialOk) {
        port->rts = on;
    }
    return rc;
}

int SerialFlush(SerialPort* port)
{
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    return Sys(port).Flush(Fd(port), TCIOFLUSH) == 0 ? kSerialOk : kSerialFlush;
}

int SerialFlushInput(SerialPort* port)
{
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    return Sys(port).Flush(Fd(port), TCIFLUSH) == 0 ? kSerialOk : kSerialFlush;
}

int SerialDrain(SerialPort* port, int wait_ms)
{
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    // A negative time counts as 0: one look at the queue, then a time-out if anything is still in
    // it.
    if (wait_ms < 0) {
        wait_ms = 0;
    }
    // tcdrain has no time-out and would hang on a line stopped by flow control, so wait for
    // the driver's queue to empty first; tcdrain then only waits for the last characters.
    auto deadline = DeadlineAfter(wait_ms);
    for (;;) {
        int queued = 0;
        // A failed query ends the wait like an empty queue does, and the result then comes from
        // the drain itself.
        if (Sys(port).OutputQueued(Fd(port), &queued) != 0 || queued <= 0) {
            break;
        }
        // Tested after the queue, so output that has gone by the deadline still counts as sent,
        // even with a wait of 0.
        if (Clock::now() >= deadline) {
            return kSerialTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Sys(port).Drain(Fd(port)) == 0 ? kSerialOk : kSerialFlush;
}

int SerialBytesAvailable(SerialPort* port, int* count)
{
    *count = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    // Whatever this look finds, the count requested below decides the result; an idle port gives 0
    // bytes and kSerialOk.
    Peek(Fd(port), POLLIN);
    int queued = 0;
    if (Sys(port).InputQueued(Fd(port), &queued) != 0) {
        return kSerialIoctl;
    }
    *count = queued;
    return kSerialOk;
}

int SerialDiscardInput(SerialPort* port)
{
    int waiting = 0;
    int rc = SerialBytesAvailable(port, &waiting);
    if (rc != kSerialOk) {
        return rc;
    }
    if (waiting <= 0 || Peek(Fd(port), POLLIN) != 1) {
        return kSerialOk;
    }
    char sink[256];
    // `waiting` keeps the count taken above, so a line that goes on talking cannot hold the loop.
    // With 600 bytes waiting, full reads take 256, 256 and 88, and later arrivals stay queued.
    while (waiting > 0) {
        std::size_t chunk =
            waiting < static_cast<int>(sizeof sink) ? static_cast<std::size_t>(waiting) : sizeof sink;
        ssize_t n = ::read(Fd(port), sink, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // EAGAIN means the queue is already empty, which is the state asked for.
            return errno == EAGAIN ? kSerialOk : kSerialRead;
        }
        // At end of file the count would never go down, so the loop has to stop here.
        if (n == 0) {
            break;
        }
        waiting -= static_cast<int>(n);
    }
    return kSerialOk;
}

int SerialRead(SerialPort* port, void* buffer, std::size_t size, std::size_t* got)
{
    *got = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    ssize_t n;
    do {
        n = ::read(Fd(port), buffer, size);
    } while (n < 0 && errno == EINTR);
    // The descriptor is non-blocking, so an empty queue fails with EAGAIN and also ends as
    // kSerialRead. Callers that may come before the data use the timed forms, which wait first.
    if (n < 0) {
        return kSerialRead;
    }
    *got = static_cast<std::size_t>(n);
    return kSerialOk;
}

int SerialWrite(SerialPort* port, const void* data, std::size_t length, std::size_t* written)
{
    *written = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    ssize_t n;
    // A short count is a success: of 100 bytes the driver may take 40, and sending the other 60 is
    // up to the caller, as WriteWhole in Talk.cpp does.
    do {
        n = ::write(Fd(port), data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return kSerialWrite;
    }
    *written = static_cast<std::size_t>(n);
    return kSerialOk;
}

int SerialReadTimed(SerialPort* port, void* buffer, std::size_t size, std::size_t* got, int wait_ms)
{
    *got = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    if (wait_ms < 0) {
        return kSerialSelect;  // select refuses a negative time-out
    }
    int ready = WaitUntil(Fd(port), POLLIN, DeadlineAfter(wait_ms));
    if (ready == 0) {
        return kSerialTimeout;
    }
    if (ready != 1) {
        return kSerialSelect;
    }
    // A hang-up also ends the wait as ready, and this read then reports it as 0 bytes or as
    // kSerialRead.
    return SerialRead(port, buffer, size, got);
}

int SerialWriteTimed(SerialPort* port, const void* data, std::size_t length, std::size_t* written,
                     int wait_ms)
{
    *written = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    if (wait_ms < 0) {
        return kSerialSelect;
    }
    int ready = WaitUntil(Fd(port), POLLOUT, DeadlineAfter(wait_ms));
    if (ready == 0) {
        return kSerialTimeout;
    }
    if (ready != 1) {
        return kSerialSelect;
    }
    return SerialWrite(port, data, length, written);
}

int SerialReadWithTotalWait(SerialPort* port, void* buffer, std::size_t size, std::size_t* got, int wait_ms)
{
    *got = 0;
    if (!IsOpen(port)) {
        return kSerialPortClosed;
    }
    if (wait_ms < 0) {
        return kSerialSelect;
    }
    // One deadline covers the whole call, so bytes trickling in do not restart the wait.
    auto deadline = DeadlineAfter(wait_ms);
    for (;;) {
        int ready = WaitUntil(Fd(port), POLLIN, deadline);
        // Reached when nothing is waiting. Once bytes are queued the port stays readable, and the
        // loop leaves through the breaks below with a possibly short read.
        if (ready == 0) {
            return kSerialTimeout;
        }
        if (ready != 1) {
            return kSerialSelect;
        }
        int waiting = 0;
        if (Sys(port).InputQueued(Fd(port), &waiting) != 0) {
            break;  // let the read tell
        }
        // With `size` 10 and 4 bytes waiting the loop goes on; it ends when 10 are there, or at
        // the deadline with a read of those 4.
        if (waiting < 0 || static_cast<std::size_t>(waiting) >= size) {
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        // Readable stays true while the count grows, so give the line a moment between looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return SerialRead(port, buffer, size, got);
}

const char* SerialDescribe(const SerialPort* port)
{
    static char text[512];
    // Shows the values kept in the object, not a fresh reading of the terminal; a text too long
    // for the buffer is cut.
    std::snprintf(text, sizeof text,
                  "device: %s, baud: %d, data bits: %d, parity: %s, stop bits: %d, flow control: %s",
                  port->device, port->baud, port->data_bits, ParityText(port->parity), port->stop_bits,
                  FlowText(port->flow_control));
    return text;
}

void SerialRelease(SerialPort* port)
{
    if (port == nullptr) {
        return;
    }
    if (IsOpen(port)) {
        // Drop unread input. Output is discarded only when it is stuck (flow control holding
        // the line): on a pseudo-terminal the output flush also empties what the other side has
        // not read yet, and on a UART a queue that drains would be cut.
        int queued = 0;
        // The drain gets 100 milliseconds. If the output goes out in that time, or its size cannot
        // be read, only input is dropped.
        if (Sys(port).OutputQueued(Fd(port), &queued) == 0 && queued > 0 &&
            SerialDrain(port, 100) != kSerialOk) {
            SerialFlush(port);
        } else {
            SerialFlushInput(port);
        }
        // Has to happen while the descriptor is open. TCSANOW does not wait for output, so the
        // queue is dealt with before this.
        if (Sys(port).SetAttr(Fd(port), TCSANOW, &port->priv->saved) != 0) {
            return;
        }
        SerialClose(port);
    }
    // A port that was never opened, or was closed earlier, comes straight here with only memory to
    // free.
    delete port->priv;
    delete port;
}

void SerialRestoreForExit()
{
    if (g_exit_restore.armed == 0) {
        return;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // tcflush and tcsetattr are async-signal-safe; errno is the interrupted code's.
    const int saved_errno = errno;
    // Calls the kernel directly with the recorded descriptor, so the handler needs no port object,
    // which the signal may have caught in the middle of a change.
    tcflush(g_exit_restore.fd, TCIFLUSH);
    // Only an interruption is tried again; any other failure ends the loop, so the handler cannot
    // spin on a terminal that refuses.
    while (tcsetattr(g_exit_restore.fd, TCSANOW, &g_exit_restore.saved) != 0 && errno == EINTR) {}
    errno = saved_errno;
}

}  // namespace Modemchat
