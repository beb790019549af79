/*
 * Builds the far end of a TLS test and carries bytes between it and the code under test. The
 * certificates come from a script and the openssl tool, and the server is a forked openssl process
 * whose port is read from its own output. The pump then alternates between calling a step, sending
 * what the session queued and feeding back what the socket received. Setup failures are not
 * thrown: they leave an empty folder, port 0 or an fd of -1 for the test to check.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tavrin::drivers::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
bool runs(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
} // namespace

std::string tls_tools_missing() {
    if (!runs("openssl version")) {
        return "openssl is absent";
    }
    if (!runs("python3 -c 'import cryptography'")) {
        return "python3-cryptography is absent";
    }
    return {};
}

tls_certificates::tls_certificates() {
    std::string scratch = (fs::temp_directory_path() / "tavrin_tls_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer; on failure folder_ stays
    // empty and made() answers false.
    if (!::mkdtemp(scratch.data())) {
        return;
    }
    const std::string make =
        "python3 " TAVRIN_TLS_CERT_SCRIPT " " + scratch;
    if (std::system(make.c_str()) != 0) {
        fs::remove_all(scratch);
        return;
    }
    // Set before the conversions because path() builds on it; a failed conversion clears it again,
    // so made() never reports a half-filled folder.
    folder_ = scratch;
    // The other certificates as DER too, for the trust layer's own checks.
    for (const char *stem : {"expired", "self"}) {
        const std::string convert = "openssl x509 -in " + path(std::string(stem) + ".pem").string() +
                                    " -outform DER -out " + path(std::string(stem) + ".der").string();
        if (!runs(convert)) {
            fs::remove_all(folder_);
            folder_.clear();
            return;
        }
    }
}

tls_certificates::~tls_certificates() {
    if (!folder_.empty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::vector<u8> tls_certificates::der(const std::string &stem) const {
    std::ifstream in(path(stem + ".der"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

tls_server::tls_server(const fs::path &cert, const fs::path &key) {
    int out[2];
    if (::pipe(out) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                 key.c_str(), "-rev", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        return;
    }
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string seen;
    char c = 0;
    // Until ACCEPT has been read the inner find gives npos, and a search from npos finds nothing,
    // so earlier lines do not end the loop. It ends at the line break after ACCEPT, or when the
    // child closes its output, as after a failed exec.
    while (seen.find('\n', seen.find("ACCEPT")) == std::string::npos && ::read(out[0], &c, 1) == 1) {
        seen.push_back(c);
    }
    ::close(out[0]);
    const auto colon = seen.rfind(':');
    if (seen.find("ACCEPT") != std::string::npos && colon != std::string::npos) {
        port_ = std::atoi(seen.c_str() + colon + 1);
    }
}

tls_server::~tls_server() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

tls_pump::tls_pump(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<u16>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

tls_pump::~tls_pump() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void tls_pump::flush(const transport &t) {
    u8 buffer[4096];
    while (const std::size_t n = t.drain(buffer, sizeof(buffer))) {
        ::send(fd_, buffer, n, MSG_NOSIGNAL);
    }
}

int tls_pump::run(const transport &t, const std::function<int()> &step) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const int result = step();
        // Flushed before the result is looked at: the peer cannot answer bytes it has not been
        // sent, and a finished step may still have left output behind.
        flush(t);
        if ((result != tls_code::want_read && result != tls_code::want_write) ||
            std::chrono::steady_clock::now() > give_up) {
            return result;
        }
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 100 ms at a time, so a silent peer still lets the loop reach the 20 second
        // limit.
        if (::poll(&p, 1, 100) > 0) {
            u8 buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n > 0) {
                t.feed(buffer, static_cast<std::size_t>(n));
            } else {
                // End of stream and a receive error both count as closed; the loop goes on so that
                // the next step can report it.
                t.closed();
            }
        }
    }
}

namespace {
// The three functions hold a reference to the session, so the transport must not outlive it; here
// it lasts for one call.
tls_pump::transport over(tls_session &s) {
    return {[&s](u8 *b, std::size_t n) { return s.drain(b, n); }, [&s](const u8 *b, std::size_t n) { s.feed(b, n); },
            [&s] { s.transport_closed(); }};
}
} // namespace

int tls_pump::run(tls_session &s, const std::function<int()> &step) {
    return run(over(s), step);
}

void tls_pump::flush(tls_session &s) {
    flush(over(s));
}

} // namespace tavrin::drivers::test
