/* Linked into every executable of a coverage build only. gcov writes a program's counters
 * when it exits; a program that SIGTERM ends with the default action never exits, and its
 * counters would be lost. Where SIGTERM still has its default action at start-up, a handler
 * writes the counters, then lets the signal end the program as it would have (same status
 * for the parent). A program that installs its own SIGTERM handler later keeps it. */
#include <signal.h>
#include <string.h>

extern void __gcov_dump(void);

static void FlushThenEnd(int signal_number)
{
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
