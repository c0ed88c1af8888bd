// The system-call side: open(2), ioctl(2) and close(2) for the simulated node, everything
// else passed on to the C library; and the shifted clocks.
//
// Built without the 64-bit file-offset and time switches: on 32-bit targets they rename
// open, ioctl and the clock calls in the headers, while callers built with them reach the
// C library through both names. Both are defined here explicitly (see the end).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "Chip.h"
#include "chipsim/testing/Control.h"

namespace {

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ClockFn = int (*)(clockid_t, struct timespec*);
using TimeFn = time_t (*)(time_t*);
using GtodFn = int (*)(struct timeval*, void*);

// Looks up the next definition of a name after this library in the search order. Calling the plain
// name instead would come back to the replacements below and recurse.
template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Config {
    std::string device;
    bool loaded = false;
};

// Function-local statics: the interposed calls may come before this library's own
// initialisers have run (another library's constructor opening a file). Never destroyed: they
// may come after the static destructors too (the leak checker at exit opens files to name the
// frames of its report).
Config& TheConfig()
{
    static Config* config = new Config;
    return *config;
}
std::mutex& FdLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<int>& Fds()
{
    static std::set<int>* fds = new std::set<int>;
    return *fds;
}
std::atomic<long> g_realShift{0};  // constant-initialised
std::atomic<long> g_monoShift{0};

unsigned long ParseNumber(const char* text, unsigned long fallback)
{
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts "0x6E" and "110" alike, and reads a leading 0 as octal. Trailing characters
    // or an overflow give the fallback, not a partly parsed number.
    const unsigned long v = strtoul(text, &end, 0);
    return (errno != 0 || *end != '\0') ? fallback : v;
}

void LoadConfig()
{
    static std::once_flag once;
    // Runs once per process, so later changes to the environment have no effect. It takes the
    // chip's lock, so no caller may already hold it.
    std::call_once(once, [] {
        Config& config = TheConfig();
        const char* device = getenv("CHIPSIM_DEVICE");
        config.device = device ? device : "";
        ChipSim::Chip& chip = ChipSim::TheChip();
        std::lock_guard<std::mutex> guard(chip.lock);
        chip.busAddress = static_cast<unsigned>(ParseNumber(getenv("CHIPSIM_ADDRESS"), 0x6E));
        const char* id = getenv("CHIPSIM_CHIP_ID");
        if (id != nullptr && strcmp(id, "silent") == 0) {
            chip.chipId = -1;
        } else {
            // An unset or malformed id falls back to the default word, and larger numbers keep
            // their low 16 bits.
            chip.chipId = static_cast<int>(ParseNumber(id, MdinRegs::kChipIdValue) & 0xFFFF);
        }
        chip.funcs = ParseNumber(getenv("CHIPSIM_FUNCS"), I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL);
        config.loaded = true;
    });
}

bool IsSimulated(int fd)
{
    std::lock_guard<std::mutex> guard(FdLock());
    return Fds().count(fd) != 0;
}

int OpenSimulated(int flags)
{
    // The C library's open is used directly, so this internal open does not pass through the path
    // check again.
    static OpenFn realOpen = Next<OpenFn>("open");
    // A real descriptor keeps the number unique and makes close/dup behave as usual.
    const int fd = realOpen("/dev/null", (flags & O_CLOEXEC) | O_RDWR);
    // Only a successful open is recorded; on failure the -1 and errno reach the caller unchanged.
    if (fd >= 0) {
        std::lock_guard<std::mutex> guard(FdLock());
        Fds().insert(fd);
    }
    return fd;
}

bool Matches(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    LoadConfig();
    // Compares the text exactly: another spelling of the same path, or a link to it, goes to the
    // system. An empty device name matches nothing.
    return !TheConfig().device.empty() && TheConfig().device == path;
}

// open and open64 alike: the simulated node, or the C library's entry `real`. `args`
// holds the caller's variadic arguments.
int OpenPath(OpenFn real, const char* path, int flags, va_list args)
{
    mode_t mode = 0;
    // The mode may be read only when the caller passed one. O_TMPFILE shares a bit with
    // O_DIRECTORY, so the whole mask is compared; testing for any common bit would take a plain
    // directory open for one with a mode.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {  // a mode follows
        mode = static_cast<mode_t>(va_arg(args, int));
    }
    if (Matches(path)) {
        return OpenSimulated(flags);
    }
    return real(path, flags, mode);
}

