// Start-up steps after the command line: reverse-path filter, target address and
// the service (listening) socket.
#pragma once

#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "Settings.h"

namespace Portrelay {

// Splits text the way the relay reads "<host>:<port>": empty parts are skipped,
// the first part is the host, the second the port, further parts are ignored.
struct HostPort {
    bool hasHost = false;
    std::string host;
    bool hasPort = false;
    std::string port;
};
HostPort SplitHostPort(const std::string& text);

// Reads a port the command-line way; false unless it is 1..65535.
bool ReadPort(const std::string& text, uint16_t& port);

// Writes "0" to the reverse-path filter of all interfaces and of `name`, below
// `procRoot` (normally "/proc/sys/"). Files that cannot be opened are skipped;
// a name that is not a single path component is never put into a path.
void DisableReversePathFilter(const std::string& name, const std::string& procRoot);

// Resolves the target text; on failure prints the detail line (if any) on `err`
// and returns false. Progress and warnings go to `out`.
bool ResolveTarget(const std::string& text, sockaddr_in& address, FILE* out, FILE* err);

// Creates, tunes and binds the service socket; returns it, or -1 after printing
// the detail line.
int OpenServiceSocket(const std::string& text, const Settings& settings, FILE* out, FILE* err);

}  // namespace Portrelay
