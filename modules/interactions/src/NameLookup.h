// IPv4 name lookup that never holds the worker: c-ares sends the queries and reads the
// answers on sockets that the worker waits on together with its wake descriptor, so a stop
// or reset request is seen at once even while a nameserver does not answer.
//
// The host is looked up as the system's IPv4 host lookup would: a numeric address (in every
// form getaddrinfo accepts, "127.1" included) is answered at once without a query; a name is
// looked up in /etc/hosts and then through the nameservers of /etc/resolv.conf, with its
// search domains and time-outs. A server list given to the lookup replaces the configured
// nameservers (the worker's tests point it at a nameserver of their own).
#pragma once

#include <ares.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Net.h"

namespace Interactions {

class NameLookup {
public:
    // Starts looking up `host`. `servers`: empty for the configured nameservers, else a
    // c-ares server list ("127.0.0.1:5353,192.0.2.1").
    NameLookup(const std::string& host, const std::string& servers);
    ~NameLookup();  // abandons a lookup still under way
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    bool Done() const { return m_done; }
    // The first IPv4 address found; false while under way and when nothing was found.
    bool Found(in_addr* address) const;

    // One wait of the lookup: until its sockets call for work (which is then done), one of
    // its own time-outs passes, or `wakeFd` fires (ignored when negative; drained). Ready
    // when the lookup has ended, TimedOut once `deadlineMs` (monotonic) has passed, Woken
    // otherwise: the caller looks at its flags and waits again. Without a wake descriptor
    // a wait lasts at most `sliceMs`.
    Net::Wait Wait(int wakeFd, int64_t deadlineMs, int sliceMs);

private:
    static void OnResult(void* self, int status, int timeouts, ares_addrinfo* result);
    void Finish(bool found, const in_addr& address);

    ares_channel m_channel = nullptr;
    bool m_done = false;
    bool m_found = false;
    in_addr m_address{};
};

}  // namespace Interactions
