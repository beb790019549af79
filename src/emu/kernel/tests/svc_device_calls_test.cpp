// Logical-device executive calls of both kernel generations, through their
// bridged table entries, against a provider of recording devices.
#include "svc_device_support.h"

#include <kernel/codeseg.h>
#include <kernel/library.h>
#include <kernel/sync.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::device_world;

namespace {

// Bit 30 of a handle tells its table: set for the thread's, clear for the process's. The
// first-generation channel call takes the same bit in its function word to choose the table.
constexpr u32 thread_handle_bit = 1u << 30;

struct svc_device_second_generation : device_world {
    svc_device_second_generation() {
        // Version 1.0 build 42, packed as 0x002A0001. It stays at info_at unless a test overwrites
        // it, so create() can pass that address without writing a version itself.
        h.mem.set_word(info_at, version_word(1, 0, 42));
    }
    // Overwrites the text at name_at, so one call's name is gone once the next is made. A failure
    // comes back as a negative code in an unsigned word, hence the signed casts at the checks.
    u32 create(const std::string &name, u32 owner = 0) {
        put_name8(name);
        return call("logical_channel_create", name_at, info_at, owner);
    }
};

TEST_F(svc_device_second_generation, a_mixed_case_device_is_made_once_and_reused) {
    // The device calls itself "EComm"; the guest asks in capitals, the call
    // lowers the name, and the second call must find the first device.
    const u32 first = create("ECOMM");
    const u32 second = create("ecomm", 1);
    ASSERT_GT(static_cast<s32>(first), 0);
    ASSERT_GT(static_cast<s32>(second), 0);
    EXPECT_EQ(devices.installs, 1);
    ASSERT_EQ(factories().size(), 1u);
    EXPECT_EQ(factories()[0]->name(), "EComm");
    EXPECT_EQ(channel_count(), 2u);

    // Owner 0: the process's table; anything else: the thread's.
    EXPECT_EQ(first & thread_handle_bit, 0u);
    EXPECT_NE(second & thread_handle_bit, 0u);
    kernel_obj *chn = object(first);
    ASSERT_NE(chn, nullptr);
    EXPECT_EQ(chn->get_object_type(), object_type::logical_channel);
    EXPECT_EQ(chn->get_owner(), pr);
    ASSERT_EQ(devices.versions.size(), 2u);
    EXPECT_EQ(devices.versions[0].major, 1);
    EXPECT_EQ(devices.versions[0].build, 42);
}

TEST_F(svc_device_second_generation, failures_give_their_codes_and_leave_nothing_behind) {
    struct row {
        const char *what;
        const char *name;
        u32 name_addr;
        u32 info_addr;
        u32 version;
        s32 expected;
        // The rows share one kernel and run in order. "version refused" makes the usbc device
        // before the version is turned down, and the device stays, so the rows after it expect 1
        // as well.
        std::size_t devices_after;
    };
    // The codes tell the stages apart. No maker for the name gives -1, a maker that returns null
    // gives -4, and a device that refuses the channel gives -5, here because major 10 is above the
    // factory's limit of 9. Unreadable arguments give -6.
    const row rows[] = {
        {"unknown driver", "NoSuchDev", name_at, info_at, version_word(1, 0, 0), -1, 0},
        {"maker gives nothing", "NullDev", name_at, info_at, version_word(1, 0, 0), -4, 0},
        {"version refused", "usbc", name_at, info_at, version_word(10, 0, 0), -5, 1},
        {"name unmapped", "usbc", unmapped, info_at, version_word(1, 0, 0), -6, 1},
        {"info unmapped", "usbc", name_at, unmapped, version_word(1, 0, 0), -6, 1},
        {"info null", "usbc", name_at, 0, version_word(1, 0, 0), -6, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The text goes to name_at in every row. The "name unmapped" row differs just in the
        // address it passes.
        put_name8(r.name);
        h.mem.set_word(info_at, r.version);
        EXPECT_EQ(static_cast<s32>(call("logical_channel_create", r.name_addr, r.info_addr, 0)), r.expected);
        EXPECT_EQ(factories().size(), r.devices_after);
        EXPECT_EQ(channel_count(), 0u);
    }
    EXPECT_TRUE(logged("trace", "Logical device nosuchdev is not emulated"));
}

TEST_F(svc_device_second_generation, control_and_request_numbers_split_by_sign) {
    const u32 handle = create("ecomm");
    h.mem.set_word(pair_at, 0x1111);
    h.mem.set_word(pair_at + 4, 0x2222);

    // 5 is not negative, so it reaches do_control() as it is, and the recorder answers 100 + 5.
    EXPECT_EQ(call("logical_channel_request", handle, 5, 0xA1, 0xA2), 105u);
    // A negative number means a request whose number is its complement: ~(-1) is 0 and ~(-2) is 1.
    // The 7 is what do_request() returns, so the channel's result comes back in R0.
    EXPECT_EQ(call("logical_channel_request", handle, static_cast<u32>(-1), status_at, pair_at), 7u);
    EXPECT_EQ(call("logical_channel_request", handle, static_cast<u32>(-2), status_at, pair_at), 7u);
    ASSERT_EQ(devices.calls.size(), 3u);

    const auto &control = devices.calls[0];
    EXPECT_FALSE(control.request);
    EXPECT_EQ(control.number, 5u);
    EXPECT_EQ(control.a1, 0xA1u);
    EXPECT_EQ(control.a2, 0xA2u);
    EXPECT_EQ(control.requester, main_thr);

    for (u32 i = 0; i < 2; ++i) {
        const auto &req = devices.calls[1 + i];
        EXPECT_TRUE(req.request);
        EXPECT_EQ(req.number, i); // -1 is request 0, -2 request 1
        EXPECT_EQ(req.status, status_at);
        EXPECT_EQ(req.requester, main_thr);
        EXPECT_EQ(req.a1, 0x1111u);
        EXPECT_EQ(req.a2, 0x2222u);
        EXPECT_FALSE(req.supervisor);
    }

    // The argument pair must be readable.
    EXPECT_EQ(static_cast<s32>(call("logical_channel_request", handle, static_cast<u32>(-1), status_at, 0x1FFFC)),
              -6);
    // The pair would take eight bytes from 0x1FFFC, with its second word at 0x20000. The count is
    // still three, so the call failed before the channel was reached.
    EXPECT_EQ(devices.calls.size(), 3u);
}

TEST_F(svc_device_second_generation, calls_on_what_is_not_a_channel_give_minus_one) {
    auto *sema = h.kern->create<semaphore>(pr, "S", 0, access_type::local_access);
    const u32 sema_handle = h.kern->open_handle(sema, owner_type::process);
    // A live handle to an object of another type, a zero handle and a number that was never opened
    // must fail alike, or a semaphore would be used as a channel.
    for (u32 handle : {sema_handle, 0u, 0x12345u}) {
        EXPECT_EQ(static_cast<s32>(call("logical_channel_request", handle, 1, 0, 0)), -1);
        EXPECT_EQ(static_cast<s32>(call("logical_channel_request", handle, static_cast<u32>(-1), status_at, pair_at)),
                  -1);
        EXPECT_EQ(static_cast<s32>(call("logical_channel_do_control_zuv1", 1, 0, 0, handle)), -1);
        EXPECT_EQ(static_cast<s32>(call("logical_channel_do_request_zuv1", 1, status_at, pair_at, handle)), -1);
    }
    EXPECT_TRUE(devices.calls.empty());
}

TEST_F(svc_device_second_generation, first_generation_entries_take_the_handle_last) {
    const u32 handle = create("ecomm");
    h.mem.set_word(pair_at, 0x33);
    h.mem.set_word(pair_at + 4, 0x44);
    // The handle is in R3 here and the number in R0, where the second-generation call has the
    // handle in R0 and the number in R1.
    EXPECT_EQ(call("logical_channel_do_control_zuv1", 3, 0xB1, 0xB2, handle), 103u);
    EXPECT_EQ(call("logical_channel_do_request_zuv1", 2, status_at, pair_at, handle), 7u);
    ASSERT_EQ(devices.calls.size(), 2u);
    EXPECT_EQ(devices.calls[0].number, 3u);
    EXPECT_EQ(devices.calls[0].a1, 0xB1u);
    EXPECT_EQ(devices.calls[0].a2, 0xB2u);
    // Not complemented here.
    EXPECT_EQ(devices.calls[1].number, 2u);
    EXPECT_EQ(devices.calls[1].status, status_at);
    EXPECT_EQ(devices.calls[1].a1, 0x33u);
    EXPECT_EQ(devices.calls[1].a2, 0x44u);
    EXPECT_FALSE(devices.calls[1].supervisor);
}

TEST_F(svc_device_second_generation, free_load_and_bus_socket) {
    put_name8("ECOMM");
    EXPECT_EQ(static_cast<s32>(call("logical_device_free", name_at, 0)), -1);
    create("ecomm");
    // Opening a channel through this call leaves the device's count at zero, so the test adds two
    // counts by hand. The first free then leaves 1 and returns 0; the second takes the last one.
    factories()[0]->increase_access_count();
    factories()[0]->increase_access_count();
    put_name8("ECOMM");
    EXPECT_EQ(call("logical_device_free", name_at, 0), 0u);
    EXPECT_EQ(factories()[0]->get_access_count(), 1);
    // The last count destroys the device.
    EXPECT_EQ(call("logical_device_free", name_at, 0), 1u);
    EXPECT_TRUE(factories().empty());
    EXPECT_EQ(static_cast<s32>(call("logical_device_free", unmapped, 0)), -6);

    for (u32 r0 : {0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(static_cast<s32>(call("logical_device_load", r0, r0, r0, r0)), -5);
    }

    put_name16(u"EUSBC", name_at);
    put_name16(u"USBDRV", name2_at);
    EXPECT_EQ(call("bus_dev_open_socket", 0xDEAD, name_at, name2_at), 0u);
    EXPECT_TRUE(logged("trace", "Ldd name: EUSBC, Pdd name: USBDRV"));
    // Empties the capture, or the first call's "Ldd name" line would still be found by the check
    // below.
    log_out.str("");
    EXPECT_EQ(call("bus_dev_open_socket", 0, 0, name2_at), 0u);
    EXPECT_EQ(log_text().find("Ldd name"), std::string::npos);
    EXPECT_TRUE(logged("trace", "Busdev socket opening stubbed with number 0"));
    EXPECT_EQ(channel_count(), 1u);
}

TEST_F(svc_device_second_generation, a_channel_keeps_its_process_counted_until_it_closes) {
    const s32 before = pr->get_access_count();
    const u32 handle = create("ecomm");
    EXPECT_EQ(pr->get_access_count(), before + 1);
    // The handle was the channel's one reference, so closing it removes the channel, which then
    // gives back its count on the process.
    EXPECT_EQ(h.kern->close(handle), 1);
    EXPECT_EQ(channel_count(), 0u);
    EXPECT_EQ(pr->get_access_count(), before);
}

// First-generation executor functions, called as the executor calls them.
struct svc_device_executor : device_world {
    svc_device_executor()
        : device_world(5) {
        // This start value is neither 0 nor one of the error codes tested, so status() shows a
        // result only once the function has completed the request.
        h.mem.set_word(status_at, 0x80000001u);
        // A descriptor's first word has its kind in the top four bits and its length in the rest.
        // Kind 3 is a buffer with its data inline: length 0, room for 4 bytes, data from offset 8,
        // which is where the tests read the new handle.
        h.mem.set_word(handle_des_at, 3u << 28);
        h.mem.set_word(handle_des_at + 4, 4);
        h.mem.set_word(block_at, version_word(2, 1, 7));
        // A constant pointer descriptor to the version block.
        h.mem.set_word(block_des_at, (1u << 28) | 4);
        h.mem.set_word(block_des_at + 4, block_at);
    }

    // fn gives its code twice, as the return value and through the guest status word at status_at.
    // run() hands back the first; status() reads the second. main_thr is passed as the requester,
    // so its request count shows the completion.
    s32 run(epoc::executor_func fn, epoc::zuv1_executor rec, u32 function = 0) {
        epoc::request_status status{status_at};
        return fn(h.kern.get(), function, &rec, &status, main_thr);
    }
    s32 status() { return static_cast<s32>(h.mem.word(status_at)); }

    // Makes a code segment that has a path but no driver code, and a library over it. That is
    // enough because the device is found by file name. The library has no handle until the caller
    // opens one.
    library *driver_library(const std::string &path) {
        codeseg_create_info info;
        info.full_path = guest_path::from_utf8(path);
        auto *seg = h.kern->create<codeseg>(path, info);
        return h.kern->create<library>(seg);
    }
};

TEST_F(svc_device_executor, adding_a_driver_library_names_the_device_by_its_file) {
    library *lib = driver_library("Z:\\sys\\bin\\ECOMM.LDD");
    const u32 lib_handle = h.kern->open_handle(lib, owner_type::process);
    EXPECT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(main_thr->request_count(), 1);
    ASSERT_EQ(factories().size(), 1u);
    EXPECT_EQ(factories()[0]->get_access_count(), 1);
    // A second add counts the same device up.
    EXPECT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    EXPECT_EQ(factories().size(), 1u);
    EXPECT_EQ(factories()[0]->get_access_count(), 2);
    EXPECT_EQ(devices.installs, 1);

    // The path and extension are cut and the name lowered, NOPE.LDD to nope, and the provider has
    // no maker for it.
    const u32 unknown = h.kern->open_handle(driver_library("Z:\\sys\\bin\\NOPE.LDD"), owner_type::process);
    EXPECT_EQ(run(&epoc::add_logical_device_zuv1, {unknown}), -2);
    EXPECT_TRUE(logged("error", "Unable to load LDD with name nope"));

    EXPECT_EQ(run(&epoc::add_logical_device_zuv1, {0xFFFF8001u}), -8); // the current thread
    EXPECT_EQ(status(), -8);
}

TEST_F(svc_device_executor, channels_open_on_added_devices_only) {
    put_name16(u"eComm", name_at);
    // Not added yet: nothing is made here.
    EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, {handle_des_at, name_at, 0, block_des_at}), -1);
    EXPECT_TRUE(factories().empty());

    const u32 lib_handle = h.kern->open_handle(driver_library("Z:\\sys\\bin\\ECOMM.LDD"), owner_type::process);
    ASSERT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, {handle_des_at, name_at, 0, block_des_at}), 0);
    EXPECT_EQ(status(), 0);
    const u32 handle = h.mem.word(handle_des_at + 8);
    EXPECT_EQ(handle & thread_handle_bit, 0u);
    kernel_obj *chn = object(handle);
    ASSERT_NE(chn, nullptr);
    EXPECT_EQ(chn->get_object_type(), object_type::logical_channel);
    EXPECT_EQ(chn->get_owner(), pr);
    ASSERT_FALSE(devices.versions.empty());
    EXPECT_EQ(devices.versions.back().major, 2);
    EXPECT_EQ(devices.versions.back().minor, 1);
    EXPECT_EQ(devices.versions.back().build, 7);

    // Bit 30 of the function word puts the handle into the thread's table.
    put_name16(u"ECOMM", name2_at);
    EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, {handle_des_at, name2_at, name_at, block_des_at},
                  0x0A | thread_handle_bit),
              0);
    EXPECT_NE(h.mem.word(handle_des_at + 8) & thread_handle_bit, 0u);
    EXPECT_EQ(devices.installs, 1);
}

