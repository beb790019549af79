/*
 * Checks how an io_system shares out requests among its registered file systems, mostly with a
 * fake that counts the calls it gets. A look-up goes to them in the order they were added until
 * one succeeds, while settings such as the product code reach them all. The tests on misses vouch
 * for the drives with a state number, which lets a failed look-up be answered again without a
 * call, and then check what must discard such answers. The watch test adds a physical file system,
 * as the fake grants no watch.
 */
#include <vfs/physical.h>
#include <vfs/vfs.h>

#include <support/vfs_test_support.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// A file system that knows a fixed set of paths and counts what it is asked.
class fake_fs final : public abstract_file_system {
public:
    // Searched with guest_path's own ordering, which takes c:/SECOND_ONLY and C:\second_only for
    // the same key. The misses an io_system remembers are pickier and tell spellings apart.
    std::set<guest_path> known;
    // Keys are the plain strings the overrides use, some shorter than the method name: mount,
    // watch, validate. Reading a key that was not counted yields 0, which lets a test check that
    // nothing was asked, but a mistyped key reads as 0 too.
    std::map<std::string, int> calls;
    bool answer_memory = false;

    bool knows(const guest_path &p) {
        return known.count(p) != 0;
    }

    bool exists(const guest_path &p) override {
        calls["exists"]++;
        return knows(p);
    }
    bool replace(const guest_path &a, const guest_path &) override {
        calls["replace"]++;
        return knows(a);
    }
    bool mount_volume_from_path(drive_number, drive_media, u32, const host_path &) override {
        calls["mount"]++;
        return true;
    }
    bool unmount(drive_number) override {
        calls["unmount"]++;
        return true;
    }
    // The tests check only whether the pointer is set; nothing is read through the proxy. The mode
    // plays no part in the answer, so opening an unknown path to write fails as well.
    std::unique_ptr<file> open_file(const guest_path &p, int) override {
        calls["open_file"]++;
        return knows(p) ? physical_file_proxy(host_path("/nonexistent"), open_mode_read) : nullptr;
    }
    // Null for known paths too, so open_dir is a miss whatever the set holds; the test of vouched
    // misses allows for that.
    std::unique_ptr<directory> open_directory(const guest_path &, epoc::uid_type, u32) override {
        calls["open_directory"]++;
        return nullptr;
    }
    std::optional<entry_info> get_entry_info(const guest_path &p) override {
        calls["get_entry_info"]++;
        if (!knows(p)) {
            return std::nullopt;
        }
        entry_info info;
        info.full_path = p;
        info.type = 1;
        info.attribute = static_cast<u32>(reinterpret_cast<std::uintptr_t>(this) & 0xFF);
        return info;
    }
    int is_entry_in_rom(const guest_path &p) override {
        calls["is_entry_in_rom"]++;
        return knows(p) ? rom_answer_in_rom : rom_answer_none;
    }
    bool delete_entry(const guest_path &p) override {
        calls["delete_entry"]++;
        return knows(p);
    }
    bool create_directory(const guest_path &p) override {
        calls["create_directory"]++;
        return knows(p);
    }
    bool create_directories(const guest_path &p) override {
        calls["create_directories"]++;
        return knows(p);
    }
    std::optional<drive> get_drive_entry(drive_number) override {
        calls["get_drive_entry"]++;
        return std::nullopt;
    }
    void set_product_code(const std::string &) override {
        calls["set_product_code"]++;
    }
    void set_epoc_ver(epocver) override {
        calls["set_epoc_ver"]++;
    }
    std::optional<host_path> get_raw_path(const guest_path &p) override {
        calls["get_raw_path"]++;
        return knows(p) ? std::optional<host_path>(host_path("/x")) : std::nullopt;
    }
    // Answers -1, no watch, on which an io_system goes on to the next file system. The handle test
    // relies on this to get its handle from id 2.
    s64 watch_directory(const guest_path &, watch_callback, void *, u32) override {
        calls["watch"]++;
        return -1;
    }
    bool unwatch_directory(s64) override {
        calls["unwatch"]++;
        return false;
    }
    bool install_memory(memory_system *) override {
        calls["install_memory"]++;
        return answer_memory;
    }
    void validate_for_host() override {
        calls["validate"]++;
    }
};

