// Interactions::WorkerState, the state of a client's connection worker, and the names the
// scripts see for it (the first value CheckStatus returns).
#pragma once

namespace Interactions {

enum class WorkerState {
    Idle,        // not started, or stopped
    Connecting,  // started: resolving, connecting, logging in until the first frame arrives
    Retrying,    // the last attempt or connection failed; waiting before the next one
    Error,       // several attempts in a row failed: the connection is broken
    Normal,      // connected and receiving
};

// "IDLE", "CONNECTING", "RETRYING", "ERROR" or "NORMAL": one table for every state.
const char* WorkerStateName(WorkerState state);

}  // namespace Interactions
