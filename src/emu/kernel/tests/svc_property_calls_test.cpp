/*
 * Runs the property calls mostly as a guest would: arguments go into registers, the table entry
 * runs for the current process, and R0 gives the result. Records and buffers sit at fixed guest
 * addresses, while the kernel's own property list is read to compare what a call reported with
 * what it did. Two processes with different ids share one kernel, and `run_as` decides whose
 * rights, handles and request semaphore a call uses. The fixture is built afresh for each test,
 * but steps inside a test build on one another: keys, capabilities and references set up early are
 * still in force later.
 */
#include "svc_sync_support.h"

#include <kernel/property.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/property_calls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {

constexpr address info_rec = 0x10100;
constexpr address status_a = 0x10200;
constexpr address status_b = 0x10210;
constexpr address out_word = 0x10300;
constexpr address buf = 0x10400;   // 0x400 bytes
constexpr address data = 0x10800;  // 0x400 bytes
// A 4-byte access just fits here, since 0x1FFFC + 4 is 0x20000; anything longer, or starting
// later, crosses the end.
constexpr address page_end = 0x1FFFC; // last word of the mapped range
// Preset in a status word before a request. A word that still holds it has not been completed,
// because completion writes 0 or a small negative code over it.
constexpr u32 pending = 0x80000001u;

constexpr u32 sid_a = 0x1000A;
constexpr u32 sid_b = 0x2000B;
// Bits in the `caps` word of a process: bit 5 is 0x20, bit 15 is 0x8000 and bit 16 is 0x10000.
// They can be joined with `|`, as the policy test does to grant both user data rights.
constexpr u64 cap_write_device_data = u64{1} << 5;
constexpr u64 cap_read_user_data = u64{1} << 15;
constexpr u64 cap_write_user_data = u64{1} << 16;

struct svc_property : public ::testing::Test {
    kernel_harness h;
    process *pr_a;
    thread *thr_a;
    process *pr_b;
    thread *thr_b;

    // The kernel version is a parameter so that a derived fixture can run the same setup on
    // another generation. Both processes start with no capabilities, and thread A is made current
    // last, so a test acts as process A until it calls `run_as`.
    explicit svc_property(int ver = 12) : h(ver) {
        pr_a = h.make_process("A");
        pr_a->sec_info = epoc::security_info(sid_a, 0, 0);
        thr_a = h.keep(h.make_thread(pr_a, "MainA"));
        pr_b = h.make_process("B");
        pr_b->sec_info = epoc::security_info(sid_b, 0, 0);
        thr_b = h.keep(h.make_thread(pr_b, "MainB"));
        h.run_as(thr_a);
    }

    s32 svc(const char *name, std::initializer_list<u32> regs) { return svc(name, std::vector<u32>(regs)); }
    // The name is looked up with `at`, so a missing table entry throws and fails the test.
    // Arguments go to R0, R1 and so on in list order, and the handler gets the process that is
    // current at that moment. The result is R0 read as signed, so 0xFFFFFFD2 comes back as -46;
    // for subscribe and cancel the tests ignore it.
    s32 svc(const char *name, const std::vector<u32> &regs) {
        const auto &entry = epoc::svc::all_handlers().at(name);
        int i = 0;
        for (u32 r : regs) {
            h.core.set_reg(i++, r);
        }
        entry.func(h.kern.get(), h.kern->crr_process(), &h.core);
        return static_cast<s32>(h.core.get_reg(0));
    }

    // Builds the record on the host and copies it whole into guest memory, because
    // `property_define` takes it by guest address. Each call overwrites the same place, so a
    // record has to be used before the next one is written. Policies left at their default let the
    // reads and writes of these tests through.
    void put_info(s32 type, u16 size, const epoc::security_policy &rd = {}, const epoc::security_policy &wr = {}) {
        epoc::property_info info;
        info.size = size;
        info.type = type;
        info.read_policy = rd;
        info.write_policy = wr;
        h.mem.write(info_rec, &info, sizeof(info));
    }

    // R2 carries the address of the record, not its contents. A `category` of 0xFFFFFFFF is -1 and
    // stands for the caller's own id, so the same arguments land in 0x1000A for A and would land
    // in 0x2000B for B.
    s32 define(u32 category, u32 key, s32 type, u16 size, const epoc::security_policy &rd = {},
               const epoc::security_policy &wr = {}) {
        put_info(type, size, rd, wr);
        return svc("property_define", {category, key, info_rec});
    }

