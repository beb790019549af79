// The font store: face and typeface registration, matching, linked
// typefaces from link.ini and the user's fonts as fallbacks.
// Threads: the OS thread under the kernel lock (see font_store.h).
#include <services/fbs/adapter/linked.h>
#include <services/fbs/font_store.h>

#include <common/algorithm.h>
#include <common/bits.h>
#include <common/cvt.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tavrin::epoc {

namespace {

// Registers the faces that font file adapters report, groups them into one typeface record per
// family, and finds the face that serves a request. Face entries hold raw pointers into adapters
// that adapters_ owns, so an adapter has to stay in that list as long as a face refers to it.
// Linked faces and user fallbacks build composite adapters from faces already registered, so their
// components must be added first. A lookup tries names with style, then a score, or goes by uid.
// The end of the file turns configuration text into specs whose fields match the arguments of
// add_linked_font.
bool same_ignoring_case(std::u16string_view a, std::u16string_view b) {
    return common::compare_ignore_case(std::u16string(a), std::u16string(b)) == 0;
}

bool has(u32 bits, u32 bit) {
    return (bits & bit) != 0;
}

// The face's italic and bold agree with the request's.
bool style_agrees(u32 face_style, u32 request_style) {
    return has(face_style, open_font_style_italic) == has(request_style, font_style_italic) &&
        has(face_style, open_font_style_bold) == has(request_style, font_style_bold);
}

// Counts the set bits over all coverage words; the scored search uses the sum to separate faces
// with equal scores.
int coverage_bits(const open_font_face_attrib &attrib) {
    int n = 0;
    for (const u32 word : attrib.coverage) {
        n += common::count_bit_set(word);
    }
    return n;
}

void or_coverage(u32 (&into)[4], const u32 (&from)[4]) {
    for (int i = 0; i < 4; i++) {
        into[i] |= from[i];
    }
}

} // namespace

std::u16string_view typeface_name::view() const {
    // The low 24 bits of the header are the length and the upper byte is masked off: 0x05000004
    // gives 4 units. The cap keeps the view inside units when the header claims more than the
    // buffer holds.
    return {units, std::min<u32>(header & 0xFFFFFF, capacity)};
}

void typeface_name::assign(std::u16string_view name) {
    const std::size_t length = std::min<std::size_t>(name.size(), capacity);
    // Clearing the whole buffer first leaves no tail of a longer earlier name behind a shorter new
    // one.
    std::fill(std::begin(units), std::end(units), u'\0');
    std::copy_n(name.data(), length, units);
    header = static_cast<u32>(length);
}

// The width flag has the opposite sense on the two sides: a style without mono width becomes
// proportional. A style with just the serif bit thus gives proportional plus serif.
u32 typeface_flags_from_style(u32 style) {
    u32 flags = 0;
    if (!has(style, open_font_style_mono_width)) {
        flags |= typeface_proportional;
    }
    if (has(style, open_font_style_serif)) {
        flags |= typeface_serif;
    }
    if (has(style, open_font_style_symbol)) {
        flags |= typeface_symbol;
    }
    return flags;
}

// Adds points for agreement and takes one off per pixel of height difference. The top is 10 + 12 +
// 2 + 3 + 1 = 28; the same face at height 10 for a request of 12 gets 26. The result can be
// negative, so a caller must not treat zero as the lowest score.
int match_font_spec(const open_font_face_attrib &attrib, const std::u16string &family, const font_spec_base &req,
    int height) {
    const u32 r = req.style;
    const u32 t = req.flags;
    const u32 s = attrib.style;
    const std::u16string_view wanted = req.name.view();
    int score = !wanted.empty() && same_ignoring_case(wanted, family) ? 10 : 0;
    // Disagreeing on italic still earns 10, so it costs 2 points, as much as two pixels of height.
    score += has(r, font_style_italic) == has(s, open_font_style_italic) ? 12 : 10;
    score -= std::abs(req.height - height);
    if (has(r, font_style_bold) == has(s, open_font_style_bold)) {
        score += 2;
    }
    // One side is negated because the face states mono width while the request states
    // proportional.
    if (has(s, open_font_style_mono_width) == !has(t, typeface_proportional)) {
        score += 3;
    }
    if (has(s, open_font_style_serif) == has(t, typeface_serif)) {
        score += 1;
    }
    return score;
}

