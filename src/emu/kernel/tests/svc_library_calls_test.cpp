// Library, DLL and code-segment calls over loaded E32 images and a ROM tree.
#include "codeseg_fixture.h"
#include "libmanager_world.h"

#include <bridge/guest_copy.h>
#include <fmt/format.h>
#include <kernel/library.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>
#include <kernel/svc/library_calls.h>
#include <kernel/thread.h>
#include <loader/rom.h>

#include <string>
#include <vector>

namespace tavrin::kernel::test {
namespace {

guest_path gp(const std::string &s) { return guest_path::from_utf8(s); }

// A DLL whose entry point returns at once and whose export 1 is that code;
// it imports ordinal 1 of each named DLL.
guestkit::e32_file dll_image(u32 uid3, const std::vector<std::string> &imports, u32 uid1 = 0x10000079) {
    // Builds four words of code: the first two hold the same return instruction and the rest are
    // zero. Export 1 names word 0 and the entry point names word 1, so a test can tell a looked-up
    // export from an entry point by their 4-byte difference.
    guestkit::e32_content c;
    c.uid1 = uid1;
    c.uid2 = 0x1000008d;
    c.uid3 = uid3;
    c.code = words_to_bytes({0xE12FFF1E, 0xE12FFF1E, 0, 0});
    c.entry = c.code_base + 4;
    c.exports = {c.code_base};
    // These sizes are checked again through library_get_memory_info: 4 bytes of initialised data,
    // then 8 uninitialised bytes starting 4 past the data base. Changing either one means changing
    // that test too.
    c.data = {1, 2, 3, 4};
    c.bss_size = 8;
    for (const auto &name : imports) {
        c.imports.push_back({name, {1}});
    }
    guestkit::e32_options o;
    // The DLL option is cleared only for uid1 0x1000007A, which chain_world passes for app.exe;
    // images that keep the default uid1 are written as DLLs.
    o.dll = uid1 != 0x1000007A;
    return guestkit::write_e32(c, o);
}

// A process of the world, current on the scheduler, with a scratch chunk
// whose last page is left uncommitted.
struct lib_world {
    lm_world w;
    // Null until start_plain or start_with has run. The guest memory helpers below go through pr,
    // so a test must start a process before it calls put, word or make_buf.
    process *pr = nullptr;
    thread *thr = nullptr;
    chunk *scratch = nullptr;
    address base = 0;
    address hole = 0; // first unmapped byte after the scratch pages

    // The version picks which behaviour is under test: 6 is used for the first generation, 9 for
    // epoc91, and 13 for epoc95, where reporting is a separate step.
    explicit lib_world(int ver = 12)
        : w(ver) {}
    // Tests register a pointer to the ROM held inside w. The destructor body runs before members
    // are destroyed, so the registration is dropped while both the kernel and the ROM still exist.
    ~lib_world() { epoc::svc::set_loaded_rom(w.kern.get(), nullptr); }

    kernel_system *k() { return w.kern.get(); }

    // Makes the thread current, because the calls under test take just the kernel and act on the
    // current process and thread. The thread is taken out of its wait before the switch to it.
    void enter(process *p, thread *t) {
        pr = p;
        thr = t;
        auto *sched = k()->get_thread_scheduler();
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
        // Two pages are committed out of a maximum of three, so accesses below hole succeed and
        // those at hole fail. An address such as hole - 4 gives a buffer with exactly four usable
        // bytes.
        scratch = k()->create<chunk>(w.mem.get(), pr, "scratch", 0, 0x2000, 0x3000, prot::read_write,
                                     chunk_type::normal, chunk_access::local, chunk_attrib::none);
        base = scratch->base(pr);
        hole = base + 0x2000;
        // A fatal assertion in a helper returns from that helper alone; the calling test carries
        // on unless it checks for the failure itself.
        ASSERT_NE(base, 0u);
    }
    // Starts a process without a primary code segment, so none of the chain's DLLs has been
    // started in it. A library attached here hands out its dependencies as well as itself.
    void start_plain() {
        process *p = w.make_process("plain");
        thread *t = k()->create<thread>(w.mem.get(), &w.timing, p, access_type::local_access, "main", 0x1000,
                                        0x1000, 0x1000, 0x4000, false, 0, 0, 0);
        t->increase_access_count();
        enter(p, t);
    }
    // Starts a process on a loaded executable and uses the primary thread made with it. Its import
    // tree belongs to the process from the start, which is what static_call_list walks.
    void start_with(codeseg *cs) {
        process *p = w.make_process("app");
        ASSERT_TRUE(p->construct_with_codeseg(cs, 0x2000, 0x1000, 0x10000, 350));
        enter(p, p->primary_thread);
    }