    std::vector<u8> bytes_at(address at, std::size_t n) {
        std::vector<u8> out(n);
        h.mem.read(at, out.data(), n);
        return out;
    }

    // Lays down a marker such as 0xEE before a read, so that bytes a call did not write stay
    // recognisable, or prepares the bytes for a set.
    void fill(address at, std::size_t n, u8 value) {
        std::vector<u8> bytes(n, value);
        h.mem.write(at, bytes.data(), n);
    }

    // Counts property objects, not definitions: a placeholder made by an attach and a deleted
    // property still held by a reference are both included.
    std::size_t property_count() { return h.kern->list(object_type::prop).size(); }
};

// Repeats the setup on version 5 instead of 12. Nothing but the constructor argument differs, so a
// different outcome comes from the kernel version.
struct svc_property_first_gen : public svc_property {
    svc_property_first_gen() : svc_property(5) {}
};

} // namespace

// Who may define and delete where, and what the read and write policies let through.
TEST_F(svc_property, define_and_delete_follow_the_policy_table) {
    struct row {
        const char *what;
        process *caller;
        u64 caps;
        u32 category;
        s32 define_result;
        u32 owning_category; // where the property lands when made
    };
    const row rows[] = {
        {"own category by -1", pr_a, 0, 0xFFFFFFFFu, 0, sid_a},
        {"own category by id", pr_a, 0, sid_a, 0, sid_a},
        {"foreign category without WriteDeviceData", pr_a, 0, sid_b, -46, 0},
        {"foreign category with WriteDeviceData", pr_a, cap_write_device_data, 0x101F75B6u, 0, 0x101F75B6u},
    };
    // Each row gets a key of its own, so a property from one row cannot satisfy the lookup of the
    // next. The first row leaves (0x1000A, 1) behind, and the steps after the loop work on it.
    u32 key = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.caller->sec_info.caps = r.caps;
        const std::size_t before = property_count();
        EXPECT_EQ(define(r.category, key, 0, 0), r.define_result);
        if (r.define_result == 0) {
            // The kernel lookup takes the real category, so the row that passes -1 proves the id
            // was substituted when the property was made: it has to turn up under 0x1000A.
            service::property *prop = service::get_prop(h.kern.get(), static_cast<s32>(r.owning_category), key);
            ASSERT_NE(prop, nullptr);
            EXPECT_EQ(prop->data_type, service::property_type::int_data);
            EXPECT_EQ(prop->definer(), r.caller->unique_id());
        } else {
            // The refusal has to come before an object is created, otherwise the count would have
            // grown by one.
            EXPECT_EQ(property_count(), before);
        }
        ++key;
    }

    // Category -1 is the caller's id: a later search must use the id itself.
    EXPECT_EQ(svc("property_find_set_int", {sid_a, 1, 42}), 0);
    EXPECT_EQ(svc("property_find_get_int", {sid_a, 1, out_word}), 0);
    EXPECT_EQ(h.mem.word(out_word), 42u);
    // The search takes -1 literally and finds nothing, although the same word named this property
    // when it was defined.
    EXPECT_EQ(svc("property_find_get_int", {0xFFFFFFFFu, 1, out_word}), -1);

    // Only the defining process deletes, and with category -1 its own id is meant.
    h.run_as(thr_b);
    // B is not the definer, which gives -46. With -1 the lookup becomes (0x2000B, 1), which does
    // not exist, hence -1 on the next line. The property of A survives both attempts.
    EXPECT_EQ(svc("property_delete", {sid_a, 1}), -46);
    EXPECT_EQ(svc("property_delete", {0xFFFFFFFFu, 1}), -1);
    EXPECT_NE(service::get_prop(h.kern.get(), sid_a, 1), nullptr);
    h.run_as(thr_a);
    EXPECT_EQ(svc("property_delete", {0xFFFFFFFFu, 1}), 0);
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 1), nullptr);
    // Deleting a second time reports -1 and not 0, so a caller can tell that there was nothing
    // left to delete.
    EXPECT_EQ(svc("property_delete", {0xFFFFFFFFu, 1}), -1);

    // A property host code defined has no defining process: no guest deletes it.
    auto *host = h.kern->create<service::property>();
    // `first` and `second` are the category and the key: the delete below finds the object under
    // (0x777, 1) and refuses it with -46 instead of reporting it as missing.
    host->first = 0x777;
    host->second = 1;
    host->define(service::property_type::int_data, 0);
    EXPECT_EQ(svc("property_delete", {0x777, 1}), -46);
}

