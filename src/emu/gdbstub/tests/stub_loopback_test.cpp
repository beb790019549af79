// The stub over a real loopback socket: it never waits for a client, answers
// every packet as unsupported and lets its port go when destroyed.
#include <gdbstub/stub.h>

#include <config/config.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <string>

using namespace tavrin;

namespace {

std::string packet(const std::string &body) {
    unsigned sum = 0;
    for (unsigned char c : body) {
        sum = (sum + c) & 0xFF;
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    return "$" + body + tail;
}

// A blocking client with a receive timeout, so a missing answer fails the
// test instead of hanging it.
struct client {
    int fd = -1;

    explicit client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Each small write goes out at once instead of waiting for an ack.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool connected() const { return fd >= 0; }
    void send_text(const std::string &s) const {
        ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // Whatever is waiting, without blocking.
    std::string pending() const {
        std::string got;
        char buf[256];
        ssize_t r;
        while ((r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
};

// Polls the stub as the system loop does until n bytes of answer came back
// or ten seconds passed.
std::string poll_answer(gdbstub &stub, const client &c, std::size_t n) {
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
        stub.handle_packet();
        got += c.pending();
        if (got.size() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return got;
}

// A few polls, and whatever came back from them.
std::string poll_briefly(gdbstub &stub, const client &c) {
    std::string got;
    for (int i = 0; i < 20; ++i) {
        stub.handle_packet();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got += c.pending();
    }
    return got;
}

// Polls until the stub took the client.
bool poll_connected(gdbstub &stub) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stub.is_connected() && std::chrono::steady_clock::now() < give_up) {
        stub.handle_packet();
    }
    return stub.is_connected();
}

std::unique_ptr<loopback_gdb_stub> listening_stub() {
    config::state conf;
    conf.gdb_port = 0;
    auto stub = std::unique_ptr<loopback_gdb_stub>(static_cast<loopback_gdb_stub *>(make_gdb_stub(&conf).release()));
    if (!stub->init(nullptr, nullptr)) {
        return nullptr;
    }
    stub->toggle_server(true);
    return stub;
}

} // namespace

TEST(gdb_stub, takes_its_port_from_the_setting_and_listens_only_after_init) {
    config::state conf;
    EXPECT_EQ(conf.gdb_port, gdbstub::default_port);
    conf.gdb_port = 0;
    auto stub = make_gdb_stub(&conf);
    auto *lb = dynamic_cast<loopback_gdb_stub *>(stub.get());
    ASSERT_NE(lb, nullptr);
    EXPECT_FALSE(lb->is_listening());
    EXPECT_EQ(lb->listening_port(), 0);
    // Polling a stub that does not listen is harmless.
    lb->handle_packet();
    EXPECT_FALSE(lb->is_connected());
    EXPECT_FALSE(lb->get_cpu_halt_flag());
    EXPECT_FALSE(lb->get_cpu_step_flag());

    ASSERT_TRUE(lb->init(nullptr, nullptr));
    EXPECT_TRUE(lb->is_listening());
    EXPECT_GT(lb->listening_port(), 0);
    // A second init keeps the socket it has.
    const int port = lb->listening_port();
    EXPECT_TRUE(lb->init(nullptr, nullptr));
    EXPECT_EQ(lb->listening_port(), port);
}

TEST(gdb_stub, polling_without_a_client_returns_at_once) {
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    for (int i = 0; i < 100; ++i) {
        stub->handle_packet();
    }
    EXPECT_FALSE(stub->is_connected());
}

TEST(gdb_stub, answers_each_whole_packet_as_unsupported) {
    test::log_capture logs;
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    client c(stub->listening_port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(poll_connected(*stub));
    EXPECT_FALSE(stub->get_cpu_halt_flag());

    struct row {
        const char *what;
        std::string sent;
        std::string answer;
    } rows[] = {
        {"a query", packet("qSupported:multiprocess+;swbreak+"), "+$#00"},
        {"after an ack and an interrupt byte", "+\x03" + packet("?"), "+$#00"},
        {"upper-case checksum digits", "$g#67", "+$#00"},
        {"a wrong checksum", "$g#00", "-"},
        {"a checksum that is not hex", "$g#zz", "-"},
    };
    for (const auto &r : rows) {
        c.send_text(r.sent);
        EXPECT_EQ(poll_answer(*stub, c, r.answer.size()), r.answer) << r.what;
        EXPECT_EQ(poll_briefly(*stub, c), "") << r.what;
    }
    EXPECT_FALSE(stub->get_cpu_halt_flag());
    EXPECT_FALSE(stub->get_cpu_step_flag());
}

TEST(gdb_stub, a_split_packet_is_answered_once_whole_and_two_packets_one_each) {
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    client c(stub->listening_port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(poll_connected(*stub));

    const std::string p = packet("vMustReplyEmpty");
    c.send_text(p.substr(0, 5));
    EXPECT_EQ(poll_briefly(*stub, c), "");
    c.send_text(p.substr(5, p.size() - 6));
    EXPECT_EQ(poll_briefly(*stub, c), "");
    c.send_text(p.substr(p.size() - 1));
    EXPECT_EQ(poll_answer(*stub, c, 5), "+$#00");
    EXPECT_EQ(poll_briefly(*stub, c), "");

    // One poll answers one packet.
    c.send_text(packet("qC") + packet("qAttached"));
    EXPECT_EQ(poll_answer(*stub, c, 5), "+$#00");
    EXPECT_EQ(poll_answer(*stub, c, 5), "+$#00");
    EXPECT_EQ(poll_briefly(*stub, c), "");
}

TEST(gdb_stub, a_packet_that_never_ends_is_dropped_and_the_next_one_answered) {
    test::log_capture logs;
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    client c(stub->listening_port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(poll_connected(*stub));
    // Sent from another thread: more than the socket buffers hold.
    std::thread sender([&] { c.send_text("$" + std::string(200 * 1024, 'a')); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logs.contains("unanswered; dropped") && std::chrono::steady_clock::now() < give_up) {
        stub->handle_packet();
    }
    sender.join();
    EXPECT_EQ(poll_briefly(*stub, c), "");
    EXPECT_TRUE(logs.contains("unanswered; dropped")) << logs.text();
    c.send_text(packet("?"));
    EXPECT_EQ(poll_answer(*stub, c, 5), "+$#00");
    EXPECT_TRUE(stub->is_connected());
}

TEST(gdb_stub, a_client_that_leaves_makes_room_for_the_next) {
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    {
        client first(stub->listening_port());
        ASSERT_TRUE(first.connected());
        ASSERT_TRUE(poll_connected(*stub));
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stub->is_connected() && std::chrono::steady_clock::now() < give_up) {
        stub->handle_packet();
    }
    EXPECT_FALSE(stub->is_connected());

    client second(stub->listening_port());
    ASSERT_TRUE(second.connected());
    second.send_text(packet("?"));
    EXPECT_EQ(poll_answer(*stub, second, 5), "+$#00");
    EXPECT_TRUE(stub->is_connected());
    // The enabled flag gates the connection as the system sees it.
    stub->toggle_server(false);
    EXPECT_FALSE(stub->is_connected());
}

TEST(gdb_stub, a_port_in_use_is_refused_and_destruction_frees_the_port) {
    auto stub = listening_stub();
    ASSERT_TRUE(stub);
    const int port = stub->listening_port();
    {
        test::log_capture logs;
        loopback_gdb_stub other(port);
        EXPECT_FALSE(other.init(nullptr, nullptr));
        EXPECT_FALSE(other.is_listening());
        EXPECT_TRUE(logs.contains("cannot listen on 127.0.0.1:" + std::to_string(port))) << logs.text();
    }
    {
        loopback_gdb_stub bad(70000);
        EXPECT_FALSE(bad.init(nullptr, nullptr));
    }
    auto held = std::make_unique<client>(port);
    ASSERT_TRUE(held->connected());
    ASSERT_TRUE(poll_connected(*stub));
    stub.reset();
    // The client sees its connection end, and nobody listens any more.
    char byte;
    EXPECT_EQ(::recv(held->fd, &byte, 1, 0), 0);
    client late(port);
    EXPECT_FALSE(late.connected());
    // The port can be taken again at once.
    loopback_gdb_stub again(port);
    EXPECT_TRUE(again.init(nullptr, nullptr));
}