    void put(address at, u32 v) { ASSERT_TRUE(hle::write_guest_value(pr, at, v)); }
    // A failed read gives a marker value rather than stopping the test, so comparing it with an
    // ordinary expected word fails visibly.
    u32 word(address at) { return hle::read_guest_value<u32>(pr, at).value_or(0xDEADDEAD); }
    std::vector<u32> words(address at, u32 n) {
        std::vector<u32> out(n);
        EXPECT_TRUE(hle::read_guest(pr, at, out.data(), n * 4));
        return out;
    }
    // A modifiable buffer descriptor of 8-bit or 16-bit characters.
    address make_buf(address at, u32 max_length, u32 length = 0) {
        // The top four bits hold descriptor type 3 and the low bits the current length; the
        // maximum follows at +4 and the text at +8. With max_length 64 and length 0 the two words
        // are 0x30000000 and 0x40.
        put(at, (3u << 28) | length);
        put(at + 4, max_length);
        return at;
    }
    std::string text8(address des) {
        // Masks off the type bits, so 0x30000005 gives length 5, and then reads that many bytes
        // from +8. The result therefore reflects the length the call left in the descriptor.
        const u32 len = word(des) & 0xFFFFFF;
        std::string s(len, '\0');
        hle::read_guest(pr, des + 8, s.data(), len);
        return s;
    }
    std::u16string text16(address des) {
        const u32 len = word(des) & 0xFFFFFF;
        std::u16string s(len, u'\0');
        // The length counts characters, so twice as many bytes are read.
        hle::read_guest(pr, des + 8, s.data(), len * 2);
        return s;
    }
    address make_const8(address at, const std::string &text) {
        // A constant descriptor has type 0 in its top bits, so the first word is just the length.
        // It has no maximum word, which puts the text at +4 and not at +8 as in make_buf.
        put(at, static_cast<u32>(text.size()));
        if (!text.empty()) {
            EXPECT_TRUE(hle::write_guest(pr, at + 4, text.data(), text.size()));
        }
        return at;
    }
    u32 handle_of(kernel_obj *obj) { return k()->open_handle(obj, owner_type::process); }
};

// app.exe -> a.dll -> b.dll -> c.dll, all E32 files on C:.
struct chain_world : lib_world {
    codeseg *app = nullptr, *a = nullptr, *b = nullptr, *c = nullptr;

    explicit chain_world(int ver = 12)
        : lib_world(ver) {
        // Each file is in place before app.exe is loaded, since loading it has to resolve the
        // imports. d.dll is only written here; tests load it later to get a segment that shares
        // b.dll with the running process.
        w.put_c("sys/bin/c.dll", dll_image(0xE00000C0, {}).bytes);
        w.put_c("sys/bin/b.dll", dll_image(0xE00000B0, {"c.dll"}).bytes);
        w.put_c("sys/bin/a.dll", dll_image(0xE00000A0, {"b.dll"}).bytes);
        w.put_c("sys/bin/d.dll", dll_image(0xE00000D0, {"b.dll"}).bytes);
        w.put_c("sys/bin/app.exe", dll_image(0xE0000011, {"a.dll"}, 0x1000007A).bytes);
        app = w.lm()->load(gp("C:\\sys\\bin\\app.exe"));
        // Nothing loads these three by name: they are found because loading app.exe brought its
        // imports in.
        a = w.find_codeseg("a.dll");
        b = w.find_codeseg("b.dll");
        c = w.find_codeseg("c.dll");
    }
    // Fatal assertions cannot be used in a constructor, so each test asserts this first. Without
    // it a failed load would surface as a null dereference.
    bool loaded() const { return app && a && b && c; }
    // Process start-up reports the primary tree; back to merely attached.
    void unreport() {
        // Needs start_with to have run: it dereferences the attach record of each segment for pr,
        // and that record exists once the tree is attached to the process.
        for (codeseg *cs : {app, a, b, c}) {
            cs->get_attach_record(pr)->state = codeseg_state::attached;
        }
    }
};

TEST(svc_library_static_call_list, dependencies_come_first_in_chain_order) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_with(cw.app);
    cw.unreport();
    const address count = cw.base, list = cw.base + 0x100;
    // The count word goes both ways: it holds the room in the list on entry and the number of
    // entry points on return. Here 16 is more than enough for the four segments.
    cw.put(count, 16);
    ASSERT_EQ(epoc::static_call_list(cw.k(), count, list), 0);
    ASSERT_EQ(cw.word(count), 4u);
    // Deepest dependency first: app imports a, a imports b and b imports c, so c must be
    // initialised before b, b before a, and app comes last.
    const std::vector<u32> expected = {cw.c->get_entry_point(cw.pr), cw.b->get_entry_point(cw.pr),
                                       cw.a->get_entry_point(cw.pr), cw.app->get_entry_point(cw.pr)};
    EXPECT_EQ(cw.words(list, 4), expected);
    for (u32 ep : expected) {
        EXPECT_NE(ep, 0u);
    }
    // Up to epoc94 the call reports the tree attached.
    for (codeseg *cs : {cw.app, cw.a, cw.b, cw.c}) {
        EXPECT_EQ(cs->state_with(cw.pr), codeseg_state::attach_reported) << cs->name();
        // The walk over the tree must leave no mark set on a segment once the call returns.
        EXPECT_FALSE(cs->is_marked());
    }
    // Every entry point is handed out once per process.
    cw.put(count, 16);
    // The room is offered afresh, so a count of 0 means there was nothing left to hand out, not
    // that the list was full.
    ASSERT_EQ(epoc::static_call_list(cw.k(), count, list), 0);
    EXPECT_EQ(cw.word(count), 0u);
}

TEST(svc_library_static_call_list, a_small_count_truncates_and_stays) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_with(cw.app);
    const address count = cw.base, list = cw.base + 0x100;
    // Room for two out of four. There is no unreport here, so handing out entry points does not
    // depend on the segments being merely attached; unreport serves the tests that watch the state
    // change.
    cw.put(count, 2);
    // Offset 8 is the third slot, just past the room offered. The marker shows that truncation
    // stops the copy itself and does not merely lower the count.
    cw.put(list + 8, 0x5A5A5A5A);
    ASSERT_EQ(epoc::static_call_list(cw.k(), count, list), 0);
    EXPECT_EQ(cw.word(count), 2u);
    EXPECT_EQ(cw.words(list, 2), (std::vector<u32>{cw.c->get_entry_point(cw.pr), cw.b->get_entry_point(cw.pr)}));
    EXPECT_EQ(cw.word(list + 8), 0x5A5A5A5Au);
}