// Reading and writing are guarded by separate policies, and every call that moves a value has to
// apply the right one, whether it goes by reference or by category and key.
TEST_F(svc_property, reads_and_writes_enforce_the_defined_policies) {
    const epoc::security_policy rd({epoc::capability::read_user_data});
    const epoc::security_policy wr({epoc::capability::write_user_data});
    // Key 5 is an integer and key 6 is binary with 8 bytes, so each call in the table has a target
    // of matching type and a refusal can only come from the policy.
    ASSERT_EQ(define(0xFFFFFFFFu, 5, 0, 0, rd, wr), 0);
    ASSERT_EQ(define(0xFFFFFFFFu, 6, 1, 8, rd, wr), 0);
    // The definer itself is bound by them too.
    EXPECT_EQ(svc("property_find_set_int", {sid_a, 5, 1}), -46);

    h.run_as(thr_b);
    // Attaching succeeds while B has no capabilities: the policies are applied to each read or
    // write, not when the reference is made.
    const s32 ref_int = svc("property_attach", {sid_a, 5, 0});
    const s32 ref_bin = svc("property_attach", {sid_a, 6, 0});
    ASSERT_GT(ref_int, 0);
    ASSERT_GT(ref_bin, 0);
    h.mem.set_word(out_word, 0x5A5A5A5A);
    fill(buf, 8, 0xEE);

    // `is_write` picks the wrong capability for the second attempt, so a check that mixed up the
    // two policies would be noticed.
    struct call {
        const char *name;
        std::vector<u32> regs;
        bool is_write;
    };
    const std::vector<call> calls = {
        {"property_get_int", {static_cast<u32>(ref_int), out_word}, false},
        {"property_get_bin", {static_cast<u32>(ref_bin), buf, 8}, false},
        {"property_find_get_int", {sid_a, 5, out_word}, false},
        {"property_find_get_bin", {sid_a, 6, buf, 8}, false},
        {"property_set_int", {static_cast<u32>(ref_int), 7}, true},
        {"property_set_bin", {static_cast<u32>(ref_bin), data, 4}, true},
        {"property_find_set_int", {sid_a, 5, 7}, true},
        {"property_find_set_bin", {sid_a, 6, data, 4}, true},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.name);
        // Rights are changed on the live process and count from the next call on, without
        // attaching again.
        pr_b->sec_info.caps = 0;
        EXPECT_EQ(svc(c.name, c.regs), -46);
        // The other capability does not help.
        pr_b->sec_info.caps = c.is_write ? cap_read_user_data : cap_write_user_data;
        EXPECT_EQ(svc(c.name, c.regs), -46);
    }
    // Refused reads wrote nothing and refused writes changed nothing.
    EXPECT_EQ(h.mem.word(out_word), 0x5A5A5A5Au);
    EXPECT_EQ(bytes_at(buf, 8), std::vector<u8>(8, 0xEE));
    // This lookup goes straight to the kernel object and needs no capability, so it can show the
    // value while B is still refused.
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 5)->get_int(), 0);

    pr_b->sec_info.caps = cap_read_user_data | cap_write_user_data;
    for (const call &c : calls) {
        SCOPED_TRACE(c.name);
        // A binary read returns the number of bytes, here 8, where the other calls return 0, so
        // the check is for a result that is not negative.
        EXPECT_GE(svc(c.name, c.regs), 0);
    }
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 5)->get_int(), 7);
}

