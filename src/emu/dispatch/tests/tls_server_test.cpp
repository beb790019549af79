// The TLS commands against openssl s_server: the guest's part (moving the
// encrypted bytes through feed and drain descriptors) played by the test.

#include <dispatch/tls.h>

#include <bridge/guest_copy.h>
#include <config/config.h>
#include <kernel/svc/call_support.h>

#include "support/log_capture.h"
#include "support/model_kernel.h"
#include "support/tls_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using drivers::test::tls_certificates;
using drivers::test::tls_pump;
using drivers::test::tls_server;
using kernel::test::model_kernel;

// Plays the guest side of TLS sessions against a live local server. A test creates a session from
// descriptors in guest memory, then hands the pump a command and the transport built by guest(),
// whose callbacks drain encrypted bytes for the socket and feed received ones back. Certificates
// and server are shared by the whole suite, while kernel, memory and trust store are new for each
// test. A session must complete its handshake before application data can pass.
constexpr u32 room = 0x10000;

class tls_server_test : public ::testing::Test {
protected:
    // Static, so the costly key generation and server start happen once; no test may change them,
    // since the next one uses the same objects.
    static inline std::unique_ptr<tls_certificates> certs;
    static inline std::unique_ptr<tls_server> server;
    static inline std::string missing;

    // Nothing is asserted here: a missing tool or failed certificate run is only recorded, and
    // SetUp turns it into a skip or a failure of each test.
    static void SetUpTestSuite() {
        missing = drivers::test::tls_tools_missing();
        if (missing.empty()) {
            certs = std::make_unique<tls_certificates>();
            if (certs->made()) {
                server = std::make_unique<tls_server>(certs->path("leaf.pem"), certs->path("leaf.key"));
            }
        }
    }
    static void TearDownTestSuite() {
        // The server goes before the certificates because it was started on their key and
        // certificate paths.
        server.reset();
        certs.reset();
    }

    test::log_capture log;
    // A memory model with page permissions: the client's chunk holds a page
    // of descriptors, an uncommitted page after it and the three buffers; a
    // second chunk is a page the client may only read.
    model_kernel h{mem::mem_model_type_multiple};
    config::state &settings = h.settings;
    kernel::process *pr = h.make_process("client");
    // 0x40000 bytes reach exactly to the end of the last buffer, 0x30000 + 0x10000. The members
    // below depend on this one, so the declaration order matters.
    kernel::chunk *memory = h.make_chunk(pr, kernel::chunk_type::disconnected, kernel::chunk_access::local, 0, 0,
                                         0x40000);
    kernel::chunk *read_only = h.committed_chunk(pr, 0x1000, prot::read);
    // The guard keeps construction from dereferencing a null chunk; SetUp then reports the
    // failure.
    const address base = memory ? memory->base(pr) : 0;
    const address host_des = base;
    const address address_des = base + 0x10;
    const address in_des = base + 0x20;    // kind 1 over in_data
    const address out_des = base + 0x30;   // kind 2 over out_data
    const address drain_des = base + 0x40; // kind 2 over drain_data, for the socket loop alone
    const address names = base + 0x100;
    const address in_data = base + 0x10000;
    const address out_data = base + 0x20000;
    const address drain_data = base + 0x30000;
    std::unique_ptr<drivers::trust_store> test_ca;

    // ASSERT in a helper leaves only the helper, so the test goes on after a failed write with the
    // failure recorded.
    void set_word(address at, u32 value) { ASSERT_TRUE(hle::write_guest_value(pr, at, value)); }
    // An unreadable word reads as 0, which looks the same as a stored zero.
    u32 word(address at) { return hle::read_guest_value<u32>(pr, at).value_or(0); }

    void SetUp() override {
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        // Must stay ahead of the port check: without certificates the server pointer is null.
        ASSERT_TRUE(certs->made()) << "making the test certificates failed";
        ASSERT_NE(server->port(), 0) << "s_server did not start";
        test_ca = std::make_unique<drivers::trust_store>(certs->ca_folder());
        // Commits the first page and the three buffers from 0x10000 to 0x3FFFF. The gap from
        // 0x1000 stays uncommitted, and the refused-buffer check below relies on it.
        ASSERT_TRUE(memory && read_only && memory->commit(0, 0x1000) && memory->commit(0x10000, 3 * room));
    }

