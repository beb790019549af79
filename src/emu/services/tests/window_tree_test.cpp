// The window tree: sibling order by priority and position, the redraw and
// region marks a move leaves, the two walks, fading and the notifier
// commands every window answers.

#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>
#include <services/window/client.h>
#include <services/window/screen.h>

#include <services/context.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using epoc::window;
using epoc::window_kind;
using epoc::window_visible_region_calc_walker;

namespace {

// Gives a window a label the tests can print, so sibling order and walk results compare as plain
// strings such as "c1,c2,g1".
class named_window : public window {
public:
    std::string name;
    named_window(epoc::window_server_client *client, epoc::screen *scr, window *parent, window_kind kind,
                 std::string name)
        : window(client, scr, parent, kind)
        , name(std::move(name)) {}
};

// The cast yields null both for a null pointer and for a window that is not a named_window, so
// either comes out as "?" instead of crashing the test.
std::string name_of(const window *w) {
    const auto *n = dynamic_cast<const named_window *>(w);
    return n ? n->name : "?";
}

// A root on a bare screen with named children.
struct tree {
    // Declared before owned because members are destroyed in reverse: the windows go while the
    // screen they point to still exists.
    epoc::screen scr;
    // Sole owner of the windows; the rest of the fixture passes raw pointers. Each window sits in
    // its own allocation, so those pointers survive the vector growing. Slot 0 is the root, and
    // later slots follow the order of the add calls, not the sibling order.
    std::vector<std::unique_ptr<named_window>> owned;
    named_window *root = nullptr;

    tree() { root = add("root", nullptr, window_kind::root); }

    // Links a new window at the front of its priority band, so windows of equal priority end up in
    // reverse order of adding: "a" then "b" reads "b,a". The priority has to be stored before
    // set_position, which places the window by it. A window without a parent has no siblings to be
    // placed among.
    named_window *add(const std::string &name, window *parent, window_kind kind = window_kind::client,
                      s32 priority = 0) {
        owned.push_back(std::make_unique<named_window>(nullptr, &scr, parent, kind, name));
        named_window *w = owned.back().get();
        w->priority = priority;
        if (parent) {
            w->set_position(0);
        }
        return w;
    }

    // Follows child and then the sibling links, which run from front to back, so the leftmost name
    // is the frontmost window.
    std::string order(const window *parent) const {
        std::string out;
        for (const window *c = parent->child; c; c = c->sibling) {
            out += (out.empty() ? "" : ",") + name_of(c);
        }
        return out;
    }

