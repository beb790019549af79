#pragma once

// What the TLS tests talk to: a test CA and server certificates made for the
// run, openssl s_server on a port of 127.0.0.1 that the kernel picks, and a
// socket that moves bytes in and out of a session the way the guest does.

#include <drivers/tls/tls_session.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::drivers::test {

// Empty when openssl and python3-cryptography are both present, else what is missing.
std::string tls_tools_missing();

// A scratch folder with ca/ca.pem (the only file there, so usable as a trust
// folder), leaf.pem/.key/.der (localhost, issued by the CA), expired.pem/.key
// (ended yesterday) and self.pem/.key (self-signed); removed with the object.
class tls_certificates {
    std::filesystem::path folder_;

public:
    tls_certificates();
    ~tls_certificates();
    tls_certificates(const tls_certificates &) = delete;
    tls_certificates &operator=(const tls_certificates &) = delete;

    // False when the certificates could not be made.
    bool made() const { return !folder_.empty(); }
    std::filesystem::path path(const std::string &name) const { return folder_ / name; }
    std::string ca_folder() const { return path("ca").string(); }
    std::vector<u8> der(const std::string &stem) const;
};

// openssl s_server -rev: each line comes back reversed.
class tls_server {
    pid_t pid_ = -1;
    int port_ = 0;

public:
    tls_server(const std::filesystem::path &cert, const std::filesystem::path &key);
    ~tls_server();
    tls_server(const tls_server &) = delete;
    tls_server &operator=(const tls_server &) = delete;

    // 0 when it did not start.
    int port() const { return port_; }
};

// A connected socket to 127.0.0.1.
class tls_pump {
    int fd_ = -1;

public:
    explicit tls_pump(int port);
    ~tls_pump();
    tls_pump(const tls_pump &) = delete;
    tls_pump &operator=(const tls_pump &) = delete;

    bool connected() const { return fd_ >= 0; }

    // Repeats `step` while it answers want-read or want-write: sends what
    // `drain` gives and hands what arrives to `feed` (`closed` on end of
    // stream). A guard against hanging, not a timing check.
    struct transport {
        std::function<std::size_t(u8 *, std::size_t)> drain;
        std::function<void(const u8 *, std::size_t)> feed;
        std::function<void()> closed;
    };
    int run(const transport &t, const std::function<int()> &step);
    void flush(const transport &t);

    // The same over a session.
    int run(tls_session &s, const std::function<int()> &step);
    void flush(tls_session &s);
};

} // namespace tavrin::drivers::test