TEST_F(svc_device_executor, channel_creation_failures) {
    // Without the added device even a good name would give -1, which would hide the failures meant
    // here.
    const u32 lib_handle = h.kern->open_handle(driver_library("Z:\\sys\\bin\\ECOMM.LDD"), owner_type::process);
    ASSERT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    put_name16(u"ecomm", name_at);
    put_name16(u"", name2_at);
    // A kind-1 descriptor whose data is unmapped.
    h.mem.set_word(0x11800, (1u << 28) | 4);
    h.mem.set_word(0x11804, unmapped);

    struct row {
        const char *what;
        epoc::zuv1_executor rec;
        s32 expected;
    };
    const row rows[] = {
        {"name unmapped", {handle_des_at, unmapped, 0, block_des_at}, -6},
        {"version descriptor unmapped", {handle_des_at, name_at, 0, unmapped}, -6},
        {"empty name", {handle_des_at, name2_at, 0, block_des_at}, -6},
        {"version data unmapped", {handle_des_at, name_at, 0, 0x11800}, -6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, r.rec), r.expected);
        EXPECT_EQ(status(), r.expected);
    }
    EXPECT_EQ(channel_count(), 0u);

    // The device refuses major 12, which is -2 here, where the second-generation call gives -5.
    h.mem.set_word(block_at, version_word(12, 0, 0));
    EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, {handle_des_at, name_at, 0, block_des_at}), -2);
    EXPECT_EQ(channel_count(), 0u);

    // No room for the handle: -6, the handle stays open.
    h.mem.set_word(block_at, version_word(1, 0, 0));
    // Version 1 is accepted, so the output address is the one thing wrong. The handle is written
    // out last, and this failure comes after the channel exists.
    EXPECT_EQ(run(&epoc::create_logical_channel_zuv1, {unmapped, name_at, 0, block_des_at}), -6);
    EXPECT_EQ(channel_count(), 1u);
}

