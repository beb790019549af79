/*
 * Sends messages to small test servers and checks the status word, the number of request signals
 * and the log lines that come back. A test creates a server in a world, opens a kernel session to
 * it and sends function numbers, where -1 connects and -2 disconnects. A plain server answers from
 * its opcode table alone, while a typical server also keeps its own session object under the
 * kernel session's unique id. Session functions therefore need a connect first. The last tests
 * check the session list and the restoring of saved state.
 */
#include "framework_world.h"

#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

using service::ipc_context;

// Completes with ten times the function number, so a status of 50 proves that function 5 reached
// the session and not the server's own table.
struct recording_session : public service::typical_session {
    std::vector<int> fetched;

    using typical_session::typical_session;

    void fetch(ipc_context *ctx) override {
        fetched.push_back(ctx->msg->function);
        ctx->complete(ctx->msg->function * 10);
    }
};

struct counted_object : public epoc::ref_count_object {};

// Function 100 is in the server's table and is answered there with 1. Had it reached the session,
// the status would be 1000.
class test_server : public service::typical_server {
public:
    explicit test_server(kernel_system *kern)
        : typical_server(kern, nullptr, "TestServer") {
        register_ipc_func(100, {[](ipc_context &ctx) { ctx.complete(1); }, "TestServer::ServerWide"});
    }
    // The override decides which session type a connect creates; client_session() looks it up as
    // that same type.
    void connect(ipc_context &ctx) override { service::connect_typical_session<recording_session>(*this, ctx); }
};

// Major 1, minor 0, build 2.
constexpr u32 version_word = 0x00020001;

TEST(plain_server_test, the_opcode_table_answers_and_an_unknown_function_gets_the_line_and_minus_5) {
    world w;
    auto *svr = w.h.kern->create<probe_server>();
    // Echoes the function number, so each status in the rows shows which call was answered.
    svr->on_call = [](ipc_context &ctx) { ctx.complete(ctx.msg->function); };
    auto *ss = w.open(svr);
    struct row {
        int function;
        s32 status;
    };
    // -1 and -2 reach the base connect and disconnect.
    const row rows[] = {{-1, 0}, {3, 3}, {6, 6}, {7, -5}, {-2, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.function);
        // Each request must raise exactly one signal: none would leave the client waiting, and two
        // would count as a second completion.
        const s32 before = w.signals();
        w.send(ss, r.function, ipc_arg());
        EXPECT_EQ(w.status(), r.status);
        EXPECT_EQ(w.signals(), before + 1);
    }
    // Comparing the whole list also proves that the four handled functions logged no error.
    EXPECT_EQ(w.log.messages("error"), std::vector<std::string>{"Unimplemented IPC call: 0x7 for server: ProbeServer"});
    EXPECT_TRUE(w.log.has("error", "Unimplemented IPC call: 0x7 for server: ProbeServer", "Service.Track"));
    // With log-ipc off the handled paths say nothing.
    EXPECT_TRUE(w.log.messages("info").empty());

    // Switched on only now, so the list below holds the line of this one call and none from the
    // loop.
    w.h.settings.log_ipc = true;
    w.send(ss, 3, ipc_arg());
    EXPECT_EQ(w.log.messages("info"), std::vector<std::string>{"Calling IPC: Probe::call, id: 3"});
    // What a client's security query reports for a server without an owning thread.
    EXPECT_EQ(svr->get_owner_secure_uid(), 0xDEADC11Eu);
    EXPECT_EQ(svr->get_owner_vendor_uid(), 0u);
}

// A plain server that asked for the opcodes its table lacks.
class catch_all_server : public service::server {
public:
    std::vector<int> caught;

    explicit catch_all_server(kernel_system *kern)
        : service::server(kern, nullptr, nullptr, "CatchAll", true, true, service::share_mode::share_global) {}
    // Takes the place of the error line and the -5. It completes with -6 so the test can tell the
    // two paths apart.
    void on_unhandled_opcode(ipc_context &ctx) override {
        caught.push_back(ctx.msg->function);
        ctx.complete(-6);
    }
};

TEST(plain_server_test, unknown_opcodes_go_to_a_server_that_takes_them) {
    world w;
    auto *svr = w.h.kern->create<catch_all_server>();
    auto *ss = w.open(svr);
    w.send(ss, -1, ipc_arg());
    EXPECT_EQ(w.status(), 0);
    w.send(ss, 9, ipc_arg());
    EXPECT_EQ(w.status(), -6);
    // The connect is missing from the list because the base server answered it; only function 9
    // fell through.
    EXPECT_EQ(svr->caught, std::vector<int>{9});
    EXPECT_TRUE(w.log.messages("error").empty());
}

// The initialisers run in declaration order, and each uses the member before it: the server needs
// the world's kernel, and the session needs the server. Keep this order.
struct typical_server_test : public ::testing::Test {
    world w;
    test_server *svr = w.h.kern->create<test_server>();
    service::session *ss = w.open(svr);

    // Null until a connect has created the session.
    recording_session *client_session() { return svr->session<recording_session>(ss->unique_id()); }
};

