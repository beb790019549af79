// The TLS controller and its commands on guest descriptors of a harness
// process. Sessions here never reach a server: the handshake goes as far as
// the client hello, which is all the ownership, limit and queue rules need.

#include <dispatch/dispatcher.h>
#include <dispatch/tls.h>

#include <bridge/guest_copy.h>
#include <kernel/svc/call_support.h>

#include "support/harness.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using kernel::test::kernel_harness;

// Calls the create, command and destroy functions directly on descriptors placed in mapped guest
// memory, with no network behind them. Small allocators hand out headers from one area and data
// from another, and nothing is given back within a test. Most tests share the fixture's
// controller, which is new for each test, so handle numbers can be predicted from 1. Where a
// session needs TLS state, the handshake command comes first and drain or feed stands in for the
// peer.
constexpr address des_area = 0x20000; // headers, 16 bytes each
constexpr address data_area = 0x40000;
// 256 KiB for all the data of one test, so large transfers have to reuse a descriptor.
constexpr u32 data_room = 0x40000;

class tls_test : public ::testing::Test {
protected:
    test::log_capture log;
    kernel_harness h;
    kernel::process *pr = h.make_process("client");
    // A second process, used to show that a handle is worth nothing outside the process that made
    // it.
    kernel::process *other = h.make_process("intruder");
    tls_controller tls;
    address next_des = des_area;
    address next_data = data_area;

    void SetUp() override {
        // One page holds 256 headers of 16 bytes; each create through descriptors uses two.
        h.mem.map(des_area, 0x1000);
        h.mem.map(data_area, data_room);
    }

    // Rounds up to 16 bytes: a size of 11 moves the next address by 16. A size of 0 moves nothing,
    // so an empty buffer has a valid, non-null address that the next one shares.
    address take_data(u32 size) {
        const address at = next_data;
        next_data += (size + 15) & ~15u;
        EXPECT_LE(next_data, data_area + data_room);
        return at;
    }

    // A pointer descriptor of the bytes (kind 1).
    address in_des(const std::string &bytes) {
        const address data = take_data(static_cast<u32>(bytes.size()));
        if (!bytes.empty()) {
            EXPECT_TRUE(hle::write_guest(pr, data, bytes.data(), bytes.size()));
        }
        const address at = next_des;
        next_des += 16;
        // Kind 1 in the top four bits and the length below: 11 bytes give 0x1000000B. The data
        // pointer follows at offset 4.
        h.mem.set_word(at, (1u << 28) | static_cast<u32>(bytes.size()));
        h.mem.set_word(at + 4, data);
        return at;
    }
    // A modifiable pointer descriptor (kind 2), filled with 0xEE, length 1
    // so that a write can be told from none.
    address out_des(u32 max) {
        const address data = take_data(max);
        const std::vector<u8> fill(max, 0xEE);
        if (max != 0) {
            EXPECT_TRUE(hle::write_guest(pr, data, fill.data(), fill.size()));
        }
        const address at = next_des;
        next_des += 16;
        // With a maximum of 0 the length has to be 0 as well, since a length above the maximum
        // would make the descriptor itself invalid.
        h.mem.set_word(at, (2u << 28) | (max != 0 ? 1u : 0u));
        h.mem.set_word(at + 4, max);
        // Kind 2 keeps its maximum at offset 4, so the pointer moves to offset 8.
        h.mem.set_word(at + 8, data);
        return at;
    }
    u32 length_of(address des) { return h.mem.word(des) & 0xFFFFFF; }
    // Works for descriptors from out_des alone, because it takes the data pointer from offset 8.
    // The count comes from the caller, so bytes past the current length can be looked at too.
    std::vector<u8> bytes_of(address des, u32 count) {
        std::vector<u8> out(count);
        EXPECT_TRUE(hle::read_guest(pr, h.mem.word(des + 8), out.data(), count));
        return out;
    }

    s32 create(kernel::process *who, const std::string &host = "example.com",
               const std::string &address = "192.0.2.1") {
        // C++ leaves open which in_des runs first; that does no harm, as neither descriptor
        // depends on where the other lies. The harness settings are passed, so host overrides
        // apply here.
        return etls_create_in(tls, who, &h.settings, in_des(host), in_des(address));
    }
    // A null process stands for the client, the owner in nearly all tests.
    s32 command(u32 handle, tls_command cmd, address in = 0, address out = 0, kernel::process *who = nullptr) {
        return etls_command_in(tls, who ? who : pr, handle, static_cast<u32>(cmd), in, out);
    }
};

