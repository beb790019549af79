// Sprites, pointer cursors, graphic drawers, window-server bitmaps and the
// animation and click plug-ins, made and driven through synthesized command
// buffers: their creation and refusals, their opcode tables, the animation
// executors' ids and window links, and which guest addresses name a bitmap.

#include "window_world.h"

#include <services/context.h>
#include <services/window/classes/bitmap.h>
#include <services/window/classes/plugins/anim/clock.h>
#include <services/window/classes/plugins/animdll.h>
#include <services/window/classes/plugins/clickdll.h>
#include <services/window/classes/plugins/graphics.h>
#include <services/window/classes/plugins/sprite.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>
#include <support/harness.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr address status_address = 0x10100;
constexpr address reply_address = 0x10400; // an 8-bit descriptor
constexpr u32 session_handle = 0;          // a client made without a session
constexpr u32 first_unmapped_page = 0x20000;

enum client_op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    op_create_anim_dll = 24,
    op_create_sprite = 26,
    op_create_pointer_cursor = 27,
    op_create_wsbmp = 30,
    op_create_click_dll = 84,
    op_create_graphic = 93,
};

enum anim_op : u16 {
    anim_create = 0,
    anim_command_reply = 2,
    anim_destroy = 3,
    anim_free = 4,
};

enum click_op : u16 {
    click_free = 0,
    click_is_loaded = 1,
    click_unload = 2,
    click_load = 3,
};

constexpr char16_t clock_path_lower[] = u"z:\\system\\libs\\clocka.dll";

// Data of op 24 or click op 3: a count, then the UTF-16 units.
std::vector<u8> counted_name(s32 count, const std::u16string &units) {
    std::vector<u8> data = command_buffer::words(count);
    const u8 *p = reinterpret_cast<const u8 *>(units.data());
    data.insert(data.end(), p, p + units.size() * 2);
    return data;
}
std::vector<u8> counted_name(const std::u16string &units) {
    return counted_name(static_cast<s32>(units.size()), units);
}

// One session with a group and a visible drawable window; each batch is one
// message whose status word the test reads back.
struct plugin_world : window_test::session_world {
    u32 group = 0;
    u32 win = 0;

    plugin_world()
        : session_world(12, {1, 0, 152}, status_address) {
        group = make(op_create_window_group, command_buffer::words(1, 1));
        win = make(op_create_window_base, command_buffer::words(group, 2, epoc::window_type_redraw, 0));
    }

    s32 session(u16 op, const std::vector<u8> &data = {}) { return run(command_buffer().to(session_handle, op, data)); }
    s32 to(u32 handle, u16 op, const std::vector<u8> &data = {}) { return run(command_buffer().to(handle, op, data)); }

    // A creating opcode that must succeed; its handle.
    u32 make(u16 op, const std::vector<u8> &data = {}) {
        const s32 handle = session(op, data);
        EXPECT_GT(handle, 0) << "op " << op;
        return static_cast<u32>(handle);
    }

    template <typename T>
    T *get(u32 handle) {
        return dynamic_cast<T *>(client->get_object(handle));
    }
    epoc::canvas_base *window() { return get<epoc::canvas_base>(win); }
    std::size_t live_objects() const {
        std::size_t n = 0;
        for (const auto &o : client->objects) {
            n += o ? 1 : 0;
        }
        return n;
    }

    // Argument 1 as an empty 8-bit descriptor of that capacity, over bytes
    // set to 0xEE.
    void reply_descriptor(u32 capacity) {
        msg->args.flags = 4u << 3;
        msg->args.args[1] = static_cast<s32>(reply_address);
        h.mem.set_word(reply_address, 3u << 28);
        h.mem.set_word(reply_address + 4, capacity);
        h.mem.set_word(reply_address + 8, 0xEEEEEEEE);
        h.mem.set_word(reply_address + 12, 0xEEEEEEEE);
    }
    u32 reply_length() { return h.mem.word(reply_address) & 0xFFFFFF; }
};

