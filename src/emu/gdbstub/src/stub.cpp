#include <gdbstub/stub.h>

#include <common/log.h>
#include <config/config.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

namespace {

// A client that leaves more than this unanswered is not speaking the
// protocol (GDB waits for each answer); what it sent is dropped.
constexpr std::size_t max_inbox = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

loopback_gdb_stub::loopback_gdb_stub(int port)
    : port_(port) {}

loopback_gdb_stub::~loopback_gdb_stub() {
    drop_client();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

bool loopback_gdb_stub::init(kernel_system *, io_system *) {
    if (listen_fd_ >= 0) {
        return true;
    }
    if (port_ < 0 || port_ > 65535) {
        LOG_ERROR(gdbstub, "GDB stub port {} is out of range", port_);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR(gdbstub, "GDB stub socket failed: {}", std::strerror(errno));
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u16>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
        LOG_ERROR(gdbstub, "GDB stub cannot listen on 127.0.0.1:{}: {}", port_, std::strerror(errno));
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        bound_port_ = ntohs(addr.sin_port);
    } else {
        bound_port_ = port_;
    }
    listen_fd_ = fd;
    LOG_INFO(gdbstub, "GDB stub listening on 127.0.0.1:{}", bound_port_);
    return true;
}

void loopback_gdb_stub::handle_packet() {
    if (listen_fd_ < 0) {
        return;
    }
    if (client_fd_ < 0) {
        accept_client();
        if (client_fd_ < 0) {
            return;
        }
    }
    if (!fill_inbox()) {
        drop_client();
        return;
    }
    answer_one();
}

void loopback_gdb_stub::accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    client_fd_ = fd;
    inbox_.clear();
    LOG_INFO(gdbstub, "GDB client connected");
}

void loopback_gdb_stub::drop_client() {
    if (client_fd_ >= 0) {
        ::close(client_fd_);
        client_fd_ = -1;
        LOG_INFO(gdbstub, "GDB client disconnected");
    }
    inbox_.clear();
}

bool loopback_gdb_stub::fill_inbox() {
    char buf[4096];
    // Bounded per poll, so a client that never stops sending cannot hold
    // the loop here.
    std::size_t taken = 0;
    while (taken < max_inbox) {
        const ssize_t n = ::recv(client_fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            inbox_.append(buf, static_cast<std::size_t>(n));
            if (inbox_.size() > max_inbox) {
                LOG_WARN(gdbstub, "GDB client sent more than {} bytes unanswered; dropped", max_inbox);
                inbox_.clear();
            }
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

bool loopback_gdb_stub::answer_one() {
    // Acknowledgements and the interrupt byte come between packets; with
    // nothing to stop they need no answer.
    const std::size_t start = inbox_.find('$');
    if (start == std::string::npos) {
        inbox_.clear();
        return false;
    }
    const std::size_t hash = inbox_.find('#', start + 1);
    if (hash == std::string::npos || inbox_.size() < hash + 3) {
        inbox_.erase(0, start);
        return false;
    }
    u8 sum = 0;
    for (std::size_t i = start + 1; i < hash; ++i) {
        sum = static_cast<u8>(sum + static_cast<u8>(inbox_[i]));
    }
    const int hi = hex_value(inbox_[hash + 1]);
    const int lo = hex_value(inbox_[hash + 2]);
    inbox_.erase(0, hash + 3);
    if (hi < 0 || lo < 0 || static_cast<u8>(hi * 16 + lo) != sum) {
        send_text("-");
        return true;
    }
    // Every command is unsupported for now: the empty reply says so.
    send_text("+$#00");
    return true;
}

void loopback_gdb_stub::send_text(const std::string &text) {
    std::size_t sent = 0;
    while (sent < text.size() && client_fd_ >= 0) {
        const ssize_t n = ::send(client_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A client that does not read its answers (or has gone) loses them.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                drop_client();
            }
            return;
        }
    }
}

std::unique_ptr<gdbstub> make_gdb_stub(const config::state *conf) {
    return std::make_unique<loopback_gdb_stub>(conf ? conf->gdb_port : gdbstub::default_port);
}

} // namespace tavrin
