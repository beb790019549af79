// The font store: face and typeface registration, request matching, sizes by
// UID, linked typefaces and their link.ini files, the user's fonts attached
// as fallbacks, and the server loading all of it from the guest drives and
// the host data folder.
#include "../../loader/tests/support/gdr_builder.h"
#include "fbs_font_fakes.h"
#include "fbs_world.h"
#include "support/config_test_support.h"

#include <services/fbs/adapter/linked.h>
#include <services/fbs/font_store.h>

#include <common/cvt.h>
#include <common/epocver.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace tavrin::font_test {

namespace {

using epoc::font_store;
using linked = ad::linked_font_file_adapter;

// One face of a fake adapter, as a row of a table.
struct face_def {
    std::u16string name;
    std::u16string family;
    u32 style;
    u32 coverage0;
    std::vector<s16> heights; // design heights at metrics 0, 1, ...
    bool scalable;
    s32 min_size;
    epoc::glyph_bitmap_type type;

    // Every argument but the name has a default, so a table row can stop at the last value it
    // cares about. {u"Broken"} is a monochrome bitmap face with no sizes and no coverage, and
    // make() gives it its own name as its family.
    face_def(std::u16string name, std::u16string family = {}, u32 style = 0, u32 coverage0 = 0,
        std::vector<s16> heights = {}, bool scalable = false, s32 min_size = 0,
        epoc::glyph_bitmap_type type = epoc::glyph_bitmap_type::monochrome)
        : name(std::move(name))
        , family(std::move(family))
        , style(style)
        , coverage0(coverage0)
        , heights(std::move(heights))
        , scalable(scalable)
        , min_size(min_size)
        , type(type) {}
};

// Fakes the store does not own: the tests look at what they were asked.
struct fake_pool {
    // Held by pointer so that the address make() hands out stays good while the vector grows.
    std::vector<std::unique_ptr<fake_adapter>> all;

    // Builds the fake and keeps it; the caller gets a borrowed pointer. The tests go on to set
    // faces, valid or uids through it, and do so before add_adapter, because registration is what
    // reads them.
    fake_adapter *make(const face_def &d) {
        auto a = std::make_unique<fake_adapter>();
        a->name = d.name;
        a->family = d.family.empty() ? d.name : d.family;
        a->style = d.style;
        // Only the first coverage word is filled. The expected coverages further down are
        // therefore plain ORs of these small numbers, such as 1 | 2 = 3.
        a->coverage[0] = d.coverage0;
        a->scalable = d.scalable;
        a->min_size = d.min_size;
        a->type = d.type;
        // The position in heights becomes the metric index: {10, 12} gives the sizes {0, 10} and
        // {1, 12}. An empty list leaves the fake with no size to offer, which one matching row
        // depends on.
        for (std::size_t i = 0; i < d.heights.size(); i++) {
            a->sizes.push_back({static_cast<u32>(i), d.heights[i]});
        }
        all.push_back(std::move(a));
        return all.back().get();
    }
};

// The store takes ownership; a forwarding shell keeps the fake alive in the
// pool so its records outlive the store's use of it.
class shell : public ad::font_file_adapter_base {
    // Borrowed from the pool. The shell does not delete it, so when the store drops the shell the
    // fake and its records remain.
    fake_adapter *f_;

public:
    explicit shell(fake_adapter *f)
        : f_(f) {}
    u32 get_glyph_advance(u64 a, u32 b, u32 c, bool d) override { return f_->get_glyph_advance(a, b, c, d); }
    // Asked of the fake at the time of the call, so clearing valid on the fake after make() still
    // gets its adapter refused.
    bool is_valid() const override { return f_->is_valid(); }
    bool vectorizable() const override { return f_->vectorizable(); }
    bool get_face_attrib(u64 a, epoc::open_font_face_attrib &b) override { return f_->get_face_attrib(a, b); }
    u8 *get_glyph_bitmap(u64 a, u32 b, u32 c, s32 *d, s32 *e, u32 &f, epoc::glyph_bitmap_type *g,
        epoc::open_font_character_metric &h) override {
        return f_->get_glyph_bitmap(a, b, c, d, e, f, g, h);
    }
    void free_glyph_bitmap(u8 *a) override { f_->free_glyph_bitmap(a); }
    epoc::glyph_bitmap_type get_output_bitmap_type() const override { return f_->get_output_bitmap_type(); }
    bool does_glyph_exist(u64 a, u32 b, u32 c) override { return f_->does_glyph_exist(a, b, c); }
    bool measure_atlas_glyphs(u64 a, const s32 *b, u64 c, u32 d, vec2 *e) override {
        return f_->measure_atlas_glyphs(a, b, c, d, e);
    }
    bool render_atlas_glyphs(u64 a, const s32 *b, u64 c, u32 d, u8 *e, vec2 f, const vec2 *g,
        ad::character_info *h) override {
        return f_->render_atlas_glyphs(a, b, c, d, e, f, g, h);
    }
    u64 count() const override { return f_->count(); }
    std::optional<epoc::open_font_metrics> get_metric_with_uid(u64 a, u32 b, u32 *c) override {
        return f_->get_metric_with_uid(a, b, c);
    }
    bool has_character(u64 a, s32 b, u32 c) override { return f_->has_character(a, b, c); }
    std::optional<epoc::open_font_metrics> get_nearest_supported_metric(u64 a, u16 b, u32 *c, bool d) override {
        return f_->get_nearest_supported_metric(a, b, c, d);
    }
    s32 get_atlas_bitmap_bits_per_pixel() const override { return f_->get_atlas_bitmap_bits_per_pixel(); }
};

// Wraps a new fake in a shell and hands that to the store; custom marks the face as one of the
// user's fonts. A shell is not a linked_font_file_adapter, so a dynamic_cast to linked gives null
// until the store has put a linked adapter in its place.
bool add(font_store &store, fake_pool &pool, const face_def &d, bool custom = false) {
    return store.add_adapter(std::make_unique<shell>(pool.make(d)), custom);
}

// The default height of 10 equals the design height most table faces have, so height does not sway
// a match unless a row sets it.
epoc::font_spec_base request(std::u16string name, u32 style, s32 height = 10, u32 flags = epoc::typeface_proportional) {
    epoc::font_spec_base req;
    req.name.assign(name);
    req.style = style;
    req.height = height;
    req.flags = flags;
    return req;
}

// Copies the names in store order, so a list taken before a change can be compared with one taken
// after it.
std::vector<std::u16string> face_names(const font_store &store) {
    std::vector<std::u16string> names;
    for (const auto &f : store.faces()) {
        names.emplace_back(f.face_attrib.name.view());
    }
    return names;
}

std::vector<std::u16string> typeface_names(const font_store &store) {
    std::vector<std::u16string> names;
    for (const auto &t : store.typefaces()) {
        names.emplace_back(t.name.view());
    }
    return names;
}

// Style bits as a face carries them. A request's style takes epoc::font_style_bold and its kind
// instead, so the two sets must not be mixed in the tables.
constexpr u32 bold = epoc::open_font_style_bold;
constexpr u32 italic = epoc::open_font_style_italic;
constexpr u32 serif = epoc::open_font_style_serif;
constexpr u32 mono = epoc::open_font_style_mono_width;
constexpr u32 symbol = epoc::open_font_style_symbol;

} // namespace