// Pins the accepted lengths on both sides of each limit: 1 to 253 bytes for the host and 1 to 64
// for the address.
TEST_F(tls_test, descriptor_lengths_are_checked_before_anything_is_made) {
    struct row {
        const char *what;
        std::string host;
        std::string address;
        s32 result;
    };
    const row rows[] = {
        {"253-byte host", std::string(253, 'a'), "192.0.2.1", 1},
        {"254-byte host", std::string(254, 'a'), "192.0.2.1", epoc::error::argument},
        {"empty host", "", "192.0.2.1", epoc::error::argument},
        {"empty address", "example.com", "", epoc::error::argument},
        // 64 bytes pass the length test and then fail as no IP literal.
        {"64-byte address", "example.com", std::string(64, '1'), epoc::error::not_ready},
        {"65-byte address", "example.com", std::string(65, '1'), epoc::error::argument},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A new controller for each row keeps the expected handle at 1 whatever the rows before it
        // did.
        tls_controller fresh;
        EXPECT_EQ(etls_create_in(fresh, pr, nullptr, in_des(r.host), in_des(r.address)), r.result);
    }
    EXPECT_EQ(etls_create_in(tls, pr, nullptr, 0, in_des("192.0.2.1")), epoc::error::argument);
    EXPECT_EQ(etls_create_in(tls, pr, nullptr, in_des("example.com"), 0), epoc::error::argument);
    // A pointer descriptor whose characters are at guest address 0.
    const address null_data = in_des("example.com");
    // Offset 4 holds the data pointer of a kind 1 descriptor; the length stays 11, so the pointer
    // alone causes the refusal.
    h.mem.set_word(null_data + 4, 0);
    EXPECT_EQ(etls_create_in(tls, pr, nullptr, null_data, in_des("192.0.2.1")), epoc::error::argument);
    // The calls on the shared controller were all refused, and none of them left a session behind.
    EXPECT_EQ(tls.size(), 0u);
}

// Numbers are not reused: after 1 and 2, destroying 1 still makes the next handle 3, so an old
// handle cannot reach a newer session.
TEST_F(tls_test, handles_count_up_and_a_failed_create_uses_none) {
    EXPECT_EQ(create(pr), 1);
    // A host name in place of the IP address fails after the length checks, which is why it is
    // logged and returns not_ready instead of argument.
    EXPECT_EQ(create(pr, "example.com", "example.com"), epoc::error::not_ready);
    EXPECT_TRUE(log.logged("error", "Cannot initialize TLS for example.com: "));
    EXPECT_EQ(create(pr), 2);
    EXPECT_EQ(etls_destroy_in(tls, pr, 1), 0);
    EXPECT_EQ(create(pr), 3);
    EXPECT_EQ(etls_destroy_in(tls, pr, 1), epoc::error::bad_handle);
}

TEST_F(tls_test, a_host_override_can_give_the_address) {
    h.settings.hosts["games.example.com"] = "192.0.2.7";
    // The override replaces the address the guest gave, so its unusable text does no harm; the
    // second host has no entry and fails on the same text.
    EXPECT_EQ(create(pr, "games.example.com", "not-an-address"), 1);
    EXPECT_EQ(create(pr, "other.example.com", "not-an-address"), epoc::error::not_ready);
}

TEST_F(tls_test, sessions_are_limited_per_process_and_in_all) {
    for (int i = 0; i < 64; ++i) {
        // Goes to the controller directly because 64 creates through descriptors would use half of
        // the header page.
        ASSERT_GT(tls.create(pr->unique_id(), "example.com", "192.0.2.1"), 0);
    }
    EXPECT_EQ(tls.create(pr->unique_id(), "example.com", "192.0.2.1"), epoc::error::no_memory);
    EXPECT_EQ(create(pr), epoc::error::no_memory);
    // Others still may, until the system holds 256.
    for (u64 owner = 1000; tls.size() < tls_controller::max_sessions; ++owner) {
        for (int i = 0; i < 64 && tls.size() < tls_controller::max_sessions; ++i) {
            ASSERT_GT(tls.create(owner, "example.com", "192.0.2.1"), 0);
        }
    }
    // This owner has no sessions, so the refusal can only come from the total limit.
    EXPECT_EQ(tls.create(5000, "example.com", "192.0.2.1"), epoc::error::no_memory);
    // A process that exits frees its share at once.
    tls.erase_process(pr->unique_id());
    EXPECT_EQ(tls.size(), tls_controller::max_sessions - 64);
    // 256 creates succeeded and the refused ones took no number, so the next handle is 257.
    EXPECT_EQ(create(pr), 257);
}