// Copies the caller's messages in, runs them on the chip and copies the read data back. Malformed
// requests are turned away before Transfer, so they do not appear in the transaction record.
int Rdwr(struct i2c_rdwr_ioctl_data* data)
{
    if (data == nullptr || data->msgs == nullptr || data->nmsgs == 0 ||
        data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    std::vector<ChipSim::Message> messages(data->nmsgs);
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        messages[i].address = m.addr;
        messages[i].flags = m.flags;
        // A null buffer is accepted for an empty message only.
        if (m.len > 0 && m.buf == nullptr) {
            errno = EFAULT;
            return -1;
        }
        if (m.flags & I2C_M_RD) {
            // The size of this zeroed buffer tells Transfer how many bytes to read.
            messages[i].bytes.assign(m.len, 0);
        } else {
            messages[i].bytes.assign(m.buf, m.buf + m.len);
        }
    }
    ChipSim::Chip& chip = ChipSim::TheChip();
    int error = 0;
    bool ok;
    {
        // Held only for the transfer itself; the copying before and after works on this call's own
        // data.
        std::lock_guard<std::mutex> guard(chip.lock);
        ok = chip.Transfer(messages, &error);
    }
    // A refused request leaves the caller's read buffers untouched.
    if (!ok) {
        errno = error;
        return -1;
    }
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        if (data->msgs[i].flags & I2C_M_RD) {
            memcpy(data->msgs[i].buf, messages[i].bytes.data(), messages[i].bytes.size());
        }
    }
    // Success is reported as the number of messages, as I2C_RDWR does, not as 0.
    return static_cast<int>(data->nmsgs);
}

// The seconds a test has moved the clock `id` by: wall clocks and monotonic clocks apart.
long ClockShift(clockid_t id)
{
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        return g_realShift.load();
    }
    // Boot time moves together with the monotonic clocks. Clocks in neither group, such as CPU
    // time, are not shifted.
    if (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_MONOTONIC_RAW ||
        id == CLOCK_BOOTTIME) {
        return g_monoShift.load();
    }
    return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    static OpenFn realOpen = Next<OpenFn>("open");
    va_list ap;
    // The variadic arguments cannot be forwarded as they are, so OpenPath gets the list and takes
    // the mode from it only when the flags call for one.
    va_start(ap, flags);
    const int fd = OpenPath(realOpen, path, flags, ap);
    va_end(ap);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    // Looks up its own name instead of sharing the one above, because on 32-bit targets the two
    // entries differ in large-file support.
    static OpenFn realOpen64 = Next<OpenFn>("open64");
    va_list ap;
    va_start(ap, flags);
    const int fd = OpenPath(realOpen64, path, flags, ap);
    va_end(ap);
    return fd;
}