TEST(window_plugins, creation_opcodes_make_their_objects) {
    plugin_world w;
    const u32 sprite = w.make(op_create_sprite, command_buffer::words(w.win, 7, static_cast<u32>(-3)));
    const u32 cursor = w.make(op_create_pointer_cursor);
    const u32 drawer = w.make(op_create_graphic);
    const u32 click = w.make(op_create_click_dll);
    const u32 anim = w.make(op_create_anim_dll, counted_name(clock_path_lower));

    // Group, its window, then these in order.
    EXPECT_EQ(sprite & 0xFFFF, 3u);
    EXPECT_EQ(anim & 0xFFFF, 7u);
    auto *s = w.get<epoc::sprite>(sprite);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->attached_window, w.window());
    EXPECT_EQ(s->scr, w.window()->scr);
    EXPECT_NE(s->scr, nullptr);
    EXPECT_EQ(s->position, vec2(7, -3));
    auto *c = w.get<epoc::sprite>(cursor);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->attached_window, nullptr);
    EXPECT_EQ(c->scr, nullptr);
    EXPECT_EQ(c->position, vec2(0, 0));
    ASSERT_NE(w.get<epoc::graphics_piece>(drawer), nullptr);
    EXPECT_EQ(w.get<epoc::graphics_piece>(drawer)->scr, nullptr);
    ASSERT_NE(w.get<epoc::click_dll>(click), nullptr);
    EXPECT_EQ(w.get<epoc::click_dll>(click)->state, 0);
    EXPECT_TRUE(w.logs.logged("trace", "Create graphic drawer stubbed!"));
    EXPECT_TRUE(w.logs.logged("trace", "Create CLICKDLL (button click sound plugin), stubbed object"));

    // The clock DLL named in other letter case finds the clock factory.
    auto *a = w.get<epoc::anim_dll>(anim);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->factory, nullptr);
    EXPECT_EQ(a->factory, w.ws->anim_executor_factories[0].second.get());
    EXPECT_EQ(a->factory->name(), "Clock animation factory");
    EXPECT_FALSE(w.logs.contains("Create ANIMDLL"));
}

TEST(window_plugins, anim_dll_names_without_a_factory_load_a_stub) {
    struct row {
        const char *what;
        std::vector<u8> data;
        std::string logged;
    };
    const std::vector<row> rows = {
        {"unknown DLL", counted_name(u"foo.dll"), "Create ANIMDLL for foo.dll, stubbed object"},
        // The second listed path, cut one unit short by its count.
        {"short count", counted_name(27, u"Z:\\SYSTEM\\LIBS\\QIKCLOCKA.DLL"),
         "Create ANIMDLL for Z:\\SYSTEM\\LIBS\\QIKCLOCKA.DL, stubbed object"},
        // A count past the data reads only what the command holds.
        {"count past the data", counted_name(1000, u"ab"), "Create ANIMDLL for ab, stubbed object"},
        {"negative count", counted_name(-1, u"ab"), "Create ANIMDLL for , stubbed object"},
        {"no data", {}, "Create ANIMDLL for , stubbed object"},
    };
    for (const row &r : rows) {
        plugin_world w;
        const u32 anim = w.make(op_create_anim_dll, r.data);
        auto *a = w.get<epoc::anim_dll>(anim);
        ASSERT_NE(a, nullptr) << r.what;
        EXPECT_EQ(a->factory, nullptr) << r.what;
        EXPECT_TRUE(w.logs.logged("trace", r.logged)) << r.what << "\n" << w.logs.text();
        // It accepts every command and creates nothing.
        EXPECT_EQ(w.to(anim, anim_create, command_buffer::words(w.win, 0)), 0) << r.what;
        EXPECT_TRUE(w.logs.logged("warning", "No factory present to create instance of animation!")) << r.what;
        EXPECT_EQ(a->executors.size(), 0u) << r.what;
        EXPECT_EQ(w.to(anim, anim_command_reply, command_buffer::words(1, 5)), 0) << r.what;
        EXPECT_EQ(w.to(anim, anim_destroy, command_buffer::words(1)), 0) << r.what;
    }
    // The exact path of the second entry finds it.
    plugin_world w;
    const u32 anim = w.make(op_create_anim_dll, counted_name(u"Z:\\SYSTEM\\LIBS\\QIKCLOCKA.DLL"));
    EXPECT_EQ(w.get<epoc::anim_dll>(anim)->factory, w.ws->anim_executor_factories[1].second.get());
}