TEST(svc_library_static_call_list, a_negative_count_copies_nothing) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_with(cw.app);
    // Count or list words that do not resolve.
    cw.put(cw.base, 4);
    EXPECT_EQ(epoc::static_call_list(cw.k(), cw.hole, cw.base + 0x100), -6);
    // Four entries need 16 bytes and only 4 are mapped at hole - 4. The call fails as a whole, and
    // the count word keeps its 4.
    EXPECT_EQ(epoc::static_call_list(cw.k(), cw.base, cw.hole - 4), -6);
    EXPECT_EQ(cw.word(cw.base), 4u);
    // As a signed number this is below zero, so it is taken as no room at all. It is not an error:
    // the call returns 0, sets the count to 0 and leaves the marker in the list alone.
    cw.put(cw.base, 0x80000000u);
    cw.put(cw.base + 0x100, 0x5A5A5A5A);
    EXPECT_EQ(epoc::static_call_list(cw.k(), cw.base, cw.base + 0x100), 0);
    EXPECT_EQ(cw.word(cw.base), 0u);
    EXPECT_EQ(cw.word(cw.base + 0x100), 0x5A5A5A5Au);
}

TEST(svc_library_static_call_list, from_epoc95_the_report_waits_for_static_call_done) {
    chain_world cw(13);
    ASSERT_TRUE(cw.loaded());
    cw.start_with(cw.app);
    cw.unreport();
    cw.put(cw.base, 16);
    // The entry points are handed out as in older versions, but the segments stay attached. They
    // become reported only when static_call_done runs.
    ASSERT_EQ(epoc::static_call_list(cw.k(), cw.base, cw.base + 0x100), 0);
    EXPECT_EQ(cw.word(cw.base), 4u);
    EXPECT_EQ(cw.a->state_with(cw.pr), codeseg_state::attached);
    epoc::static_call_done(cw.k());
    for (codeseg *cs : {cw.app, cw.a, cw.b, cw.c}) {
        EXPECT_EQ(cs->state_with(cw.pr), codeseg_state::attach_reported) << cs->name();
    }
}

TEST(svc_library_attach, a_dll_hands_out_only_what_is_new_then_nothing) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_with(cw.app);
    const address count = cw.base, list = cw.base + 0x100;
    cw.put(count, 16);
    // Uses up the entry points of the primary tree, b.dll and c.dll among them, so that the attach
    // below has only d.dll left to offer.
    ASSERT_EQ(epoc::static_call_list(cw.k(), count, list), 0);

    codeseg *d = cw.w.lm()->load(gp("d.dll"));
    ASSERT_NE(d, nullptr);
    auto *lib = cw.k()->create<library>(d);
    const u32 handle = cw.handle_of(lib);
    cw.put(count, 16);
    ASSERT_EQ(epoc::library_attach(cw.k(), handle, count, list), 0);
    // b.dll and c.dll were started with the process.
    ASSERT_EQ(cw.word(count), 1u);
    EXPECT_EQ(cw.word(list), d->get_entry_point(cw.pr));
    // Attaching is in two steps here: library_attach hands out the entry points and leaves the
    // segment attached, and library_attached then moves it to reported.
    EXPECT_EQ(d->state_with(cw.pr), codeseg_state::attached);
    EXPECT_EQ(epoc::library_attached(cw.k(), handle), 0);
    EXPECT_EQ(d->state_with(cw.pr), codeseg_state::attach_reported);

    cw.put(count, 16);
    // The marker shows that an attach with nothing new leaves the list unwritten, while still
    // returning 0 and a count of 0.
    cw.put(list, 0x77);
    EXPECT_EQ(epoc::library_attach(cw.k(), handle, count, list), 0);
    EXPECT_EQ(cw.word(count), 0u);
    EXPECT_EQ(cw.word(list), 0x77u);
}

