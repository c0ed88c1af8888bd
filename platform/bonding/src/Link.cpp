// k_linkmesh: the TUN interface of a VPN link, carried by the engine's pipes.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Engine.h"

namespace {

// MTU and "up" through an ordinary socket of the interface's namespace.
bool BringUp(const char* name, int mtu)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    bool ok = true;
    // An MTU outside 68 (the least IPv4 allows) to kMaxPayload is not an error: the interface
    // keeps the one it has, and `ok` stays true. A larger one would let the kernel hand over
    // packets that do not fit a payload.
    if (mtu >= 68 && mtu <= static_cast<int>(Bonding::kMaxPayload)) {
        request.ifr_mtu = mtu;
        ok = ioctl(fd, SIOCSIFMTU, &request) == 0;
    }
    // The flags are read first so that setting the two bits keeps the others; the MTU and the
    // flags share a union in ifreq, so this also overwrites the MTU just used.
    if (ok && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    } else {
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

k_linkmesh::k_linkmesh(const std::string& tun_clone_device) : m_device(tun_clone_device), m_tun(-1) {}

k_linkmesh::~k_linkmesh()
{
    destroy_link();
}

std::string k_linkmesh::create_link(const k_bonding_options_t& options, const std::string& name)
{
    if (m_tun >= 0) {
        bond_log(0, 2, "link already exists");
        return std::string();
    }
    // IFNAMSIZ (16) counts the terminating zero, so 15 characters pass and 16 are refused here
    // instead of being cut short by strncpy below.
    if (name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
        bond_log(0, 2, "link on %s: name refused", m_device.c_str());
        return std::string();
    }
    const int fd = open(m_device.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        bond_log(0, 2, "cannot open %s: %s", m_device.c_str(), strerror(errno));
        return std::string();
    }
    ifreq request;
    std::memset(&request, 0, sizeof request);
    // IFF_NO_PI leaves out the 4-byte prefix, so each read or write is a bare IP packet.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.empty() ? "lm%d" : name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
        bond_log(0, 2, "cannot create the interface: %s", strerror(errno));
        close(fd);
        return std::string();
    }
    // The kernel writes the chosen name back: "lm%d" becomes, say, "lm0".
    const std::string created(request.ifr_name);
    if (!BringUp(created.c_str(), options.mtu)) {
        bond_log(0, 2, "interface %s: cannot set the MTU or bring it up: %s", created.c_str(),
                 strerror(errno));
    }
    if (m_bonding.start(options) != 0) {
        close(fd);  // the interface goes with its last descriptor
        return std::string();
    }
    // From here `m_tun` only marks that a link exists; the descriptor is closed by the engine.
    m_tun = fd;
    m_bonding.m_impl->AttachTun(fd);
    bond_log(8, 3, "link %s created", created.c_str());
    return created;
}

bool k_linkmesh::destroy_link()
{
    if (m_tun < 0) {
        return false;
    }
    m_tun = -1;
    // The engine owns the descriptor now; closing it (its last holder) removes the interface.
    m_bonding.m_impl->DetachTun();
    bond_log(8, 3, "link removed");
    return true;
}
