// The stub as the system runs it: a reset with the stub switched on starts it
// listening without waiting for a client, and the loop answers the client.
#include <support/config_test_support.h>
#include <gdbstub/stub.h>

#include <config/config.h>
#include <guestkit/built_programs.h>
#include <guestkit/device.h>
#include <system/neighbours.h>
#include <system/system.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tavrin;

namespace {

// Builds a complete emulated system over a temporary data folder, with the stub setting as its one
// variable. The device must be written to the folder and the configuration filled in before the
// system is constructed, since the constructor is handed pointers to conf and neighbours. Those
// two are declared ahead of sys, so the system is destroyed before anything it was given.
struct world {
    test::data_dir dir;
    config::state conf;
    system_neighbours neighbours;
    std::unique_ptr<tavrin::system> sys;

    explicit world(bool enable_stub) {
        guestkit::write_device(guestkit::device_preset("epoc94"), dir.path(), TAVRIN_GUEST_DIR);
        conf.data_storage = host_path(dir.path());
        conf.cpu_load_save = false;
        conf.enable_gdb_stub = enable_stub;
        // No test relies on a fixed port number; the one that connects asks the stub for its port
        // through listening_port().
        conf.gdb_port = 0;
        neighbours.make_gdb_stub = [](const config::state *c) { return make_gdb_stub(c); };
        system_create_components comps;
        comps.conf = &conf;
        comps.cache_folder = dir.path() + "/cache/";
        comps.neighbours = &neighbours;
        sys = std::make_unique<tavrin::system>(comps);
        sys->startup();
    }
    // Null when the system has no stub or when the stub is of another type, so callers assert on
    // it first.
    loopback_gdb_stub *stub() { return dynamic_cast<loopback_gdb_stub *>(sys->get_gdb_stub()); }
};

// Returns a connected socket that the caller must close, or -1 with the socket already closed. The
// connection completes in the kernel's backlog, so it succeeds on a listening port before the loop
// has run once.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(gdb_stub_in_the_system, a_reset_with_the_stub_on_listens_and_the_loop_answers) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, guestkit::device_program_files({"epoc94"}));
    world w(true);
    // No client is there: the reset must come back on its own.
    ASSERT_TRUE(w.sys->set_device(0));
    loopback_gdb_stub *stub = w.stub();
    ASSERT_NE(stub, nullptr);
    EXPECT_TRUE(stub->is_server_enabled());
    ASSERT_TRUE(stub->is_listening());
    const int port = stub->listening_port();

    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The two digits are the sum of the characters between $ and # modulo 256: qSupported adds up
    // to 1079, and 1079 - 1024 = 55, which is 37 in hex.
    const std::string query = "$qSupported#37";
    ASSERT_EQ(::send(fd, query.data(), query.size(), MSG_NOSIGNAL), (ssize_t)query.size());
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The expected answer is five bytes: the acknowledgement + and the empty packet $#00, whose
    // checksum is zero. The deadline turns a silent stub into a failed comparison instead of a
    // hang.
    while (got.size() < 5 && std::chrono::steady_clock::now() < give_up) {
        EXPECT_TRUE(w.sys->loop());
        char buf[16];
        // This thread also drives the loop, so a blocking read would stop the stub from ever
        // answering. Pieces are appended because TCP may split the reply.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(got, "+$#00");
    EXPECT_TRUE(stub->is_connected());

    // A later reset keeps the stub and its socket.
    ASSERT_TRUE(w.sys->reset());
    EXPECT_EQ(w.stub(), stub);
    EXPECT_EQ(stub->listening_port(), port);
    ::close(fd);
}

TEST(gdb_stub_in_the_system, with_the_setting_off_nothing_listens) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, guestkit::device_program_files({"epoc94"}));
    world w(false);
    ASSERT_TRUE(w.sys->set_device(0));
    // The stub object exists even with the setting off; only its server stays down.
    ASSERT_NE(w.stub(), nullptr);
    EXPECT_FALSE(w.stub()->is_server_enabled());
    EXPECT_FALSE(w.stub()->is_listening());
}