// On the first generation the third argument is the address of a word that
// holds the list's address, and the attach reports the library at once.
TEST(svc_library_attach, the_first_generation_list_argument_holds_the_list_address) {
    lib_world lw(6);
    image_plan dp;
    dp.name = "dep.dll";
    dp.entry = 0x20;
    codeseg *dep = make_codeseg(lw.k(), dp);
    image_plan lp;
    lp.name = "lib.dll";
    lp.exports = {0x8010};
    codeseg *seg = make_codeseg(lw.k(), lp);
    // The import names no ordinals; it is there to make dep a dependency of seg, which puts dep's
    // entry point first in the list.
    add_import(seg, dep, {});
    lw.start_plain();
    const u32 handle = lw.handle_of(lw.k()->create<library>(seg));
    const address count = lw.base, holder = lw.base + 0x10, list = lw.base + 0x100;
    lw.put(count, 8);
    // One more step of indirection: holder contains base + 0x100, and the entry points must land
    // there, not at holder itself.
    lw.put(holder, list);
    ASSERT_EQ(epoc::library_attach(lw.k(), handle, count, holder), 0);
    ASSERT_EQ(lw.word(count), 2u);
    EXPECT_EQ(lw.words(list, 2), (std::vector<u32>{dep->get_entry_point(lw.pr), seg->get_entry_point(lw.pr)}));
    EXPECT_EQ(seg->state_with(lw.pr), codeseg_state::attach_reported);
    EXPECT_EQ(dep->state_with(lw.pr), codeseg_state::attach_reported);

    // A holder word that does not resolve, or one naming unmapped memory.
    const u32 again = lw.handle_of(lw.k()->create<library>(seg));
    lw.put(count, 8);
    {
        log_capture log;
        EXPECT_EQ(epoc::library_attach(lw.k(), again, count, lw.hole), -6);
        EXPECT_TRUE(log.contains(fmt::format("Entry point list for libraries has invalid address = 0x{:X}", lw.hole)));
    }
    EXPECT_EQ(lw.word(count), 8u);
    const u32 third = lw.handle_of(lw.k()->create<library>(seg));
    // Now the holder word itself can be read, but the address in it cannot be used as a list. Both
    // levels have to be checked.
    lw.put(holder, lw.hole);
    EXPECT_EQ(epoc::library_attach(lw.k(), third, count, holder), -6);
}

TEST(svc_library_attach, bad_handles_and_lists) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_plain();
    const address count = cw.base, list = cw.base + 0x100;
    cw.put(count, 4);
    // Not a library: the process itself, a chunk, nothing.
    for (u32 handle : {0xFFFF8000u, cw.handle_of(cw.scratch), 0x12345u, 0u}) {
        EXPECT_EQ(epoc::library_attach(cw.k(), handle, count, list), -8) << handle;
        EXPECT_EQ(epoc::library_attached(cw.k(), handle), -8);
        EXPECT_EQ(epoc::library_get_memory_info(cw.k(), handle, list), -8);
        EXPECT_EQ(epoc::library_entry_point(cw.k(), handle), -8);
        // The lookups return an address, so failure is 0 and not an error code. The zuv1 form
        // takes the ordinal first and the handle second.
        EXPECT_EQ(epoc::library_lookup(cw.k(), handle, 1), 0);
        EXPECT_EQ(epoc::library_lookup_zuv1(cw.k(), 1, handle), 0);
    }
    auto *lib = cw.k()->create<library>(cw.a);
    const u32 handle = cw.handle_of(lib);
    // A count word that does not resolve leaves the library unattached.
    EXPECT_EQ(epoc::library_attach(cw.k(), handle, cw.hole, list), -6);
    EXPECT_FALSE(lib->is_attached());
    // A list that does not resolve is refused before anything happens: the
    // library stays unattached and the count word as the guest left it.
    cw.put(count, 8);
    {
        log_capture log;
        EXPECT_EQ(epoc::library_attach(cw.k(), handle, count, cw.hole), -6);
        EXPECT_TRUE(log.contains("Entry point list for libraries has invalid address = 0x"));
    }
    EXPECT_EQ(cw.word(count), 8u);
    EXPECT_FALSE(lib->is_attached());
    // So is a list whose room (the count) runs past the mapping.
    cw.put(count, 0x40000000);
    // 0x40000000 entries of 4 bytes make 0x100000000 bytes, which wraps to 0 in 32 bits. The size
    // has to be worked out in a wider type, or this list would pass as an empty one.
    EXPECT_EQ(epoc::library_attach(cw.k(), handle, count, list), -6);
    EXPECT_EQ(cw.word(count), 0x40000000u);
    EXPECT_FALSE(lib->is_attached());
    // With a good list the same library then hands out its entry points.
    cw.put(count, 8);
    EXPECT_EQ(epoc::library_attach(cw.k(), handle, count, list), 0);
    // Three entry points, for c, b and a: start_plain gave the process no primary tree, so none of
    // them had been handed out. It also shows that the refused attempts above used nothing up.
    EXPECT_EQ(cw.word(count), 3u);
    EXPECT_TRUE(lib->is_attached());
    // A library whose segment is not attached to the caller.
    auto *unattached = cw.k()->create<library>(cw.w.lm()->load(gp("d.dll")));
    // The handle is good and the object is a library, but library_attach was not called first, so
    // the answer is -2 and not the -8 of a bad handle.
    EXPECT_EQ(epoc::library_attached(cw.k(), cw.handle_of(unattached)), -2);
}