TEST_F(typical_server_test, sessions_live_from_connect_to_disconnect) {
    w.send(ss, -1, ipc_arg(static_cast<s32>(version_word), 0));
    EXPECT_EQ(w.status(), 0);
    recording_session *first = client_session();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->get_client_version().major, 1);
    EXPECT_EQ(first->get_client_version().build, 2);
    // A second connect on the same kernel session keeps the first session.
    w.send(ss, -1, ipc_arg(0x00000003, 0));
    EXPECT_EQ(client_session(), first);
    EXPECT_EQ(svr->session_count(), 1u);

    w.h.settings.log_ipc = true;
    w.send(ss, 5, ipc_arg());
    EXPECT_EQ(w.status(), 50);
    w.send(ss, 100, ipc_arg());
    EXPECT_EQ(w.status(), 1);
    w.send(ss, 6, ipc_arg());
    // Function 100 is absent: the server's table is tried before the session.
    EXPECT_EQ(first->fetched, (std::vector<int>{5, 6}));
    // One line per session message, none for the server-wide opcode.
    EXPECT_EQ(w.log.messages("info"),
        (std::vector<std::string>{"Calling service: TestServer, id: 5", "Calling service: TestServer, id: 6"}));
    w.h.settings.log_ipc = false;

    // Removes only the server's session object. The kernel session stays open, which is why the
    // next message can still be sent.
    w.send(ss, -2, ipc_arg());
    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(svr->session_count(), 0u);

    // Nobody takes it now: logged and answered rather than left pending.
    const s32 before = w.signals();
    w.send(ss, 5, ipc_arg());
    EXPECT_EQ(w.status(), -5);
    EXPECT_EQ(w.signals(), before + 1);
    EXPECT_TRUE(w.log.has("trace",
        "Can't find responsible server-side session to client session with ID " + std::to_string(ss->unique_id()),
        "Service.Track"));
}

TEST(typical_server_version_test, old_kernels_read_the_version_from_descriptor_argument_1) {
    // Both runs complete with 0, so only the session lookup tells whether the version was read.
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        world w(2);
        auto *svr = w.h.kern->create<test_server>();
        auto *ss = w.open(svr);
        w.put(0x11000, des_info(0, 4));
        w.put(0x11004, version_word);
        // Argument 0 is a decoy: taken as the version, 0x7777 would give major 0x77 and not 1.
        w.send(ss, -1, ipc_arg(0x7777, readable ? 0x11000 : static_cast<s32>(unmapped_page), 0));
        EXPECT_EQ(w.status(), 0);
        auto *session = svr->session<recording_session>(ss->unique_id());
        ASSERT_EQ(session != nullptr, readable);
        if (session) {
            EXPECT_EQ(session->get_client_version().major, 1);
            EXPECT_EQ(session->get_client_version().build, 2);
        }
    }
}

TEST_F(typical_server_test, the_shape_lists_session_ids_in_order) {
    // Created as 9, 3, 5 but listed as 3, 5, 9, so the shape does not depend on the order in which
    // sessions were opened. The leading 42 shows that ids are appended to what the caller already
    // has.
    for (const u64 id : {9, 3, 5}) {
        svr->create_session_impl<recording_session>(id, epoc::version{});
    }
    std::vector<u64> shape{42};
    svr->snapshot_shape(shape);
    EXPECT_EQ(shape, (std::vector<u64>{42, 3, 5, 9}));
    EXPECT_TRUE(svr->remove_session(3));
    EXPECT_FALSE(svr->remove_session(3));
}

TEST_F(typical_server_test, a_restore_brings_back_a_closed_handle_and_its_object) {
    w.send(ss, -1, ipc_arg(static_cast<s32>(version_word), 0));
    recording_session *session = client_session();
    ASSERT_NE(session, nullptr);
    auto *object = svr->object_container().make_new<counted_object>();
    const u32 handle = session->objects().add(object);
    ASSERT_NE(handle, 0u);

    kernel::state_archive archive;
    svr->snapshot_state(archive);
    // Removing the handle empties its slot, but the container retains the object, so the pointer
    // stays valid for the comparisons after the restore.
    EXPECT_TRUE(session->objects().remove(handle));
    EXPECT_EQ(session->objects().get_raw(handle), nullptr);
    EXPECT_EQ(svr->object_container().retained_count(), 1u);

    // The same snapshot_state call saves or loads depending on this flag. The rewind is needed
    // because saving left the archive at its end.
    archive.set_loading(true);
    archive.rewind();
    svr->snapshot_state(archive);
    // The restore must bring back the very same object, not a copy, with a count of 1 for the one
    // handle that refers to it.
    EXPECT_EQ(session->objects().get_raw(handle), object);
    EXPECT_EQ(svr->get<counted_object>(object->id), object);
    EXPECT_EQ(object->count, 1);
    // The freed slot came back with the table: the next handle is a new slot.
    EXPECT_EQ(session->objects().add(object) & 0xFFFF, 2u);
}

} // namespace
} // namespace tavrin::framework_test