guest_path gp(const char16_t *text) {
    return guest_path(std::u16string(text));
}

} // namespace

TEST(io_system, with_no_file_system_everything_fails) {
    io_system io;
    const auto p = gp(u"C:\\a");
    EXPECT_FALSE(io.exist(p));
    EXPECT_FALSE(io.open_file(p, open_mode_read));
    EXPECT_FALSE(io.open_dir(p, {}, 0));
    EXPECT_FALSE(io.get_entry_info(p));
    EXPECT_FALSE(io.is_directory(p));
    EXPECT_FALSE(io.rename(p, p));
    EXPECT_FALSE(io.delete_entry(p));
    EXPECT_FALSE(io.create_directory(p));
    EXPECT_FALSE(io.create_directories(p));
    EXPECT_FALSE(io.is_entry_in_rom(p));
    EXPECT_FALSE(io.get_raw_path(p));
    EXPECT_FALSE(io.find_entry_with_address(p, 0x1000));
    EXPECT_FALSE(io.get_drive_entry(drive_c));
    EXPECT_FALSE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path("/tmp")));
    EXPECT_FALSE(io.unmount(drive_c));
    EXPECT_EQ(io.watch_directory(p, {}, nullptr, 0), -1);
    // This handle carries 1 in its upper 32 bits, so it names file system 1, which was not added
    // here.
    EXPECT_FALSE(io.unwatch_directory(1LL << 32));
    EXPECT_FALSE(io.install_memory(nullptr));
}

TEST(io_system, first_registered_success_answers_and_later_ones_are_not_asked) {
    io_system io;
    auto first = std::make_shared<fake_fs>();
    auto second = std::make_shared<fake_fs>();
    const auto p = gp(u"C:\\both");
    first->known.insert(p);
    second->known.insert(p);
    second->known.insert(gp(u"C:\\second_only"));
    std::shared_ptr<abstract_file_system> a = first;
    std::shared_ptr<abstract_file_system> b = second;
    EXPECT_EQ(io.add_filesystem(a), 1u);
    EXPECT_EQ(io.add_filesystem(b), 2u);

    EXPECT_TRUE(io.open_file(p, open_mode_read));
    EXPECT_TRUE(io.exist(p));
    EXPECT_TRUE(io.get_entry_info(p));
    EXPECT_TRUE(io.is_entry_in_rom(p));
    EXPECT_TRUE(io.delete_entry(p));
    EXPECT_TRUE(io.create_directories(p));
    for (const char *op : {"open_file", "exists", "get_entry_info", "is_entry_in_rom", "delete_entry",
             "create_directories"}) {
        EXPECT_EQ(first->calls[op], 1) << op;
        EXPECT_EQ(second->calls[op], 0) << op;
    }

    // The second one answers what the first does not know; the path is
    // handed over unchanged.
    EXPECT_TRUE(io.exist(gp(u"c:/SECOND_ONLY")));
    EXPECT_EQ(second->calls["exists"], 1);

    // A path with "." in it is the same path to the switch: only the file
    // systems interpret it.
    EXPECT_FALSE(io.exist(gp(u"C:\\.\\both")));
}

TEST(io_system, broadcast_operations_reach_every_file_system) {
    io_system io;
    auto first = std::make_shared<fake_fs>();
    auto second = std::make_shared<fake_fs>();
    // The first says yes and the second no. Under the first-success rule the second would be left
    // out with a count of 0; here both counts must be 1, and one yes is enough for the overall
    // answer.
    first->answer_memory = true;
    std::shared_ptr<abstract_file_system> a = first;
    std::shared_ptr<abstract_file_system> b = second;
    io.add_filesystem(a);
    io.add_filesystem(b);

    EXPECT_TRUE(io.install_memory(nullptr));
    io.set_product_code("rm-1");
    io.set_epoc_ver(epocver::epoc94);
    io.validate_for_host();
    for (const char *op : {"install_memory", "set_product_code", "set_epoc_ver", "validate"}) {
        EXPECT_EQ(first->calls[op], 1) << op;
        EXPECT_EQ(second->calls[op], 1) << op;
    }
}