// Members are not served: a batch of member commands (each a 28-byte member
// naming bitmaps that do not exist) is accepted command by command and the
// sprite stays as it was made.
TEST(window_plugins, sprite_members_are_accepted_and_dropped) {
    plugin_world w;
    const u32 sprite = w.make(op_create_sprite, command_buffer::words(w.win, 10, 20));
    const std::vector<u8> member = command_buffer::words(0x40001, 0x40002, 0, 0, 0, 0, 100000);
    command_buffer batch;
    batch.to(sprite, 1, member);
    for (const u16 op : {2, 3, 4, 5, 6}) {
        batch.same(op, member);
    }
    EXPECT_EQ(w.run(batch), 0);
    for (const char *m : {"Unimplemented SpriteDLL opcode: 0x1", "Unimplemented SpriteDLL opcode: 0x6"}) {
        EXPECT_TRUE(w.logs.logged("error", m)) << m;
    }
    auto *s = w.get<epoc::sprite>(sprite);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->position, vec2(10, 20));
    EXPECT_EQ(s->attached_window, w.window());

    // Window and position come back from a snapshot.
    kernel::state_archive archive;
    s->snapshot_state(archive);
    s->attached_window = nullptr;
    s->position = vec2(0, 0);
    archive.set_loading(true);
    archive.rewind();
    s->snapshot_state(archive);
    EXPECT_EQ(s->attached_window, w.window());
    EXPECT_EQ(s->position, vec2(10, 20));
}

TEST(window_plugins, sprite_on_a_handle_that_is_no_window_is_refused) {
    plugin_world w;
    const u32 drawer = w.make(op_create_graphic);
    const std::size_t before = w.live_objects();
    // Slot 0, a free slot, a stale instance, another kind of object.
    for (const u32 handle : {0u, 0x10009u, (w.win & 0xFFFF) | 0x70000u, drawer}) {
        EXPECT_EQ(w.session(op_create_sprite, command_buffer::words(handle, 1, 2)), -6) << std::hex << handle;
        EXPECT_EQ(w.live_objects(), before) << std::hex << handle;
    }
    EXPECT_EQ(w.session(op_create_sprite), -6);
    EXPECT_TRUE(w.logs.logged("warning", "Window handle is invalid! Abort"));
}

// Each kind's free opcode completes 0 and frees the slot; any other opcode
// leaves it alive with the kind's answer.
TEST(window_plugins, free_and_unknown_opcodes_by_kind) {
    struct row {
        const char *what;
        u16 create_op;
        bool on_window;
        u16 free_op;
        u16 unknown_op;
        s32 unknown_answer;
        const char *unknown_log; // level, then message
        const char *unknown_message;
    };
    const row rows[] = {
        {"sprite", op_create_sprite, true, 0, 5, 0, "error", "Unimplemented SpriteDLL opcode: 0x5"},
        {"pointer cursor", op_create_pointer_cursor, false, 0, 1, 0, "error", "Unimplemented SpriteDLL opcode: 0x1"},
        {"graphic drawer", op_create_graphic, false, 0, 9, 0, "trace", "Unimplemented graphic drawer opcode: 0x9"},
        {"anim dll", op_create_anim_dll, false, anim_free, 7, 0, "error", "Unimplemented AnimDll opcode: 0x7"},
        {"click dll", op_create_click_dll, false, click_free, 0x1F, -5, "error", "Unimplemented ClickDll opcode: 0x1f"},
    };
    for (const row &r : rows) {
        plugin_world w;
        const u32 handle = w.make(r.create_op, r.on_window ? command_buffer::words(w.win, 0, 0) : std::vector<u8>{});
        EXPECT_EQ(w.to(handle, r.unknown_op), r.unknown_answer) << r.what;
        EXPECT_TRUE(w.logs.logged(r.unknown_log, r.unknown_message)) << r.what << "\n" << w.logs.text();
        ASSERT_NE(w.client->get_object(handle), nullptr) << r.what;
        // Freed, then a later command to the same handle finds nothing.
        EXPECT_EQ(w.run(command_buffer().to(handle, r.free_op).same(r.unknown_op)), 0) << r.what;
        EXPECT_EQ(w.client->get_object(handle), nullptr) << r.what;
        EXPECT_NE(w.window(), nullptr) << r.what;
    }
}

TEST(window_plugins, graphic_id_is_cut_to_the_reply_capacity) {
    plugin_world w;
    const u32 drawer = w.make(op_create_graphic);
    w.reply_descriptor(8);
    EXPECT_EQ(w.to(drawer, 2), 0);
    EXPECT_EQ(w.reply_length(), 8u);
    EXPECT_EQ(w.h.mem.word(reply_address + 8), 1u);
    EXPECT_EQ(w.h.mem.word(reply_address + 12), 0u);
    EXPECT_TRUE(w.logs.logged("trace", "Graphics drawer get graphic id stubbed"));

    w.reply_descriptor(4);
    EXPECT_EQ(w.to(drawer, 2), 0);
    EXPECT_EQ(w.reply_length(), 4u);
    EXPECT_EQ(w.h.mem.word(reply_address + 8), 1u);
    EXPECT_EQ(w.h.mem.word(reply_address + 12), 0xEEEEEEEEu);
}