TEST(svc_library_objects, lookups_names_uids_and_layout_of_a_library) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_plain();
    auto *lib = cw.k()->create<library>(cw.b);
    const u32 handle = cw.handle_of(lib);
    const address count = cw.base;
    cw.put(count, 8);
    ASSERT_EQ(epoc::library_attach(cw.k(), handle, count, cw.base + 0x100), 0);
    ASSERT_EQ(epoc::library_attached(cw.k(), handle), 0);

    // dll_image exports the first code word, so ordinal 1 resolves to the start of the segment's
    // code in this process. Ordinal 2 is past the one export and gives 0.
    EXPECT_EQ(static_cast<u32>(epoc::library_lookup(cw.k(), handle, 1)), cw.b->get_code_run_addr(cw.pr));
    EXPECT_EQ(epoc::library_lookup(cw.k(), handle, 2), 0);
    EXPECT_EQ(epoc::library_lookup_zuv1(cw.k(), 1, handle), epoc::library_lookup(cw.k(), handle, 1));
    EXPECT_EQ(static_cast<u32>(epoc::library_entry_point(cw.k(), handle)), cw.b->get_entry_point(cw.pr));

    const address uids = cw.base + 0x200;
    epoc::library_type(cw.k(), handle, uids);
    EXPECT_EQ(cw.words(uids, 3), (std::vector<u32>{0x10000079, 0x1000008d, 0xE00000B0}));
    // Clears the third word so that the next check sees what library_type_zuv1 wrote and not what
    // the call before it left behind.
    cw.put(uids + 8, 0);
    epoc::library_type_zuv1(cw.k(), uids, handle);
    EXPECT_EQ(cw.word(uids + 8), 0xE00000B0u);
    {
        log_capture log;
        // library_type returns nothing, so the log is where a refusal can be seen.
        epoc::library_type(cw.k(), 0x4444, uids);
        EXPECT_TRUE(log.contains("Invalid library handle 0x4444 or UID type buffer"));
        // Three UIDs take 12 bytes and only 4 are mapped here.
        epoc::library_type(cw.k(), handle, cw.hole - 4);
        EXPECT_TRUE(log.contains("or UID type buffer"));
    }

    const address name8 = cw.make_buf(cw.base + 0x300, 64), name16 = cw.make_buf(cw.base + 0x400, 64);
    epoc::library_filename(cw.k(), handle, name8);
    EXPECT_EQ(cw.text8(name8), cw.b->get_full_path().utf8());
    EXPECT_EQ(guest_path::from_utf8(cw.text8(name8)), gp("C:\\sys\\bin\\b.dll"));
    // The two forms differ in more than argument order: library_filename fills an 8-bit descriptor
    // here and the zuv1 form a 16-bit one.
    epoc::library_filename_zuv1(cw.k(), name16, handle);
    EXPECT_EQ(cw.text16(name16), cw.b->get_full_path().text());
    // Too small: unchanged.
    const address tiny = cw.make_buf(cw.base + 0x500, 4, 2);
    epoc::library_filename(cw.k(), handle, tiny);
    EXPECT_EQ(cw.word(tiny) & 0xFFFFFF, 2u);

    const address info = cw.base + 0x600;
    ASSERT_EQ(epoc::library_get_memory_info(cw.k(), handle, info), 0);
    const auto mi = hle::read_guest_value<memory_info>(cw.pr, info);
    ASSERT_TRUE(mi);
    EXPECT_EQ(mi->code_base, cw.b->get_code_run_addr(cw.pr));
    EXPECT_EQ(mi->code_size, cw.b->get_text_size());
    EXPECT_EQ(mi->initialised_data_base, cw.b->get_data_run_addr(cw.pr));
    EXPECT_EQ(mi->initialised_data_size, 4u);
    EXPECT_EQ(mi->uninitialised_data_base, mi->initialised_data_base + 4);
    EXPECT_EQ(mi->uninitialised_data_size, 8u);
    // The record does not fit in the 16 bytes left before the hole, so the call fails instead of
    // writing part of it.
    EXPECT_EQ(epoc::library_get_memory_info(cw.k(), handle, cw.hole - 16), -6);
    EXPECT_EQ(epoc::library_get_memory_info(cw.k(), handle, 0), -6);
}

TEST(svc_library_objects, detach_hands_out_released_entry_points_then_ends) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_plain();
    auto *lib = cw.k()->create<library>(cw.b);
    const u32 handle = cw.handle_of(lib);
    cw.put(cw.base, 8);
    ASSERT_EQ(epoc::library_attach(cw.k(), handle, cw.base, cw.base + 0x100), 0);
    // Closing the handle releases b.dll and its dependency c.dll. Their entry points are queued
    // for the current thread, where library_detach picks them up.
    ASSERT_GE(cw.k()->close(handle), 0);
    ASSERT_EQ(released_code_of(cw.k(), cw.thr).size(), 2u);

    const address count = cw.base, list = cw.base + 0x100;
    // Room for one of the two: library_detach hands out what fits and keeps the rest for the next
    // call, so a caller can loop with a small list.
    cw.put(count, 1);
    ASSERT_EQ(epoc::library_detach(cw.k(), count, list), 0);
    ASSERT_EQ(cw.word(count), 1u);
    const u32 first = cw.word(list);
    cw.put(count, 8);
    ASSERT_EQ(epoc::library_detach(cw.k(), count, list), 0);
    ASSERT_EQ(cw.word(count), 1u);
    const u32 second = cw.word(list);
    std::vector<u32> got{first, second};
    // The order of release is not part of this check, so both sides are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::vector<u32> want{cw.b->get_entry_point(cw.pr), cw.c->get_entry_point(cw.pr)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    cw.put(count, 8);
    // -25 marks the end of the queue and comes with a count of 0. The segment is let go afterwards
    // by library_detached, after which its state for the process is none.
    EXPECT_EQ(epoc::library_detach(cw.k(), count, list), -25);
    EXPECT_EQ(cw.word(count), 0u);
    EXPECT_EQ(epoc::library_detached(cw.k()), 0);
    EXPECT_EQ(cw.b->state_with(cw.pr), codeseg_state::none);
    // The count address is checked before the queue, so an unreadable one gives -6 even though
    // nothing is left to hand out.
    EXPECT_EQ(epoc::library_detach(cw.k(), cw.hole, list), -6);
}

