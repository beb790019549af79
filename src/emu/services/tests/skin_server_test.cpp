// The skin server over the font and bitmap server's test world, in-memory
// skin settings and host-backed drive folders: which skin is merged over
// the base skin, the first-connect initialisation, the parked next-event
// request, scalable graphics and the icon-configuration check.
#include "fbs_world.h"
#include "skin_fixtures.h"

#include <services/centralrepo/repo.h>
#include <services/ui/skin/server.h>

#include <common/byte_reader.h>
#include <kernel/chunk.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace tavrin;
namespace fs = std::filesystem;
using framework_test::arg_flags;
using framework_test::des_info;
using framework_test::type_des8;
using framework_test::type_value;

namespace {

// Decimal 536870913, the text used for the active id below, and also the folder name 20000001
// under which the skin is installed. The three spellings have to agree.
constexpr s32 other_uid = 0x20000001;
constexpr epoc::skin_pid other_pid{other_uid, 0};

// The base skin: items (1, 1) and (1, 2); the other skin replaces (1, 1)
// and adds (1, 3).
const std::string base_skin = R"js({"chunks":[{"t":"filename","id":0,"name":"base.mbm"},
    {"t":"class","defs":[{"t":"bitmap","id":[1,1],"file":0,"index":1},
        {"t":"bitmap","id":[1,2],"file":0,"index":2}]}]})js";
// The bitmap indexes differ between the skins, so an index read back tells which skin supplied the
// item: (1, 1) is 1 from the base and 7 from this one.
const std::string other_skin = R"js({"chunks":[{"t":"filename","id":0,"name":"other.mbm"},
    {"t":"class","defs":[{"t":"bitmap","id":[1,1],"file":0,"index":7},
        {"t":"bitmap","id":[1,3],"file":0,"index":3}]}]})js";

// Text settings are held as UTF-16 bytes in little-endian order, so each character is followed by
// a zero byte: "27" becomes 32 00 37 00. This works for ASCII only.
central_repo_entry_variant text_setting(const std::string &ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return central_repo_entry_variant::string(bytes);
}

// The skin settings the server reads: kept across worlds, as a phone keeps
// its repositories across a restart.
struct settings_store {
    // The server gets bare pointers to these, so a store has to outlive each world built on it.
    central_repo ui, skins, anim;
};

// Drives C, E and Z on folders of a scratch directory.
struct drives {
    // Declared first and so destroyed last: the folders stay on disk until the file system over
    // them is gone.
    skin_test::scratch dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");

