/*
 * Plays one exchange with a modem: sends a list of tokens, some of them pauses, then gathers what
 * comes back until the line falls quiet or a limit is met. Stale input is dropped before each
 * written token, so ReadAnswer, called after SendTalkTokens, does not pick up replies that were
 * already waiting by then.
 */
#include "Talk.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace Modemchat {

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline)
{
    // Never below 0, so a passed deadline becomes a single look and not the negative wait that the
    // port layer refuses.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

void Pause(std::chrono::milliseconds how_long)
{
    // sleep_for restarts after signals and never returns early.
    std::this_thread::sleep_for(how_long);
}

bool WriteWhole(SerialPort* port, const std::string& token, int timeout_ms, std::string* why)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    std::size_t sent = 0;
    // An empty token still goes through one timed write.
    do {
        // A negative timeout goes on unchanged, so the port layer refuses it and its error name
        // reaches `why`; otherwise all partial writes share one deadline.
        const int wait = timeout_ms < 0 ? timeout_ms : MsUntil(deadline);
        std::size_t written = 0;
        const int rc = SerialWriteTimed(port, token.data() + sent, token.size() - sent, &written, wait);
        if (rc != kSerialOk) {
            if (why != nullptr) {
                *why = SerialErrorText(rc);
            }
            return false;
        }
        sent += written;
        if (written == 0 && sent < token.size() && Clock::now() >= deadline) {
            if (why != nullptr) {
                *why = SerialErrorText(kSerialTimeout);
            }
            return false;
        }
    } while (sent < token.size());
    SerialDrain(port, MsUntil(deadline));  // a line that is slow to send is not an error here
    return true;
}

}  // namespace

int TimeoutMs(int seconds)
{
    // Multiplied in 64 bits, since 3000000 seconds would overflow a 32-bit int; the clamp then
    // gives 2147483647.
    return static_cast<int>(std::clamp<int64_t>(int64_t{seconds} * 1000, INT_MIN, INT_MAX));
}

bool SendTalkTokens(SerialPort* port, const std::vector<std::string>& tokens, int timeout_ms,
                    std::string* why)
{
    for (const std::string& token : tokens) {
        if (token == "d") {
            Pause(std::chrono::seconds(1));
        } else if (token == "m") {
            Pause(std::chrono::milliseconds(100));
        } else {
            // What waits now answers something earlier; dropping it before the write (not after)
            // can never cut this command nor the answer to it.
            SerialFlushInput(port);
            if (!WriteWhole(port, token, timeout_ms, why)) {
                return false;
            }
        }
    }
    return true;
}

bool ReadAnswer(SerialPort* port, int timeout_ms, std::string* answer)
{
    answer->clear();
    // A timeout of 5000 gives a budget of 10000 milliseconds; with 200 the minimum of 1000
    // applies.
    const int64_t budget_ms =
        std::max<int64_t>(kAnswerTimeFactor * std::max(timeout_ms, 0), kAnswerTimeMinMs);
    const auto stop_at = Clock::now() + std::chrono::milliseconds(budget_ms);
    bool got_any = false;
    int wait = timeout_ms;
    char chunk[kReadChunk];
    while (answer->size() < kAnswerMax) {
        if (got_any && Clock::now() >= stop_at) {
            break;
        }
        std::size_t n = 0;
        if (SerialReadTimed(port, chunk, sizeof chunk, &n, wait) != kSerialOk || n == 0) {
            break;
        }
        got_any = true;
        // A zero byte cuts only this read's bytes; later reads still append. A read that starts
        // with one adds nothing, yet counts as an answer.
        const void* zero = std::memchr(chunk, 0, n);
        std::size_t keep = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk) : n;
        keep = std::min(keep, kAnswerMax - answer->size());
        answer->append(chunk, keep);
        wait = kLaterReadWaitMs;
    }
    return got_any;
}

}  // namespace Modemchat