// Four adapters go in and four faces come out, but not one for one: the second Sans gives no face
// and the Serif adapter gives two.
TEST(font_store, faces_register_once_by_name_and_group_into_typefaces_by_family) {
    font_store store;
    fake_pool pool;
    ASSERT_TRUE(add(store, pool, {u"Sans", u"Sans", 0, 0, {}, false, 12}));
    // The same face name again adds no face, but its family counts it.
    ASSERT_TRUE(add(store, pool, {u"Sans", u"SANS", serif | mono, 0, {}, true, 9}));
    // One adapter with two faces. Both belong to the family Serif, and the second is listed as
    // "Serif 1".
    fake_adapter *two = pool.make({u"Serif", u"Serif", symbol, 0, {}, false, 14});
    two->faces = 2;
    ASSERT_TRUE(store.add_adapter(std::make_unique<shell>(two), false));
    ASSERT_TRUE(add(store, pool, {u"Long", u"AFamilyNameOfThirtyUnitsXXXXX!", 0, 0, {}, false, 5}));

    // A broken adapter and a null one are refused with false, and neither leaves a trace in the
    // face list or the adapter count checked below.
    fake_adapter *invalid = pool.make({u"Broken"});
    invalid->valid = false;
    EXPECT_FALSE(store.add_adapter(std::make_unique<shell>(invalid), false));
    EXPECT_FALSE(store.add_adapter(nullptr, false));

    EXPECT_EQ(face_names(store), (std::vector<std::u16string>{u"Sans", u"Serif", u"Serif 1", u"Long"}));
    // The second Sans counts here although it added no face: Sans, Sans, Serif and Long make four
    // adapters.
    EXPECT_EQ(store.adapter_count(), 4u);
    ASSERT_EQ(store.faces().size(), 4u);
    // The index is that of the face within its own adapter, not its place in the store: "Serif 1"
    // is third in the store and face 1 of its adapter.
    EXPECT_EQ(store.faces()[2].face_index, 1u);
    EXPECT_EQ(store.faces()[2].family_name, u"Serif");
    EXPECT_FALSE(store.faces()[0].custom);

    struct row {
        std::u16string name;
        u32 flags;
        // Counts the faces registered for the family, repeats included: two for Sans, which came
        // from two adapters, and two for Serif, which came from one.
        s32 heights;
        s32 min_height;
        s32 scalable;
    };
    // One row per family, in the order the families first appeared. "SANS" falls in with "Sans",
    // so family names are compared without regard to letter case.
    const row rows[] = {
        // Proportional from the first face, serif from the second; the
        // smaller minimum; scalable as the last adapter said.
        {u"Sans", epoc::typeface_proportional | epoc::typeface_serif, 2, 9, 1},
        {u"Serif", epoc::typeface_proportional | epoc::typeface_symbol, 2, 14, 0},
        {u"AFamilyNameOfThirtyUnits", epoc::typeface_proportional, 1, 5, 0}, // cut to 24 units
    };
    ASSERT_EQ(store.typefaces().size(), std::size(rows));
    for (u32 i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(i);
        const epoc::typeface_support *t = store.get_typeface_support(i);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->name.view(), rows[i].name);
        EXPECT_EQ(t->flags, rows[i].flags);
        EXPECT_EQ(t->num_heights, rows[i].heights);
        EXPECT_EQ(t->min_height, rows[i].min_height);
        EXPECT_EQ(t->max_height, 0);
        EXPECT_EQ(t->is_scalable, rows[i].scalable);
    }
    // One past the last typeface gives null, so callers may probe by index until they get it.
    EXPECT_EQ(store.get_typeface_support(static_cast<u32>(std::size(rows))), nullptr);
}

// Each row fills a fresh store and names the face that has to win, so the rows do not affect one
// another.
TEST(font_store, requests_find_faces_by_name_then_family_then_score) {
    struct row {
        const char *what;
        std::vector<face_def> faces;
        epoc::font_spec_base req;
        // Index into faces. It serves as the index into store.faces() as well, because every row's
        // fakes have one face each under distinct names.
        int expected;
    };
    // These three have the same coverage and the same design height, so between them only names
    // and style bits can decide.
    const face_def alpha{u"Alpha", u"Alpha", 0, 1, {10}};
    const face_def alpha_bold{u"Alpha Bold", u"Alpha", bold, 1, {10}};
    const face_def beta_italic{u"Beta Italic", u"Beta", italic, 1, {10}};
    // In the fourth row Beta Italic has the wanted italic bit, yet Alpha wins through its family
    // name. More coverage means more bits set, not a larger number: 7 beats 1 with three bits to
    // one, while 3 and 5 both have two bits, so the earlier face wins. A face whose adapter offers
    // no size counts as having the requested height: at 13 it beats a face whose nearest is 10.
    const row rows[] = {
        {"face name in other letter case", {alpha, alpha_bold}, request(u"alpha", 0), 0},
        {"face name with bold", {alpha, alpha_bold}, request(u"ALPHA BOLD", epoc::font_style_bold), 1},
        {"family name when no face name agrees", {alpha_bold, {u"Alpha Book", u"Alpha", 0, 1, {10}}},
            request(u"alpha", 0), 1},
        // No face agrees on italic: scored, the family name counting 10.
        {"scored with the family's name", {alpha, alpha_bold, beta_italic}, request(u"Alpha", epoc::font_style_italic),
            0},
        {"empty name: bold agrees", {alpha, alpha_bold, beta_italic}, request(u"", epoc::font_style_bold), 1},
        {"equal scores: more coverage", {{u"A", u"A", 0, 1, {10}}, {u"B", u"B", 0, 7, {10}}}, request(u"", 0), 1},
        {"equal scores and coverage: the first", {{u"A", u"A", 0, 3, {10}}, {u"B", u"B", 0, 5, {10}}},
            request(u"", 0), 0},
        {"the adapter's nearest design height", {{u"A", u"A", 0, 1, {10}}, {u"B", u"B", 0, 1, {13}}},
            request(u"", 0, 13), 1},
        {"no size answered: the request's height", {{u"A", u"A", 0, 1, {}}, {u"B", u"B", 0, 1, {10}}},
            request(u"", 0, 13), 0},
        {"scalable faces are preferred",
            {{u"A", u"A", 0, 1, {10}}, {u"B", u"B", italic | mono, 0, {30}, true}},
            request(u"", 0, 10, epoc::typeface_proportional | epoc::typeface_symbol), 1},
        {"a bitmap face is preferred when its symbol bit agrees",
            {{u"A", u"A", 0, 1, {10}}, {u"B", u"B", symbol | italic, 0, {30}}},
            request(u"", 0, 10, epoc::typeface_symbol), 1},
        {"mono-width and serif against the typeface flags", {{u"A", u"A", 0, 1, {10}}, {u"B", u"B", mono | serif, 1, {10}}},
            request(u"", 0, 10, epoc::typeface_serif), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        font_store store;
        fake_pool pool;
        for (const auto &f : r.faces) {
            ASSERT_TRUE(add(store, pool, f));
        }
        const epoc::open_font_info *got = store.seek_the_open_font(r.req);
        ASSERT_NE(got, nullptr);
        // The result points into the store's own face array, so subtracting its start gives the
        // index of the winner.
        EXPECT_EQ(got - store.faces().data(), r.expected);
    }
    // With no face at all there is nothing to fall back on, and the answer is null even for an
    // empty name.
    font_store empty;
    EXPECT_EQ(empty.seek_the_open_font(request(u"", 0)), nullptr);
}

TEST(font_store, a_uid_finds_the_first_face_whose_adapter_knows_it) {
    font_store store;
    fake_pool pool;
    // A knows no UID, so the search has to go past it rather than settle for the first face.
    add(store, pool, {u"A"});
    fake_adapter *b = pool.make({u"B"});
    b->uids = {{0x10005555, 3}};
    store.add_adapter(std::make_unique<shell>(b), false);
    // C knows the same UID under another metric index. If the search did not stop at B, the index
    // would come back as 1 instead of 3.
    fake_adapter *c = pool.make({u"C"});
    c->uids = {{0x10005555, 1}};
    store.add_adapter(std::make_unique<shell>(c), false);
    epoc::open_font_metrics m;
    u32 index = 0;
    const epoc::open_font_info *got = store.seek_the_font_by_uid(0x10005555, m, &index);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->face_attrib.name.view(), u"B");
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(m.design_height, 4);
    // A UID no adapter knows gives null, and the caller has to check for that before using the
    // metrics.
    EXPECT_EQ(store.seek_the_font_by_uid(0x10006666, m, &index), nullptr);
}