    // The tests clear this bit just before the step they examine, because building the tree also
    // positions windows and may have set it.
    bool marked() const { return (scr.flags & epoc::screen::flag_visible_regions_stale) != 0; }
    void clear_mark() { scr.flags &= ~epoc::screen::flag_visible_regions_stale; }
};

// One case: the tree to build, the window to move with its new priority and position, and the
// order that must result. moves is false when the window already holds the place asked for. The
// position counts within the window's own band, 0 being its front and -1 its back.
struct order_row {
    const char *name;
    // Children added front-first with their priorities, then one move.
    std::vector<std::pair<std::string, s32>> children;
    std::string moved;
    s32 new_priority;
    int pos;
    std::string expect;
    bool moves;
};

TEST(window_tree, siblings_keep_priority_bands_and_move_by_position) {
    // The starting order is the reverse of the listing inside each band. In the first row hi(2),
    // lo(0), mid(0) build "hi,mid,lo"; giving lo priority 1 makes it a band of its own between the
    // two, so position 5 has nothing to count past and the result is "hi,lo,mid".
    const std::vector<order_row> rows = {
        {"a middle priority lands between the bands whatever the position",
         {{"hi", 2}, {"lo", 0}, {"mid", 0}}, "lo", 1, 5, "hi,lo,mid", true},
        {"-1 goes to the back of the band", {{"a", 0}, {"b", 0}, {"c", 0}}, "c", 0, -1, "b,a,c", true},
        {"0 goes to the front of the band", {{"a", 0}, {"b", 0}, {"c", 0}}, "a", 0, 0, "a,c,b", true},
        {"a position past the band stops at its end", {{"a", 0}, {"b", 0}, {"x", 5}}, "b", 0, 9, "x,a,b", true},
        {"the place already held does not move", {{"a", 0}, {"b", 0}, {"c", 0}}, "b", 0, 1, "c,b,a", false},
        {"the front of the band is kept at 0", {{"a", 0}, {"b", 0}}, "b", 0, 0, "b,a", false},
        {"a raised priority goes in front of the lower band", {{"a", 0}, {"b", 0}}, "a", 3, 1, "a,b", true},
        {"a lowered priority goes behind", {{"a", 0}, {"b", 0}, {"c", -1}}, "b", -2, 0, "a,c,b", true},
    };
    for (const order_row &row : rows) {
        SCOPED_TRACE(row.name);
        tree t;
        std::map<std::string, named_window *> by_name;
        for (const auto &[name, priority] : row.children) {
            by_name[name] = t.add(name, t.root, window_kind::client, priority);
        }
        named_window *w = by_name.at(row.moved);
        // Writing the priority does not relink the window, so the list is briefly out of order.
        // check_order_change has to be asked in this state; after set_position the window is in
        // place and there would be no move to report.
        w->priority = row.new_priority;
        EXPECT_EQ(w->check_order_change(row.pos), row.moves);
        t.clear_mark();
        w->set_position(row.pos);
        EXPECT_EQ(t.order(t.root), row.expect);
        // The stale mark must agree with the prediction: a call that leaves the order alone must
        // not cause the visible regions to be worked out again.
        EXPECT_EQ(t.marked(), row.moves);
    }
}

TEST(window_tree, ordinal_positions_count_all_or_only_the_band) {
    tree t;
    t.add("lo", t.root, window_kind::client, 0);
    t.add("a", t.root, window_kind::client, 1);
    named_window *b = t.add("b", t.root, window_kind::client, 1);
    t.add("hi", t.root, window_kind::client, 2);
    ASSERT_EQ(t.order(t.root), "hi,b,a,lo");
    // In "hi,b,a,lo", b has one window before it overall but none of its own priority, hence 1 and
    // 0.
    EXPECT_EQ(b->ordinal_position(true), 1);
    EXPECT_EQ(b->ordinal_position(false), 0);
    // owned[2] is "a", since the root takes slot 0 and "lo" slot 1. It has hi and b before it
    // overall, and only b within its band.
    EXPECT_EQ(t.owned[2]->ordinal_position(true), 2);
    EXPECT_EQ(t.owned[2]->ordinal_position(false), 1);
}

TEST(window_tree, only_groups_client_windows_and_new_parents_mark_the_regions) {
    // Each kind is paired with whether a reorder under the same parent marks the regions. Both
    // siblings get that kind and priority 0, so the kind alone decides the result.
    for (const auto &[kind, marks] : {std::pair{window_kind::top_canvas, false}, {window_kind::root, false},
                                      {window_kind::group, true}, {window_kind::client, true}}) {
        SCOPED_TRACE(static_cast<int>(kind));
        tree t;
        named_window *a = t.add("a", t.root, kind);
        t.add("b", t.root, kind);
        t.clear_mark();
        // The order is "b,a" at this point, so position 0 is a real move. Without one, a clear
        // mark would say nothing about the kind.
        a->move_window(t.root, 0);
        EXPECT_EQ(t.order(t.root), "a,b");
        EXPECT_EQ(t.marked(), marks);
        // Another parent marks them for every kind.
        named_window *other = t.add("other", t.root, window_kind::client);
        // Adding "other" positions a window too, so the mark is cleared again to leave only the
        // effect of the new parent.
        t.clear_mark();
        a->move_window(other, 0);
        EXPECT_TRUE(t.marked());
        EXPECT_EQ(a->parent, other);
        EXPECT_EQ(t.order(other), "a");
    }
}

// Records the names in the order a walk calls it. A nonzero return from do_it ends the walk; the
// window that caused the stop has been recorded by then, so it is the last name in the text.
class recording_walker : public epoc::window_tree_walker {
public:
    std::vector<std::string> visited;
    std::string stop_at;
    std::uint32_t do_it(window *w) override {
        visited.push_back(name_of(w));
        return name_of(w) == stop_at ? 1 : 0;
    }
    std::string text() const {
        std::string out;
        for (const auto &v : visited) {
            out += (out.empty() ? "" : ",") + v;
        }
        return out;
    }
};

// root
//   g1 (front)  -> c1 (front), c2
//   g2          -> c3 -> c4
struct walk_tree : tree {
    named_window *g1, *g2, *c1, *c2, *c3, *c4;
    // Siblings are added back to front because add puts each newcomer at the front: g2 before g1,
    // c2 before c1. The base constructor has made the root by the time this body runs.
    walk_tree() {
        g2 = add("g2", root, window_kind::group);
        g1 = add("g1", root, window_kind::group);
        c3 = add("c3", g2);
        c4 = add("c4", c3);
        c2 = add("c2", g1);
        c1 = add("c1", g1);
    }
};

TEST(window_tree, walks_visit_children_first_or_in_painters_order) {
    walk_tree t;
    ASSERT_EQ(t.order(t.root), "g1,g2");
    ASSERT_EQ(t.order(t.g1), "c1,c2");

    recording_walker all;
    // The walk returns false when no window stopped it. Each window comes after all its children,
    // and siblings run front to back; the starting window itself is not visited.
    EXPECT_FALSE(t.root->walk_tree(&all, epoc::window_tree_walk_style::only_descendants));
    EXPECT_EQ(all.text(), "c1,c2,g1,c4,c3,g2");

    recording_walker up;
    // This style does visit the window it starts from, after its descendants. Its sibling g1 is
    // not visited although it is in front.
    EXPECT_FALSE(t.g2->walk_tree(&up, epoc::window_tree_walk_style::up_to_root));
    EXPECT_EQ(up.text(), "c4,c3,g2") << "from g2's deepest window up to the root, which is left out";

    recording_walker below;
    EXPECT_FALSE(t.g1->walk_tree(&below, epoc::window_tree_walk_style::only_descendants));
    EXPECT_EQ(below.text(), "c1,c2");

    recording_walker stopped;
    stopped.stop_at = "g1";
    // A stop is passed up as true and cuts off everything later: g2 and the windows below it are
    // not reached.
    EXPECT_TRUE(t.root->walk_tree(&stopped, epoc::window_tree_walk_style::only_descendants));
    EXPECT_EQ(stopped.text(), "c1,c2,g1");

    recording_walker paint;
    // Unlike walk_tree with only_descendants, this walk includes the starting window, and it takes
    // siblings from the last link to the first.
    EXPECT_FALSE(t.root->walk_tree_back_to_front(&paint));
    EXPECT_EQ(paint.text(), "root,g2,c3,c4,g1,c2,c1") << "behind before in front, parents before children";
}

TEST(window_tree, destruction_unlinks_and_orphans_the_children) {
    walk_tree t;
    // g1 goes; its children stay alive without a parent.
    for (auto &w : t.owned) {
        // Resetting the slot destroys the window but keeps the vector's length, so the loop stays
        // valid. From here t.g1 dangles and may only be compared or ignored, never followed.
        if (w.get() == t.g1) {
            w.reset();
        }
    }
    EXPECT_EQ(t.order(t.root), "g2");
    EXPECT_EQ(t.c1->parent, nullptr);
    EXPECT_EQ(t.c2->parent, nullptr);
    // c1 was linked to c2 behind it. Orphaning must clear that link as well as the parent, or c1
    // would keep a path into a list that no longer exists.
    EXPECT_EQ(t.c1->sibling, nullptr);
}

std::vector<u8> bytes(std::initializer_list<u8> v) { return v; }

// The command only borrows the bytes: data must outlive it and must not be resized before it is
// executed. That is why the callers keep a named vector instead of passing a temporary.
ws_cmd command(u16 op, std::vector<u8> &data) {
    ws_cmd cmd;
    cmd.type = op;
    cmd.cmd_len = static_cast<u16>(data.size());
    cmd.data_ptr = data.data();
    return cmd;
}

TEST(window_tree, fading_sets_only_what_its_flags_ask) {
    tree t;
    named_window *w = t.add("w", t.root);
    service::ipc_context ctx;
    // Both bits start set so that the first command has to clear them, not merely leave them
    // unset.
    w->flags |= window::flag_faded | window::flag_fade_children;
    // The record is black map, white map, flags. Flags 4 has only bit 2, so the maps 10 and 200
    // are taken while both fade bits go off.
    auto maps_only = bytes({10, 200, 4});
    ws_cmd cmd = command(92, maps_only);
    ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    EXPECT_EQ(w->flags & (window::flag_faded | window::flag_fade_children | window::flag_fade_maps_given),
              window::flag_fade_maps_given);
    EXPECT_EQ(w->black_map, 10);
    EXPECT_EQ(w->white_map, 200);

    // Flags 3 sets bits 0 and 1, which turns on fading and fading of children. Bit 2 is absent, so
    // the maps 1 and 2 in the same record are ignored and 10 and 200 stay.
    auto fade_all = bytes({1, 2, 3});
    cmd = command(92, fade_all);
    ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    EXPECT_EQ(w->flags & (window::flag_faded | window::flag_fade_children | window::flag_fade_maps_given),
              window::flag_faded | window::flag_fade_children);
    EXPECT_EQ(w->black_map, 10) << "maps kept without bit 2";

    // Data shorter than the record is refused and changes nothing.
    std::vector<u8> none;
    cmd = command(92, none);
    ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    EXPECT_EQ(w->flags & (window::flag_faded | window::flag_fade_children | window::flag_fade_maps_given),
              window::flag_faded | window::flag_fade_children);
}

TEST(window_tree, focus_group_notifications_register_once_and_go_with_the_window) {
    // Declared ahead of the windows so that it outlives them: a window takes its entries out of
    // the client's lists when it is destroyed.
    epoc::window_server_client client(nullptr, nullptr, nullptr, epoc::version{2, 0, 200});
    epoc::screen scr;
    auto root = std::make_unique<window>(nullptr, &scr, nullptr, window_kind::root);
    auto w = std::make_unique<window>(&client, &scr, root.get(), window_kind::client);
    service::ipc_context ctx;
    std::vector<u8> none;
    // The second pass repeats the request, which must leave the single entry and its id as they
    // were.
    for (int i = 0; i < 2; ++i) {
        ws_cmd cmd = command(105, none);
        ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    }
    EXPECT_EQ(client.focus_group_change_notifiers.size(), 1u);
    EXPECT_EQ(w->focus_group_notifier_id, 1u);

    // Two little-endian 32-bit values: 0xFF is the notify mask and 1 is when. Sending the same
    // record twice must again leave one entry.
    auto mods = std::vector<u8>{0xFF, 0, 0, 0, 1, 0, 0, 0};
    ws_cmd cmd = command(80, mods);
    ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    cmd = command(80, mods);
    ASSERT_TRUE(w->execute_command_for_general_node(ctx, cmd));
    ASSERT_EQ(client.mod_notifiers.size(), 1u);
    EXPECT_EQ(client.mod_notifiers.begin()->notify, 0xFFu);
    EXPECT_EQ(client.mod_notifiers.begin()->when, 1);

    // Destroying the window while the client and the root are still alive shows that its own
    // destructor removes both registrations and its link from the root.
    w.reset();
    EXPECT_TRUE(client.focus_group_change_notifiers.empty());
    EXPECT_TRUE(client.mod_notifiers.empty());
    EXPECT_EQ(root->child, nullptr);
}

TEST(window_tree, window_opcodes_of_old_clients) {
    struct row {
        u32 build;
        u32 os;
        u16 op;
        u16 expect;
    };
    // Neighbouring rows pin the edges of the renumbering. At build 139 and os 12, opcode 12
    // becomes 13 but 11 stays; at build 151, opcode 98 shifts for os 12 and not for os 13. The
    // shift is not always one: 106 becomes 110 at build 139 and os 3.
    for (const row &r : std::vector<row>{{139, 12, 12, 13},
                                         {139, 12, 11, 11},
                                         {152, 12, 12, 12},
                                         {151, 12, 98, 99},
                                         {151, 13, 98, 98},
                                         {200, 4, 12, 13},
                                         {139, 3, 106, 110},
                                         {200, 3, 97, 98},
                                         {200, 3, 105, 106}}) {
        // The upper half holds the build above a 16-bit version number, the lower half the os
        // value. Build 139 with os 12 gives 0x008B00010000000C. The build is widened to 64 bits
        // before the shift by 32, which a 32-bit value could not take.
        const u64 protocol = (static_cast<u64>((r.build << 16) | 1u) << 32) | r.os;
        EXPECT_EQ(window::renumber_window_opcode(r.op, protocol), r.expect)
            << "build " << r.build << " os " << r.os << " op " << r.op;
    }
    // Version 2.0 is never renumbered.
    EXPECT_EQ(window::renumber_window_opcode(12, (static_cast<u64>((139u << 16) | 2u) << 32) | 3), 12);
}

} // namespace

