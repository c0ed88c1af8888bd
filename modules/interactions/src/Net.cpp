/*
 * Gives the connection worker its clock, its address conversions and a poll-based wait. WaitFor()
 * works out the time left from NowMs() on each pass, so its deadlines must come from that same
 * clock. It keeps no state between calls, and a wake-up takes precedence over socket readiness.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace Interactions {
namespace Net {

bool ParseIPv4(const std::string& host, in_addr* address)
{
    // inet_aton also takes short forms: "127.1" gives 127.0.0.1.
    return inet_aton(host.c_str(), address) != 0;
}

std::string DottedAddress(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        return std::string();
    }
    return std::string(text);
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Wait WaitFor(int fd, short events, int wakeFd, int64_t deadlineMs, int sliceMs)
{
    for (;;) {
        int timeout = -1;
        if (deadlineMs >= 0) {
            const int64_t left = deadlineMs - NowMs();
            if (left <= 0) {
                return Wait::TimedOut;
            }
            // poll() takes an int; a longer wait is cut here and carried on by the loop.
            timeout = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
        }
        bool sliced = false;
        // With slices of 100 and 250 ms left, poll waits 100 and the caller gets Woken; with 50 ms
        // left it waits 50, unsliced, and the next pass returns TimedOut.
        if (wakeFd < 0 && (timeout < 0 || timeout > sliceMs)) {
            timeout = sliceMs;
            sliced = true;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (fd >= 0) {
            fds[count].fd = fd;
            fds[count].events = events;
            fds[count].revents = 0;
            ++count;
        }
        if (wakeFd >= 0) {
            fds[count].fd = wakeFd;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            ++count;
        }
        const int rc = poll(fds, count, timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        if (rc == 0) {
            if (sliced) {
                return Wait::Woken;  // let the caller look at its flags
            }
            continue;  // the deadline check above decides
        }
        // The wake descriptor is looked at before fd, so a steady flow of data cannot hide a
        // request. Readiness of fd is not lost: poll reports it again on the next wait.
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == wakeFd && fds[i].revents != 0) {
                uint64_t drained = 0;
                while (read(wakeFd, &drained, sizeof drained) < 0 && errno == EINTR) {}
                return Wait::Woken;
            }
        }
        // When fd is in use it was added first, so its entry is fds[0].
        if (fd >= 0 && fds[0].revents != 0) {
            // POLLNVAL means fd is not an open descriptor, so there is no socket call that could
            // usefully follow.
            if ((fds[0].revents & POLLNVAL) != 0) {
                return Wait::Failed;
            }
            return Wait::Ready;
        }
    }
}

}  // namespace Net
}  // namespace Interactions