TEST(window_plugins, click_dll_commands) {
    plugin_world w;
    const u32 click = w.make(op_create_click_dll);
    auto *c = w.get<epoc::click_dll>(click);
    ASSERT_NE(c, nullptr);
    // Loaded before and after unloading.
    EXPECT_EQ(w.to(click, click_is_loaded), 1);
    EXPECT_EQ(w.to(click, click_unload), 0);
    EXPECT_EQ(w.to(click, click_is_loaded), 1);
    for (const u16 op : {4, 5, 6, 7, 8}) {
        EXPECT_EQ(w.to(click, op), 0) << op;
    }
    EXPECT_TRUE(w.logs.logged("trace", "ClickOpCommandReply stubbed with KErrNone"));
    for (const u16 op : {9, 100}) {
        EXPECT_EQ(w.to(click, op), -5) << op;
    }

    // The name stops at the command's data; a negative count names nothing.
    EXPECT_EQ(w.to(click, click_load, counted_name(u"click")), 0);
    EXPECT_EQ(w.to(click, click_load, counted_name(99, u"ab")), 0);
    EXPECT_EQ(w.to(click, click_load, counted_name(-4, u"ab")), 0);
    EXPECT_TRUE(w.logs.logged("trace", "Stubbed EWsClickOpLoad (loading click DLL click)"));
    EXPECT_TRUE(w.logs.logged("trace", "Stubbed EWsClickOpLoad (loading click DLL ab)"));
    EXPECT_TRUE(w.logs.logged("trace", "Stubbed EWsClickOpLoad (loading click DLL )"));

    // The state byte survives a snapshot; a restored non-zero state answers
    // op 1 with 0, and unload brings it back to 0.
    kernel::state_archive archive;
    c->state = 3;
    c->snapshot_state(archive);
    EXPECT_EQ(archive.byte_size(), 1u);
    c->state = 0;
    archive.set_loading(true);
    archive.rewind();
    c->snapshot_state(archive);
    EXPECT_EQ(c->state, 3);
    EXPECT_EQ(w.to(click, click_is_loaded), 0);
    EXPECT_EQ(w.to(click, click_unload), 0);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(w.to(click, click_is_loaded), 1);
}

struct anim_world : plugin_world {
    u32 anim = 0;
    epoc::anim_dll *dll = nullptr;
    anim_world() {
        anim = make(op_create_anim_dll, counted_name(clock_path_lower));
        dll = get<epoc::anim_dll>(anim);
    }
    s32 create(u32 window_handle, u32 type) { return to(anim, anim_create, command_buffer::words(window_handle, type)); }
};

TEST(window_plugins, animation_ids_reuse_freed_slots) {
    anim_world w;
    ASSERT_NE(w.dll, nullptr);
    EXPECT_EQ(w.create(w.win, 0), 1);
    EXPECT_EQ(w.create(w.win, 0), 2);
    EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(1)), 0);
    EXPECT_EQ(w.create(w.win, 0), 1);
    EXPECT_EQ(w.dll->executors.size(), 2u);
    // Out-of-range ids change nothing.
    for (const u32 id : {0u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(id)), 0) << id;
    }
    EXPECT_NE(w.dll->executors.get(1)->get(), nullptr);
    EXPECT_NE(w.dll->executors.get(2)->get(), nullptr);

    // The shape lists the live slots with their executors.
    std::vector<u64> shape;
    w.dll->snapshot_shape(shape);
    ASSERT_EQ(shape.size(), 3u + 4u);
    EXPECT_EQ(shape[3], 0u);
    EXPECT_EQ(shape[4], reinterpret_cast<std::uintptr_t>(w.dll->executors.get(1)->get()));
    EXPECT_EQ(shape[5], 1u);
}

TEST(window_plugins, animation_creation_refusals) {
    anim_world w;
    const u32 cursor = w.make(op_create_pointer_cursor);
    // Not a drawable window: nothing there, a group, its top canvas is not
    // addressable, another kind of object.
    for (const u32 handle : {0u, 0x10009u, w.group, cursor}) {
        EXPECT_EQ(w.create(handle, 0), -8) << std::hex << handle;
    }
    // A type the factory does not serve.
    EXPECT_EQ(w.create(w.win, 2), -2);
    EXPECT_TRUE(w.logs.logged("trace", "Can't create animation from animation factory \"Clock animation factory\"!"));
    EXPECT_EQ(w.dll->executors.size(), 0u);
    EXPECT_TRUE(w.window()->observers.empty());
}