TEST(io_system, removing_file_systems) {
    io_system io;
    auto one = std::make_shared<fake_fs>();
    one->known.insert(gp(u"C:\\x"));
    std::shared_ptr<abstract_file_system> a = one;
    const auto id = io.add_filesystem(a);
    ASSERT_TRUE(id);

    // Id 0 belongs to no file system: removing it is answered with true and takes nothing away, as
    // the next look-up shows. An id not handed out yet, here 2, gets false instead.
    EXPECT_TRUE(io.remove_filesystem(0));
    EXPECT_TRUE(io.exist(gp(u"C:\\x")));
    EXPECT_FALSE(io.remove_filesystem(*id + 1));
    EXPECT_TRUE(io.remove_filesystem(*id));
    EXPECT_FALSE(io.exist(gp(u"C:\\x")));
    // Ids are never reused.
    EXPECT_EQ(io.add_filesystem(a), *id + 1);
}

TEST(io_system, drive_change_callbacks_may_register_and_remove_callbacks) {
    io_system io;
    auto fs = std::make_shared<fake_fs>();
    std::shared_ptr<abstract_file_system> a = fs;
    io.add_filesystem(a);

    std::vector<std::string> seen;
    // Doubles as the flag for not registered yet, which works because ids start at 1. It keeps the
    // first callback from adding another late one at the unmount.
    std::size_t late_id = 0;
    const std::size_t first = io.register_drive_change_notify(
        [&](void *, drive_number drv, drive_action act) {
            seen.push_back("first " + std::to_string(drv) + " " + std::to_string(static_cast<int>(act)));
            if (late_id == 0) {
                // Lands at the end of the container: reached in this pass.
                late_id = io.register_drive_change_notify(
                    [&](void *, drive_number, drive_action) { seen.push_back("late"); }, nullptr);
            }
        },
        nullptr);
    int self_removals = 0;
    std::size_t self_id = 0;
    self_id = io.register_drive_change_notify(
        [&](void *, drive_number, drive_action) {
            self_removals++;
            EXPECT_TRUE(io.remove_drive_change_notify(self_id));
        },
        nullptr);

    // In this pass slot 1 runs and adds the late callback in slot 3, slot 2 empties itself, then
    // slot 3 runs. The text holds drive and action: drive_e is 4, and the mount comes as action 0,
    // the unmount below as 1.
    EXPECT_TRUE(io.mount_physical_path(drive_e, drive_media::physical, 0, host_path("/tmp")));
    EXPECT_EQ(seen, (std::vector<std::string>{"first 4 0", "late"}));
    EXPECT_EQ(self_removals, 1);

    seen.clear();
    EXPECT_TRUE(io.unmount(drive_e));
    EXPECT_EQ(seen, (std::vector<std::string>{"first 4 1", "late"}));
    EXPECT_EQ(self_removals, 1);

    // Three slots were handed out: 3 can be removed, 4 cannot; 0 never.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(late_id, 3u);
    // Slot 3 is emptied here and slot 2 has been empty since the mount, so the registration below
    // has two to choose from and must get 2.
    EXPECT_TRUE(io.remove_drive_change_notify(3));
    EXPECT_FALSE(io.remove_drive_change_notify(4));
    EXPECT_FALSE(io.remove_drive_change_notify(0));
    // An emptied slot is reused.
    EXPECT_EQ(io.register_drive_change_notify([](void *, drive_number, drive_action) {}, nullptr), 2u);
}

// A handle holds the file system's id in its upper 32 bits: id 2 with a lower half of 5 would be
// 0x200000005, and shifting that right by 32 gives 2 again. The fake goes first so that the id to
// expect is not simply 1.
TEST(io_system, watch_handles_carry_the_file_system_id) {
    test::temp_tree tree;
    tree.dir("c/watched");
    io_system io;
    auto phys = create_physical_filesystem(epocver::epoc94, "");
    auto first = std::make_shared<fake_fs>();
    std::shared_ptr<abstract_file_system> a = first;
    io.add_filesystem(a);    // id 1: never watches
    io.add_filesystem(phys); // id 2
    // Mounted on the physical file system itself, since the fake in front of it says yes to any
    // mount.
    ASSERT_TRUE(phys->mount_volume_from_path(drive_c, drive_media::physical, 0, host_path(tree.path("c"))));

    const s64 handle = io.watch_directory(gp(u"C:\\watched\\"), [](void *, auto &) {}, nullptr, 1);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(handle >> 32, 2);
    EXPECT_TRUE(io.unwatch_directory(handle));
    EXPECT_FALSE(io.unwatch_directory((7LL << 32) | (handle & 0xFFFFFFFF)));
}