// The first generation passes every policy; only the delete rule is left.
TEST_F(svc_property_first_gen, only_the_delete_rule_bites) {
    epoc::security_policy fail;
    fail.type = epoc::security_policy::always_fail;
    // The helper is called directly with A as the caller. A has no capability, yet on this version
    // it may define in B's category, and the policies that refuse everything do not hinder B
    // below.
    ASSERT_EQ(epoc::svc::define_property(h.kern.get(), pr_a, static_cast<s32>(sid_b), 1,
                                         service::property_type::int_data, 0, fail, fail),
              0);
    h.run_as(thr_b);
    EXPECT_EQ(svc("property_find_set_int", {sid_b, 1, 9}), 0);
    EXPECT_EQ(svc("property_find_get_int", {sid_b, 1, out_word}), 0);
    EXPECT_EQ(h.mem.word(out_word), 9u);
    // B's own category, but A defined it.
    EXPECT_EQ(epoc::svc::delete_property(h.kern.get(), pr_b, -1, 1), -46);
    // A has to name 0x2000B in full here, because -1 would turn into its own id 0x1000A.
    EXPECT_EQ(epoc::svc::delete_property(h.kern.get(), pr_a, static_cast<s32>(sid_b), 1), 0);
}

// Most steps share the binary property under key 2 and change it as they go, so their order
// matters: the 512-byte set, the ten bytes and the empty value each replace what was there before.
TEST_F(svc_property, value_table) {
    // Type 3 is refused before anything is made; type 2 is binary.
    EXPECT_EQ(define(0xFFFFFFFFu, 1, 3, 4), -2);
    EXPECT_EQ(property_count(), 0u);
    EXPECT_EQ(define(0xFFFFFFFFu, 1, 2, 4), 0);
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 1)->data_type, service::property_type::bin_data);

    // 600 bytes are cut to 512 zero bytes.
    ASSERT_EQ(define(0xFFFFFFFFu, 2, 1, 600), 0);
    fill(buf, 0x400, 0xEE);
    // The result is the stored length, not the buffer size: 1024 bytes are offered and 512
    // reported, and the marker bytes right behind them stay.
    EXPECT_EQ(svc("property_find_get_bin", {sid_a, 2, buf, 0x400}), 512);
    EXPECT_EQ(bytes_at(buf, 512), std::vector<u8>(512, 0));
    EXPECT_EQ(bytes_at(buf + 512, 4), std::vector<u8>(4, 0xEE));

    const s32 ref = svc("property_attach", {sid_a, 2, 1});
    ASSERT_GT(ref, 0);
    const u32 r = static_cast<u32>(ref);
    // A set takes at most 512 bytes; a refused one changes nothing.
    fill(data, 0x400, 0x11);
    EXPECT_EQ(svc("property_set_bin", {r, data, 513}), -6);
    EXPECT_EQ(svc("property_set_bin", {r, data, 512}), 0);
    // Read as signed this size is -1, so an upper limit compared as signed would not be enough to
    // refuse it.
    EXPECT_EQ(svc("property_set_bin", {r, data, 0xFFFFFFFFu}), -6);

    // Ten bytes: a four-byte buffer takes the first four and gives -9.
    const u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    h.mem.write(data, ten, sizeof(ten));
    ASSERT_EQ(svc("property_set_bin", {r, data, 10}), 0);
    // `copied` is the number of bytes that reach the buffer, which can be above zero even when the
    // call reports -9.
    struct read_row {
        const char *call;
        u32 size;
        s32 result;
        std::size_t copied;
    };
    const read_row reads[] = {
        {"property_get_bin", 4, -9, 4},
        {"property_get_bin", 16, 10, 10},
        {"property_get_bin", 10, 10, 10},
        {"property_get_bin", 0, -9, 0},
        {"property_find_get_bin", 4, -9, 4},
        {"property_find_get_bin", 16, 10, 10},
    };
    for (const read_row &row : reads) {
        SCOPED_TRACE(std::string(row.call) + " size " + std::to_string(row.size));
        fill(buf, 16, 0xEE);
        const bool by_ref = std::strcmp(row.call, "property_get_bin") == 0;
        const s32 got = by_ref ? svc(row.call, {r, buf, row.size}) : svc(row.call, {sid_a, 2, buf, row.size});
        EXPECT_EQ(got, row.result);
        // The expected buffer is sixteen marker bytes overlaid with the copied part: for size 4
        // that is 1, 2, 3, 4 and then twelve times 0xEE. This catches a call that clears or
        // overruns the rest.
        std::vector<u8> expect(16, 0xEE);
        std::memcpy(expect.data(), ten, row.copied);
        EXPECT_EQ(bytes_at(buf, 16), expect);
    }

    // An empty value: -6 by reference, 0 by category and key.
    ASSERT_EQ(svc("property_set_bin", {r, data, 0}), 0);
    EXPECT_EQ(svc("property_get_bin", {r, buf, 16}), -6);
    EXPECT_EQ(svc("property_find_get_bin", {sid_a, 2, buf, 16}), 0);

    // Type mismatches.
    EXPECT_EQ(svc("property_set_int", {r, 5}), -6);
    // Cleared first, so the all-ones word checked below must come from the failed read by
    // reference. That read writes -1 to the guest as well as returning -6, while the search form
    // returns 0 for the same property.
    h.mem.set_word(out_word, 0);
    EXPECT_EQ(svc("property_get_int", {r, out_word}), -6);
    EXPECT_EQ(h.mem.word(out_word), 0xFFFFFFFFu);
    EXPECT_EQ(svc("property_find_get_int", {sid_a, 2, out_word}), 0);
    ASSERT_EQ(define(0xFFFFFFFFu, 3, 0, 0), 0);
    const u32 ri = static_cast<u32>(svc("property_attach", {sid_a, 3, 0}));
    // The mismatch is not symmetric: a binary set on an integer property returns 0, while the
    // integer set on a binary one gave -6.
    EXPECT_EQ(svc("property_set_bin", {ri, data, 4}), 0);
    EXPECT_EQ(svc("property_set_int", {ri, 0xFFFFFFFFu}), 0);
    EXPECT_EQ(svc("property_get_int", {ri, out_word}), 0);
    // Here the all-ones word is a genuine value, the -1 stored just before. Only the result, 0
    // against -6, tells it from the failed read above.
    EXPECT_EQ(h.mem.word(out_word), 0xFFFFFFFFu);
}