TEST(linked_font_config, lines_and_tokens_declare_linked_typefaces) {
    // The expected values are given as the linked name without its FN prefix, the component names
    // in order, and the index of the canonical component.
    struct row {
        const char16_t *text;
        std::vector<epoc::linked_font_spec> want;
    };
    // CANONICAL1 picks the component of its line; the last one wins, so two marked lines give
    // index 1, while CANONICAL0 changes nothing. Tokens such as BOLD, REGULAR, GROUP1 and SNShort
    // are passed over, and the first plain token is the component: GROUP1:REGULAR:A:B:FNL yields A
    // and drops B. If a line has two FN tokens the later one counts, so FNX:A:FNY declares Y.
    const row rows[] = {
        {u"A:FNL:CANONICAL1\nB:FNL\n", {{u"L", {u"A", u"B"}, 0}}},
        {u"A:FNL\nB:FNL:CANONICAL1\n", {{u"L", {u"A", u"B"}, 1}}},
        {u"A:FNL:CANONICAL1\nB:FNL:CANONICAL1\n", {{u"L", {u"A", u"B"}, 1}}},
        {u"A:FNL:CANONICAL1\nB:FNL:CANONICAL0\n", {{u"L", {u"A", u"B"}, 0}}},
        {u"[Linked fonts]\nFNLinked:BOLD:SNShort:Face\n", {{u"Linked", {u"Face"}, 0}}},
        {u"  A\t: FNL \r\n\tB :FNL\r\n", {{u"L", {u"A", u"B"}, 0}}},
        {u"GROUP1:REGULAR:A:B:FNL", {{u"L", {u"A"}, 0}}},
        {u"FNX:A:FNY", {{u"Y", {u"A"}, 0}}},
        {u"A:FNM\rB:FNL\nC:FNM", {{u"M", {u"A", u"C"}, 0}, {u"L", {u"B"}, 0}}},
        // Nothing: no linked name, no component, a bracket, lower-case keys.
        {u"A\nFNL\nA:FN[L]\nfnL:A\nA:FN\n", {}},
    };
    // Line ends may be \n, \r\n or a lone \r, and blanks around tokens are cut off. Lines naming
    // the same typeface need not be neighbours: A and C both join M although B's line for L lies
    // between them.
    for (const row &r : rows) {
        SCOPED_TRACE(common::ucs2_to_utf8(r.text));
        const auto got = epoc::parse_linked_font_config(r.text);
        ASSERT_EQ(got.size(), r.want.size());
        // Compared by position, so the order counts too: typefaces come out in the order of their
        // first line, and components in the order of theirs.
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, r.want[i].name);
            EXPECT_EQ(got[i].components, r.want[i].components);
            EXPECT_EQ(got[i].canonical_index, r.want[i].canonical_index);
        }
    }
}

TEST(linked_font_config, utf8_and_utf16_with_a_byte_order_mark_decode_alike) {
    // The two letters outside ASCII take two and three bytes in UTF-8, so a decoder that merely
    // widened bytes would not give this text back.
    const std::u16string text = u"Sans\u00E9:FNLinked\u4E00:CANONICAL1\r\n";
    const std::string utf8 = common::ucs2_to_utf8(text);
    EXPECT_EQ(epoc::decode_linked_font_config(reinterpret_cast<const u8 *>(utf8.data()), utf8.size()), text);
    // The mark FF FE announces little-endian units, so the loop writes the low byte first: U+4E00
    // becomes 00 4E.
    std::vector<u8> utf16{0xFF, 0xFE};
    for (char16_t c : text) {
        utf16.push_back(static_cast<u8>(c));
        utf16.push_back(static_cast<u8>(c >> 8));
    }
    utf16.push_back(0x41); // an odd byte at the end is dropped
    EXPECT_EQ(epoc::decode_linked_font_config(utf16.data(), utf16.size()), text);
    // A mark with nothing after it is an empty file and not an error, and the mark itself does not
    // end up in the text.
    const u8 bom_only[] = {0xFF, 0xFE};
    EXPECT_EQ(epoc::decode_linked_font_config(bom_only, 2), u"");
    // Null is allowed together with a size of zero.
    EXPECT_EQ(epoc::decode_linked_font_config(nullptr, 0), u"");
}