    // Replaces whatever in_des and in_data held. The kind sits in the top four bits and the length
    // below, so 20 bytes give 0x10000014. With no bytes the pointer is still set, which makes an
    // empty descriptor and not a null one.
    void set_input(const void *bytes, std::size_t n) {
        ASSERT_LE(n, room);
        if (n != 0) {
            ASSERT_TRUE(hle::write_guest(pr, in_data, bytes, n));
        }
        set_word(in_des, (1u << 28) | static_cast<u32>(n));
        set_word(in_des + 4, in_data);
    }
    // Resets the length to 0 before each use, so a length found later was put there by the
    // command.
    void set_output(u32 max, address des, address data) {
        set_word(des, 2u << 28);
        set_word(des + 4, max);
        set_word(des + 8, data);
    }
    void set_output(u32 max) { set_output(max, out_des, out_data); }
    std::vector<u8> output(address des, address data) {
        // The mask drops the kind bits from the header and leaves the length.
        std::vector<u8> bytes(word(des) & 0xFFFFFF);
        EXPECT_TRUE(bytes.empty() || hle::read_guest(pr, data, bytes.data(), bytes.size()));
        return bytes;
    }
    std::vector<u8> output() { return output(out_des, out_data); }

    // The name and the address lie 0x100 apart, so a host longer than 256 bytes would be
    // overwritten by the address. A null conf means that no host overrides apply.
    s32 create(tls_controller &tls, const std::string &host = "localhost", const config::state *conf = nullptr) {
        const std::string address = "127.0.0.1";
        EXPECT_TRUE(hle::write_guest(pr, names, host.data(), host.size()));
        EXPECT_TRUE(hle::write_guest(pr, names + 0x100, address.data(), address.size()));
        set_word(host_des, (1u << 28) | static_cast<u32>(host.size()));
        set_word(host_des + 4, names);
        set_word(address_des, (1u << 28) | static_cast<u32>(address.size()));
        set_word(address_des + 4, names + 0x100);
        return etls_create_in(tls, pr, conf, host_des, address_des);
    }
    s32 command(tls_controller &tls, s32 handle, tls_command cmd, address in = 0, address out = 0) {
        return etls_command_in(tls, pr, static_cast<u32>(handle), static_cast<u32>(cmd), in, out);
    }

    // The guest's socket loop, through commands 1, 2 and 9 only.
    tls_pump::transport guest(tls_controller &tls, s32 handle) {
        return {[this, &tls, handle](u8 *buffer, std::size_t n) -> std::size_t {
                    // Larger requests are cut to the buffer size. The separate descriptor keeps
                    // this drain from overwriting an out_des that the pumped command is using.
                    set_output(static_cast<u32>(std::min<std::size_t>(n, room)), drain_des, drain_data);
                    const s32 moved = command(tls, handle, tls_command::drain, 0, drain_des);
                    const std::vector<u8> bytes = output(drain_des, drain_data);
                    // A negative result counts as zero bytes, so an error must also leave the
                    // descriptor empty.
                    EXPECT_EQ(static_cast<std::size_t>(std::max(moved, 0)), bytes.size());
                    std::copy(bytes.begin(), bytes.end(), buffer);
                    return bytes.size();
                },
                [this, &tls, handle](const u8 *bytes, std::size_t n) {
                    // Overwrites in_des, the descriptor that write uses too; a pumped write
                    // therefore has to set its input again on each call.
                    set_input(bytes, n);
                    EXPECT_EQ(command(tls, handle, tls_command::feed, in_des), 0);
                },
                [this, &tls, handle] { command(tls, handle, tls_command::transport_closed); }};
    }
};

