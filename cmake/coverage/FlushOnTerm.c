/* Linked into every executable of a coverage build only. gcov writes a program's counters
 * when it exits; a program that SIGTERM ends with the default action never exits, and its
 * counters would be lost. Where SIGTERM still has its default action at start-up, a handler
 * writes the counters, then lets the signal end the program as it would have (same status
 * for the parent). A program that installs its own SIGTERM handler later keeps it.
 * A program that has run out of descriptors (a test may limit them to a handful) could not
 * open its counter files, so the handler first closes every descriptor but the standard
 * streams and lifts the soft limit: the program is ending, and its peers see the same closes an instant earlier. */
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern void __gcov_dump(void);

static void CloseDescriptors(void)
{
    struct rlimit limit;
    long last = 1 << 16;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (long)limit.rlim_cur < last) {
        last = (long)limit.rlim_cur;
    }
    for (long fd = 3; fd < last; ++fd) {
        close((int)fd);
    }
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static void FlushThenEnd(int signal_number)
{
    CloseDescriptors();
    __gcov_dump();
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

__attribute__((constructor)) static void InstallFlushOnTerm(void)
{
    struct sigaction current;
    if (sigaction(SIGTERM, NULL, &current) != 0 || current.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction flush;
    memset(&flush, 0, sizeof flush);
    flush.sa_handler = FlushThenEnd;
    sigfillset(&flush.sa_mask);
    flush.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &flush, NULL);
}
