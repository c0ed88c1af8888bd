// Progress and error lines of the program, and what happens to them when
// nobody reads them.
//
// Lines to a file or a terminal go through stdio as they always did. A pipe or
// a socket is different: its reader may stop reading (a script that started
// the relay and reads its output later), and a blocking write would then stop
// the relay for good. Such a stream is replaced by one whose lines wait in a
// bounded queue that is written only as far as the descriptor takes it without
// waiting. A line that does not fit is dropped and counted; once output flows
// again a warning line tells how many were lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "EventPoll.h"

namespace Portrelay {

class OutputQueue {
public:
    // `fd` is written with non-blocking calls only; `isSocket` selects send().
    OutputQueue(int fd, bool isSocket, size_t capacity);

    // Queues whole records (one record per stdio write: one or more lines). A
    // record that does not fit is dropped and its lines counted.
    void Append(const char* data, size_t size);
    // Writes what the descriptor takes now.
    void Flush();
    // True while queued bytes wait for the descriptor to take them.
    bool Waiting() const { return !m_broken && !m_queue.empty(); }
    int Fd() const { return m_fd; }
    uint64_t DroppedLines() const { return m_dropped; }
    size_t Queued() const { return m_queue.size() - m_head; }

    static constexpr size_t kDefaultCapacity = 64 * 1024;

private:
    bool Fits(size_t size) const { return m_queue.size() - m_head + size <= m_capacity; }

    int m_fd;
    bool m_isSocket;
    size_t m_capacity;
    std::string m_queue;
    size_t m_head = 0;       // bytes at the front already written
    uint64_t m_dropped = 0;  // lines dropped since the last report
    bool m_broken = false;   // the reader has gone: everything is discarded
};

// Replaces stdout and stderr by queued streams where they are pipes or sockets
// (stderr shares stdout's queue when both are the same pipe, so that lines stay
// in order). Lines already buffered by stdio are written first.
void DivertUnreadableOutput();

// Writes what the diverted descriptors take now; a no-op for files and
// terminals (whose stdio buffer it flushes, as before).
void FlushOutput();

// The diverted descriptors that wait for room (at most two; -1 for none), for
// the relay loops to wait on writability.
struct OutputWait {
    int fds[2] = {-1, -1};
};
OutputWait OutputWaiting();

// Flushes the output and keeps a poll set's interest in the diverted
// descriptors in step with their queues: writability is asked for only while
// lines wait, so a relay loop sleeps until the reader makes room.
class OutputInterest {
public:
    explicit OutputInterest(EventPoll& poll) : m_poll(poll) {}
    void BeforeWait();

private:
    EventPoll& m_poll;
    int m_registered[2] = {-1, -1};
};

}  // namespace Portrelay