TEST_F(svc_device_executor, freeing_counts_down_and_forgives_unknown_names) {
    put_name16(u"Ghost", name_at);
    // An unknown name completes with 0 and a log line, where logical_device_free gives -1.
    EXPECT_EQ(run(&epoc::free_logical_device_zuv1, {name_at}), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_TRUE(logged("error", "Logical device named: Ghost not found to free!"));
    EXPECT_EQ(run(&epoc::free_logical_device_zuv1, {unmapped}), -6);

    const u32 lib_handle = h.kern->open_handle(driver_library("Z:\\sys\\bin\\ECOMM.LDD"), owner_type::process);
    ASSERT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    ASSERT_EQ(run(&epoc::add_logical_device_zuv1, {lib_handle}), 0);
    put_name16(u"ECOMM", name_at);
    EXPECT_EQ(run(&epoc::free_logical_device_zuv1, {name_at}), 0);
    ASSERT_EQ(factories().size(), 1u);
    EXPECT_EQ(factories()[0]->get_access_count(), 1);
    EXPECT_EQ(run(&epoc::free_logical_device_zuv1, {name_at}), 0);
    EXPECT_TRUE(factories().empty());
}

TEST_F(svc_device_executor, physical_devices_are_accepted_without_effect) {
    const u32 before = main_thr->request_count();
    // All-ones arguments would be bad handles or addresses, so the 0 shows that the call does not
    // depend on them.
    EXPECT_EQ(run(&epoc::physical_device_add_zuv1, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), 0);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(main_thr->request_count(), static_cast<s32>(before) + 1);
    EXPECT_TRUE(logged("trace", "Physical device add stubbed"));
}

// The same through the executor's table entry, as guest code calls it: both
// numberings put the four functions at the same numbers.
TEST_F(svc_device_executor, the_executor_reaches_the_device_functions) {
    constexpr address record_at = 0x11900;
    // The table entry takes the record's guest address, so the record is copied into guest memory
    // first. The status word is reset on each call, or a result left by the previous one could
    // pass for this one's.
    const auto exec = [&](u32 function, epoc::zuv1_executor rec) {
        h.mem.write(record_at, &rec, sizeof(rec));
        h.mem.set_word(status_at, 0x80000001u);
        return static_cast<s32>(call("the_executor_zuv1", function, record_at, status_at));
    };
    calls.insert_or_assign("the_executor_zuv1", epoc::svc::all_handlers().at("the_executor_zuv1"));
    for (int ver : {3, 5}) {
        SCOPED_TRACE(ver);
        // Both versions run in one kernel, so each pass has to leave the device list empty for the
        // next.
        h.kern->set_epoc_version(ver);
        const u32 lib_handle = h.kern->open_handle(driver_library("Z:\\sys\\bin\\ECOMM.LDD"), owner_type::process);
        EXPECT_EQ(exec(0x05, {lib_handle}), 0);
        put_name16(u"ECOMM", name_at);
        // The full word is 0x4000000A: bit 30 is the table choice and must be removed before
        // function 0x0A is looked up.
        EXPECT_EQ(exec(0x0A | thread_handle_bit, {handle_des_at, name_at, 0, block_des_at}), 0);
        EXPECT_EQ(status(), 0);
        kernel_obj *chn = object(h.mem.word(handle_des_at + 8));
        ASSERT_NE(chn, nullptr);
        EXPECT_EQ(chn->get_object_type(), object_type::logical_channel);
        EXPECT_EQ(exec(0x08, {}), 0);
        EXPECT_EQ(exec(0x06, {name_at}), 0);
        EXPECT_TRUE(factories().empty());
    }
}

TEST(svc_device_registration, the_four_functions_register_by_name) {
    epoc::svc::executor_map functions;
    epoc::svc::add_executor_device_functions(functions);
    for (const char *name : {"add_logical_device_zuv1", "free_logical_device_zuv1", "physical_device_add_zuv1",
                             "create_logical_channel_zuv1"}) {
        EXPECT_TRUE(functions.contains(name)) << name;
    }
    // The loop proves the four are present; the size proves that nothing else was registered.
    EXPECT_EQ(functions.size(), 4u);
}

} // namespace