__attribute__((visibility("default"))) int close(int fd)
{
    static CloseFn realClose = Next<CloseFn>("close");
    {
        std::lock_guard<std::mutex> guard(FdLock());
        // Must come before the real close. Once the number is free, another thread could open the
        // node and get the same one, and a late erase would remove that new entry. For an ordinary
        // descriptor the erase does nothing.
        Fds().erase(fd);
    }
    return realClose(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // Decided by descriptor, not by request, so i2c requests on other devices still reach the
    // system.
    if (!IsSimulated(fd)) {
        static IoctlFn realIoctl = Next<IoctlFn>("ioctl");
        return realIoctl(fd, request, arg);
    }
    switch (request) {
    case I2C_FUNCS: {
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        ChipSim::Chip& chip = ChipSim::TheChip();
        std::lock_guard<std::mutex> guard(chip.lock);
        // Fails only this query; transfers through I2C_RDWR keep working.
        if (chip.failFuncs) {
            errno = EIO;
            return -1;
        }
        *static_cast<unsigned long*>(arg) = chip.funcs;
        return 0;
    }
    case I2C_RDWR:
        return Rdwr(static_cast<i2c_rdwr_ioctl_data*>(arg));
    default:
        // The node knows just the two requests above, so selecting a slave address with I2C_SLAVE
        // fails here too.
        errno = ENOTTY;
        return -1;
    }
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts)
{
    static ClockFn real = Next<ClockFn>("clock_gettime");
    const int rc = real(id, ts);
    if (rc == 0) {
        // Only whole seconds are added: a real time of 1000.25 with a shift of 3600 reads 4600.25.
        // On failure the structure is left alone.
        ts->tv_sec += ClockShift(id);
    }
    return rc;
}

__attribute__((visibility("default"))) time_t time(time_t* out)
{
    static TimeFn real = Next<TimeFn>("time");
    // Passes null to the real call, so the caller's variable receives only the shifted value and
    // agrees with the returned one.
    time_t now = real(nullptr) + g_realShift.load();
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz)
{
    static GtodFn real = Next<GtodFn>("gettimeofday");
    const int rc = real(tv, tz);
    if (rc == 0) {
        tv->tv_sec += g_realShift.load();
    }
    return rc;
}

__attribute__((visibility("default"))) int chipsim_active(void)
{
    // Forces the configuration to load, which the control functions rely on before they override
    // parts of it.
    LoadConfig();
    return TheConfig().device.empty() ? 0 : 1;
}

__attribute__((visibility("default"))) int chipsim_open_count(void)
{
    std::lock_guard<std::mutex> guard(FdLock());
    return static_cast<int>(Fds().size());
}

__attribute__((visibility("default"))) void chipsim_shift_clocks(long realtimeSeconds, long monotonicSeconds)
{
    // Sets the shifts, replacing earlier ones: 60 followed by 10 leaves 10, and 0 restores the
    // real time. The two stores are separate, so a reader in between can see one clock moved and
    // the other not yet.
    g_realShift.store(realtimeSeconds);
    g_monoShift.store(monotonicSeconds);
}

#if __SIZEOF_POINTER__ == 4
// The 64-bit time entries of a 32-bit C library, which callers built with _TIME_BITS=64
// (the appliance's build) reach instead of the plain names.
struct Timespec64 {
    int64_t tv_sec;
    // The nanoseconds stay 32 bits wide and come before the padding, which is the little-endian
    // layout of the 16-byte structure.
    int32_t tv_nsec;
    int32_t pad;
};
struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};
using Clock64Fn = int (*)(clockid_t, Timespec64*);
using Time64Fn = int64_t (*)(int64_t*);
using Gtod64Fn = int (*)(Timeval64*, void*);

__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    // Other descriptors go to the C library's entry of the same name, which keeps its 64-bit time
    // handling.
    if (!IsSimulated(fd)) {
        static IoctlFn real = Next<IoctlFn>("__ioctl_time64");
        return real(fd, request, arg);
    }
    return ioctl(fd, request, arg);  // the simulated node's requests carry no time values
}

__attribute__((visibility("default"))) int __clock_gettime64(clockid_t id, Timespec64* ts)
{
    static Clock64Fn real = Next<Clock64Fn>("__clock_gettime64");
    const int rc = real(id, ts);
    if (rc == 0) {
        // Uses the same shifts as the plain entry, so callers of either name see the same moved
        // clock. On these targets the shift is a 32-bit long, but the sum is made in 64 bits.
        ts->tv_sec += ClockShift(id);
    }
    return rc;
}

__attribute__((visibility("default"))) int64_t __time64(int64_t* out)
{
    static Time64Fn real = Next<Time64Fn>("__time64");
    const int64_t now = real(nullptr) + g_realShift.load();
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

__attribute__((visibility("default"))) int __gettimeofday64(Timeval64* tv, void* tz)
{
    static Gtod64Fn real = Next<Gtod64Fn>("__gettimeofday64");
    const int rc = real(tv, tz);
    // A null structure is allowed here: the real call's result is returned and nothing is shifted.
    if (rc == 0 && tv != nullptr) {
        tv->tv_sec += g_realShift.load();
    }
    return rc;
}
#endif

}  // extern "C"