// First the refusals, which must leave the store as it was, then three registrations whose faces,
// adapters and typeface records are checked one by one.
TEST(font_store, linked_typefaces_are_refused_whole_or_registered_in_front) {
    font_store store;
    fake_pool pool;
    add(store, pool, {u"Alpha", u"AlphaFam", serif, 1, {10}});
    add(store, pool, {u"Beta", u"BetaFam", mono | bold, 2, {12}});
    // Taken once before the loop: the refusals share one store, so anything a refused call left
    // behind would show up here.
    const auto before = face_names(store);
    struct refusal {
        const char *what;
        std::u16string name;
        std::vector<std::u16string> components;
        // An index into components. With two components 2 is the first value out of range.
        u64 canonical;
    };
    const refusal refusals[] = {
        {"no components", u"L", {}, 0},
        {"canonical out of range", u"L", {u"Alpha", u"Beta"}, 2},
        {"a face's name in other letter case", u"alpha", {u"Beta"}, 0},
        {"a component nobody has", u"L", {u"Alpha", u"Gamma"}, 0},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        // In the last row Alpha is found and Gamma is not. The call still has to add nothing, so
        // all components must be resolved before the store is touched.
        EXPECT_FALSE(store.add_linked_font(r.name, r.components, r.canonical));
        EXPECT_EQ(face_names(store), before);
        EXPECT_EQ(store.typefaces().size(), 2u);
        EXPECT_EQ(store.adapter_count(), 2u);
        EXPECT_EQ(store.linked_face_count(), 0u);
    }

    // Components by family, then by face name; the canonical one is the second.
    ASSERT_TRUE(store.add_linked_font(u"Linked", {u"betafam", u"ALPHA"}, 1));
    // A linked typeface can be a component of a later one.
    ASSERT_TRUE(store.add_linked_font(u"Linked Two", {u"Linked"}, 0));
    // Forty units, longer than both name fields: the face keeps the first 32 and the typeface
    // record the first 24.
    const std::u16string long_name = u"ALinkedTypefaceNameOfFortyUnitsXXXXXXXXX";
    ASSERT_TRUE(store.add_linked_font(long_name, {u"Beta"}, 0));
    // Linked faces stand in front in the order they were made, which moves Alpha from index 0 to 3
    // and Beta from 1 to 4.
    EXPECT_EQ(face_names(store), (std::vector<std::u16string>{u"Linked", u"Linked Two", long_name.substr(0, 32),
                                     u"Alpha", u"Beta"}));
    EXPECT_EQ(store.linked_face_count(), 3u);
    // Linked adapters are owned and counted like the others: two fonts plus three linked
    // typefaces.
    EXPECT_EQ(store.adapter_count(), 5u);

    // Bound after the last add_linked_font, since each of those calls inserts in front and shifts
    // the faces behind it.
    const epoc::open_font_info &l = store.faces()[0];
    EXPECT_EQ(l.family_name, u"Linked");
    EXPECT_EQ(l.face_index, 0u);
    EXPECT_FALSE(l.custom);
    // All four name fields have to carry the linked name; one left over from the canonical face
    // would let Alpha's name show through.
    for (const auto *n : {&l.face_attrib.name, &l.face_attrib.family_name, &l.face_attrib.local_full_name,
             &l.face_attrib.local_family_name}) {
        EXPECT_EQ(n->view(), u"Linked");
    }
    EXPECT_EQ(l.face_attrib.style, serif); // Alpha's
    // Coverage is the union of the components, 1 | 2, while the style above comes from the
    // canonical component alone.
    EXPECT_EQ(l.face_attrib.coverage[0], 3u);
    auto *adapter = dynamic_cast<linked *>(l.adapter);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->components().size(), 2u);
    // Components keep the order they were named in, not the store's: betafam led to Beta, now at
    // 4, and ALPHA to Alpha, now at 3.
    EXPECT_EQ(adapter->components()[0].adapter, store.faces()[4].adapter);
    EXPECT_EQ(adapter->components()[1].adapter, store.faces()[3].adapter);
    EXPECT_EQ(adapter->primary(), 1u);
    auto *second = dynamic_cast<linked *>(store.faces()[1].adapter);
    ASSERT_NE(second, nullptr);
    // The component is Linked's own adapter, not the two fonts behind it, so a chain of linked
    // typefaces is kept as a chain.
    EXPECT_EQ(second->components()[0].adapter, l.adapter);

    // Typeface records: Alpha's copied under the new name with flags from
    // the style.
    ASSERT_EQ(store.typefaces().size(), 5u);
    // Typeface records are appended, unlike faces, which go in front: 0 and 1 are still AlphaFam
    // and BetaFam, and the linked ones start at 2.
    const epoc::typeface_support &t = store.typefaces()[2];
    EXPECT_EQ(t.name.view(), u"Linked");
    EXPECT_EQ(t.flags, epoc::typeface_proportional | epoc::typeface_serif);
    EXPECT_EQ(t.num_heights, 1);
    const epoc::typeface_support &t2 = store.typefaces()[3];
    EXPECT_EQ(t2.name.view(), u"Linked Two");
    EXPECT_EQ(t2.num_heights, 1); // copied from Linked's record
    EXPECT_EQ(store.typefaces()[4].name.view(), long_name.substr(0, 24));
    EXPECT_EQ(store.typefaces()[4].flags, 0u); // Beta is mono-width
}