namespace {

// Client windows under a top canvas of a 240 x 320 screen, front first.
struct canvas_tree {
    // The member order follows the dependencies: configuration, screen, root, top canvas,
    // canvases. The mode has to be in conf before the screen is constructed from it.
    epoc::config::screen conf;
    std::unique_ptr<epoc::screen> scr;
    std::unique_ptr<window> root;
    std::unique_ptr<window> top;
    std::vector<std::unique_ptr<epoc::canvas_base>> canvases;

    canvas_tree() {
        epoc::config::screen_mode mode;
        mode.mode_number = 1;
        mode.size = vec2(240, 320);
        mode.valid = true;
        conf.modes.push_back(mode);
        scr = std::make_unique<epoc::screen>(0, conf);
        root = std::make_unique<window>(nullptr, scr.get(), nullptr, window_kind::root);
        top = std::make_unique<window>(nullptr, scr.get(), root.get(), window_kind::top_canvas);
    }
    // Removes the canvases one at a time, newest first, while their parent and the screen still
    // exist.
    ~canvas_tree() {
        while (!canvases.empty()) {
            canvases.pop_back();
        }
    }

    // Added behind the ones before it.
    epoc::canvas_base *add(const rect &r, epoc::window_type type = epoc::window_type_redraw) {
        // Position -1 sends each canvas to the back, the opposite of tree::add, so here the first
        // one added is the frontmost. The canvas is also flagged active and given its extent,
        // since the tests want it to take part in the region walk.
        canvases.push_back(std::make_unique<epoc::canvas_base>(nullptr, scr.get(), top.get(), type,
                                                               epoc::display_mode_color16ma, 0));
        epoc::canvas_base *c = canvases.back().get();
        c->flags |= epoc::canvas_base::flag_activated;
        c->set_extent(r.top, r.size);
        c->move_window(top.get(), -1);
        return c;
    }