// Each executor holds an entry on the session's account: past the budget
// the next is refused with KErrNoMemory and nothing is made; one destroyed
// gives its entry back for the next.
TEST(window_plugins, animations_stop_at_the_session_s_budget) {
    anim_world w;
    const std::shared_ptr<common::host_memory_account> account = w.client->memory_account();
    ASSERT_NE(account, nullptr);
    const u64 entry = epoc::window_client_obj::entry_host_bytes;
    w.h.kern->host_memory().set_limits({account->held() + 3 * entry + entry / 2, 1u << 30});
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(w.create(w.win, 0), i);
    }
    const std::size_t observers = w.window()->observers.size();
    EXPECT_EQ(w.create(w.win, 0), -4);
    EXPECT_EQ(w.dll->executors.size(), 3u);
    EXPECT_EQ(w.window()->observers.size(), observers) << "nothing half made";
    EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(2)), 0);
    EXPECT_EQ(w.create(w.win, 0), 2);
}

TEST(window_plugins, command_reply_reaches_only_live_executors) {
    anim_world w;
    EXPECT_EQ(w.create(w.win, 0), 1);
    EXPECT_EQ(w.create(w.win, 1), 2);
    EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(1)), 0);
    struct row {
        u32 id;
        s32 answer;
    };
    for (const row r : {row{0, -8}, row{1, -8}, row{3, -8}, row{2, 0}}) {
        EXPECT_EQ(w.to(w.anim, anim_command_reply, command_buffer::words(r.id, 42)), r.answer) << r.id;
    }
    EXPECT_TRUE(w.logs.logged("trace", "Unimplemented message window animation command 42"));
    EXPECT_FALSE(w.logs.contains("Unimplemented clock animation command"));
}

TEST(window_plugins, message_window_hides_its_window_while_it_runs) {
    anim_world w;
    epoc::canvas_base *win = w.window();
    ASSERT_TRUE(win->flags & epoc::canvas_base::flag_visible);
    EXPECT_EQ(w.create(w.win, 1), 1);
    EXPECT_FALSE(win->flags & epoc::canvas_base::flag_visible);
    EXPECT_EQ(win->observers.size(), 1u);
    EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(1)), 0);
    EXPECT_TRUE(win->flags & epoc::canvas_base::flag_visible);
    EXPECT_TRUE(win->observers.empty());

    // Freeing the plug-in ends every animation it runs.
    EXPECT_EQ(w.create(w.win, 1), 1);
    EXPECT_EQ(w.create(w.win, 0), 2);
    EXPECT_EQ(win->observers.size(), 2u);
    EXPECT_EQ(w.to(w.anim, anim_free), 0);
    EXPECT_EQ(w.client->get_object(w.anim), nullptr);
    EXPECT_TRUE(win->flags & epoc::canvas_base::flag_visible);
    EXPECT_TRUE(win->observers.empty());
}

TEST(window_plugins, executors_forget_a_window_destroyed_first) {
    anim_world w;
    EXPECT_EQ(w.create(w.win, 1), 1);
    EXPECT_EQ(w.create(w.win, 0), 2);
    ASSERT_TRUE(w.client->delete_object(w.win));
    for (const u32 id : {1u, 2u}) {
        EXPECT_EQ(w.dll->executors.get(id)->get()->attached, nullptr) << id;
        EXPECT_EQ(w.to(w.anim, anim_command_reply, command_buffer::words(id, 1)), 0) << id;
    }
    // Ending them now touches no window (the sanitizers watch this).
    EXPECT_EQ(w.to(w.anim, anim_destroy, command_buffer::words(1)), 0);
    EXPECT_EQ(w.to(w.anim, anim_free), 0);
}

TEST(window_plugins, ws_bitmap_refusals) {
    plugin_world w;
    const u32 drawer = w.make(op_create_graphic);
    const std::size_t before = w.live_objects();
    // Mapped but not the ROM or a bitmap-server chunk, running into an
    // unmapped page, address 0, a handle-looking value; no data at all is a
    // command too short.
    for (const u32 v : {0x10000u, first_unmapped_page - 40, 0u, 0x40001u}) {
        EXPECT_EQ(w.session(op_create_wsbmp, command_buffer::words(v)), -8) << std::hex << v;
    }
    EXPECT_EQ(w.session(op_create_wsbmp), -6) << "no data: too short for its handle";
    EXPECT_EQ(w.live_objects(), before);
    // Lookups refuse every handle that is not a ws-bitmap.
    for (const u32 handle : {0u, drawer, w.win, 0x10009u}) {
        EXPECT_EQ(epoc::find_wsbitmap(*w.client, handle), nullptr) << std::hex << handle;
    }
}

