// Bus economy of vproc on the simulated chip.
//
// Counts (exact, from the chip's transaction record): bring-up, one output-format change
// taken by the next Care, one geometry change, an idle Care. Then time: rounds that
// alternate an idle Care with a Care after a format change (the full processing, the
// baseline); the median per call of each and its spread over the rounds, and their ratio.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "chipsim/testing/Control.h"

#include "Controller.h"
#include "vesper_testsupport/Figures.h"

namespace {

constexpr const char* kDevice = "/dev/i2c-vproc-bench";

struct Traffic {
    unsigned transactions;
    unsigned long bytes;
};

template <typename F>
Traffic Measure(F f)
{
    chipsim_clear_log();
    f();
    return {chipsim_transaction_count(), chipsim_byte_count()};
}

template <typename F>
double SecondsPerCall(F f, int calls)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        f();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls;
}

}  // namespace

int main(int, char** argv)
{
    // The simulated chip reads its node's name from the environment at the first open:
    // make sure it is there from the start.
    if (getenv("CHIPSIM_DEVICE") == nullptr) {
        setenv("CHIPSIM_DEVICE", kDevice, 1);
        execv("/proc/self/exe", argv);
        perror("bench_vproc: re-exec");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const Traffic bringUp = Measure([] {
        if (VPROC_Init(getenv("CHIPSIM_DEVICE"), 0xDC) != 0) {
            fprintf(stderr, "bench_vproc: bring-up failed\n");
            exit(1);
        }
    });
    const Traffic firstCare = Measure([] { VPROC_Care(); });
    const Traffic formatChange = Measure([] {
        VPROC_SetDestFormat(13);
        VPROC_Care();
    });
    const Traffic geometry = Measure([] { VPROC_SetDestWindow(0.5, 0.5); });
    const Traffic idle = Measure([] {
        for (int i = 0; i < 1000; ++i) {
            VPROC_Care();
        }
    });

    printf("bus traffic (transactions, bytes on the wire):\n");
    printf("  bring-up (VPROC_Init)           %5u  %7lu\n", bringUp.transactions, bringUp.bytes);
    printf("  first Care after bring-up       %5u  %7lu\n", firstCare.transactions, firstCare.bytes);
    printf("  one format change + Care        %5u  %7lu\n", formatChange.transactions, formatChange.bytes);
    printf("  one destination window change   %5u  %7lu\n", geometry.transactions, geometry.bytes);
    printf("  1000 idle Care                  %5u  %7lu\n", idle.transactions, idle.bytes);

    // Time: idle Care against a full processing, alternating rounds.
    constexpr int kRounds = 15;
    std::vector<double> idleTimes, fullTimes;
    uint8_t format = 4;
    for (int r = 0; r < kRounds; ++r) {
        idleTimes.push_back(SecondsPerCall([] { VPROC_Care(); }, 20000));
        fullTimes.push_back(SecondsPerCall(
            [&format] {
                format = format == 4 ? 13 : 4;
                VPROC_SetDestFormat(format);
                VPROC_Care();
            },
            20));
    }
    const VesperTest::Spread idleTime = VesperTest::SpreadOf(idleTimes);
    const VesperTest::Spread fullTime = VesperTest::SpreadOf(fullTimes);
    printf("time per call, median of %d alternating rounds (lowest..highest round):\n", kRounds);
    printf("  idle Care                       %10.3f us  (%.3f..%.3f us)\n", idleTime.median * 1e6,
           idleTime.low * 1e6, idleTime.high * 1e6);
    printf("  Care after a format change      %10.3f us  (%.3f..%.3f us)  baseline\n", fullTime.median * 1e6,
           fullTime.low * 1e6, fullTime.high * 1e6);
    printf("  ratio idle / full processing    %10.5f\n", idleTime.median / fullTime.median);
    return idle.transactions == 0 ? 0 : 1;
}