TEST(svc_library_objects, the_dll_lock_is_the_process_mutex) {
    chain_world lw;
    ASSERT_TRUE(lw.loaded());
    lw.start_with(lw.app);
    ASSERT_NE(lw.pr->dll_lock, nullptr);
    EXPECT_EQ(epoc::wait_dll_lock(lw.k()), 0);
    // The wait takes the free lock at once, so the current thread becomes its holder; the release
    // that follows leaves it with no holder.
    EXPECT_EQ(lw.pr->dll_lock->holder(), lw.thr);
    EXPECT_EQ(epoc::release_dll_lock(lw.k()), 0);
    EXPECT_EQ(lw.pr->dll_lock->holder(), nullptr);
    EXPECT_EQ(epoc::library_load_prepare(lw.k()), 0u);
    EXPECT_EQ(epoc::library_entry_call_start(lw.k(), 0x1234), 0u);
}

// Module paths.

TEST(svc_library_module, an_address_in_a_rom_file_names_its_path) {
    lib_world lw;
    lw.w.mount_rom({file_item("\\sys\\bin\\euser.dll", std::vector<u8>(300, 0xAA)),
                    file_item("\\sys\\data\\other.txt", std::vector<u8>(16, 0x11))});
    ASSERT_TRUE(lw.w.rom);
    lw.start_plain();
    // The kernel is given a pointer to the ROM inside the world, not one owned by this test body;
    // it is cleared below and again in the destructor.
    epoc::svc::set_loaded_rom(lw.k(), &*lw.w.rom);
    const auto *euser = lw.w.placed("\\sys\\bin\\euser.dll");
    ASSERT_NE(euser, nullptr);
    const auto *other = lw.w.placed("\\sys\\data\\other.txt");
    ASSERT_NE(other, nullptr);

    const address des8 = lw.make_buf(lw.base, 128), des16 = lw.make_buf(lw.base + 0x200, 128);
    // First byte, a middle one and the last one. With a size of 300 the last address that counts
    // is address + 299.
    for (u32 addr : {euser->address, euser->address + 150, euser->address + euser->size - 1}) {
        EXPECT_EQ(epoc::get_module_name_from_address(lw.k(), static_cast<s32>(addr), des8), 0);
        EXPECT_EQ(lw.text8(des8), "Z:\\sys\\bin\\euser.dll");
    }
    epoc::user_svr_dll_filename(lw.k(), static_cast<s32>(other->address + 3), des16);
    EXPECT_EQ(lw.text16(des16), u"Z:\\sys\\data\\other.txt");
    {
        log_capture log;
        // Resets the length to 0 and leaves the maximum at +4 as it was, so the name checked below
        // must have been written by dll_filename and not by the loop above.
        lw.put(des8, 3u << 28);
        epoc::dll_filename(lw.k(), static_cast<s32>(euser->address), des8);
        EXPECT_EQ(lw.text8(des8), "Z:\\sys\\bin\\euser.dll");
        EXPECT_TRUE(log.contains("with name: Z:\\sys\\bin\\euser.dll"));
    }

    // Past the end of a file that nothing follows: no module.
    const u32 after = other->address + other->size;
    // Makes sure the address just past other.txt does not happen to fall inside euser.dll, which
    // would make it a valid module address.
    ASSERT_FALSE(euser->address <= after && after < euser->address + euser->size);
    // A length of 5 serves as a marker: neither of the two failed lookups may change the
    // descriptor.
    lw.put(des8, (3u << 28) | 5);
    {
        log_capture log;
        EXPECT_EQ(epoc::get_module_name_from_address(lw.k(), static_cast<s32>(after), des8), -1);
        EXPECT_TRUE(log.contains("No module contains address 0x"));
        epoc::dll_filename(lw.k(), static_cast<s32>(after), des8);
        EXPECT_TRUE(log.contains("Unable to find DLL name for address: 0x"));
    }
    EXPECT_EQ(lw.word(des8) & 0xFFFFFF, 5u);
    EXPECT_EQ(epoc::get_module_name_from_address(lw.k(), static_cast<s32>(euser->address), lw.hole), -6);

    // The ROM's own records.
    EXPECT_EQ(static_cast<u32>(epoc::user_svr_rom_header_address(lw.k())), lw.w.rom->header.rom_base);
    // Header offset 148 holds the root directory list's address.
    EXPECT_EQ(static_cast<u32>(epoc::user_svr_rom_root_dir_address(lw.k())),
              word_at(lw.w.rom_image.bytes.data() + 148));
    // Rules out the case where the comparison above holds only because both sides are 0.
    EXPECT_NE(epoc::user_svr_rom_root_dir_address(lw.k()), 0);
    EXPECT_EQ(lw.w.rom->header.rom_base, lw.w.rom_base);
    epoc::svc::set_loaded_rom(lw.k(), nullptr);
    EXPECT_EQ(epoc::user_svr_rom_header_address(lw.k()), 0);
    EXPECT_EQ(epoc::user_svr_rom_root_dir_address(lw.k()), 0);
    // Without a registered ROM, an address that named euser.dll a moment ago belongs to no module.
    EXPECT_FALSE(epoc::get_dll_full_path(lw.k(), euser->address));
}