    drives() {
        io.add_filesystem(physical);
        for (const auto &[drive, name] : {std::pair{drive_c, "c"}, {drive_e, "e"}, {drive_z, "z"}}) {
            fs::create_directories(dir.dir / name);
            EXPECT_TRUE(io.mount_physical_path(drive, drive_media::physical, drive_attr_internal,
                host_path((dir.dir / name).string() + "/")));
        }
    }
    // The folder name is the skin's uid in hexadecimal; 101f84b9 is the base skin. The stream is a
    // temporary, so the file is closed and complete when this returns.
    void skin(const char *drive, const std::string &hex, const std::vector<u8> &bytes) {
        const fs::path folder = dir.dir / drive / "private" / "10207114" / "import" / hex;
        fs::create_directories(folder);
        std::ofstream(folder / "skin.skn", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

struct skin_world : fbs_test::fbs_world {
    akn_skin_server *skins = nullptr;

    skin_world(io_system *io, settings_store *store)
        : fbs_world(12) {
        // The drives are attached before the server exists, and the settings maker is set before a
        // client connects, because the first connect is what reads both.
        kern->set_io_system(io);
        skins = kern->create<akn_skin_server>(nullptr);
        if (store) {
            skins->set_settings_maker([store] {
                // Each call builds a new settings object over the same repositories, so what one
                // server writes is there for the next.
                return std::make_unique<epoc::akn_ss_settings>(&store->ui, &store->skins, &store->anim, nullptr,
                    nullptr);
            });
        }
    }

    // A kernel session to the skin server, connected with a client version.
    service::session *connect() {
        auto *ss = kern->create<service::session>(skins, 0);
        ss->increase_access_count();
        // Function -1 is the connect message, with the client's version as a plain value. The
        // first one also makes the server initialise itself.
        send(ss, -1, ipc_arg(0x00010001, arg_flags(0, type_value)), 0x20);
        EXPECT_EQ(status(0x20), 0);
        return ss;
    }
    // Sends without waiting for an answer; the status word at `status`.
    void send(service::session *ss, int function, const ipc_arg &args, u32 status) {
        // Writing the pending value first means that a request left unanswered reads as pending,
        // not as the result of an earlier request that used the same word. The server then handles
        // the message on the spot, so an answer is there as soon as this returns.
        put(status, framework_test::pending);
        EXPECT_EQ(ss->send_receive(function, args, base + status), 0);
        skins->process_accepted_msg();
    }
    s32 status(u32 at) const { return static_cast<s32>(word(at)); }

    // The bitmap index of an item's definition in the chunk; -1 when absent.
    s64 bitmap_index(const epoc::skn_item_id &id) {
        // Before initialisation there is no chunk, and that counts as absent too.
        epoc::akn_skin_chunk_maintainer *m = skins->get_chunk_maintainer();
        const u8 *def = m ? m->get_item_definition(id) : nullptr;
        if (!def) {
            return -1;
        }
        const u8 *data = m->get_area_base(epoc::data_area_base);
        // Word 16 of the definition is the offset of its record in the data area, and the bitmap
        // index is at byte 8 of that record.
        return common::load_le<u32>(data + common::load_le<u32>(def + 16) + 8);
    }
};

TEST(skin_server, the_active_skin_lies_over_the_base_skin) {
    if (!skin_test::have_python()) {
        GTEST_SKIP() << "python3 is needed for the skin builder";
    }
    const std::vector<u8> base = skin_test::build_skn(base_skin);
    const std::vector<u8> other = skin_test::build_skn(other_skin);
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(other.empty());

    struct row {
        const char *what;
        const char *active;       // key 2, decimal text; null: not set
        s32 default_uid;          // key 19; 0: not set
        bool base_file, other_file;
        epoc::skin_pid chosen;    // the active id afterwards
        int imports;
        s64 index_1_1, index_1_3;
        const char *logged;
    };
    // A chosen id stays chosen even if its file is missing: 805306368 is 0x30000000, which remains
    // active while only the base skin is imported. With the base skin itself active there is one
    // import, not two. When there is nothing to pick, the id stays zero.
    const row rows[] = {
        {"active other", "536870913", 0, true, true, other_pid, 2, 7, 3, nullptr},
        {"default other", nullptr, other_uid, true, true, other_pid, 2, 7, 3, nullptr},
        {"picked first", nullptr, 0, true, true, other_pid, 2, 7, 3, nullptr},
        {"active base", "270501049", 0, true, true, epoc::akn_base_skin_pid, 1, 1, -1, nullptr},
        {"active file missing", "805306368", 0, true, false, {0x30000000, 0}, 1, 1, -1, nullptr},
        {"only the chosen one", "536870913", 0, false, true, other_pid, 1, 7, 3, nullptr},
        {"no file at all", "536870913", 0, false, false, other_pid, 0, -1, -1, "Unable to find active skin file!"},
        {"nothing to pick", nullptr, 0, false, false, {0, 0}, 0, -1, -1,
            "Unable to pick a skin as default (no skin folder fits requirements)!"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Drives and settings are new for each row, since a pick writes its choice back and would
        // decide the rows after it.
        drives d;
        // The other skin on C: is what a pick finds first.
        if (r.other_file) {
            d.skin("c", "20000001", other);
        }
        if (r.base_file) {
            d.skin("e", "101f84b9", base);
        }
        settings_store store;
        // Leaving the active id unset is what makes the server turn to the default uid and,
        // without that as well, to a pick.
        if (r.active) {
            store.skins.add_new_entry(epoc::skin_key_active_id, text_setting(r.active));
        }
        if (r.default_uid) {
            store.skins.add_new_entry(epoc::skin_key_default_uid, central_repo_entry_variant::integer(r.default_uid));
        }
        skin_world w(&d.io, &store);
        w.connect();
        ASSERT_TRUE(w.skins->initialised());
        EXPECT_EQ(w.skins->get_settings()->active_skin_pid(), r.chosen);
        EXPECT_EQ(w.skins->import_count(), r.imports);
        EXPECT_EQ(w.bitmap_index({1, 1}), r.index_1_1);
        // Only the base skin defines (1, 2), so it must survive the other skin being laid over it,
        // and it is absent when the base file is.
        EXPECT_EQ(w.bitmap_index({1, 2}), r.imports > 0 && r.base_file ? 2 : -1);
        EXPECT_EQ(w.bitmap_index({1, 3}), r.index_1_3);
        if (r.logged) {
            EXPECT_TRUE(w.log.logged("error", r.logged));
        }
    }
}

TEST(skin_server, the_chosen_id_survives_a_write_and_a_restart) {
    if (!skin_test::have_python()) {
        GTEST_SKIP() << "python3 is needed for the skin builder";
    }
    drives d;
    d.skin("c", "20000001", skin_test::build_skn(other_skin));
    d.skin("e", "101f84b9", skin_test::build_skn(base_skin));
    settings_store store;
    {
        // Nothing set: the pick becomes both the active and the default id.
        skin_world w(&d.io, &store);
        w.connect();
        EXPECT_EQ(w.skins->get_settings()->default_skin_pid(), other_pid);
    }
    // Looked up in the repository after the server is gone, which shows that the choice was stored
    // and not just remembered. It is stored as text, the form in which the active id is read.
    const central_repo_entry *written = store.skins.find_entry(epoc::skin_key_active_id);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->data.type, central_repo_entry_type::string);
    // A default pointing elsewhere does not win over the active id written.
    epoc::akn_ss_settings(&store.ui, &store.skins, &store.anim, nullptr, nullptr)
        .default_skin_pid(epoc::akn_base_skin_pid);
    skin_world again(&d.io, &store);
    again.connect();
    EXPECT_EQ(again.skins->get_settings()->active_skin_pid(), other_pid);
    // Only the other skin has (1, 3), so finding it proves that this skin was imported and not
    // merely named as active.
    EXPECT_EQ(again.bitmap_index({1, 3}), 3);
}

// The drives are empty here: initialisation does not depend on finding a skin.
TEST(skin_server, two_connects_initialise_once) {
    drives d;
    settings_store store;
    skin_world w(&d.io, &store);
    EXPECT_FALSE(w.skins->initialised());
    w.connect();
    w.connect();
    EXPECT_EQ(w.skins->session_count(), 2u);
    // Each name must exist exactly once: 0 would mean it was never created, 2 that the second
    // connect created it again. All three object types are searched, so the count does not depend
    // on which kind of object carries the name.
    for (const char *name : {"AknsSrvSharedMemoryChunk", "AknsSrvWaitSemaphore", "AknsSrvRenderSemaphore"}) {
        int found = 0;
        for (const auto type : {kernel::object_type::chunk, kernel::object_type::sema, kernel::object_type::mutex}) {
            for (const auto &obj : w.kern->list(type)) {
                found += obj->name() == name;
            }
        }
        EXPECT_EQ(found, 1) << name;
    }
    // 0x60000 is 393216 bytes, which covers the last area's end at 360448 + 24576 = 385024.
    EXPECT_EQ(w.skins->get_skin_chunk()->committed(), 0x60000u);
}

TEST(skin_server, next_event_waits_until_a_cancel_after_a_handler) {
    drives d;
    settings_store store;
    skin_world w(&d.io, &store);
    service::session *ss = w.connect();
    // Each request gets a status word of its own, so that completing one cannot be mistaken for
    // completing another.
    constexpr u32 next_status = 0x40;
    constexpr u32 cancel_status = 0x48;
    constexpr u32 second_status = 0x50;
    w.send(ss, 6, ipc_arg(0, 0), next_status);
    EXPECT_EQ(static_cast<u32>(w.status(next_status)), framework_test::pending);
    // A second wait is refused and the first stays parked.
    w.send(ss, 6, ipc_arg(0, 0), second_status);
    // -14 is the platform's code for something already in use. The refusal must go to the new
    // request and leave the parked one alone.
    EXPECT_EQ(w.status(second_status), -14);
    EXPECT_EQ(static_cast<u32>(w.status(next_status)), framework_test::pending);
    // No handler yet: the cancel answers itself only.
    w.send(ss, 7, ipc_arg(0, 0), cancel_status);
    EXPECT_EQ(w.status(cancel_status), 0);
    EXPECT_EQ(static_cast<u32>(w.status(next_status)), framework_test::pending);

    // Function 5 registers the handler. From here on the same cancel also completes the parked
    // request, with -3 for cancelled.
    w.send(ss, 5, ipc_arg(0x7000, arg_flags(0, type_value)), cancel_status);
    EXPECT_EQ(w.status(cancel_status), 0);
    // Reusing this status word is fine because sending sets it back to pending, so the 0 from the
    // call before cannot pass for this answer.
    w.send(ss, 7, ipc_arg(0, 0), cancel_status);
    EXPECT_EQ(w.status(cancel_status), 0);
    EXPECT_EQ(w.status(next_status), -3);

    // Requests not served are answered -5 after their log line.
    w.send(ss, 0, ipc_arg(0, 0), cancel_status);
    EXPECT_EQ(w.status(cancel_status), -5);
    EXPECT_TRUE(w.log.logged("error", "Unimplemented opcode: akn_server::enable_notify_skin_change"));
    // A number that is not served gets the same -5.
    w.send(ss, 40, ipc_arg(0, 0), cancel_status);
    EXPECT_EQ(w.status(cancel_status), -5);
}

TEST(skin_server, next_event_of_a_client_gone_is_skipped) {
    drives d;
    settings_store store;
    skin_world w(&d.io, &store);
    service::session *ss = w.connect();
    // Registered up front, because without a handler the cancel at the end would not complete any
    // wait.
    w.send(ss, 5, ipc_arg(0x7000, arg_flags(0, type_value)), 0x48);
    // Parked from a second thread that then goes away.
    auto *gone = w.kern->create<kernel::thread>(w.mem.get(), &w.timing, w.pr, kernel::access_type::local_access,
        "Gone", 0x10000, 0x1000, 0x1000, 0x100000, false, 0, 0, 0);
    auto *sched = w.kern->get_thread_scheduler();
    // The new thread is marked as waiting so that it can be woken and then switched to. The
    // request is sent while it is the current thread, which makes it the owner of the parked wait.
    gone->state = kernel::thread_state::wait;
    sched->dewait(gone);
    sched->switch_context(sched->current_thread(), gone);
    w.send(ss, 6, ipc_arg(0, 0), 0x40);
    // The world's own thread has to be current again before the other one is destroyed.
    sched->switch_context(gone, w.thr);
    w.kern->destroy(gone);
    // A wait of the thread still here takes the place of the gone one's.
    w.send(ss, 6, ipc_arg(0, 0), 0x50);
    // Pending and not -14: a wait whose thread has gone no longer blocks a new one.
    EXPECT_EQ(static_cast<u32>(w.status(0x50)), framework_test::pending);
    w.send(ss, 7, ipc_arg(0, 0), 0x48);
    EXPECT_EQ(w.status(0x48), 0);
    // The status word of the gone thread's wait is never written, as nobody is left to receive it;
    // the cancel reaches the living thread's wait only.
    EXPECT_EQ(static_cast<u32>(w.status(0x40)), framework_test::pending);
    EXPECT_EQ(w.status(0x50), -3);
}

TEST(skin_server, scalable_graphics_share_one_entry_per_item_and_layout) {
    drives d;
    settings_store store;
    skin_world w(&d.io, &store);
    // The font and bitmap server has to be set up first, since the bitmap comes from it. The skin
    // server must then find this same server, or the bitmap's handle would mean nothing to it.
    ASSERT_TRUE(w.svr->initialize_server());
    fbsbitmap *bmp = fbs_test::make_test_bitmap(*w.svr, 4, 4, 32, 64);
    ASSERT_TRUE(bmp);
    service::session *ss = w.connect();
    ASSERT_EQ(w.skins->get_fbs_server(), w.svr);

    const s32 id[2] = {0x10005A26, 7};
    const s32 layout[3] = {1, 2, 3};
    w.put_buf_c(0x100, id, sizeof(id));
    w.put_buf_c(0x120, layout, sizeof(layout));
    // Item id and layout travel as descriptors in client memory, and the two handles as plain
    // values. The flags must say which is which for each argument.
    const auto store_gfx = [&](u32 bitmap, u32 mask) {
        w.send(ss, 10, ipc_arg(static_cast<s32>(w.at(0x100)), static_cast<s32>(w.at(0x120)),
                           static_cast<s32>(bitmap), static_cast<s32>(mask),
                           arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_value) |
                               arg_flags(3, type_value)), 0x40);
        return w.status(0x40);
    };
    const s32 count_before = bmp->count;
    EXPECT_EQ(store_gfx(bmp->id, 0), 0);
    // The same item and layout again, so this replaces the entry instead of adding a second one.
    EXPECT_EQ(store_gfx(bmp->id, 0), 0);
    EXPECT_EQ(w.skins->get_chunk_maintainer()->scalable_gfx_count(), 1);
    // The replaced entry gave its reference back: one held for the one entry.
    EXPECT_EQ(bmp->count, count_before + 1);
    // A mask handle naming nothing stores no mask.
    EXPECT_EQ(store_gfx(bmp->id, 0xDEAD), 0);
    EXPECT_EQ(w.skins->get_chunk_maintainer()->scalable_gfx_count(), 1);

    // Unlike the mask, the bitmap has to exist: an unknown handle is answered -8, bad handle, and
    // the stored entry stays.
    EXPECT_EQ(store_gfx(0xDEAD, 0), -8);
    EXPECT_EQ(w.skins->get_chunk_maintainer()->scalable_gfx_count(), 1);
    // The layout descriptor missing.
    w.send(ss, 10, ipc_arg(static_cast<s32>(w.at(0x100)), 0, static_cast<s32>(bmp->id), 0,
                       arg_flags(0, type_des8) | arg_flags(2, type_value) | arg_flags(3, type_value)), 0x40);
    // The bitmap handle is a good one here, so the missing layout alone accounts for the -6, the
    // code for a bad argument.
    EXPECT_EQ(w.status(0x40), -6);
}

TEST(skin_server, icon_config_check) {
    drives d;
    settings_store store;
    skin_world w(&d.io, &store);
    service::session *ss = w.connect();
    // No descriptor at all is a bad argument, which is a different answer from the one for a uid
    // that can be read.
    w.send(ss, 26, ipc_arg(0, 0), 0x40);
    EXPECT_EQ(w.status(0x40), -6);
    const u32 uid = 0x10005A26;
    w.put_buf_c(0x100, &uid, 4);
    w.send(ss, 26, ipc_arg(static_cast<s32>(w.at(0x100)), arg_flags(0, type_des8)), 0x40);
    // The uid is well formed but the settings are empty, and the answer is -1, the platform's code
    // for not found.
    EXPECT_EQ(w.status(0x40), -1);
}

} // namespace