// Attaching to a pair that nobody has defined makes a placeholder object and returns a usable
// handle. Until a define fills it in, reads, writes and the delete treat it as missing.
TEST_F(svc_property, an_undefined_property_refuses_everything_with_minus_1) {
    const u32 ref = static_cast<u32>(svc("property_attach", {0x55, 9, 0}));
    ASSERT_GT(static_cast<s32>(ref), 0);
    ASSERT_EQ(property_count(), 1u);
    h.mem.set_word(out_word, 0x5A5A5A5A);
    EXPECT_EQ(svc("property_get_int", {ref, out_word}), -1);
    EXPECT_EQ(svc("property_get_bin", {ref, buf, 8}), -1);
    EXPECT_EQ(svc("property_set_int", {ref, 1}), -1);
    EXPECT_EQ(svc("property_set_bin", {ref, data, 4}), -1);
    EXPECT_EQ(svc("property_find_get_int", {0x55, 9, out_word}), -1);
    EXPECT_EQ(svc("property_find_get_bin", {0x55, 9, buf, 8}), -1);
    EXPECT_EQ(svc("property_find_set_int", {0x55, 9, 1}), -1);
    EXPECT_EQ(svc("property_find_set_bin", {0x55, 9, data, 4}), -1);
    EXPECT_EQ(svc("property_delete", {0x55, 9}), -1);
    // Unlike the type mismatch by reference, a read of an undefined property leaves the output
    // word as it was.
    EXPECT_EQ(h.mem.word(out_word), 0x5A5A5A5Au);

    // A subscription made meanwhile completes with the first set after the define.
    h.mem.set_word(status_a, pending);
    svc("property_subscribe", {ref, status_a});
    // Category 0x55 is not A's own id, so defining there needs this capability.
    pr_a->sec_info.caps = cap_write_device_data;
    ASSERT_EQ(define(0x55, 9, 0, 0), 0);
    // The define fills in the placeholder, which is why the reference and the subscription made
    // before it keep working. A second object would make the count 2.
    EXPECT_EQ(property_count(), 1u);
    // Defining does not count as a change of value, so the request stays pending until the set.
    EXPECT_EQ(h.mem.word(status_a), pending);
    EXPECT_EQ(svc("property_set_int", {ref, 3}), 0);
    EXPECT_EQ(h.mem.word(status_a), 0u);
}