TEST(svc_library_module, rom_search_is_depth_first_files_before_subdirectories) {
    loader::rom_dir leaf;
    leaf.name = u"bin";
    // The entry covers 0x100 bytes from 0x1000, so its last address is 0x10FF. The 0x10-byte
    // top.txt starts at the same address and overlaps it on purpose.
    leaf.entries.push_back({0x100, 0x1000, 0, 3, u"a.dll", std::nullopt});
    loader::rom_dir root;
    root.entries.push_back({0x10, 0x1000, 0, 5, u"top.txt", std::nullopt});
    // A directory entry whose range covers the address is not a file.
    root.entries.push_back({0x2000, 0x0, loader::rom_entry_attrib_directory, 3, u"sys", std::nullopt});
    root.subdirs.push_back(leaf);
    guest_path out = gp("untouched");
    // 0x1008 lies in both files: top.txt covers 0x1000 to 0x100F. The root's own file wins because
    // it is tried before the subdirectory.
    EXPECT_TRUE(epoc::find_rom_entry_containing_addr(root, gp("Z:\\"), 0x1008, out));
    EXPECT_EQ(out.utf8(), "Z:\\top.txt");
    // 0x10FF is past top.txt, so the search goes down into the subdirectory. The path is built
    // from the subdirectory's own name, bin, and not from the sys entry.
    EXPECT_TRUE(epoc::find_rom_entry_containing_addr(root, gp("Z:\\"), 0x10FF, out));
    EXPECT_EQ(out.utf8(), "Z:\\bin\\a.dll");
    out = gp("untouched");
    // Both 0x1100 and 0x0FFF fall only within the directory entry's range, 0 to 0x1FFF. The search
    // must report failure and leave the output path as it was.
    EXPECT_FALSE(epoc::find_rom_entry_containing_addr(root, gp("Z:\\"), 0x1100, out));
    EXPECT_FALSE(epoc::find_rom_entry_containing_addr(root, gp("Z:\\"), 0x0FFF, out));
    EXPECT_EQ(out.utf8(), "untouched");
}

TEST(svc_library_module, a_loaded_segment_covers_its_text_both_ends_included) {
    chain_world cw;
    ASSERT_TRUE(cw.loaded());
    cw.start_plain();
    // c.dll is not placed in this process yet: its run address is 0 and it
    // covers nothing, low addresses included.
    for (u32 addr : {0u, 4u, cw.c->get_text_size()}) {
        EXPECT_FALSE(epoc::get_dll_full_path(cw.k(), addr)) << addr;
    }
    ASSERT_TRUE(cw.c->attach(cw.pr, false));
    const u32 run = cw.c->get_code_run_addr(cw.pr);
    ASSERT_NE(run, 0u);
    // This is one past the last text byte and still counts as inside; the first address refused is
    // end + 1. Files in the ROM differ: there the address just past the end names no module.
    const u32 end = run + cw.c->get_text_size();
    for (u32 addr : {run, run + 1, end}) {
        const auto path = epoc::get_dll_full_path(cw.k(), addr);
        ASSERT_TRUE(path) << std::hex << addr;
        EXPECT_EQ(*path, gp("C:\\sys\\bin\\c.dll"));
    }
    EXPECT_FALSE(epoc::get_dll_full_path(cw.k(), end + 1));
    EXPECT_FALSE(epoc::get_dll_full_path(cw.k(), run - 1));
}

// First-generation DLL global data.

class svc_library_global_data : public ::testing::Test {
protected:
    lib_world lw{6};
    // Host pointer to the reserved block, filled in by SetUp. It lets a test look at the stored
    // bytes directly, without going through the read call.
    u8 *block = nullptr;
    static constexpr u32 key = 0x50001234;
    static constexpr u32 size = 16;

    void SetUp() override {
        lw.start_plain();
        ASSERT_EQ(epoc::dll_global_data_reserve(lw.k(), key, size), 0);
        // The block is reserved first, because the lookup by key has to find it. A result of 0
        // would mean there is no such block.
        ASSERT_NE(lw.k()->get_global_dll_space(key, &block), 0u);
    }
};

TEST_F(svc_library_global_data, write_bounds) {
    struct row {
        const char *what;
        u32 key;
        s32 position;
        std::string text; // empty with null_des: no descriptor
        bool null_des;
        int expected;
    };
    // A write must fit whole: position + length may reach 16 but not pass it. So 14 + 2 and 16 + 0
    // succeed, while 15 + 2 and 17 + 0 give -4. Writes are not cut short, unlike reads.
    const std::vector<row> rows = {
        {"negative position", key, -1, "ab", false, -6},
        {"key never allocated", 0x999, 0, "ab", false, -18},
        {"one byte past the block", key, 15, "ab", false, -4},
        {"position past the block", key, 17, "", false, -4},
        {"null descriptor", key, 0, "", true, -38},
        {"ends exactly at the end", key, 14, "yz", false, 0},
        {"whole block", key, 0, "0123456789abcdef", false, 0},
        {"empty at the end", key, 16, "", false, 0},
    };
    for (const auto &r : rows) {
        // make_const8 rewrites the same scratch address for each row, so the rows must run one at
        // a time, as they do here.
        const address des = r.null_des ? 0 : lw.make_const8(lw.base + 0x100, r.text);
        EXPECT_EQ(epoc::dll_global_data_write(lw.k(), r.key, r.position, des), r.expected) << r.what;
    }
    // The whole-block row comes after the one that stored yz at 14 and so replaces it; the empty
    // write at 16 that follows changes nothing.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), size), "0123456789abcdef");
    // A descriptor whose data runs into an unmapped page.
    lw.put(lw.base + 0x300, (1u << 28) | 8);
    lw.put(lw.base + 0x304, lw.hole - 4);
    EXPECT_EQ(epoc::dll_global_data_write(lw.k(), key, 0, lw.base + 0x300), -38);
    EXPECT_EQ(epoc::dll_global_data_write(lw.k(), key, 0, lw.hole), -38);
    EXPECT_EQ(epoc::dll_global_data_allocated(lw.k(), key), 1);
    EXPECT_EQ(epoc::dll_global_data_allocated(lw.k(), 0x999), 0);
}