// A ROM image in a temporary file, mapped by the kernel of a full memory
// model (the flat harness memory has no ROM).
struct rom_world {
    static constexpr address rom_base = 0x80000000;
    static constexpr u32 rom_size = 0x2345;
    window_test::window_world world;
    window_test::recording_driver driver;
    drivers::graphics_driver *drv = &driver;
    std::filesystem::path path;
    window_server *ws = nullptr;
    std::unique_ptr<epoc::window_server_client> client;

    rom_world() {
        path = std::filesystem::temp_directory_path() /
               ("window_plugins_rom_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin");
        std::ofstream out(path, std::ios::binary);
        for (u32 i = 0; i < rom_size; ++i) {
            out.put(static_cast<char>(i * 7));
        }
        out.close();
        ws = world.make_server(&drv);
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, nullptr, epoc::version{1, 0, 152});
    }
    ~rom_world() {
        client.reset();
        world.kern->unmap_rom();
        std::filesystem::remove(path);
    }

    // Op 30 through a batch without a message: the new object's handle is
    // read back from the table.
    epoc::wsbitmap *create(u32 value) {
        std::vector<u8> bytes = command_buffer().to(session_handle, op_create_wsbmp, command_buffer::words(value)).bytes;
        std::vector<ws_cmd> cmds;
        EXPECT_TRUE(epoc::split_command_buffer(bytes.data(), bytes.size(), cmds));
        const std::size_t before = client->objects.size();
        service::ipc_context ctx(nullptr, nullptr);
        client->execute_commands(ctx, cmds);
        if (client->objects.size() == before) {
            return nullptr;
        }
        return dynamic_cast<epoc::wsbitmap *>(client->objects.back().get());
    }
};

TEST(window_plugins, ws_bitmap_needs_the_whole_object_in_the_rom) {
    rom_world w;
    ASSERT_TRUE(w.world.kern->map_rom(rom_world::rom_base, host_path(w.path.string())));
    const address last_fit = rom_world::rom_base + rom_world::rom_size - epoc::bitwise_bitmap_size;
    struct row {
        address addr;
        bool accepted;
    };
    for (const row r : {row{rom_world::rom_base, true}, row{rom_world::rom_base + 0x1FD0, true},
                        row{last_fit, true}, row{last_fit + 1, false}, row{rom_world::rom_base - 4, false},
                        row{0xFFFFFFF0u, false}}) {
        EXPECT_EQ(epoc::is_bitmap_object_address(w.ws, r.addr), r.accepted) << std::hex << r.addr;
        EXPECT_EQ(w.create(r.addr) != nullptr, r.accepted) << std::hex << r.addr;
    }
    EXPECT_EQ(w.client->objects.size(), 3u);
}

TEST(window_plugins, ws_bitmap_translates_its_address_at_each_use) {
    rom_world w;
    ASSERT_TRUE(w.world.kern->map_rom(rom_world::rom_base, host_path(w.path.string())));
    epoc::wsbitmap *bmp = w.create(rom_world::rom_base + 0x1000);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(bmp->scr, nullptr);
    EXPECT_EQ(bmp->parent, nullptr);
    EXPECT_EQ(bmp->bitmap_address, rom_world::rom_base + 0x1000);
    const u32 handle = w.client->handle_of(bmp);
    ASSERT_NE(bmp->bitmap(), nullptr);
    EXPECT_EQ(*reinterpret_cast<const u8 *>(bmp->bitmap()), static_cast<u8>(0x1000 * 7));
    EXPECT_EQ(epoc::find_wsbitmap(*w.client, handle), bmp);

    kernel::state_archive archive;
    bmp->snapshot_state(archive);
    EXPECT_EQ(archive.byte_size(), sizeof(address) + sizeof(void *));

    // The ROM goes: the object stays, but names no bitmap any more.
    w.world.kern->unmap_rom();
    EXPECT_EQ(bmp->bitmap(), nullptr);
    EXPECT_EQ(epoc::find_wsbitmap(*w.client, handle), nullptr);
    EXPECT_EQ(w.client->get_object(handle), bmp);
}

} // namespace