// The first store shows that nothing happens without a user font, the second what every face gets
// once there are two of them.
TEST(font_store, user_fonts_become_fallbacks_of_every_face_whose_type_they_serve) {
    font_store store;
    fake_pool pool;
    fake_adapter *bitmap = pool.make({u"Bitmap", u"Bitmap", 0, 1});
    bitmap->faces = 2;
    store.add_adapter(std::make_unique<shell>(bitmap), false);
    add(store, pool, {u"Outline", u"Outline", 0, 2, {}, true, 0, epoc::glyph_bitmap_type::antialiased});
    // Nothing custom yet: nothing changes.
    store.attach_user_font_fallbacks();
    // The count shows that no linked adapter was made, and the cast below that the face still has
    // its plain one.
    EXPECT_EQ(store.adapter_count(), 2u);
    EXPECT_EQ(dynamic_cast<linked *>(store.faces()[0].adapter), nullptr);

    font_store with_user;
    add(with_user, pool, {u"Bitmap", u"Bitmap", 0, 1});
    // Remembered now because the call below replaces the adapter of this face; the last checks
    // look for it as the first component.
    ad::font_file_adapter_base *bitmap_adapter = with_user.faces()[0].adapter;
    fake_adapter *two_faces = pool.make({u"Pair", u"Pair", 0, 1});
    two_faces->faces = 2;
    with_user.add_adapter(std::make_unique<shell>(two_faces), false);
    add(with_user, pool, {u"Outline", u"Outline", 0, 2, {}, true, 0, epoc::glyph_bitmap_type::antialiased});
    add(with_user, pool, {u"UserTT", u"UserTT", 0, 0x100, {}, true, 0, epoc::glyph_bitmap_type::antialiased}, true);
    add(with_user, pool, {u"UserMono", u"UserMono", 0, 0x200, {}, false, 0, epoc::glyph_bitmap_type::monochrome}, true);
    ASSERT_TRUE(with_user.add_linked_font(u"Linked", {u"Pair"}, 0));
    // Six at this point: five fonts and the linked typeface.
    const std::size_t adapters = with_user.adapter_count();
    with_user.attach_user_font_fallbacks();

    struct row {
        std::u16string face;
        // The face's index in the adapter it had before. Pair 1 was face 1 there, and the linked
        // adapter has to remember that to reach the right face.
        u64 first_face_index;
        std::vector<std::u16string> fallbacks;
        // The face's own bits joined with those of its fallbacks: 0x1 | 0x100 | 0x200 = 0x301, and
        // for Outline, which does not get UserMono, 0x2 | 0x100 = 0x102.
        u32 coverage;
    };
    // The antialiased user font serves both kinds; the monochrome one only
    // monochrome faces.
    const row rows[] = {
        {u"Linked", 0, {u"UserTT", u"UserMono"}, 0x301},
        {u"Bitmap", 0, {u"UserTT", u"UserMono"}, 0x301},
        {u"Pair", 0, {u"UserTT", u"UserMono"}, 0x301},
        {u"Pair 1", 1, {u"UserTT", u"UserMono"}, 0x301},
        {u"Outline", 0, {u"UserTT"}, 0x102},
    };
    // One new adapter per face rather than per font: Pair's two faces each get their own. The old
    // adapters stay in the store, as the new ones refer to them.
    EXPECT_EQ(with_user.adapter_count(), adapters + std::size(rows));
    for (const row &r : rows) {
        SCOPED_TRACE(common::ucs2_to_utf8(r.face));
        const auto it = std::find_if(with_user.faces().begin(), with_user.faces().end(),
            [&](const epoc::open_font_info &f) { return f.face_attrib.name.view() == r.face; });
        ASSERT_NE(it, with_user.faces().end());
        auto *l = dynamic_cast<linked *>(it->adapter);
        ASSERT_NE(l, nullptr);
        // A linked adapter has a single face, so the index in the store drops to 0, for Pair 1
        // too; the old index lives on in the first component.
        EXPECT_EQ(it->face_index, 0u);
        EXPECT_EQ(l->primary(), 0u);
        ASSERT_EQ(l->components().size(), 1 + r.fallbacks.size());
        EXPECT_EQ(l->components()[0].face_index, r.first_face_index);
        for (std::size_t i = 0; i < r.fallbacks.size(); i++) {
            epoc::open_font_face_attrib a;
            // The component is asked for its name directly, which proves both that the right font
            // was attached and that its face index is valid.
            ASSERT_TRUE(l->components()[i + 1].adapter->get_face_attrib(l->components()[i + 1].face_index, a));
            EXPECT_EQ(a.name.view(), r.fallbacks[i]);
        }
        EXPECT_EQ(it->face_attrib.coverage[0], r.coverage);
        epoc::open_font_face_attrib from_adapter;
        // The store's copy of the attributes and the adapter's own answer must agree, or a caller
        // would see different coverage depending on which it asks.
        ASSERT_TRUE(l->get_face_attrib(0, from_adapter));
        EXPECT_EQ(from_adapter.coverage[0], r.coverage);
    }
    // The old adapter serves first; the user's faces stay as they were.
    EXPECT_EQ(dynamic_cast<linked *>(with_user.faces()[1].adapter)->components()[0].adapter, bitmap_adapter);
    // A user's font gets no fallbacks itself, not even the other user's font.
    for (const auto &f : with_user.faces()) {
        if (f.custom) {
            EXPECT_EQ(dynamic_cast<linked *>(f.adapter), nullptr);
        }
    }
}

// Two of the phones' own test stores, read in place, linked into one
// typeface: each code comes from the first store that has it.
TEST(font_store, fixture_stores_linked_into_one_typeface_answer_each_others_codes) {
    const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "gdr";
    // The order matters: the first file becomes component 0, and its glyph wins wherever both
    // stores have a code.
    const std::filesystem::path files[] = {dir / "textandloc__TLinkedFont2.gdr", dir / "textandloc__TLinkedFont4.gdr"};
    for (const auto &f : files) {
        if (!std::filesystem::exists(f)) {
            GTEST_SKIP() << "fixture " << f << " is absent (fixture folder " << dir << ")";
        }
    }
    font_store store;
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(store.add_fonts(bytes, ad::font_file_adapter_kind::gdr, false)) << f;
    }
    ASSERT_EQ(store.faces().size(), 2u);
    // Copied, since linking puts a new face at index 0 and moves these two to 1 and 2.
    const std::u16string first(store.faces()[0].face_attrib.name.view());
    const std::u16string second(store.faces()[1].face_attrib.name.view());
    // The adapters are fetched here, while 0 and 1 are still the fixture faces. Linking moves the
    // faces but leaves the adapters where they are, so the pointers can be used below.
    ad::font_file_adapter_base *a = store.faces()[0].adapter;
    ad::font_file_adapter_base *b = store.faces()[1].adapter;
    ASSERT_TRUE(store.add_linked_font(u"FixtureLinked", {first, second}, 0));
    const epoc::open_font_info &linked_face = store.faces()[0];
    // All four coverage words must be the union of those of the two fixture faces, which by now
    // stand at 1 and 2.
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(linked_face.face_attrib.coverage[k],
            store.faces()[1].face_attrib.coverage[k] | store.faces()[2].face_attrib.coverage[k]);
    }
    auto *l = dynamic_cast<linked *>(linked_face.adapter);
    ASSERT_NE(l, nullptr);
    // Takes a design height the first store really has, the one nearest 12, so that the linked
    // adapter is asked for a size it can meet.
    const auto nearest = a->get_nearest_supported_metric(0, 12, nullptr, false);
    ASSERT_TRUE(nearest);
    u32 m = 0;
    ASSERT_TRUE(l->get_nearest_supported_metric(0, static_cast<u16>(nearest->design_height), &m, false));
    int from_first = 0, from_second = 0;
    for (u32 code = 0; code < 0x10000; code++) {
        // m is an index in the linked adapter's own list of sizes. Each component numbers its
        // sizes differently, so m has to be translated before a component is asked directly.
        const u32 ma = l->metric_for(0, m);
        const u32 mb = l->metric_for(1, m);
        // Works out independently which store should answer: the first if it has the code at its
        // size, otherwise the second, otherwise neither.
        ad::font_file_adapter_base *owner = a->has_character(0, static_cast<s32>(code), ma) ? a
            : b->has_character(0, static_cast<s32>(code), mb)                               ? b
                                                                                            : nullptr;
        EXPECT_EQ(l->has_character(0, static_cast<s32>(code), m), owner != nullptr) << code;
        // When neither store has the code, has_character has already been checked to say so, and
        // there is no bitmap to compare.
        if (!owner) {
            continue;
        }
        (owner == a ? from_first : from_second)++;
        s32 w = 0, h = 0, ow = 0, oh = 0;
        u32 size = 0, osize = 0;
        epoc::open_font_character_metric cm, ocm;
        // The same glyph is fetched twice, through the linked adapter and straight from its owner.
        // Each bitmap is given back to the adapter it came from.
        u8 *got = l->get_glyph_bitmap(0, code, m, &w, &h, size, nullptr, cm);
        u8 *want = owner->get_glyph_bitmap(0, code, owner == a ? ma : mb, &ow, &oh, osize, nullptr, ocm);
        // Stops the test here, because the sizes and the decoding below need both bitmaps.
        ASSERT_TRUE(got && want) << code;
        ASSERT_EQ(w, ow);
        ASSERT_EQ(h, oh);
        // Compares the decoded pixel rows, not the encoded bytes.
        EXPECT_EQ(decode_groups(got, size, w, h), decode_groups(want, osize, ow, oh)) << code;
        l->free_glyph_bitmap(got);
        owner->free_glyph_bitmap(want);
    }
    EXPECT_GT(from_first, 0);
    std::cout << "linked fixture typeface: " << from_first << " codes from " << common::ucs2_to_utf8(first) << ", "
              << from_second << " from " << common::ucs2_to_utf8(second) << "\n";
}

