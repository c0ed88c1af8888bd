// A terminal that only remembers its settings: tests see every request the serial layer
// makes and can refuse some.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SerialPort.h"

namespace ModemchatTest {

// Compares the flag words, control characters and speeds one by one; a memcmp of the whole struct
// would also take in padding and members that are left out here.
inline bool SameSettings(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The descriptor argument is ignored in each override, so all calls act on one shared state
// whatever port number the caller passes.
class FakeTerminal final : public Modemchat::SerialSystem {
public:
    FakeTerminal()
    {
        // A cooked line as a terminal is usually found.
        current.c_iflag = ICRNL | IXON | BRKINT;
        current.c_oflag = OPOST | ONLCR;
        current.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        // PARODD without PARENB leaves parity off, yet the bit still counts when SameSettings
        // compares c_cflag.
        current.c_cflag = CS8 | CREAD | HUPCL | PARODD;
        // A nonzero value in each slot makes one that gets cleared stand out. VMIN and VTIME have
        // to be set after this loop, which would overwrite them.
        for (cc_t& c : current.c_cc) {
            c = 7;
        }
        current.c_cc[VMIN] = 1;
        current.c_cc[VTIME] = 5;
        cfsetispeed(&current, B38400);
        cfsetospeed(&current, B38400);
        // Copied last so that it includes the speeds. No method changes it afterwards, so a test
        // can compare current with it.
        original = current;
    }

    int GetAttr(int, struct termios* settings) override
    {
        if (fail_get) {
            return -1;
        }
        *settings = current;
        return 0;
    }
    int SetAttr(int, int when, const struct termios* settings) override
    {
        // Recorded ahead of the refusal check, so requests and whens share an index and include
        // refused calls.
        requests.push_back(*settings);
        whens.push_back(when);
        // An empty function tests false and accepts everything. A refusal leaves current as it
        // was: if the second of three requests is refused, requests holds three entries and
        // current ends as the third.
        if (refuse && refuse(*settings)) {
            return -1;
        }
        current = *settings;
        return 0;
    }
    int Flush(int, int queue) override
    {
        // The queue is noted even when the call is told to fail, as Drain also counts its failed
        // calls.
        flushes.push_back(queue);
        return fail_flush ? -1 : 0;
    }
    int Drain(int) override
    {
        ++drains;
        return fail_drain ? -1 : 0;
    }
    int InputQueued(int, int* count) override
    {
        *count = input_queued;
        return 0;
    }
    int OutputQueued(int, int* count) override
    {
        *count = output_queued;
        return 0;
    }
    int GetModemLines(int, int* lines) override
    {
        if (fail_lines) {
            return -1;
        }
        *lines = modem_lines;
        return 0;
    }
    int SetModemLines(int, const int* lines) override
    {
        if (fail_lines) {
            return -1;
        }
        // Replaces the whole word rather than single bits, so the initial TIOCM_CTS survives only
        // if the caller passes it back.
        modem_lines = *lines;
        return 0;
    }

    struct termios current {};
    struct termios original {};
    std::vector<struct termios> requests;
    std::vector<int> whens;
    std::vector<int> flushes;
    std::function<bool(const struct termios&)> refuse;
    bool fail_get = false;
    bool fail_flush = false;
    bool fail_drain = false;
    bool fail_lines = false;
    int drains = 0;
    int input_queued = 0;
    int output_queued = 0;
    int modem_lines = TIOCM_CTS;
};

}  // namespace ModemchatTest