font_store::font_store() = default;
font_store::~font_store() = default;

bool font_store::add_fonts(std::vector<u8> &data, adapter::font_file_adapter_kind kind, bool custom) {
    return add_adapter(adapter::make_font_file_adapter(kind, data), custom);
}

bool font_store::add_fonts(std::shared_ptr<const std::vector<u8>> data, adapter::font_file_adapter_kind kind,
                           bool custom) {
    return add_adapter(adapter::make_font_file_adapter(kind, std::move(data)), custom);
}

void font_store::group_typeface(const std::u16string &family, const open_font_face_attrib &attrib, bool scalable) {
    for (typeface_support &t : typefaces_) {
        if (same_ignoring_case(t.name.view(), family)) {
            t.num_heights += 1;
            t.max_height = std::max(t.max_height, 0);
            t.is_scalable = scalable ? 1 : 0;
            t.min_height = std::min(t.min_height, attrib.min_size_in_pixels);
            // Flags accumulate over the family: a single serif face marks the whole record as
            // serif.
            t.flags |= typeface_flags_from_style(attrib.style);
            return;
        }
    }
    typeface_support t;
    // A family name longer than the record's buffer is cut to it.
    t.name.assign(family);
    t.flags = typeface_flags_from_style(attrib.style);
    t.num_heights = 1;
    t.min_height = attrib.min_size_in_pixels;
    t.max_height = 0;
    t.is_scalable = scalable ? 1 : 0;
    typefaces_.push_back(t);
}

// Takes ownership of the adapter. An invalid one is refused before the store changes; a face whose
// attributes can't be read is skipped and the rest still register.
bool font_store::add_adapter(std::unique_ptr<adapter::font_file_adapter_base> adapter, bool custom) {
    if (!adapter || !adapter->is_valid()) {
        return false;
    }
    const u64 n = adapter->count();
    for (u64 i = 0; i < n; i++) {
        open_font_face_attrib attrib;
        if (!adapter->get_face_attrib(i, attrib)) {
            continue;
        }
        const std::u16string name(attrib.name.view());
        const std::u16string family(attrib.family_name.view());
        // Compared exactly, case included, unlike the lookups. The face registered first under a
        // name keeps it, also against a later face of the same adapter.
        const bool known = std::any_of(faces_.begin(), faces_.end(),
            [&](const open_font_info &f) { return f.face_attrib.name.view() == name; });
        if (!known) {
            open_font_info info;
            info.family_name = family;
            // The index is the adapter's own, not the position in faces_; the two differ once a
            // face is skipped or another adapter was added before.
            info.face_index = i;
            info.adapter = adapter.get();
            info.face_attrib = attrib;
            info.custom = custom;
            faces_.push_back(std::move(info));
        }
        group_typeface(family, attrib, adapter->vectorizable());
    }
    // Moving the unique_ptr leaves the adapter at its address, so the raw pointers stored in the
    // faces above stay valid.
    adapters_.push_back(std::move(adapter));
    return true;
}

// All full names are tried before any family name, so a family match counts when no face bears the
// name itself. The result points into faces_ and is good until that vector grows or has an element
// inserted.
open_font_info *font_store::find_face_by_name(const std::u16string &name) {
    for (open_font_info &f : faces_) {
        if (same_ignoring_case(f.face_attrib.name.view(), name)) {
            return &f;
        }
    }
    for (open_font_info &f : faces_) {
        if (same_ignoring_case(f.face_attrib.family_name.view(), name)) {
            return &f;
        }
    }
    return nullptr;
}