// The server loading fonts at its first connect: GDR stores on the ROM drive
// and on C:, a link.ini beside them, and a TrueType file in the host data
// folder's "fonts".
namespace {

namespace gb = test::gdr;

// Makes a small GDR store with one typeface per name. Names of equal length give stores of equal
// size, which the tests about shared bytes insist on.
gb::store latin_store(const std::vector<std::string> &names) {
    gb::store s;
    s.format = 42;
    u32 uid = 0x10001000;
    for (const std::string &name : names) {
        // Three sizes per typeface. In the order given, cell height 13 has metric index 1, which
        // the TrueType test expects for a request of 13.
        for (const u8 cell : {u8{8}, u8{13}, u8{20}}) {
            gb::bitmap b;
            b.uid = uid++;
            b.cell_height = cell;
            b.ascent = static_cast<u8>(cell - 2);
            gb::glyph g;
            g.m = {2, 2, 0, 3, 1};
            g.bits = {0xF};
            // The section covers the codes 0x20 to 0x21 and has one glyph for each. Any other code
            // is missing from these fonts, which is what makes a fallback necessary.
            b.sections = {{0x20, 0x21, {g, g}, {}}};
            s.bitmaps.push_back(b);
        }
        // uid has moved on by three in the loop, so these are the bitmaps just added. For the
        // first name they are 0x10001000 to 0x10001002, with uid at 0x10001003.
        s.typefaces.push_back({name, 1, {uid - 3, uid - 2, uid - 1}});
    }
    return s;
}

// A world whose guest drives are host folders in a temporary directory. Tests write their font
// files first and connect afterwards, since connecting is what loads them.
struct font_drives : fbs_test::fbs_world {
    // Declared before io so that it is destroyed after it: the folders outlast the io system that
    // has them mounted.
    test::data_dir dir;
    std::unique_ptr<io_system> io;

    explicit font_drives(int version = 12)
        : fbs_world(version) {
        io = std::make_unique<io_system>();
        io->set_epoc_ver(static_cast<epocver>(version));
        std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(static_cast<epocver>(version), "");
        io->add_filesystem(physical);
        // Z: is mounted as a physical folder like the others, so a test can put files on the ROM
        // drive simply by writing to the host.
        for (const auto &[d, letter, media] :
             {std::tuple{drive_c, "c", drive_media::physical}, std::tuple{drive_d, "d", drive_media::physical},
                 std::tuple{drive_z, "z", drive_media::physical}}) {
            // The folder is made before it is mounted, even for drives a test leaves empty.
            std::filesystem::create_directories(dir.file(letter));
            EXPECT_TRUE(io->mount_physical_path(d, media, drive_attr_internal, host_path(dir.file(letter))));
        }
        kern->set_io_system(io.get());
        // Where the server looks for the user's fonts, in the "fonts" folder below. The folder
        // does not exist until a test writes into it, so most tests run without user fonts.
        settings.data_storage = host_path(dir.file("data"));
    }
    // The kernel belongs to the base and outlives io, so it has to let go of the pointer before
    // the members are destroyed.
    ~font_drives() { kern->set_io_system(nullptr); }