TEST_F(svc_property, subscribe_and_cancel_through_a_reference) {
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 0, 0), 0);
    const u32 ref = static_cast<u32>(svc("property_attach", {sid_a, 1, 1}));
    h.mem.set_word(status_a, pending);
    h.mem.set_word(status_b, pending);
    // Later counts are compared with this one, since a completed request has to signal the
    // semaphore of its thread exactly once.
    const s32 signals = thr_a->request_sema->count();
    svc("property_subscribe", {ref, status_a});
    svc("property_subscribe", {ref, status_b}); // ignored while one is pending
    svc("property_cancel", {ref});
    // -3 marks a cancelled request. The second subscription was dropped and not queued behind the
    // first: its word keeps the pending value and only one signal arrives.
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_a)), -3);
    EXPECT_EQ(h.mem.word(status_b), pending);
    EXPECT_EQ(thr_a->request_sema->count(), signals + 1);

    // With the first request gone the reference takes a new one. The set completes it with 0,
    // which makes two signals in all.
    svc("property_subscribe", {ref, status_b});
    EXPECT_EQ(svc("property_find_set_int", {sid_a, 1, 2}), 0);
    EXPECT_EQ(h.mem.word(status_b), 0u);
    EXPECT_EQ(thr_a->request_sema->count(), signals + 2);
}

// Deleting under a live reference and a pending subscription: the request
// completes with -1, the reference is orphaned and the property goes with it.
TEST_F(svc_property, delete_with_a_live_reference_and_a_pending_subscription) {
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 1, 16), 0);
    h.run_as(thr_b);
    const u32 ref = static_cast<u32>(svc("property_attach", {sid_a, 1, 0}));
    ASSERT_GT(static_cast<s32>(ref), 0);
    h.mem.set_word(status_a, pending);
    // The subscriber is B while A does the deleting, so the completion has to signal the thread
    // that asked and not the one that is running.
    const s32 signals = thr_b->request_sema->count();
    svc("property_subscribe", {ref, status_a});

    h.run_as(thr_a);
    EXPECT_EQ(svc("property_delete", {0xFFFFFFFFu, 1}), 0);
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_a)), -1);
    EXPECT_EQ(thr_b->request_sema->count(), signals + 1);
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 1), nullptr);
    // Still held by the reference.
    EXPECT_EQ(property_count(), 1u);

    // A new define makes a new property; the orphan stays apart from it.
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 1, 16), 0);
    // One is the orphan, kept alive by B's reference; the other is the new definition under the
    // same category and key.
    EXPECT_EQ(property_count(), 2u);

    h.run_as(thr_b);
    h.mem.set_word(status_b, pending);
    // Neither call has an effect on an orphan: the word stays pending and no signal is sent.
    svc("property_subscribe", {ref, status_b});
    svc("property_cancel", {ref});
    EXPECT_EQ(h.mem.word(status_b), pending);
    EXPECT_EQ(svc("property_get_int", {ref, out_word}), -1);
    EXPECT_EQ(svc("property_get_bin", {ref, buf, 16}), -1);
    EXPECT_EQ(svc("property_set_int", {ref, 1}), -1);
    EXPECT_EQ(svc("property_set_bin", {ref, data, 4}), -1);
    // The search form goes by category and key and so reaches the new property, while the
    // reference stays bound to the old one.
    EXPECT_EQ(svc("property_find_set_bin", {sid_a, 1, data, 4}), 0);
    EXPECT_EQ(thr_b->request_sema->count(), signals + 1);

    // B is current, so the handle is resolved in the process that attached. Closing this last
    // reference frees the orphan and leaves the new property alone.
    EXPECT_GE(h.kern->close(ref), 0);
    EXPECT_EQ(property_count(), 1u);
    EXPECT_NE(service::get_prop(h.kern.get(), sid_a, 1), nullptr);
    EXPECT_TRUE(h.kern->list(object_type::prop_ref).empty());
}

// A defined property outlives its last reference, so the close leaves the count at 1. With no
// reference left, the delete then takes it to 0 immediately.
TEST_F(svc_property, delete_without_references_frees_at_once) {
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 0, 0), 0);
    const u32 ref = static_cast<u32>(svc("property_attach", {sid_a, 1, 0}));
    EXPECT_GE(h.kern->close(ref), 0);
    EXPECT_EQ(property_count(), 1u);
    EXPECT_EQ(svc("property_delete", {0xFFFFFFFFu, 1}), 0);
    EXPECT_EQ(property_count(), 0u);
}