// Every check comes before the first change to the store, so a refused link leaves faces,
// typefaces and adapters as they were.
bool font_store::add_linked_font(const std::u16string &name, const std::vector<std::u16string> &components,
    u64 canonical_index) {
    if (components.empty() || canonical_index >= components.size()) {
        return false;
    }
    // A full name already in use, in whatever case, is refused, so an existing face isn't hidden
    // by a link placed in front of it.
    if (std::any_of(faces_.begin(), faces_.end(),
            [&](const open_font_info &f) { return same_ignoring_case(f.face_attrib.name.view(), name); })) {
        return false;
    }
    std::vector<adapter::linked_font_file_adapter::component> parts;
    std::vector<const open_font_info *> found;
    u32 coverage[4] = {};
    for (const std::u16string &c : components) {
        const open_font_info *face = find_face_by_name(c);
        if (!face) {
            // One component that can't be found refuses the whole link; no shorter chain is built.
            return false;
        }
        parts.push_back({face->adapter, face->face_index});
        found.push_back(face);
        or_coverage(coverage, face->face_attrib.coverage);
    }
    // This reference and the pointers in found lead into faces_, so they must not be used after
    // the insert below, which moves elements.
    const open_font_info &canonical = *found[canonical_index];
    open_font_face_attrib attrib = canonical.face_attrib;
    // Names longer than the buffers are cut to them.
    for (open_font_name *n : {&attrib.name, &attrib.family_name, &attrib.local_full_name, &attrib.local_family_name}) {
        n->assign(name);
    }
    // The linked face claims the union of its components' coverage, while its style and metrics
    // attributes stay those of the canonical face.
    std::copy(std::begin(coverage), std::end(coverage), std::begin(attrib.coverage));

    typeface_support record;
    // Heights and scalability are copied from the canonical face's family record. Name and flags
    // are then replaced, the flags coming from that one face and not from the family's accumulated
    // set.
    for (const typeface_support &t : typefaces_) {
        if (same_ignoring_case(t.name.view(), canonical.family_name)) {
            record = t;
            break;
        }
    }
    record.name.assign(name);
    record.flags = typeface_flags_from_style(attrib.style);

    auto linked = std::make_unique<adapter::linked_font_file_adapter>(std::move(parts), canonical_index, attrib);
    open_font_info info;
    info.family_name = name;
    info.face_index = 0;
    info.adapter = linked.get();
    info.face_attrib = attrib;
    info.custom = false;
    // Linked faces stand before all ordinary ones, in the order they were added: with two present,
    // the third goes to index 2. Position matters because name lookups return the first match and
    // the scored search keeps the earlier face on a full tie.
    faces_.insert(faces_.begin() + static_cast<std::ptrdiff_t>(linked_face_count_), std::move(info));
    linked_face_count_++;
    typefaces_.push_back(record);
    adapters_.push_back(std::move(linked));
    return true;
}

// Wraps each face that isn't custom in a composite with the suitable custom faces behind it. Call
// it after the user's fonts are registered, as custom faces added later aren't joined to faces
// wrapped here.
void font_store::attach_user_font_fallbacks() {
    struct custom_face {
        adapter::font_file_adapter_base *adapter;
        u64 face_index;
        const open_font_face_attrib *attrib;
    };
    std::vector<custom_face> custom;
    for (const open_font_info &f : faces_) {
        if (f.custom) {
            // The attribute pointer stays valid because faces_ doesn't change size in this method,
            // and the loop below rewrites just the faces that aren't custom.
            custom.push_back({f.adapter, f.face_index, &f.face_attrib});
        }
    }
    if (custom.empty()) {
        return;
    }
    for (open_font_info &f : faces_) {
        if (f.custom) {
            continue;
        }
        // The face itself is component 0, which is also the canonical index given to the composite
        // below.
        std::vector<adapter::linked_font_file_adapter::component> parts{{f.adapter, f.face_index}};
        open_font_face_attrib attrib = f.face_attrib;
        for (const custom_face &c : custom) {
            // A custom face joins if its glyph bitmaps can be presented in the type this face puts
            // out; others are left out of the chain and of the coverage.
            if (adapter::can_present_glyph_as(c.adapter->get_output_bitmap_type(), f.adapter->get_output_bitmap_type())) {
                parts.push_back({c.adapter, c.face_index});
                or_coverage(attrib.coverage, c.attrib->coverage);
            }
        }
        // With no suitable custom face the entry keeps its own adapter.
        if (parts.size() == 1) {
            continue;
        }
        // The face's own adapter stays in the store and serves first.
        auto linked = std::make_unique<adapter::linked_font_file_adapter>(std::move(parts), 0, attrib);
        f.face_attrib = attrib;
        f.adapter = linked.get();
        f.face_index = 0;
        adapters_.push_back(std::move(linked));
    }
}