    // The walker starts with the whole screen to hand out. Siblings are visited front to back, so
    // a window is offered only what those in front left over. It is returned by value so that a
    // test can read the list of changed windows afterwards; mark says whether a change also flags
    // the screen dirty.
    window_visible_region_calc_walker walk(bool mark) {
        window_visible_region_calc_walker walker(rect(vec2(0, 0), vec2(240, 320)), mark);
        root->walk_tree(&walker, epoc::window_tree_walk_style::only_descendants);
        return walker;
    }
};

common::region region_of(std::initializer_list<rect> rects) {
    common::region r;
    for (const rect &x : rects) {
        r.add_rect(x);
    }
    return r;
}

// Adds up width times height, which equals the covered area only as long as the region's
// rectangles do not overlap. Widening to 64 bits comes before the multiplication.
s64 area(const common::region &r) {
    s64 a = 0;
    for (const rect &x : r.rects_) {
        a += static_cast<s64>(x.size.x) * x.size.y;
    }
    return a;
}

} // namespace


TEST(window_tree, windows_in_front_take_their_area_first) {
    canvas_tree t;
    epoc::canvas_base *front = t.add(rect(vec2(0, 0), vec2(100, 100)));
    epoc::canvas_base *back = t.add(rect(vec2(50, 50), vec2(100, 100)));
    epoc::canvas_base *hidden = t.add(rect(vec2(10, 10), vec2(20, 20)));
    epoc::canvas_base *blank = t.add(rect(vec2(200, 200), vec2(40, 40)), epoc::window_type_blank);
    t.scr->flags = 0;
    // front covers 0 to 100 on both axes and back 50 to 150, so back loses the shared 50 x 50
    // corner: 10000 - 2500 = 7500. hidden spans 10 to 30, entirely inside front.
    window_visible_region_calc_walker first = t.walk(true);
    EXPECT_TRUE(front->visible_region.identical(region_of({rect(vec2(0, 0), vec2(100, 100))})));
    EXPECT_EQ(area(back->visible_region), 100 * 100 - 50 * 50);
    EXPECT_TRUE(back->visible_region.intersect(front->visible_region).rects_.empty());
    EXPECT_TRUE(hidden->visible_region.rects_.empty()) << "wholly behind the front window";
    EXPECT_EQ(area(blank->visible_region), 40 * 40);
    EXPECT_EQ(first.changed.size(), 3u) << "the hidden one was empty and stays so";
    EXPECT_TRUE(t.scr->flags & epoc::screen::flag_dirty);

    // Nothing moved: nothing changes, nothing is marked.
    t.scr->flags = 0;
    // The regions are worked out afresh but equal the stored ones, and only a difference counts as
    // a change.
    EXPECT_TRUE(t.walk(true).changed.empty());
    EXPECT_EQ(t.scr->flags & epoc::screen::flag_dirty, 0u);

    // A window no longer shown gives its area to the ones behind.
    front->flags &= ~epoc::canvas_base::flag_visible;
    // With front gone, back (50 to 150) and hidden (10 to 30) do not meet, so each gets its full
    // area.
    window_visible_region_calc_walker after = t.walk(false);
    EXPECT_TRUE(front->visible_region.rects_.empty());
    EXPECT_EQ(area(back->visible_region), 100 * 100);
    EXPECT_EQ(area(hidden->visible_region), 20 * 20);
    EXPECT_EQ(t.scr->flags & epoc::screen::flag_dirty, 0u) << "not asked to mark";

    // A blank window of a screen that draws off screen first takes nothing.
    t.scr->config.blt_offscreen_bitmap = true;
    t.walk(false);
    EXPECT_TRUE(blank->visible_region.rects_.empty());

    // A shape limits the window to it.
    back->flags |= window::flag_shape_region;
    // The shape takes effect together with flag_shape_region. It cuts back from 10000 to 10 x 10 =
    // 100, while hidden keeps its 400.
    back->shape_region = region_of({rect(vec2(50, 50), vec2(10, 10))});
    t.walk(false);
    EXPECT_EQ(area(back->visible_region), 100);
    EXPECT_EQ(area(hidden->visible_region), 20 * 20);

    epoc::window_dsa_region_walker dsa;
    // The walker only asks whether a DSA is active; it never reaches one.
    auto *marker = reinterpret_cast<epoc::dsa *>(&dsa);
    // Only hidden has an active DSA, so the collected region must be exactly its visible region as
    // left by the last walk.
    hidden->add_dsa_active(marker);
    t.root->walk_tree(&dsa, epoc::window_tree_walk_style::only_descendants);
    // The marker points at a local that is destroyed before the tree, so it has to be taken off
    // while both still exist.
    hidden->remove_dsa_active(marker);
    EXPECT_TRUE(dsa.region.identical(hidden->visible_region));
}
