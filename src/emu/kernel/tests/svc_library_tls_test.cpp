// DLL thread-local storage through the executive calls and the shared rules
// the object executor uses.
#include "support/harness.h"

#include <common/log.h>
#include <kernel/svc/library_calls.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace tavrin::kernel::test {
namespace {

struct tls_world {
    kernel_harness h;
    process *pr = nullptr;
    thread *thr = nullptr;

    explicit tls_world(int ver = 12)
        : h(ver) {
        pr = h.make_process("app");
        thr = h.make_thread(pr, "main");
        h.run_as(thr);
    }
    kernel_system *k() { return h.kern.get(); }
};

TEST(svc_library_tls, keyed_reads_need_the_uid_the_first_generation_read_does_not) {
    tls_world w;
    EXPECT_EQ(epoc::dll_set_tls(w.k(), 0x100, 0x1234, 0xCAFE0000), 0);
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x100, 0x1234), 0xCAFE0000u);
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x100, 0x9999), 0u);
    EXPECT_EQ(epoc::dll_tls_zuv1(w.k(), 0x100), 0xCAFE0000u);
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x101, 0x1234), 0u);

    // A second set replaces the UID and the value.
    EXPECT_EQ(epoc::dll_set_tls(w.k(), 0x100, 0x5678, 0xBEEF0000), 0);
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x100, 0x1234), 0u);
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x100, 0x5678), 0xBEEF0000u);
    EXPECT_EQ(w.thr->tls_slots.size(), 1u);

    epoc::dll_free_tls(w.k(), 0x100);
    EXPECT_EQ(epoc::dll_tls_zuv1(w.k(), 0x100), 0u);
    epoc::dll_free_tls(w.k(), 0x100); // nothing left to remove
    EXPECT_TRUE(w.thr->tls_slots.empty());
}

TEST(svc_library_tls, entries_belong_to_the_calling_thread) {
    tls_world w;
    ASSERT_EQ(epoc::dll_set_tls(w.k(), 7, 1, 0x1000), 0);
    thread *other = w.h.make_thread(w.pr, "other");
    w.h.run_as(other);
    EXPECT_EQ(epoc::dll_tls(w.k(), 7, 1), 0u);
    EXPECT_EQ(epoc::dll_set_tls(w.k(), 7, 1, 0x2000), 0);
    w.h.run_as(w.thr);
    EXPECT_EQ(epoc::dll_tls(w.k(), 7, 1), 0x1000u);
}

TEST(svc_library_tls, the_table_holds_ten_thousand_entries) {
    tls_world w;
    for (u32 handle = 1; handle <= max_tls_slots; handle++) {
        ASSERT_EQ(epoc::dll_set_tls(w.k(), handle, 5, handle * 4), 0) << handle;
    }
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    log::spd_logger = std::make_shared<spdlog::logger>("tls", sink);
    log::filterings = std::make_unique<log_filterings>();

    EXPECT_EQ(epoc::dll_set_tls(w.k(), 0x7FFFFFFF, 5, 4), -4);
    EXPECT_EQ(epoc::dll_set_tls_v91(w.k(), 0x7FFFFFFF, 5, 4), -4);
    EXPECT_EQ(epoc::dll_tls_store(w.thr, 0x7FFFFFFF, 5, 4), -4);
    // An existing entry can still change.
    EXPECT_EQ(epoc::dll_set_tls(w.k(), 10000, 6, 0x44), 0);
    EXPECT_EQ(epoc::dll_tls(w.k(), 10000, 6), 0x44u);
    EXPECT_EQ(w.thr->tls_slots.size(), max_tls_slots);
    log::spd_logger->flush();
    EXPECT_NE(out.str().find("TLS slot count overloaded (10000 reached and can not grow more!)"), std::string::npos);
    log::spd_logger.reset();
    log::filterings.reset();

    // Freeing one makes room for a new handle.
    epoc::dll_free_tls(w.k(), 1);
    EXPECT_EQ(epoc::dll_set_tls(w.k(), 0x7FFFFFFF, 5, 4), 0);
}

// On epoc91 without a user library that has export 2177 the set call takes
// the value second and entries are found by handle alone.
TEST(svc_library_tls, epoc91_without_the_keyed_export_uses_the_handle_alone) {
    tls_world w(9);
    EXPECT_EQ(epoc::dll_set_tls_v91(w.k(), 0x40, 0xABCD0000, 0x1111), 0);
    for (s32 uid : {0, 0x40, 0x1234, -1}) {
        EXPECT_EQ(epoc::dll_tls_v91(w.k(), 0x40, uid), 0xABCD0000u) << uid;
    }
    // The handle itself is the stored UID.
    EXPECT_EQ(epoc::dll_tls(w.k(), 0x40, 0x40), 0xABCD0000u);
}

TEST(svc_library_tls, later_versions_key_the_epoc91_calls_by_uid) {
    tls_world w(12);
    EXPECT_EQ(epoc::dll_set_tls_v91(w.k(), 0x40, 0x77, 0x2222), 0);
    EXPECT_EQ(epoc::dll_tls_v91(w.k(), 0x40, 0x77), 0x2222u);
    EXPECT_EQ(epoc::dll_tls_v91(w.k(), 0x40, 0x78), 0u);
}

// The rules the executor's functions share.
TEST(svc_library_tls, shared_rules_without_a_thread) {
    EXPECT_EQ(epoc::dll_tls_store(nullptr, 1, 1, 1), -4);
    EXPECT_EQ(epoc::dll_tls_value(nullptr, 1, 1), 0u);
    EXPECT_EQ(epoc::dll_tls_value_any_uid(nullptr, 1), 0u);
    epoc::dll_tls_remove(nullptr, 1);
}

} // namespace
} // namespace tavrin::kernel::test
