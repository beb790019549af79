// TLS sessions against openssl s_server on 127.0.0.1, with a test CA and
// server certificates made for each run; plus the queue and state rules,
// which need no server.

#include <drivers/tls/tls_session.h>

#include "support/tls_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers {
namespace {

using namespace test;

// Shares one set of certificates and three running servers, one per kind of certificate, between
// all tests of the suite, since making them starts several processes. SetUpTestSuite stops at the
// first thing it cannot make and leaves the later pointers null; SetUp then turns that into a skip
// or a failure before a test body can touch them.
class tls_server_test : public ::testing::Test {
protected:
    static inline std::unique_ptr<tls_certificates> certs;
    static inline std::unique_ptr<tls_server> good;
    static inline std::unique_ptr<tls_server> expired;
    static inline std::unique_ptr<tls_server> self_signed;
    static inline std::string missing;

    static void SetUpTestSuite() {
        missing = tls_tools_missing();
        if (!missing.empty()) {
            return;
        }
        certs = std::make_unique<tls_certificates>();
        if (!certs->made()) {
            return;
        }
        good = std::make_unique<tls_server>(certs->path("leaf.pem"), certs->path("leaf.key"));
        expired = std::make_unique<tls_server>(certs->path("expired.pem"), certs->path("expired.key"));
        self_signed = std::make_unique<tls_server>(certs->path("self.pem"), certs->path("self.key"));
    }
    static void TearDownTestSuite() {
        // The servers end before the folder that holds their certificates and keys is removed.
        good.reset();
        expired.reset();
        self_signed.reset();
        certs.reset();
    }

    void SetUp() override {
        // The order matters: certs is null when a tool is missing, and the servers are null when
        // the certificates were not made, so each check guards the dereference in the next.
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        ASSERT_TRUE(certs->made()) << "making the test certificates failed";
        ASSERT_NE(good->port(), 0) << "s_server did not start";
        ASSERT_NE(expired->port(), 0) << "s_server did not start";
        ASSERT_NE(self_signed->port(), 0) << "s_server did not start";
        test_ca = std::make_unique<trust_store>(certs->ca_folder());
        // A count of one shows that the CA was really loaded; with none, the refusal tests would
        // pass for the wrong reason.
        ASSERT_EQ(test_ca->authority_count(), 1u);
    }

