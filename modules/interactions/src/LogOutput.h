// Where the log lines of every client go: standard output and standard error, through a
// bounded queue per stream that is written only as far as the descriptor takes it.
//
// A line must never stop the thread that logs it (a connection worker, whose lines a
// server can provoke at will). A regular file takes every write at once, so lines to a
// file (or a terminal) are written as they always were. A pipe or a socket is different:
// its reader may stop reading, and a blocking write would then stop the worker for good.
// Lines for such a descriptor are queued (64 KiB per stream) and written without waiting:
//
//  - a pipe through a description of its own, opened from /proc/self/fd with O_NONBLOCK,
//    so that the host's descriptor keeps the mode it has (the host's own writes still
//    block, as the host chose); without /proc, only after poll() says there is room and
//    at most PIPE_BUF bytes at a time, which a pipe with room takes whole. The description
//    is open only while lines wait for the pipe: a host that points its standard output
//    elsewhere lets go of the pipe at once, and the pipe's reader sees its end;
//  - a socket with send(MSG_DONTWAIT | MSG_NOSIGNAL).
//
// SIGPIPE is held back around each write to a pipe and a SIGPIPE the write raised is
// taken back, so a reader that has gone never kills the host; the stream's lines are
// discarded from then on (until the descriptor is replaced). A line that does not fit in
// the queue is dropped and counted, and so is a line for a standard stream the host has
// closed; once the descriptor takes bytes again, a line
// "WARNING: Output was not read, N line(s) dropped" says how many were lost, where they
// were lost. What the descriptor did not take is written by a writer thread of the
// module, started the first time a queue is left waiting; it sleeps in poll() on the
// waiting descriptors and costs nothing while every queue is empty.
//
// The descriptor is looked at (fstat) before every line, so that a stream pointed
// elsewhere with dup2() (a test capturing the output, the host redirecting its own) is
// followed at once; while lines wait, the writer thread also looks every 200 ms, so that
// they go to the stream as it is now without waiting for another line. Lines already
// waiting go first, in order; the rest of a line the old file took only in part is
// dropped (counted), so that no line arrives cut.
//
// The log writes only to descriptors 1 and 2 as the host has them: every descriptor of the
// module is numbered 3 or above (Descriptors.h), so a closed standard stream never becomes
// one of the module's own (its socket to the server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace Interactions {
namespace LogOutput {

// Writes one whole line (or queues it) for descriptor 1 or 2, `stream` being the host's
// stdio stream of that descriptor. Never waits for a reader. Any thread.
void WriteLine(int fd, FILE* stream, const char* text, size_t length);

// Lines dropped on descriptor 1 or 2 and not reported yet.
uint64_t DroppedLines(int fd);
// Bytes waiting in the queue of descriptor 1 or 2.
size_t QueuedBytes(int fd);

constexpr size_t kQueueCapacity = 64 * 1024;
// The name of the writer thread.
constexpr const char* kWriterName = "interact-log";

// While one exists, no line is written (the log's lock is held): the module makes its
// descriptors under one (Descriptors::Create). Not while logging.
class Exclusive {
public:
    Exclusive();
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
};

}  // namespace LogOutput
}  // namespace Interactions