namespace {

// Each look-up that remembers its misses, with the file system call behind it.
struct vouched_lookup {
    const char *name;
    const char *call;
    bool (*found)(io_system &, const guest_path &);
};

const vouched_lookup vouched_lookups[] = {
    {"exist", "exists", [](io_system &io, const guest_path &p) { return io.exist(p); }},
    {"open_file", "open_file", [](io_system &io, const guest_path &p) { return io.open_file(p, open_mode_read) != nullptr; }},
    {"get_entry_info", "get_entry_info", [](io_system &io, const guest_path &p) { return io.get_entry_info(p).has_value(); }},
    {"get_raw_path", "get_raw_path", [](io_system &io, const guest_path &p) { return io.get_raw_path(p).has_value(); }},
    {"open_dir", "open_directory", [](io_system &io, const guest_path &p) { return io.open_dir(p, {}, 0) != nullptr; }},
};

// Gives a test a fresh io_system with two fakes. The one whose counts are read gets id 1; the
// spare can be removed by its id without changing the answers.
struct vouched_io {
    io_system io;
    std::shared_ptr<fake_fs> fs = std::make_shared<fake_fs>();
    // Id 2, knowing nothing.
    std::shared_ptr<abstract_file_system> spare = std::make_shared<fake_fs>();
    vouched_io() {
        std::shared_ptr<abstract_file_system> a = fs;
        io.add_filesystem(a);
        io.add_filesystem(spare);
    }
};

} // namespace

// The count tells a remembered miss from a fresh one, as both come back as not found. It runs 1
// for the first question, 2 for the other spelling, 3 while unvouched, still 3 when state 1 is
// vouched for again, 4 for state 2 and 5 after forget_misses.
TEST(io_system_misses, a_vouched_miss_answers_again_unasked_and_only_while_vouched) {
    const auto p = gp(u"C:\\sys\\bin\\euser.dll");
    for (const vouched_lookup &l : vouched_lookups) {
        vouched_io v;
        v.io.vouch_for_drives(1);
        EXPECT_FALSE(l.found(v.io, p)) << l.name;
        EXPECT_FALSE(l.found(v.io, p)) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 1) << l.name;
        // Another spelling is another question.
        EXPECT_FALSE(l.found(v.io, gp(u"C:\\SYS\\BIN\\EUSER.DLL"))) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 2) << l.name;

        // Unvouched, the file systems are asked again and their answer is
        // taken, though the miss is kept for the same state.
        v.io.drives_unvouched();
        // Changed in the fake directly, so the io_system gets no hint of it and asks only because
        // nobody vouches for the drives.
        v.fs->known.insert(p);
        // (The fake lists no folder, known or not.)
        const bool listed = std::string(l.name) == "open_dir";
        EXPECT_EQ(l.found(v.io, p), !listed) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 3) << l.name;
        v.fs->known.erase(p);
        v.io.vouch_for_drives(1);
        EXPECT_FALSE(l.found(v.io, p)) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 3) << l.name;
        // Drives said to hold something else: the kept misses go.
        v.io.vouch_for_drives(2);
        EXPECT_FALSE(l.found(v.io, p)) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 4) << l.name;
        // Told that the drives changed behind its back.
        v.io.forget_misses();
        EXPECT_FALSE(l.found(v.io, p)) << l.name;
        EXPECT_EQ(v.fs->calls[l.call], 5) << l.name;
    }
}

// Were hits remembered too, the second look-up would still say true after the path has gone. State
// 1 is vouched for all along, so the count of 2 shows that a hit is not kept.
TEST(io_system_misses, what_was_found_is_asked_again) {
    vouched_io v;
    const auto p = gp(u"C:\\a.txt");
    v.fs->known.insert(p);
    v.io.vouch_for_drives(1);
    EXPECT_TRUE(v.io.exist(p));
    v.fs->known.erase(p);
    EXPECT_FALSE(v.io.exist(p));
    EXPECT_EQ(v.fs->calls["exists"], 2);
}