// A named request first looks for a full name, then a family, each with italic and bold agreeing.
// If neither fits, or no name is given, every face is scored, so null comes back just when the
// store has no faces.
open_font_info *font_store::seek_the_open_font(const font_spec_base &req) {
    const std::u16string wanted(req.name.view());
    if (!wanted.empty()) {
        for (open_font_info &f : faces_) {
            if (same_ignoring_case(f.face_attrib.name.view(), wanted) && style_agrees(f.face_attrib.style, req.style)) {
                return &f;
            }
        }
        for (open_font_info &f : faces_) {
            if (same_ignoring_case(f.face_attrib.family_name.view(), wanted) &&
                style_agrees(f.face_attrib.style, req.style)) {
                return &f;
            }
        }
    }
    open_font_info *best = nullptr;
    bool best_preferred = false;
    int best_score = 0;
    int best_coverage = 0;
    for (open_font_info &f : faces_) {
        // A vector face is preferred whatever its symbol style; a bitmap face is preferred when
        // its symbol style agrees with the request.
        const bool preferred = f.adapter->vectorizable() ||
            has(f.face_attrib.style, open_font_style_symbol) == has(req.flags, typeface_symbol);
        // Without a metric from the adapter the requested height stands, so the face loses no
        // points for height.
        int height = req.height;
        if (const auto m = f.adapter->get_nearest_supported_metric(f.face_index, static_cast<u16>(req.height),
                nullptr, true)) {
            height = m->design_height;
        }
        const int score = match_font_spec(f.face_attrib, std::u16string(f.face_attrib.family_name.view()), req,
            height);
        const int coverage = coverage_bits(f.face_attrib);
        // Preference outranks score, and score outranks coverage: a preferred face with 12
        // replaces an unpreferred one with 26. At equal preference and score, 300 covered bits
        // beat 120. The strict comparisons leave the earlier face in place on a tie.
        const bool replaces = !best || (preferred && !best_preferred) ||
            (preferred == best_preferred &&
                (score > best_score || (score == best_score && coverage > best_coverage)));
        if (replaces) {
            best = &f;
            best_preferred = preferred;
            best_score = score;
            best_coverage = coverage;
        }
    }
    return best;
}

// Returns the first face whose adapter knows the uid; metrics is written on a hit and left alone
// otherwise.
open_font_info *font_store::seek_the_font_by_uid(u32 uid, open_font_metrics &metrics, u32 *metric_index) {
    for (open_font_info &f : faces_) {
        if (const auto m = f.adapter->get_metric_with_uid(f.face_index, uid, metric_index)) {
            metrics = *m;
            return &f;
        }
    }
    return nullptr;
}

typeface_support *font_store::get_typeface_support(u32 index) {
    // An index past the end gives null, which lets a caller walk upwards until it stops. The
    // pointer is good until another typeface is added.
    return index < typefaces_.size() ? &typefaces_[index] : nullptr;
}

// Linked-font configuration files.

