// Socket helpers of the connection worker: dotted addresses and readiness waits that also
// end when the worker's wake descriptor fires. (Names are looked up by NameLookup.)
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace Interactions {
namespace Net {

// The host text read as a dotted IPv4 address.
bool ParseIPv4(const std::string& host, in_addr* address);

std::string DottedAddress(const in_addr& address);

// Milliseconds on the monotonic clock.
int64_t NowMs();

enum class Wait {
    Ready,  // `fd` reported the events (or an error or hang-up, which the next call reports)
    Woken,  // the wake descriptor fired (it has been drained)
    TimedOut,
    Failed,  // poll() itself failed
};

// Waits until `fd` (ignored when negative) reports `events`, the wake descriptor
// (ignored when negative) fires, or `deadlineMs` (monotonic, negative: no deadline) passes.
// A wait interrupted by a signal is resumed. Without a wake descriptor the wait is cut
// into slices of `sliceMs` so that the caller can check its flags.
Wait WaitFor(int fd, short events, int wakeFd, int64_t deadlineMs, int sliceMs);

}  // namespace Net
}  // namespace Interactions
