#pragma once

// A TLS 1.2 client session whose transport is two byte queues: the caller
// feeds the encrypted bytes it received and drains the ones to send, so the
// session never touches the network. The server is accepted only when its
// chain passes the trust layer for the configured host name.
//
// Threads: a session and a trust store are used by one thread at a time (the
// OS thread under the kernel lock); the one-time crypto start-up is guarded.

#include <common/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers {

using certificate_chain = std::vector<std::vector<u8>>;

// Certificate authorities from a folder of PEM or DER files, and the check of
// a server's chain against them: chain, validity period and host name,
// nothing fetched.
class trust_store {
    struct authorities;
    std::unique_ptr<authorities> cas_;

public:
    static constexpr const char *system_folder = "/etc/ssl/certs";

    explicit trust_store(const std::string &folder = system_folder);
    ~trust_store();
    trust_store(const trust_store &) = delete;
    trust_store &operator=(const trust_store &) = delete;

    // Authorities loaded from the folder; a store with none accepts nothing.
    std::size_t authority_count() const;

    // Leaf first, then the others as the server sent them (DER each).
    bool verify(const certificate_chain &chain, const std::string &host) const;
};

// The host's own store (/etc/ssl/certs), loaded on first use.
bool verify_system_certificate(const certificate_chain &chain, const std::string &host);

namespace tls_code {
inline constexpr int want_read = -30000;
inline constexpr int want_write = -30001;
inline constexpr int peer_closed = -30002;
inline constexpr int bad_certificate = -30003;
inline constexpr int not_allowed = -30004;
inline constexpr int fatal = -30005;
} // namespace tls_code

class tls_session {
public:
    struct implementation;

    static constexpr std::size_t queue_limit = 1 << 20;

    // `trust` outlives the session; null means the host's own store.
    explicit tls_session(const trust_store *trust = nullptr);
    ~tls_session();
    tls_session(const tls_session &) = delete;
    tls_session &operator=(const tls_session &) = delete;

    // `address` is the server's IPv4 or IPv6 literal; it only has to be one.
    bool configure(const std::string &host, const std::string &address);
    int handshake();
    int read(u8 *buffer, std::size_t size);
    int write(const u8 *bytes, std::size_t length);
    int close_notify();

    bool feed(const u8 *bytes, std::size_t count);
    std::size_t drain(u8 *buffer, std::size_t size);
    void transport_closed();
    std::size_t pending_output() const;

    std::string protocol() const;
    u16 cipher_suite() const;
    std::vector<u8> peer_certificate() const;
    std::string error() const;

private:
    std::unique_ptr<implementation> impl_;
    const trust_store *trust_;
};

} // namespace tavrin::drivers