// The handle and its owner are checked before the command number: the intruder gets bad_handle
// even for 10, which is no command, while the owner gets not_supported for it.
TEST_F(tls_test, another_process_gets_bad_handle_for_everything) {
    const s32 handle = create(pr);
    ASSERT_EQ(handle, 1);
    for (u32 cmd = 0; cmd <= 10; ++cmd) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(etls_command_in(tls, other, handle, cmd, 0, out_des(16)), epoc::error::bad_handle);
        EXPECT_EQ(etls_command_in(tls, pr, 99, cmd, 0, 0), epoc::error::bad_handle);
    }
    // The failed destroy must leave the session in place; the two calls after it by the owner
    // depend on that.
    EXPECT_EQ(etls_destroy_in(tls, other, handle), epoc::error::bad_handle);
    EXPECT_EQ(command(handle, static_cast<tls_command>(10)), epoc::error::not_supported);
    EXPECT_EQ(etls_destroy_in(tls, pr, handle), 0);
}

// An answer that fits is written and its size returned; one that does not fit gives overflow and
// changes nothing.
TEST_F(tls_test, the_state_queries_answer_through_one_output_rule) {
    const s32 handle = create(pr);
    // Not established: empty text, a zero suite, no certificate.
    const address text = out_des(8);
    // The length starts at 1, so reading 0 afterwards proves that the empty answer was really
    // written.
    EXPECT_EQ(command(handle, tls_command::protocol, 0, text), 0);
    EXPECT_EQ(length_of(text), 0u);
    const address suite = out_des(2);
    EXPECT_EQ(command(handle, tls_command::cipher_suite, 0, suite), 2);
    EXPECT_EQ(length_of(suite), 2u);
    EXPECT_EQ(bytes_of(suite, 2), (std::vector<u8>{0, 0}));
    const address cert = out_des(4);
    EXPECT_EQ(command(handle, tls_command::peer_certificate, 0, cert), 0);
    // A missing descriptor asks for the certificate's size, here 0, whereas the same call for the
    // cipher suite below is an overflow.
    EXPECT_EQ(command(handle, tls_command::peer_certificate), 0);
    // Too small or absent: -9 and the descriptor as it was.
    const address small = out_des(1);
    EXPECT_EQ(command(handle, tls_command::cipher_suite, 0, small), epoc::error::overflow);
    EXPECT_EQ(length_of(small), 1u);
    EXPECT_EQ(bytes_of(small, 1), (std::vector<u8>{0xEE}));
    EXPECT_EQ(command(handle, tls_command::cipher_suite), epoc::error::overflow);
}

// Drain without a descriptor reports the number of queued bytes and removes none; with one, it
// moves as many as fit.
TEST_F(tls_test, the_client_hello_drains_into_the_guest_buffer) {
    const s32 handle = create(pr);
    EXPECT_EQ(command(handle, tls_command::handshake), drivers::tls_code::want_read);
    const s32 pending = command(handle, tls_command::drain);
    // More than 16 bytes are needed so that the first drain leaves a remainder for the second.
    ASSERT_GT(pending, 16);
    const address first = out_des(16);
    EXPECT_EQ(command(handle, tls_command::drain, 0, first), 16);
    EXPECT_EQ(length_of(first), 16u);
    EXPECT_EQ(bytes_of(first, 1)[0], 0x16);
    const address rest = out_des(0x10000);
    // The count falls by exactly the 16 bytes taken before, so nothing is lost or handed out
    // twice.
    EXPECT_EQ(command(handle, tls_command::drain, 0, rest), pending - 16);
    EXPECT_EQ(length_of(rest), static_cast<u32>(pending - 16));
    EXPECT_EQ(command(handle, tls_command::drain), 0);
}