// The owner is checked before a reference or a placeholder is made, so a refused attach leaves
// nothing to undo.
TEST_F(svc_property, attach_helper_refuses_the_kernel_table_without_leaking) {
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 0, 0), 0);
    EXPECT_EQ(epoc::svc::attach_property(h.kern.get(), sid_a, 1, owner_type::kernel), -2);
    EXPECT_EQ(svc("property_attach", {sid_a, 1, 2}), -2);
    EXPECT_EQ(svc("property_attach", {sid_a, 1, 0xFFFFFFFFu}), -2);
    EXPECT_TRUE(h.kern->list(object_type::prop_ref).empty());
    // The count is still 1, so the refused attaches took no hold on the property.
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 1)->get_access_count(), 1);
    // An owner that is refused makes no property either.
    EXPECT_EQ(svc("property_attach", {0x99, 1, 7}), -2);
    EXPECT_EQ(property_count(), 1u);
}

// Covers null and unmapped addresses, ranges that cross the end of the mapping and ranges that
// wrap past 32 bits. Each is refused with -6, and the stored 64 bytes are compared afterwards to
// show that no part of a refused set arrived.
TEST_F(svc_property, hostile_arguments_stay_inside_the_guest_buffers) {
    ASSERT_EQ(define(0xFFFFFFFFu, 1, 1, 64), 0);
    ASSERT_EQ(define(0xFFFFFFFFu, 2, 0, 0), 0);
    const u32 ref = static_cast<u32>(svc("property_attach", {sid_a, 1, 0}));
    fill(data, 64, 0x22);
    ASSERT_EQ(svc("property_set_bin", {ref, data, 64}), 0);

    // Records and buffers that do not map, or run off the mapping.
    EXPECT_EQ(svc("property_define", {0xFFFFFFFFu, 3, 0}), -6);
    EXPECT_EQ(svc("property_define", {0xFFFFFFFFu, 3, 0x90000}), -6);
    // The address itself is mapped, but only 4 bytes remain there and the record is longer, so
    // checking the start alone would not do.
    EXPECT_EQ(svc("property_define", {0xFFFFFFFFu, 3, page_end}), -6);
    EXPECT_EQ(service::get_prop(h.kern.get(), sid_a, 3), nullptr);
    EXPECT_EQ(svc("property_get_bin", {ref, 0, 64}), -6);
    EXPECT_EQ(svc("property_get_bin", {ref, page_end, 64}), -6);
    // The address is good and only the size is wrong. It is refused even though no more than the
    // 64 stored bytes would be copied.
    EXPECT_EQ(svc("property_get_bin", {ref, buf, 0x80000000u}), -6);
    EXPECT_EQ(svc("property_find_get_bin", {sid_a, 1, page_end, 64}), -6);
    EXPECT_EQ(svc("property_find_get_bin", {sid_a, 1, buf, 0xFFFFFFFFu}), -6);
    EXPECT_EQ(svc("property_set_bin", {ref, page_end, 64}), -6);
    // 0xFFFFFFF0 + 64 wraps to 0x30 in 32 bits, so an end computed that way would lie below the
    // start.
    EXPECT_EQ(svc("property_set_bin", {ref, 0xFFFFFFF0u, 64}), -6);
    EXPECT_EQ(svc("property_find_set_bin", {sid_a, 1, 0, 8}), -6);
    const u32 ref_int = static_cast<u32>(svc("property_attach", {sid_a, 2, 0}));
    EXPECT_EQ(svc("property_get_int", {ref_int, 0}), -6);
    EXPECT_EQ(svc("property_find_get_int", {sid_a, 2, 0xFFFFFFFEu}), -6);
    // At 0x1FFFE two bytes of the word are mapped and two are not.
    EXPECT_EQ(svc("property_find_get_int", {sid_a, 2, page_end + 2}), -6);
    // Nothing changed by the refused writes.
    EXPECT_EQ(svc("property_get_bin", {ref, buf, 64}), 64);
    EXPECT_EQ(bytes_at(buf, 64), std::vector<u8>(64, 0x22));

    // Unaligned words are fine.
    EXPECT_EQ(svc("property_find_set_int", {sid_a, 2, 0x01020304}), 0);
    EXPECT_EQ(svc("property_find_get_int", {sid_a, 2, out_word + 1}), 0);
    EXPECT_EQ(bytes_at(out_word + 1, 4), (std::vector<u8>{4, 3, 2, 1}));
    put_info(0, 0);
    std::vector<u8> rec(sizeof(epoc::property_info));
    h.mem.read(info_rec, rec.data(), rec.size());
    // Moves the same record up by one byte, so its fields no longer sit on their natural
    // boundaries.
    h.mem.write(info_rec + 1, rec.data(), rec.size());
    EXPECT_EQ(svc("property_define", {0xFFFFFFFFu, 4, info_rec + 1}), 0);

    // Handles of other objects, or none, and a status word of 0.
    const u32 thread_handle = h.kern->open_handle(thr_b, owner_type::process);
    // `thread_handle` is a live handle to an object of another type, so the lookup has to check
    // the type and not just whether the handle exists. It gives the same -1 as the values that
    // name nothing.
    for (u32 handle : {0u, 0xFFFFFFFFu, thread_handle, 0xFFFF8000u, 0x12345u}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(svc("property_get_int", {handle, out_word}), -1);
        EXPECT_EQ(svc("property_set_int", {handle, 1}), -1);
        EXPECT_EQ(svc("property_get_bin", {handle, buf, 8}), -1);
        EXPECT_EQ(svc("property_set_bin", {handle, data, 8}), -1);
        svc("property_subscribe", {handle, status_a});
        svc("property_cancel", {handle});
    }
    // The raw pointer stays valid to the end because key 1 is not deleted in this test.
    auto *prop = service::get_prop(h.kern.get(), sid_a, 1);
    svc("property_subscribe", {ref, 0});
    EXPECT_EQ(prop->subscriber_count(), 0u);
    svc("property_subscribe", {ref, 0});
    EXPECT_EQ(prop->subscriber_count(), 0u);
    // A status word that does not map is queued and dropped without harm.
    svc("property_subscribe", {ref, 0x90000});
    // The set completes the queued request. Its status word cannot be written, yet the set
    // succeeds and the subscriber is removed.
    EXPECT_EQ(svc("property_set_bin", {ref, data, 4}), 0);
    EXPECT_EQ(prop->subscriber_count(), 0u);
    EXPECT_GE(h.kern->close(ref), 0);
}