TEST_F(svc_library_global_data, read_bounds) {
    ASSERT_EQ(epoc::dll_global_data_write(lw.k(), key, 0, lw.make_const8(lw.base + 0x100, "0123456789abcdef")), 0);
    struct row {
        const char *what;
        u32 key;
        s32 position;
        s32 length;
        u32 max_length;
        int expected;
        std::string got;
    };
    // A read returns the smallest of the requested length, the descriptor's maximum and what is
    // left of the block. At position 12 with length 10 that is 16 - 12 = 4 characters. A position
    // at or beyond the end gives an empty result, not an error.
    const std::vector<row> rows = {
        {"negative position", key, -1, 4, 32, -6, ""},
        {"negative length", key, 0, -4, 32, -6, ""},
        {"key never allocated", 0x999, 0, 4, 32, -18, ""},
        {"plain read", key, 2, 4, 32, 0, "2345"},
        {"length above the maximum", key, 0, 10, 3, 0, "012"},
        {"cut at the block's end", key, 12, 10, 32, 0, "cdef"},
        {"position at the end", key, 16, 4, 32, 0, ""},
        {"position beyond the end", key, 400, 4, 32, 0, ""},
    };
    for (const auto &r : rows) {
        // The starting length of 7 matches no expected result: success must replace it, even with
        // 0, and failure must leave it as it is.
        const address des = lw.make_buf(lw.base + 0x200, r.max_length, 7);
        const int result = epoc::dll_global_data_read(lw.k(), r.key, r.position, r.length, des);
        EXPECT_EQ(result, r.expected) << r.what;
        if (result == 0) {
            EXPECT_EQ(lw.text8(des), r.got) << r.what;
        } else {
            EXPECT_EQ(lw.word(des) & 0xFFFFFF, 7u) << r.what;
        }
    }
    EXPECT_EQ(epoc::dll_global_data_read(lw.k(), key, 0, 4, 0), -38);
    EXPECT_EQ(epoc::dll_global_data_read(lw.k(), key, 0, 4, lw.hole), -38);
    // Room that runs into an unmapped page.
    const address edge = lw.make_buf(lw.hole - 12, 64);
    EXPECT_EQ(epoc::dll_global_data_read(lw.k(), key, 0, 16, edge), -38);
}

TEST_F(svc_library_global_data, reserve_refuses_a_key_twice_and_what_does_not_fit) {
    EXPECT_EQ(epoc::dll_global_data_reserve(lw.k(), key, 4), -4);
    // SetUp already took 16 bytes, so a full 0x100000 no longer fits. The refusal must not claim
    // key 2, since the next call reserves under it.
    EXPECT_EQ(epoc::dll_global_data_reserve(lw.k(), 2, 0x100000), -4);
    // 0x100000 - 16 is 0xFFFF0, exactly what remains. After this not even the single byte asked
    // for under key 3 can be had.
    EXPECT_EQ(epoc::dll_global_data_reserve(lw.k(), 2, 0x100000 - size), 0);
    EXPECT_EQ(epoc::dll_global_data_reserve(lw.k(), 3, 1), -4);
}

} // namespace
} // namespace tavrin::kernel::test

namespace tavrin::kernel::test {
namespace {

// epoc91 keys DLL TLS by UID only when the ROM's user library has export
// 2177.
TEST(svc_library_tls_epoc91, the_user_library_decides_the_keying) {
    for (const u32 exports : {2177u, 10u}) {
        lib_world lw(9);
        // The vector's length sets how many exports euser.dll has; their values are all zero. 2177
        // entries make export 2177 exist, and 10 do not.
        lw.w.mount_rom({xip_item("\\sys\\bin\\euser.dll", words_to_bytes({0xE12FFF1E}),
                                 std::vector<u32>(exports, 0))});
        lw.start_plain();
        const bool keyed = exports == 2177;
        ASSERT_EQ(lw.w.lm()->is_dll_tls_keyed_by_uid(), keyed);
        // When keyed by UID the arguments are handle, UID and value. Otherwise the second argument
        // is itself the value and the third is ignored, so 0x77 is what gets stored.
        EXPECT_EQ(epoc::dll_set_tls_v91(lw.k(), 0x40, 0x77, 0x2222), 0);
        EXPECT_EQ(epoc::dll_tls_v91(lw.k(), 0x40, 0x77), keyed ? 0x2222u : 0x77u) << exports;
        // A different UID tells the two modes apart: the keyed lookup finds nothing under 0x78 and
        // gives 0, while the other goes by the handle and returns 0x77 again.
        EXPECT_EQ(epoc::dll_tls_v91(lw.k(), 0x40, 0x78), keyed ? 0u : 0x77u) << exports;
    }
}

} // namespace
} // namespace tavrin::kernel::test