// Follows one session from creation to destruction, with the state queries placed after the
// handshake because they have real answers only then.
TEST_F(tls_server_test, a_guest_session_handshakes_echoes_and_reports_the_server) {
    tls_controller tls(test_ca.get());
    const s32 handle = create(tls);
    ASSERT_EQ(handle, 1);
    tls_pump p(server->port());
    ASSERT_TRUE(p.connected());
    const auto t = guest(tls, handle);
    ASSERT_EQ(p.run(t, [&] { return command(tls, handle, tls_command::handshake); }), 0);

    set_output(16);
    EXPECT_EQ(command(tls, handle, tls_command::protocol, 0, out_des), 7);
    const std::vector<u8> protocol = output();
    EXPECT_EQ(std::string(protocol.begin(), protocol.end()), "TLSv1.2");
    set_output(2);
    EXPECT_EQ(command(tls, handle, tls_command::cipher_suite, 0, out_des), 2);
    // A session without a handshake answers with two zero bytes, so any other value shows a
    // negotiated suite.
    EXPECT_NE(output(), (std::vector<u8>{0, 0}));
    const std::vector<u8> der = certs->der("leaf");
    // Without an output descriptor the command returns the size needed; one byte less is then
    // refused, and ample room gives the whole certificate.
    EXPECT_EQ(command(tls, handle, tls_command::peer_certificate), static_cast<s32>(der.size()));
    set_output(static_cast<u32>(der.size() - 1));
    EXPECT_EQ(command(tls, handle, tls_command::peer_certificate, 0, out_des), epoc::error::overflow);
    set_output(room);
    EXPECT_EQ(command(tls, handle, tls_command::peer_certificate, 0, out_des), static_cast<s32>(der.size()));
    EXPECT_EQ(output(), der);

    const std::string line = "ping over the guest\n";
    ASSERT_EQ(p.run(t,
                    [&] {
                        // Set inside the callable because the feeds between two calls reuse the
                        // same descriptor and buffer.
                        set_input(line.data(), line.size());
                        return command(tls, handle, tls_command::write, in_des);
                    }),
              static_cast<s32>(line.size()));
    // A buffer that runs into an unmapped page, or lies in pages the client
    // may only read, is refused before anything is decrypted: the echo is
    // still all there for the next read.
    for (const address refused : {base + 0xFF0, read_only->base(pr)}) {
        // The first address leaves 16 bytes before the uncommitted page, too few for a maximum of
        // 64; the second is mapped but not writable.
        EXPECT_EQ(p.run(t,
                        [&] {
                            set_output(64, out_des, refused);
                            return command(tls, handle, tls_command::read, 0, out_des);
                        }),
                  epoc::error::argument);
    }
    std::string echoed;
    // One read may return just part of the line, so pieces are joined until the newline arrives.
    while (echoed.find('\n') == std::string::npos) {
        const s32 n = p.run(t, [&] {
            set_output(64);
            return command(tls, handle, tls_command::read, 0, out_des);
        });
        // Also ends the loop: a read without data would add nothing and the newline would not be
        // found.
        ASSERT_GT(n, 0);
        const std::vector<u8> bytes = output();
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(n));
        echoed.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(echoed, "tseug eht revo gnip\n");
    // Room for nothing reads nothing, and the session stays up.
    set_output(0);
    EXPECT_EQ(command(tls, handle, tls_command::read, 0, out_des), 0);

    EXPECT_EQ(command(tls, handle, tls_command::close_notify), 0);
    // Encrypted output leaves a session through drain, so the pump gets one more turn before the
    // session is destroyed.
    p.flush(t);
    EXPECT_EQ(etls_destroy_in(tls, pr, static_cast<u32>(handle)), 0);
}

// Both rounds use the same server and address. With the settings the name checked is localhost,
// which the certificate matches; without them it stays games.example and the handshake ends in
// bad_certificate.
TEST_F(tls_server_test, a_host_override_names_the_server_that_is_verified) {
    tls_controller tls(test_ca.get());
    settings.hosts["games.example"] = "localhost";
    for (const bool overridden : {true, false}) {
        SCOPED_TRACE(overridden);
        const s32 handle = create(tls, "games.example", overridden ? &settings : nullptr);
        ASSERT_GT(handle, 0);
        tls_pump p(server->port());
        ASSERT_TRUE(p.connected());
        EXPECT_EQ(p.run(guest(tls, handle), [&] { return command(tls, handle, tls_command::handshake); }),
                  overridden ? 0 : drivers::tls_code::bad_certificate);
    }
}

TEST_F(tls_server_test, the_host_store_lacks_the_test_ca_so_the_handshake_fails_and_is_logged) {
    tls_controller tls; // the host's own store
    const s32 handle = create(tls);
    ASSERT_GT(handle, 0);
    tls_pump p(server->port());
    ASSERT_TRUE(p.connected());
    const auto t = guest(tls, handle);
    EXPECT_EQ(p.run(t, [&] { return command(tls, handle, tls_command::handshake); }),
              drivers::tls_code::bad_certificate);
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(errors[0].rfind("TLS handshake failed: ", 0), 0u) << errors[0];

    set_output(16);
    // Valid descriptors are prepared first, so the refusals below come from the failed session and
    // not from a missing buffer.
    set_input("x", 1);
    EXPECT_EQ(command(tls, handle, tls_command::handshake), drivers::tls_code::not_allowed);
    EXPECT_EQ(command(tls, handle, tls_command::read, 0, out_des), drivers::tls_code::not_allowed);
    EXPECT_EQ(command(tls, handle, tls_command::write, in_des), drivers::tls_code::not_allowed);
    EXPECT_EQ(command(tls, handle, tls_command::protocol, 0, out_des), 0);
}

} // namespace
} // namespace tavrin::dispatch