TEST_F(svc_property, log_lines) {
    // Has to exist before the calls whose lines it collects. Lines gather over the whole test, so
    // the categories 0x42 and 0x44 help to tell the steps apart.
    tavrin::kernel::test::sync_log_capture log;
    EXPECT_EQ(define(0xFFFFFFFFu, 1, 7, 0), -2);
    EXPECT_TRUE(log.has("warning", "Unknown property type, exit with epoc::error_general.")) << log.text();
    EXPECT_EQ(define(0xFFFFFFFFu, 1, 1, 4), 0);
    // The line shows 0x1000a and not 0xffffffff, so the caller's id is substituted before the line
    // is logged.
    EXPECT_TRUE(log.has("trace", "Define to property with category: 0x1000a, key: 0x1, type: bin")) << log.text();
    EXPECT_GT(svc("property_attach", {0x42, 0x43, 0}), 0);
    EXPECT_TRUE(log.has("trace", "Attach to property with category: 0x42, key: 0x43"));
    EXPECT_TRUE(log.has("warning", "Property (0x42, 0x43) has not been defined before, undefined behavior may rise"));
    EXPECT_EQ(svc("property_find_get_int", {0x42, 0x43, out_word}), -1);
    EXPECT_TRUE(log.has("warning", "Property not found: category = 0x42, key = 0x43"));
    // The search that sets is silent when it finds nothing, unlike the one that reads. Category
    // 0x44 appears in no other step, so a line with it could only come from here.
    EXPECT_EQ(svc("property_find_set_int", {0x44, 0x43, 1}), -1);
    EXPECT_FALSE(log.contains("0x44"));
}
