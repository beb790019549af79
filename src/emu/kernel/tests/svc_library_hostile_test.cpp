// Library calls with hostile handles, addresses and descriptors: nothing is
// touched outside what was checked, and the documented codes come back.
#include "support/harness.h"

#include <bridge/guest_copy.h>
#include <kernel/library.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/library_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavrin::kernel::test {
namespace {

// Flat memory 0x10000-0x1FFFF, filled with a pattern that every call must
// leave alone (none of the addresses below names a writable record there).
struct hostile_world {
    kernel_harness h;
    process *pr = nullptr;
    thread *thr = nullptr;

    explicit hostile_world(int ver)
        : h(ver) {
        pr = h.make_process("app");
        thr = h.make_thread(pr, "main");
        h.run_as(thr);
        for (address a = 0x10000; a < 0x20000; a += 4) {
            h.mem.set_word(a, 0xF0000000u | a);
        }
    }
    kernel_system *k() { return h.kern.get(); }
    bool untouched() {
        for (address a = 0x10000; a < 0x20000; a += 4) {
            if (h.mem.word(a) != (0xF0000000u | a)) {
                ADD_FAILURE() << "changed at 0x" << std::hex << a;
                return false;
            }
        }
        return true;
    }
};

// Addresses that do not resolve, or resolve only in part: the last bytes
// of the mapping, an unaligned word across its end, the top of memory.
const std::vector<u32> hostile_addresses = {0, 1, 0x1FFFE, 0x1FFFD, 0x20000, 0x30000, 0xFFFFFFFC, 0xFFFFFFFF};
const std::vector<u32> hostile_handles = {0, 0xFFFFFFFF, 0xFFFF8000, 0xFFFF8001, 0x40001234, 0x20000001, 0x8001};

TEST(svc_library_hostile, every_handler_survives_hostile_arguments) {
    for (int ver : {6, 9, 12, 13}) {
        hostile_world w(ver);
        kernel_system *k = w.k();
        for (u32 a : hostile_addresses) {
            const s32 sa = static_cast<s32>(a);
            for (u32 handle : hostile_handles) {
                EXPECT_EQ(epoc::library_attach(k, handle, a, a), -8);
                EXPECT_EQ(epoc::library_attached(k, handle), -8);
                EXPECT_EQ(epoc::library_lookup(k, handle, a), 0);
                EXPECT_EQ(epoc::library_lookup_zuv1(k, a, handle), 0);
                EXPECT_EQ(epoc::library_entry_point(k, handle), -8);
                EXPECT_EQ(epoc::library_get_memory_info(k, handle, a), -8);
                epoc::library_type(k, handle, a);
                epoc::library_type_zuv1(k, a, handle);
                epoc::library_filename(k, handle, a);
                epoc::library_filename_zuv1(k, a, handle);
                EXPECT_EQ(epoc::dll_tls(k, handle, sa), 0u);
                EXPECT_EQ(epoc::dll_tls_v91(k, handle, sa), 0u);
                EXPECT_EQ(epoc::dll_tls_zuv1(k, handle), 0u);
            }
            EXPECT_EQ(epoc::get_module_name_from_address(k, sa, a), -6);
            epoc::dll_filename(k, sa, a);
            epoc::user_svr_dll_filename(k, sa, a);
            // The count word does not resolve.
            EXPECT_EQ(epoc::static_call_list(k, a, a), -6);
            EXPECT_EQ(epoc::library_detach(k, a, a), -6);
            EXPECT_EQ(epoc::dll_global_data_write(k, a, 0, a), -18);
            EXPECT_EQ(epoc::dll_global_data_read(k, a, 0, 4, a), -18);
            EXPECT_EQ(epoc::dll_global_data_allocated(k, a), 0);
        }
        EXPECT_EQ(epoc::dll_global_data_write(k, 1, static_cast<s32>(0x80000000), 0), -6);
        EXPECT_EQ(epoc::dll_global_data_read(k, 1, 0, static_cast<s32>(0x80000000), 0), -6);
        epoc::static_call_done(k);
        EXPECT_EQ(epoc::library_detached(k), 0);
        EXPECT_EQ(epoc::wait_dll_lock(k), 0);
        EXPECT_EQ(epoc::release_dll_lock(k), 0);
        // No ROM image.
        EXPECT_EQ(epoc::user_svr_rom_header_address(k), 0);
        EXPECT_EQ(epoc::user_svr_rom_root_dir_address(k), 0);
        EXPECT_TRUE(w.untouched()) << ver;
    }
}

// A live library handle with addresses that do not resolve: the library is
// not attached and nothing is written.
TEST(svc_library_hostile, a_live_library_with_hostile_addresses) {
    for (int ver : {6, 12}) {
        hostile_world w(ver);
        kernel_system *k = w.k();
        auto *lib = k->create<library>(nullptr);
        const u32 handle = k->open_handle(lib, owner_type::process);
        for (u32 a : hostile_addresses) {
            SCOPED_TRACE(a);
            EXPECT_EQ(epoc::library_attach(k, handle, a, a), -6);
            // A count in the guest's memory but a list that is not.
            EXPECT_EQ(epoc::library_attach(k, handle, 0x10004, a), -6);
            EXPECT_FALSE(lib->is_attached());
            epoc::library_type(k, handle, a);
            epoc::library_filename(k, handle, a);
            EXPECT_EQ(epoc::library_lookup(k, handle, a), 0);
        }
        EXPECT_TRUE(w.untouched()) << ver;
    }
}

// A count word at the very end of the mapping and a list that would run
// past it: the count may be written, nothing past the mapping is.
TEST(svc_library_hostile, lists_that_run_off_the_mapping) {
    hostile_world w(12);
    kernel_system *k = w.k();
    const address count = 0x1FFFC;
    w.h.mem.set_word(count, 0x7FFFFFFF);
    EXPECT_EQ(epoc::static_call_list(k, count, 0x1FFF8), 0); // no primary segment: nothing to copy
    EXPECT_EQ(w.h.mem.word(count), 0u);
    w.h.mem.set_word(count, 0x7FFFFFFF);
    EXPECT_EQ(epoc::library_detach(k, count, 0x1FFFE), -25);
    EXPECT_EQ(w.h.mem.word(count), 0u);
}

// Through the argument bridges, as the executive-call table runs them.
TEST(svc_library_hostile, registered_entries_take_registers_that_name_nothing) {
    hostile_world w(12);
    const auto &handlers = epoc::svc::all_handlers();
    for (const char *name : {"library_attach", "static_call_list", "library_detach", "get_module_name_from_address",
                             "dll_filename", "library_type", "library_get_memory_info"}) {
        auto it = handlers.find(name);
        ASSERT_NE(it, handlers.end()) << name;
        for (u32 a : hostile_addresses) {
            for (int r = 0; r < 4; r++) {
                w.h.core.set_reg(r, a);
            }
            it->second.func(w.k(), w.pr, &w.h.core);
        }
    }
    EXPECT_TRUE(w.untouched());
}

} // namespace
} // namespace tavrin::kernel::test