std::u16string decode_linked_font_config(const u8 *data, std::size_t size) {
    if (!data) {
        return {};
    }
    // The bytes FF FE mark little-endian UTF-16. Units are put together byte by byte, independent
    // of host order and alignment: FF FE 41 00 gives one unit, 0x0041. An odd last byte is dropped
    // by the division.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::u16string text((size - 2) / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); i++) {
            text[i] = static_cast<char16_t>(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        }
        return text;
    }
    // Text without that mark, or shorter than two bytes, is taken as UTF-8.
    return common::utf8_to_ucs2(std::string(reinterpret_cast<const char *>(data), size));
}

namespace {

std::u16string_view trim_blanks(std::u16string_view s) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool starts_with(std::u16string_view s, std::u16string_view prefix) {
    // substr clamps to the length of s, so a text shorter than the prefix compares unequal and
    // doesn't throw.
    return s.substr(0, prefix.size()) == prefix;
}

template <typename F>
void split(std::u16string_view text, std::u16string_view separators, F &&each) {
    std::size_t at = 0;
    // Equality is allowed so that a text ending in a separator yields a last empty piece. Empty
    // pieces are passed on too: "a::b" gives "a", "" and "b".
    while (at <= text.size()) {
        const std::size_t end = text.find_first_of(separators, at);
        const std::size_t stop = end == std::u16string_view::npos ? text.size() : end;
        each(text.substr(at, stop - at));
        if (end == std::u16string_view::npos) {
            break;
        }
        at = end + 1;
    }
}

} // namespace

// Collects one element per usable line and groups them by linked name, in order of first
// appearance; order and elements run in parallel. "FNAlpha:Beta:CANONICAL=1" adds the component
// Beta to Alpha and marks it canonical.
std::vector<linked_font_spec> parse_linked_font_config(const std::u16string &text) {
    std::vector<std::u16string> order;
    std::vector<std::vector<linked_font_element>> elements;
    // Either line end character splits, so a CR LF pair yields an extra empty line, which is
    // dropped for want of a component.
    split(text, u"\n\r", [&](std::u16string_view line) {
        if (line.find(u'[') != std::u16string_view::npos) {
            return;
        }
        std::u16string linked;
        std::u16string component;
        bool has_component = false;
        bool canonical = false;
        split(line, u":", [&](std::u16string_view raw) {
            const std::u16string_view token = trim_blanks(raw);
            if (token.empty() || starts_with(token, u"GROUP")) {
                // Returns from the token callback, so the remaining tokens of the line are still
                // read.
                return;
            }
            if (starts_with(token, u"CANONICAL")) {
                canonical = token.find(u'1') != std::u16string_view::npos;
            } else if (starts_with(token, u"FN")) {
                // Whatever follows the two letters is kept as it is, inner blanks included, and a
                // later FN token on the line replaces an earlier one.
                linked = std::u16string(token.substr(2));
            } else if (token == u"BOLD" || token == u"REGULAR") {
                // Weight words are skipped here, or they would be taken as the component name by
                // the next branch.
                return;
            } else if (!starts_with(token, u"SN") && !has_component) {
                component = std::u16string(token);
                has_component = true;
            }
        });
        if (!has_component || linked.empty()) {
            return;
        }
        // Linked names are compared with case, so two spellings make two specs.
        auto it = std::find(order.begin(), order.end(), linked);
        if (it == order.end()) {
            order.push_back(linked);
            elements.emplace_back();
            it = order.end() - 1;
        }
        elements[static_cast<std::size_t>(it - order.begin())].push_back({linked, component, canonical});
    });
    std::vector<linked_font_spec> links;
    for (std::size_t i = 0; i < order.size(); i++) {
        linked_font_spec req;
        req.name = order[i];
        for (std::size_t j = 0; j < elements[i].size(); j++) {
            req.components.push_back(elements[i][j].component);
            // The last component marked canonical wins; if none is, the index keeps the spec's
            // default.
            if (elements[i][j].canonical) {
                req.canonical_index = j;
            }
        }
        links.push_back(std::move(req));
    }
    return links;
}

} // namespace tavrin::epoc