// The path alone does not make the question: the open mode counts too, and for open_dir its last
// argument, so a miss with one value says nothing about another.
TEST(io_system_misses, the_arguments_are_part_of_the_question) {
    vouched_io v;
    const auto p = gp(u"C:\\a.txt");
    v.io.vouch_for_drives(1);
    EXPECT_FALSE(v.io.open_file(p, open_mode_read));
    EXPECT_FALSE(v.io.open_file(p, open_mode_read | open_mode_binary));
    EXPECT_EQ(v.fs->calls["open_file"], 2);
    EXPECT_FALSE(v.io.open_dir(p, {}, 1));
    EXPECT_FALSE(v.io.open_dir(p, {}, 2));
    EXPECT_EQ(v.fs->calls["open_directory"], 2);
    // A listing filtered by UIDs is never answered from the misses.
    EXPECT_FALSE(v.io.open_dir(p, {1, 2, 3}, 1));
    EXPECT_FALSE(v.io.open_dir(p, {1, 2, 3}, 1));
    EXPECT_EQ(v.fs->calls["open_directory"], 4);
    // Nor one that reads what another wrote: a writing open is a change.
    EXPECT_FALSE(v.io.exist(p));
    // A miss for exist is on record by now and state 1 still holds. The open to write must drop
    // it, or the last look-up would go on saying false.
    v.fs->known.insert(p);
    EXPECT_TRUE(v.io.open_file(p, open_mode_write));
    EXPECT_TRUE(v.io.exist(p));
}

// The rows all go through the same steps: remember a miss, let the path appear unseen, make one
// change, look again. Some changes fail, such as renaming or deleting C:\other, which the fake
// does not know; the attempt is enough to drop the misses.
TEST(io_system_misses, every_change_through_the_io_system_drops_them) {
    const auto p = gp(u"C:\\made");
    const std::pair<const char *, void (*)(io_system &, const guest_path &)> changes[] = {
        {"rename", [](io_system &io, const guest_path &q) { io.rename(gp(u"C:\\other"), q); }},
        {"delete_entry", [](io_system &io, const guest_path &) { io.delete_entry(gp(u"C:\\other")); }},
        {"create_directory", [](io_system &io, const guest_path &q) { io.create_directory(q); }},
        {"create_directories", [](io_system &io, const guest_path &q) { io.create_directories(q); }},
        {"open_file to write", [](io_system &io, const guest_path &q) { io.open_file(q, open_mode_write); }},
        {"open_file to append", [](io_system &io, const guest_path &q) { io.open_file(q, open_mode_append); }},
        {"mount", [](io_system &io, const guest_path &) {
             io.mount_physical_path(drive_c, drive_media::physical, 0, host_path("/tmp"));
         }},
        {"unmount", [](io_system &io, const guest_path &) { io.unmount(drive_c); }},
        {"set_product_code", [](io_system &io, const guest_path &) { io.set_product_code("rm-2"); }},
        {"set_epoc_ver", [](io_system &io, const guest_path &) { io.set_epoc_ver(epocver::epoc6); }},
        {"install_memory", [](io_system &io, const guest_path &) { io.install_memory(nullptr); }},
        {"validate_for_host", [](io_system &io, const guest_path &) { io.validate_for_host(); }},
        {"add_filesystem", [](io_system &io, const guest_path &) {
             std::shared_ptr<abstract_file_system> other = std::make_shared<fake_fs>();
             io.add_filesystem(other);
         }},
        {"remove_filesystem", [](io_system &io, const guest_path &) { io.remove_filesystem(2); }},
    };
    for (const auto &[name, change] : changes) {
        vouched_io v;
        v.io.vouch_for_drives(1);
        EXPECT_FALSE(v.io.exist(p)) << name;
        v.fs->known.insert(p);
        change(v.io, p);
        EXPECT_TRUE(v.io.exist(p)) << name;
        // Nor does the same state bring the dropped misses back.
        v.fs->known.erase(p);
        v.io.vouch_for_drives(1);
        EXPECT_FALSE(v.io.exist(p)) << name;
        // One call for the first miss, one for the hit after the change, one after vouching for
        // state 1 again. A dropped miss that had come back would have answered the last look-up
        // and left the count at 2.
        EXPECT_EQ(v.fs->calls["exists"], 3) << name;
    }
}