    // Writes straight to the host, past the io system, which therefore learns nothing of the
    // change. The tests with vouched drives depend on that. An existing file is replaced whole.
    void write(const std::string &relative, const std::vector<u8> &content) {
        const std::string path = dir.file(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    epoc::font_store &store() { return *svr->fonts; }
};

std::vector<u8> bytes_of(const std::string &text) {
    return {text.begin(), text.end()};
}

// The same text as UTF-16, little-endian and with its mark in front, the second encoding a
// link.ini may have.
std::vector<u8> utf16_with_mark(const std::string &text) {
    std::vector<u8> out{0xFF, 0xFE};
    for (char16_t c : common::utf8_to_ucs2(text)) {
        out.push_back(static_cast<u8>(c));
        out.push_back(static_cast<u8>(c >> 8));
    }
    return out;
}

// Declares three typefaces. LinkedBroken names a font none of the tests provide, so it is refused;
// LinkedGreek needs Greek12 and comes about only where a test supplies that font as well.
const char link_ini[] = "[Linked]\r\nLatin12:FNLinkedLatin:CANONICAL1\r\nOther12:FNLinkedLatin\r\n"
                        "Greek12:FNLinkedGreek\r\nMissing:FNLinkedBroken\r\n";

} // namespace

// Loads the same drives twice, with link.ini in UTF-8 and in UTF-16, and finally demands equal
// faces and typefaces from both runs.
TEST(font_loading, guest_fonts_link_ini_in_either_encoding_and_extensions) {
    std::vector<std::vector<std::u16string>> faces_seen;
    std::vector<std::vector<std::u16string>> typefaces_seen;
    for (const bool utf16 : {false, true}) {
        SCOPED_TRACE(utf16 ? "UTF-16" : "UTF-8");
        font_drives w;
        w.write("z/resource/fonts/latin.gdr", gb::build(latin_store({"Latin12", "Other12"})));
        // An upper-case extension; a face already on the ROM adds none.
        w.write("c/resource/fonts/MORE.GDR", gb::build(latin_store({"Latin12", "Greek12"})));
        // No extension: FreeType refuses it, GDR takes it. D: comes between
        // Z: and C:, which keeps the order of faces independent of listings.
        w.write("d/resource/fonts/symbols", gb::build(latin_store({"Symbols9"})));
        // Two files that are no fonts, one of noise and one with no bytes. Loading has to pass
        // over them, and connect still returns 0.
        w.write("c/resource/fonts/junk.gdr", std::vector<u8>(100, 0x42));
        w.write("c/resource/fonts/empty.gdr", {});
        w.write("z/resource/fonts/link.ini", utf16 ? utf16_with_mark(link_ini) : bytes_of(link_ini));
        ASSERT_EQ(w.connect(), 0);
        const epoc::font_store &store = w.store();
        faces_seen.push_back(face_names(store));
        typefaces_seen.push_back(typeface_names(store));
        // Linked faces first, then the fonts of Z:, D: and C:. Greek12 comes last, although
        // LinkedGreek refers to it, so linking happens after all drives have been read.
        EXPECT_EQ(face_names(store), (std::vector<std::u16string>{u"LinkedLatin", u"LinkedGreek", u"Latin12",
                                         u"Other12", u"Symbols9", u"Greek12"}));
        EXPECT_EQ(store.linked_face_count(), 2u);
        // Latin12 came twice: one face, counted in its family.
        EXPECT_EQ(store.typefaces()[0].name.view(), u"Latin12");
        EXPECT_EQ(store.typefaces()[0].num_heights, 2);
        auto *l = dynamic_cast<linked *>(store.faces()[0].adapter);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->components().size(), 2u);
        EXPECT_EQ(l->primary(), 0u);
        EXPECT_TRUE(w.log.contains("symbols by content"));
        EXPECT_TRUE(w.log.contains("Registered linked typeface LinkedLatin from"));
        EXPECT_FALSE(w.log.contains("LinkedBroken from"));
        EXPECT_TRUE(w.log.contains("Unable to read font file"));
        // Without user fonts nothing is linked behind the faces.
        EXPECT_EQ(dynamic_cast<linked *>(store.faces()[2].adapter), nullptr);
        // A guest's added file answers what its registration answered.
        EXPECT_FALSE(w.svr->add_single_font(w.io.get(), guest_path(u"C:\\Resource\\Fonts\\junk.gdr")));
        EXPECT_FALSE(w.svr->add_single_font(w.io.get(), guest_path(u"C:\\Resource\\Fonts\\absent.gdr")));
        // This font is already registered: the call succeeds, but the count below stays at six,
        // because a known face name adds no face.
        EXPECT_TRUE(w.svr->add_single_font(w.io.get(), guest_path(u"D:\\Resource\\Fonts\\symbols")));
        EXPECT_EQ(store.faces().size(), 6u);
    }
    EXPECT_EQ(faces_seen[0], faces_seen[1]);
    EXPECT_EQ(typefaces_seen[0], typefaces_seen[1]);
}

// Version 6 reads system/fonts and version 12 resource/fonts. Each run also puts a good font in
// the other folder, which must not turn up.
TEST(font_loading, the_font_folder_follows_the_os_version) {
    for (const auto &[version, folder] : {std::pair{6, "system/fonts"}, std::pair{12, "resource/fonts"}}) {
        SCOPED_TRACE(version);
        font_drives w(version);
        w.write(std::string("c/") + (version == 6 ? "resource/fonts" : "system/fonts") + "/wrong.gdr",
            gb::build(latin_store({"Wrong9"})));
        w.write(std::string("c/") + folder + "/right.gdr", gb::build(latin_store({"Right9"})));
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(face_names(w.store()), std::vector<std::u16string>{u"Right9"});
    }
}

TEST(font_loading, a_font_file_over_64_mib_is_not_read) {
    font_drives w;
    const std::string big = w.dir.file("c/resource/fonts/big.gdr");
    w.write("c/resource/fonts/big.gdr", gb::build(latin_store({"Big9"})));
    // The file begins as a valid font and is then stretched to one byte over the limit, so its
    // size is the reason it is turned away.
    std::filesystem::resize_file(big, fbs_server::max_font_file_size + 1);
    w.write("data/fonts/big.ttf", {});
    std::filesystem::resize_file(w.dir.file("data/fonts/big.ttf"), fbs_server::max_font_file_size + 1);
    ASSERT_EQ(w.connect(), 0);
    EXPECT_TRUE(w.store().faces().empty());
    // One error for each file, so the limit holds for the guest drives and for the host data
    // folder alike, and neither file goes unreported.
    EXPECT_EQ(w.log.messages("error").size(), 2u) << w.log.text();
}

// Servers of one process share the bytes of equal font files: a file of
// the same size and name but other bytes is read as what it now holds.
TEST(font_loading, servers_share_only_the_bytes_of_equal_files) {
    const std::vector<u8> alpha = gb::build(latin_store({"Alpha9"}));
    const std::vector<u8> bravo = gb::build(latin_store({"Bravo9"}));
    // Equal sizes are the point of the test: if they differed, size alone would tell the files
    // apart.
    ASSERT_EQ(alpha.size(), bravo.size());
    // Alpha comes a second time after Bravo, to show that bytes kept from the first run are found
    // again and not mistaken for Bravo's.
    for (const auto &[bytes, face] : {std::pair{&alpha, u"Alpha9"}, std::pair{&bravo, u"Bravo9"},
             std::pair{&alpha, u"Alpha9"}}) {
        SCOPED_TRACE(common::ucs2_to_utf8(face));
        font_drives w;
        w.write("z/resource/fonts/latin.gdr", *bytes);
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(face_names(w.store()), std::vector<std::u16string>{face});
    }
}

// A real outline font stands behind two bitmap fonts and the typeface linked from them. Skipped
// where the system font is not installed.
TEST(font_loading, a_truetype_file_in_the_data_folder_serves_glyphs_the_bitmap_fonts_lack) {
    const std::filesystem::path ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(ttf)) {
        GTEST_SKIP() << "fonts-dejavu-core is not installed (" << ttf << ")";
    }
    font_drives w;
    w.write("z/resource/fonts/latin.gdr", gb::build(latin_store({"Latin12", "Other12"})));
    w.write("z/resource/fonts/link.ini", bytes_of(link_ini));
    std::filesystem::create_directories(w.dir.file("data/fonts"));
    // The upper-case extension is deliberate: the data folder must accept it as the guest drives
    // do.
    std::filesystem::copy_file(ttf, w.dir.file("data/fonts/UserSans.TTF"));
    ASSERT_EQ(w.connect(), 0);
    const epoc::font_store &store = w.store();
    ASSERT_EQ(face_names(store),
        (std::vector<std::u16string>{u"LinkedLatin", u"Latin12", u"Other12", u"DejaVu Sans Book"}));
    EXPECT_TRUE(store.faces()[3].custom);
    EXPECT_TRUE(w.log.contains("Loaded custom font"));
    ad::font_file_adapter_base *user = store.faces()[3].adapter;
    epoc::open_font_face_attrib user_attrib;
    ASSERT_TRUE(user->get_face_attrib(0, user_attrib));
    // The first three faces are the linked one and the two bitmap fonts; the user's own face at
    // index 3 gets no fallback.
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const epoc::open_font_info &f = store.faces()[i];
        auto *l = dynamic_cast<linked *>(f.adapter);
        ASSERT_NE(l, nullptr);
        // Two components for LinkedLatin as well: its former linked adapter counts as one, with
        // the user's font behind it.
        ASSERT_EQ(l->components().size(), 2u);
        EXPECT_EQ(l->components()[1].adapter, user);
        for (int k = 0; k < 4; k++) {
            // Every bit of the user's coverage must be present in the face's, whatever other bits
            // the face has of its own.
            EXPECT_EQ(f.face_attrib.coverage[k] & user_attrib.coverage[k], user_attrib.coverage[k]);
        }
        // The face stays monochrome although an outline font now serves some of its codes, so
        // glyphs from that font have to arrive as monochrome too.
        EXPECT_EQ(f.adapter->get_output_bitmap_type(), epoc::glyph_bitmap_type::monochrome);