    std::unique_ptr<trust_store> test_ca;
};

TEST_F(tls_server_test, handshake_with_the_test_ca_then_an_echo_round_trip) {
    tls_session s(test_ca.get());
    ASSERT_TRUE(s.configure("localhost", "127.0.0.1"));
    tls_pump p(good->port());
    ASSERT_TRUE(p.connected());
    // run repeats the handshake while it wants bytes and returns its last result, which is 0 once
    // the session is established.
    ASSERT_EQ(p.run(s, [&] { return s.handshake(); }), 0) << s.error();

    EXPECT_EQ(s.protocol(), "TLSv1.2");
    EXPECT_NE(s.cipher_suite(), 0);
    EXPECT_EQ(s.peer_certificate(), certs->der("leaf"));
    // A second call on an established session changes nothing.
    EXPECT_EQ(s.handshake(), 0);

    const std::string line = "hello, tls\n";
    // The result is the number of bytes taken, so all 11 must go in one write.
    ASSERT_EQ(p.run(s, [&] { return s.write(reinterpret_cast<const u8 *>(line.data()), line.size()); }),
              static_cast<int>(line.size()));
    std::string echoed;
    // The reply may arrive in pieces, so reads are joined until the line break shows up.
    while (echoed.find('\n') == std::string::npos) {
        u8 buffer[256];
        const int n = p.run(s, [&] { return s.read(buffer, sizeof(buffer)); });
        ASSERT_GT(n, 0) << s.error();
        echoed.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
    }
    // The server reverses the text but keeps the line break at the end.
    EXPECT_EQ(echoed, "slt ,olleh\n");

    EXPECT_EQ(s.close_notify(), 0);
    // close_notify only queues its message; nothing reaches the server until the flush below.
    EXPECT_GT(s.pending_output(), 0u);
    p.flush(s);
    u8 byte = 0;
    // Closing ends the session for the caller too: reads are refused and the protocol name is
    // empty again.
    EXPECT_EQ(s.read(&byte, 1), tls_code::not_allowed);
    EXPECT_EQ(s.protocol(), "");
}

// Each case changes one thing against the handshake that succeeds above, so that one thing must be
// what causes the refusal.
TEST_F(tls_server_test, a_server_the_trust_layer_refuses_fails_the_handshake_for_good) {
    struct refusal {
        const char *what;
        tls_server *server;
        const char *host;
        bool system_store;
    };
    const refusal cases[] = {
        {"wrong host name", good.get(), "not-localhost", false},
        {"self-signed leaf", self_signed.get(), "localhost", false},
        {"expired leaf", expired.get(), "localhost", false},
        {"host store lacks the test CA", good.get(), "localhost", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A null store makes the session use the host's own certificates, which do not include the
        // CA made for this run.
        tls_session s(c.system_store ? nullptr : test_ca.get());
        ASSERT_TRUE(s.configure(c.host, "127.0.0.1"));
        tls_pump p(c.server->port());
        ASSERT_TRUE(p.connected());
        // bad_certificate is neither want-read nor want-write, so run hands it back at once
        // instead of waiting for its limit.
        EXPECT_EQ(p.run(s, [&] { return s.handshake(); }), tls_code::bad_certificate);
        EXPECT_FALSE(s.error().empty());
        EXPECT_TRUE(s.peer_certificate().empty());
        u8 byte = 'x';
        // The refusal sticks: a repeated handshake must not get through, nor may any data move in
        // either direction.
        EXPECT_EQ(s.handshake(), tls_code::not_allowed);
        EXPECT_EQ(s.read(&byte, 1), tls_code::not_allowed);
        EXPECT_EQ(s.write(&byte, 1), tls_code::not_allowed);
        EXPECT_EQ(s.close_notify(), tls_code::not_allowed);
    }
}

// The trust layer on its own, with the certificates of the run.
TEST_F(tls_server_test, trust_store_checks_chain_name_and_period) {
    const auto leaf = certs->der("leaf");
    EXPECT_TRUE(test_ca->verify({leaf}, "localhost"));
    EXPECT_FALSE(test_ca->verify({leaf}, "example.com"));
    EXPECT_FALSE(test_ca->verify({certs->der("expired")}, "localhost"));
    EXPECT_FALSE(test_ca->verify({certs->der("self")}, "localhost"));
    // An empty chain, and one whose only entry is five bytes long, must get a plain false.
    EXPECT_FALSE(test_ca->verify({}, "localhost"));
    EXPECT_FALSE(test_ca->verify({{0x30, 0x03, 0x02, 0x01, 0x00}}, "localhost"));
    EXPECT_FALSE(verify_system_certificate({leaf}, "localhost"));

    // A folder that does not exist yields a store with no authorities, and such a store must
    // refuse a good leaf rather than accept everything.
    const trust_store nothing(certs->path("no-such-folder").string());
    EXPECT_EQ(nothing.authority_count(), 0u);
    EXPECT_FALSE(nothing.verify({leaf}, "localhost"));
}

TEST(tls_session_test, configure_takes_a_host_name_and_an_ip_literal_once) {
    struct row {
        // std::string rather than a C string, because two rows hold a zero byte: the lengths 12
        // and 10 keep it and what follows, where a C string would end early and look valid.
        std::string host;
        std::string address;
        bool ok;
    };
    const row rows[] = {
        {"example.com", "192.0.2.1", true},
        {"example.com", "2001:db8::1", true},
        {"", "192.0.2.1", false},
        {std::string("exa\0mple.com", 12), "192.0.2.1", false},
        {"example.com", "example.com", false},
        {"example.com", std::string("192.0.2.1\0", 10), false},
        {"example.com", "", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.host + " at " + r.address);
        // A new session for each row, since one that has been configured refuses a second call.
        tls_session s;
        EXPECT_EQ(s.configure(r.host, r.address), r.ok);
    }
    tls_session s;
    ASSERT_TRUE(s.configure("example.com", "192.0.2.1"));
    EXPECT_FALSE(s.configure("example.com", "192.0.2.1"));
}

TEST(tls_session_test, nothing_but_drain_and_feed_works_before_configure) {
    tls_session s;
    u8 byte = 0;
    EXPECT_EQ(s.handshake(), tls_code::not_allowed);
    EXPECT_EQ(s.read(&byte, 1), tls_code::not_allowed);
    EXPECT_EQ(s.write(&byte, 1), tls_code::not_allowed);
    EXPECT_EQ(s.close_notify(), tls_code::not_allowed);
    // drain is allowed in this state and gives 0 because nothing has been queued.
    EXPECT_EQ(s.drain(&byte, 1), 0u);
    EXPECT_EQ(s.protocol(), "");
    EXPECT_EQ(s.cipher_suite(), 0);
    // A call refused for its order leaves no error text.
    EXPECT_EQ(s.error(), "");
}

TEST(tls_session_test, first_handshake_queues_the_client_hello_and_wants_bytes) {
    tls_session s;
    ASSERT_TRUE(s.configure("example.com", "192.0.2.1"));
    EXPECT_EQ(s.handshake(), tls_code::want_read);
    const std::size_t hello = s.pending_output();
    // A TLS record header alone takes five bytes, so a real message must be longer.
    ASSERT_GT(hello, 5u);
    std::vector<u8> out(hello + 10);
    // A null buffer takes nothing and must not eat from the queue: the two drains below still add
    // up to the full count, 3 and then hello - 3.
    EXPECT_EQ(s.drain(nullptr, out.size()), 0u);
    EXPECT_EQ(s.drain(out.data(), 3), 3u);
    EXPECT_EQ(out[0], 0x16); // a handshake record
    // The buffer has room for ten bytes more than the message, so the count returned is what was
    // left, not what was asked for.
    EXPECT_EQ(s.drain(out.data(), out.size()), hello - 3);
    EXPECT_EQ(s.pending_output(), 0u);
}

TEST(tls_session_test, incoming_queue_holds_one_mebibyte_and_closes_for_good) {
    tls_session s;
    const std::vector<u8> mib(tls_session::queue_limit, 0x17);
    // Null data is refused with a count and accepted without one.
    EXPECT_FALSE(s.feed(nullptr, 1));
    EXPECT_TRUE(s.feed(nullptr, 0));
    // Exactly the limit fits; the single byte after it must be refused.
    EXPECT_TRUE(s.feed(mib.data(), mib.size()));
    const u8 one = 1;
    EXPECT_FALSE(s.feed(&one, 1));

    tls_session closed;
    closed.transport_closed();
    EXPECT_FALSE(closed.feed(&one, 1));
    // Once the transport is closed even an empty feed fails, though the same call succeeds on an
    // open session.
    EXPECT_FALSE(closed.feed(&one, 0));
}

TEST(tls_session_test, garbage_from_the_server_is_fatal_and_sticks) {
    tls_session s;
    ASSERT_TRUE(s.configure("example.com", "192.0.2.1"));
    // Brings the session to the point where it waits for the server, so the bytes fed next are
    // read as the server's answer.
    ASSERT_EQ(s.handshake(), tls_code::want_read);
    // An alert-looking record of a version nobody speaks.
    const std::vector<u8> junk{0x15, 0x7F, 0x7F, 0x00, 0x02, 0x02, 0x28};
    ASSERT_TRUE(s.feed(junk.data(), junk.size()));
    EXPECT_EQ(s.handshake(), tls_code::fatal);
    EXPECT_FALSE(s.error().empty());
    // The first failure is reported as fatal, later calls as not allowed.
    EXPECT_EQ(s.handshake(), tls_code::not_allowed);
}

TEST(tls_session_test, end_of_stream_during_the_handshake_is_fatal) {
    tls_session s;
    ASSERT_TRUE(s.configure("example.com", "192.0.2.1"));
    ASSERT_EQ(s.handshake(), tls_code::want_read);
    // No bytes were fed, so the handshake would go on wanting more; the closed transport has to
    // turn that into an error.
    s.transport_closed();
    EXPECT_EQ(s.handshake(), tls_code::fatal);
    EXPECT_EQ(s.handshake(), tls_code::not_allowed);
}

} // namespace
} // namespace tavrin::drivers
