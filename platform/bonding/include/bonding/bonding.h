// libbonding: the bonded multi-link engine. Pipes (UDP uplinks) towards a peer's
// listeners, per-pipe statistics, datagram send and receive spread over the pipes, a TUN
// link carried over them, and the engine's log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Settings of one engine, copied by start() and create_link().
struct k_bonding_options_t {
    int conv_id = 0;
    int mtu = 1400;
    int send_window_size = 64;
    int recv_window_size = 512;
    int nodelay = 0;
    int fast_resend = 0;
    bool no_congestion_ctrl = false;
    int update_interval = 10;
    int data_shards = 0;
    int parity_shards = 0;
    std::string crypto_password;
    int max_net_latency = 1000;
    int min_rto = 50;
};

// One pipe's record. Times are milliseconds of std::chrono::steady_clock.
struct k_pipe_info_t {
    int state = 0;
    int error_code = 0;
    uint64_t last_rx_time = 0;
    uint64_t last_handshake_time = 0;
    uint64_t last_handshake_ack_time = 0;
    int handshake_loss = 0;
    int trust_level = 0;
    int trust_ssthresh = 0;
    int exact_rtt = 0;
    int rtt_delta = 0;
    int srtt = 0;
    int rto = 0;
    int ssthresh = 0;
    int cwnd = 0;
    int incr = 0;
    uint64_t longterm_tx_start_time = 0;
    int64_t longterm_tx_pkgs = 0;
    int64_t longterm_tx_pkgs_bytes = 0;
    int64_t longterm_tx_loss = 0;
    int64_t longterm_tx_loss_bytes = 0;
    int64_t longterm_tx_fast_retrans = 0;
    int64_t longterm_tx_fast_retrans_bytes = 0;
    int64_t longterm_tx_bytes = 0;
    int shorterm_tx_pkg_rate = 0;
    int shorterm_tx_pkg_loss_rate = 0;
    int shorterm_tx_pkg_fast_retrans_rate = 0;
    int shorterm_tx_bitrate = 0;
    uint64_t longterm_rx_start_time = 0;
    int64_t longterm_rx_pkgs = 0;
    int64_t longterm_rx_bytes = 0;
    int shorterm_rx_pkg_rate = 0;
    int shorterm_rx_bitrate = 0;
    // Datagrams addressed to this pipe that were refused: failed authentication, seen
    // before (replayed), and gaps in the peer's sequence (lost on the way).
    int64_t rx_dropped_auth = 0;
    int64_t rx_dropped_replay = 0;
    int64_t rx_missing = 0;
};

class k_bonding {
public:
    k_bonding();
    ~k_bonding();
    k_bonding(const k_bonding&) = delete;
    k_bonding& operator=(const k_bonding&) = delete;

    // Applies the options and runs the engine (its own event-loop thread). Called again,
    // it takes the new options and renegotiates every pipe. 0 on success.
    int start(const k_bonding_options_t& options);

    // A pipe towards a peer's listener: weight in the spreading (below 1 counts as 1),
    // remote host and port, and an optional local side (an IPv4 address to bind to or an
    // interface name). Returns the pipe number (1 or more) or a negative error.
    int add_client_pipe(int weight, const char* remote_host, unsigned short remote_port, const char* local);
    bool remove_pipe(int pipe);

    // A listener on an IPv4 address (null or empty: every address) and port (0: chosen by
    // the kernel). Returns the listener number, which is the UDP port it listens on, or a
    // negative error.
    int add_listener(const char* address, unsigned short port);
    bool remove_listener(int listener);

    // Fill the list with the pipe numbers (removed ones excluded) or the connection
    // numbers (one per peer engine with a live pipe); return how many were added.
    int get_pipes(std::vector<int>& pipes);
    int get_connections(std::vector<int>& connections);

    // 0 idle, 1 connecting, 2 connected, 3 broken, 4 dead (removed); -1 unknown number.
    int get_pipe_state(int pipe);
    // The pipe's record, and the record that the peer keeps for its side of the pipe (as
    // last reported, its times moved onto this host's clock). Null when there is none.
    std::shared_ptr<k_pipe_info_t> get_pipe_info(int pipe);
    std::shared_ptr<k_pipe_info_t> get_peer_pipe_info(int pipe);

    // Sends one datagram over one of the connected pipes, waiting at most wait_ms for a
    // pipe to be connected or writable. Returns the length taken, or a negative error.
    int send(const void* data, unsigned length, int wait_ms);
    // Takes one received datagram, waiting at most wait_ms. Returns its length, 0 when
    // none came in time, or a negative error (buffer too short: the datagram is dropped).
    int recv(void* buffer, unsigned length, int wait_ms);

    struct impl;

private:
    friend struct k_bonding_testing;
    friend class k_linkmesh;
    std::unique_ptr<impl> m_impl;
};

// A VPN link: a TUN interface whose IP packets travel over the engine's pipes.
class k_linkmesh {
public:
    explicit k_linkmesh(const std::string& tun_clone_device);
    virtual ~k_linkmesh();
    k_linkmesh(const k_linkmesh&) = delete;
    k_linkmesh& operator=(const k_linkmesh&) = delete;

    // Opens the clone device, creates the interface (the text names it; empty: "lm%d"),
    // brings it up with the options' MTU and starts the engine. Returns the interface's
    // name, or an empty text on failure.
    std::string create_link(const k_bonding_options_t& options, const std::string& name);
    // Removes the interface; false when there was none.
    bool destroy_link();

    // The engine that carries the link: pipes, listeners and records are its.
    k_bonding& bonding() { return m_bonding; }

private:
    std::string m_device;
    k_bonding m_bonding;
    int m_tun;
};

// The engine's log: channels 0..8, a level per channel (a message is written when its
// level is at most the channel's level), the console (standard error) per channel, and
// descriptors added per channel with a format: 'T' text, 'K' key-value, 'C' CSV, 'J' JSON.
void bond_init_log();
void bond_set_log_level(int channel, int level);
void bond_enable_log_console(int channel, bool on);
bool bond_add_log_file(int channel, int fd, int format);
void bond_log(int channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