        // Sized as a server font would be, then a code the bitmap font lacks.
        u32 m = 99;
        // Among the cell heights 8, 13 and 20 the nearest to 13 is at index 1. The 99 put in m
        // beforehand shows that the call really writes it.
        const auto size = f.adapter->get_nearest_supported_metric(f.face_index, 13, &m, true);
        ASSERT_TRUE(size);
        EXPECT_EQ(m, 1u);
        s32 width = 0, height = 0;
        u32 bytes = 0;
        auto type = epoc::glyph_bitmap_type::monochrome;
        epoc::open_font_character_metric metrics;
        // The bitmap fonts hold just 0x20 and 0x21, so the Cyrillic letter 0x416 has to come from
        // component 1, the user's font.
        EXPECT_EQ(l->component_index_for(0x416, m), 1u);
        u8 *glyph = f.adapter->get_glyph_bitmap(f.face_index, 0x416, m, &width, &height, bytes, &type, metrics);
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(type, epoc::glyph_bitmap_type::monochrome);
        const auto rows = decode_groups(glyph, bytes, width, height);
        ASSERT_TRUE(rows);
        // At least one row must have a pixel set; a blank bitmap of the right size would pass the
        // checks before this one.
        EXPECT_NE(*rows, std::vector<u32>(rows->size(), 0));
        f.adapter->free_glyph_bitmap(glyph);
        // The bitmap font's own code stays its own: 3 - 0 - 1 pixels wide.
        glyph = f.adapter->get_glyph_bitmap(f.face_index, 0x20, m, &width, &height, bytes, &type, metrics);
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(width, 2);
        f.adapter->free_glyph_bitmap(glyph);
    }
    // Matching still finds the linked face by its name.
    EXPECT_EQ(w.store().seek_the_open_font(request(u"linkedlatin", 0)), &store.faces()[0]);
}

// A server made on drives vouched to be as they were reads no font again;
// what changed through the io system, on drives vouched for as holding
// something else, or unvouched, is read as what it now holds.
TEST(font_loading, vouched_drives_serve_the_bytes_read_under_them_until_they_change) {
    const std::vector<u8> alpha = gb::build(latin_store({"Alpha9"}));
    const std::vector<u8> bravo = gb::build(latin_store({"Bravo9"}));
    // With equal sizes at the same path, a server that looked at the size alone would not notice
    // the exchange.
    ASSERT_EQ(alpha.size(), bravo.size());
    font_drives w;
    w.write("z/resource/fonts/latin.gdr", alpha);
    // Each call makes a new server and destroys it again, so whatever carries over between calls
    // is held outside the server. load_fonts is called directly, without a client connecting.
    auto faces_of_a_new_server = [&] {
        auto *s = w.kern->create<fbs_server>(nullptr);
        s->load_fonts(w.io.get());
        std::vector<std::u16string> names = face_names(*s->fonts);
        w.kern->destroy(s);
        return names;
    };
    const std::vector<std::u16string> was_alpha{u"Alpha9"};
    const std::vector<std::u16string> now_bravo{u"Bravo9"};

    w.io->vouch_for_drives(1);
    EXPECT_EQ(faces_of_a_new_server(), was_alpha);
    // Rewritten behind the io system's back while vouched for: the promise
    // is broken, and what was read under it serves.
    w.write("z/resource/fonts/latin.gdr", bravo);
    EXPECT_EQ(faces_of_a_new_server(), was_alpha);
    // Another state; none.
    w.io->vouch_for_drives(2);
    EXPECT_EQ(faces_of_a_new_server(), now_bravo);
    w.io->drives_unvouched();
    w.write("z/resource/fonts/latin.gdr", alpha);
    EXPECT_EQ(faces_of_a_new_server(), was_alpha);

    // A change through the io system while vouched for.
    w.io->vouch_for_drives(3);
    EXPECT_EQ(faces_of_a_new_server(), was_alpha);
    // A directory made on C: is enough to end the promise for the font on Z:, so the rewritten
    // file is read anew although the drives had been vouched for.
    w.io->create_directory(guest_path(u"C:\\new\\"));
    w.write("z/resource/fonts/latin.gdr", bravo);
    EXPECT_EQ(faces_of_a_new_server(), now_bravo);

    // Another io system vouching for the same state shares nothing.
    font_drives other;
    other.write("z/resource/fonts/latin.gdr", alpha);
    // State 2 is the one under which the first world read Bravo9 from the same guest path. The
    // number therefore has to count per io system, or this server would show Bravo9.
    other.io->vouch_for_drives(2);
    auto *s = other.kern->create<fbs_server>(nullptr);
    s->load_fonts(other.io.get());
    EXPECT_EQ(face_names(*s->fonts), was_alpha);
}

// The font folders' listings too: a file added shows where the drives may
// hold something else.
TEST(font_loading, vouched_drives_list_a_font_folder_again_only_once_they_may_have_changed) {
    font_drives w;
    w.write("z/resource/fonts/alpha.gdr", gb::build(latin_store({"Alpha9"})));
    // A new server for each call, as in the test before, so a listing that is reused cannot come
    // from the server itself.
    auto faces_of_a_new_server = [&] {
        auto *s = w.kern->create<fbs_server>(nullptr);
        s->load_fonts(w.io.get());
        // In the host's listing order.
        std::vector<std::u16string> names = face_names(*s->fonts);
        // Two fonts can lie in the same folder here, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        w.kern->destroy(s);
        return names;
    };
    const std::vector<std::u16string> one{u"Alpha9"};
    const std::vector<std::u16string> both{u"Alpha9", u"Bravo9"};
    w.io->vouch_for_drives(1);
    EXPECT_EQ(faces_of_a_new_server(), one);
    w.write("z/resource/fonts/bravo.gdr", gb::build(latin_store({"Bravo9"})));
    // The new file is on the host, but the drives are still vouched for under state 1, so the
    // earlier listing of the folder is used and Bravo9 does not appear.
    EXPECT_EQ(faces_of_a_new_server(), one);
    // A different state number withdraws what was known under the old one, and the folder is
    // listed again.
    w.io->vouch_for_drives(2);
    EXPECT_EQ(faces_of_a_new_server(), both);
    // Gone through the io system.
    ASSERT_TRUE(w.io->delete_entry(guest_path(u"Z:\\resource\\fonts\\bravo.gdr")));
    // State 2 is still in force, but the deletion went through the io system, so the folder is
    // listed again without a new number.
    EXPECT_EQ(faces_of_a_new_server(), one);
    w.io->drives_unvouched();
    EXPECT_EQ(faces_of_a_new_server(), one);
}

} // namespace tavrin::font_test
