// One talk item on an open port: send its tokens, then collect the modem's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SerialPort.h"

namespace Modemchat {

// An answer never grows past this many bytes, and reading one never goes on for longer than
// kAnswerTimeFactor times the timeout (at least kAnswerTimeMinMs): a modem that keeps
// talking cannot hold the talk for ever.
constexpr std::size_t kAnswerMax = 64 * 1024;
constexpr int64_t kAnswerTimeFactor = 2;
constexpr int64_t kAnswerTimeMinMs = 1000;
constexpr int kLaterReadWaitMs = 100;
constexpr std::size_t kReadChunk = 1024;

// Sends the tokens in order: "d" waits 1 second, "m" 100 milliseconds, anything else is
// written whole, with up to `timeout_ms` for the port to take it. Before each write the
// input waiting from earlier is dropped; after it the port is given time to send it all,
// so that no byte of a command is ever thrown away. False when a write fails; `*why` (when
// given) then holds the port layer's name of the failure.
bool SendTalkTokens(SerialPort* port, const std::vector<std::string>& tokens, int timeout_ms,
                    std::string* why = nullptr);

// Reads the answer: the first read waits up to `timeout_ms`, later ones 100 milliseconds,
// each appending its bytes up to the first zero byte among them. False when no read
// brought anything.
bool ReadAnswer(SerialPort* port, int timeout_ms, std::string* answer);

// The timeout option (seconds) in milliseconds, held in the int range.
int TimeoutMs(int seconds);

}  // namespace Modemchat