TEST_F(tls_test, transfers_over_64_kib_or_without_data_are_refused) {
    const s32 handle = create(pr);
    // One byte over the limit of 0x10000. Nothing is queued in this session, so it is the stated
    // maximum that is refused and not an amount moved.
    const address big_out = out_des(0x10001);
    EXPECT_EQ(command(handle, tls_command::drain, 0, big_out), epoc::error::argument);
    const address big_in = in_des(std::string(0x10001, 'x'));
    EXPECT_EQ(command(handle, tls_command::feed, big_in), epoc::error::argument);
    const address no_data = out_des(8);
    h.mem.set_word(no_data + 8, 0);
    EXPECT_EQ(command(handle, tls_command::drain, 0, no_data), epoc::error::argument);
    // Unlike drain, read has no form that merely asks for a count, so a missing descriptor is an
    // argument error.
    EXPECT_EQ(command(handle, tls_command::read), epoc::error::argument);
}

// No handshake runs here, so nothing takes bytes out of the input queue and the feeds add up: 16
// times 64 KiB is 1 MiB.
TEST_F(tls_test, one_mebibyte_may_be_fed_and_not_a_byte_more) {
    const s32 handle = create(pr);
    // One descriptor is fed again and again because 1 MiB would not fit in the data area.
    const address piece = in_des(std::string(0x10000, 'x'));
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(command(handle, tls_command::feed, piece), 0) << i;
    }
    EXPECT_EQ(command(handle, tls_command::feed, in_des("y")), epoc::error::overflow);
    // An empty feed adds nothing and is accepted even when the queue is full.
    EXPECT_EQ(command(handle, tls_command::feed, in_des("")), 0);

    const s32 closed = create(pr);
    // Once the transport is reported closed, a single byte is refused although the queue is empty.
    EXPECT_EQ(command(closed, tls_command::transport_closed), 0);
    EXPECT_EQ(command(closed, tls_command::feed, in_des("y")), epoc::error::overflow);
}

TEST_F(tls_test, a_failed_handshake_is_logged_and_leaves_the_session_refusing) {
    const s32 handle = create(pr);
    ASSERT_EQ(command(handle, tls_command::handshake), drivers::tls_code::want_read);
    // The explicit length is needed because the bytes include a zero, at which a plain C string
    // would end.
    ASSERT_EQ(command(handle, tls_command::feed, in_des(std::string("\x15\x7F\x7F\x00\x02\x02\x28", 7))), 0);
    EXPECT_EQ(command(handle, tls_command::handshake), drivers::tls_code::fatal);
    const auto errors = log.messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("TLS handshake failed: ", 0), 0u) << errors[0];
    // Something must follow the prefix, so a failure without a reason would be noticed.
    EXPECT_GT(errors[0].size(), std::string("TLS handshake failed: ").size());

    // The failure is permanent: a second handshake is refused instead of being started again.
    EXPECT_EQ(command(handle, tls_command::handshake), drivers::tls_code::not_allowed);
    const address out = out_des(8);
    EXPECT_EQ(command(handle, tls_command::read, 0, out), drivers::tls_code::not_allowed);
    // The length was 1 before the call, so a refused read still sets the output to empty.
    EXPECT_EQ(length_of(out), 0u);
    EXPECT_EQ(command(handle, tls_command::write, in_des("hi")), drivers::tls_code::not_allowed);
    EXPECT_EQ(command(handle, tls_command::close_notify), drivers::tls_code::not_allowed);
    // It stays until its owner destroys it.
    EXPECT_EQ(etls_destroy_in(tls, pr, handle), 0);
}

TEST_F(tls_test, the_dispatcher_closes_the_sessions_of_an_exiting_process) {
    // The dispatcher has its own controller, apart from the fixture's, so the sessions are made
    // and queried through disp.tls.
    host_dispatcher disp(h.kern.get(), &h.timing);
    const s32 mine = disp.tls.create(pr->unique_id(), "example.com", "192.0.2.1");
    const s32 theirs = disp.tls.create(other->unique_id(), "example.com", "192.0.2.1");
    ASSERT_GT(mine, 0);
    ASSERT_GT(theirs, 0);
    disp.on_process_exit(pr);
    EXPECT_EQ(etls_command_in(disp.tls, pr, static_cast<u32>(mine), 0, 0, 0), epoc::error::bad_handle);
    EXPECT_EQ(etls_destroy_in(disp.tls, pr, static_cast<u32>(mine)), epoc::error::bad_handle);
    // Command 0 starts the handshake, and want_read shows that the other process's session is
    // alive and usable.
    EXPECT_EQ(etls_command_in(disp.tls, other, static_cast<u32>(theirs), 0, 0, 0), drivers::tls_code::want_read);
}

} // namespace
} // namespace tavrin::dispatch
