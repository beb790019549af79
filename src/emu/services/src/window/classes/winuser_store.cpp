// Drawing-store segments and the collection a redraw window keeps (see
// store.h for threads).

#include <services/window/classes/store.h>

#include <services/fbs/bitmap.h>
#include <services/fbs/font.h>

#include <common/time.h>
#include <kernel/state_archive.h>

#include <algorithm>

namespace tavrin::epoc {

namespace {

// Pruning waits for 21 segments drawn outside a redraw and then spares 12 of them, besides the
// current one. The gap between the two numbers keeps the work from being repeated for every new
// segment.
constexpr u32 max_kept_nonredraw = 12;
constexpr std::size_t nonredraw_prune_count = 21;
// Ages are in microseconds: the current segment is closed after one second, and others count as
// old after two.
constexpr u64 current_segment_close_age = 1'000'000;
constexpr u64 old_nonredraw_age = 2'000'000;

// Asked before every shape drawn outside a redraw, for ages of a second or
// more: the last tick's time does, where a full reading of the clock cost a
// third of recording a rectangle.
u64 now_since_epoch() { return common::get_coarse_utc_time_in_microseconds_since_epoch(); }

void ref_font(fbsfont *font) { font->ref(); }
void deref_font(fbsfont *font) { font->deref(); }

// Takes one reference for each object, however many records name it, to match the single deref the
// destructor gives each list entry. Null objects are skipped, so callers pass an absent mask or
// font as it is.
template <typename T>
void reference_once(std::vector<T *> &list, T *object, void (*ref)(T *)) {
    if (object && std::find(list.begin(), list.end(), object) == list.end()) {
        list.push_back(object);
        ref(object);
    }
}

void ref_bitmap(fbsbitmap *bmp) { bmp->ref(); }

} // namespace

gdi_store_command_segment::~gdi_store_command_segment() {
    for (fbsfont *font : referenced_fonts) {
        deref_font(font);
    }
    for (fbsbitmap *bmp : referenced_bitmaps) {
        bmp->deref();
    }
}

// This changes only the vector; stored_bytes_ is not updated here.
void gdi_store_command_segment::append_growing(gdi_store_command &&cmd) { commands.push_back(std::move(cmd)); }

void gdi_store_command_segment::append_plain_copies(const gdi_store_command *first, const gdi_store_command *last) {
    // One growth for the whole range, as a vector's range insert makes it.
    commands.insert(commands.end(), first, last);
    // Each record is counted at its bare size and no font or bitmap is referenced, so the range
    // should hold only records that own no buffers and name no such objects.
    stored_bytes_ += static_cast<u64>(last - first) * sizeof(gdi_store_command);
}

// Only ever shortens. The byte total is summed afresh because records can differ in size. Fonts
// and bitmaps named by the dropped records stay referenced until the segment goes.
void gdi_store_command_segment::truncate(std::size_t count) {
    if (count >= commands.size()) {
        return;
    }
    commands.resize(count);
    stored_bytes_ = 0;
    for (const gdi_store_command &cmd : commands) {
        stored_bytes_ += stored_bytes_of(cmd);
    }
}

void gdi_store_command_segment::reference_named_objects(const gdi_store_command &cmd) {
    if (cmd.type == gdi_store_command_draw_text) {
        reference_once(referenced_fonts, cmd.payload.draw_text.font, &ref_font);
    } else if (cmd.type == gdi_store_command_draw_bitmap) {
        const gdi_store_command_draw_bitmap_data &d = cmd.payload.draw_bitmap;
        // With the bitwise flag set the pointer is a host copy of a bitmap record, not an
        // fbsbitmap, and has no count to raise.
        if (!(d.flags & gdi_store_bitmap_source_bitwise)) {
            reference_once(referenced_bitmaps, static_cast<fbsbitmap *>(d.source), &ref_bitmap);
        }
        if (!(d.flags & gdi_store_bitmap_mask_bitwise)) {
            reference_once(referenced_bitmaps, static_cast<fbsbitmap *>(d.mask), &ref_bitmap);
        }
    }
}

// The byte total is not part of the moved data, so it is rebuilt from the records. No references
// are taken here.
std::unique_ptr<gdi_store_command_segment> gdi_store_command_segment::adopt(gdi_store_command_segment_data &&data) {
    auto seg = std::make_unique<gdi_store_command_segment>();
    static_cast<gdi_store_command_segment_data &>(*seg) = std::move(data);
    for (const gdi_store_command &cmd : seg->commands) {
        seg->stored_bytes_ += stored_bytes_of(cmd);
    }
    return seg;
}

// The lists are emptied first so that the destructor has nothing to deref. It is used on the load
// paths below, where old segments are thrown away; a null segment is fine.
void gdi_store_command_segment::discard(std::unique_ptr<gdi_store_command_segment> &seg) {
    if (seg) {
        seg->referenced_fonts.clear();
        seg->referenced_bitmaps.clear();
    }
    seg.reset();
}

// The same visit saves and loads. The optional records whether there was a segment at all, so a
// null one comes back as null.
void gdi_store_command_segment::snapshot_state(kernel::state_archive &archive,
    std::unique_ptr<gdi_store_command_segment> &seg) {
    std::optional<gdi_store_command_segment_data> copy;
    if (!archive.is_loading() && seg) {
        copy = static_cast<const gdi_store_command_segment_data &>(*seg);
        archive.note_held(seg->stored_bytes());
    }
    archive.visit(copy);
    if (archive.is_loading()) {
        // The old segment goes even when the archive holds none, so nothing from before the load
        // remains.
        discard(seg);
        if (copy) {
            seg = adopt(std::move(*copy));
        }
    }
}

gdi_store_command_segment *gdi_store_command_collection::add_new_segment(const rect &r,
    gdi_store_command_segment_type t) {
    auto seg = std::make_unique<gdi_store_command_segment>();
    seg->type = t;
    seg->creation_time = now_since_epoch();
    seg->region.rects_.push_back(r);
    // A borrowed pointer: the segments are separate heap objects, so it survives growth of the
    // vector but must be cleared before its segment is erased.
    current_segment = seg.get();
    segments.push_back(std::move(seg));
    // Runs after current_segment has moved on, so that the segment that was current until now is
    // counted as settled.
    recount();
    return current_segment;
}

// The current segment is left out because it may still grow. The sum goes stale whenever a segment
// is added or removed or current_segment changes, so each such method ends by calling this.
void gdi_store_command_collection::recount() {
    settled_bytes_ = 0;
    for (const auto &seg : segments) {
        if (seg.get() != current_segment) {
            settled_bytes_ += seg->stored_bytes();
        }
    }
}

void gdi_store_command_collection::promote_last_segment() {
    if (segments.empty() || segments.back()->type != gdi_store_command_segment_pending_redraw) {
        return;
    }
    gdi_store_command_segment *last = segments.back().get();
    const std::vector<rect> covered = last->region.rects_;
    for (const rect &r : covered) {
        for (std::size_t i = 0; i < segments.size();) {
            gdi_store_command_segment *seg = segments[i].get();
            if (seg->type == gdi_store_command_segment_pending_redraw) {
                ++i;
                continue;
            }
            // Older segments lose the area the finished redraw covers: one spanning columns 0 to
            // 100 keeps 40 to 100 when the redraw covers 0 to 40. One left with no area can show
            // nothing and is erased.
            seg->region.eliminate(r);
            if (seg->region.rects_.empty()) {
                if (current_segment == seg) {
                    current_segment = nullptr;
                }
                segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }
    // Changed only after the loop, which spares pending segments. Done earlier, the new segment
    // would lose its own area and be erased.
    last->type = gdi_store_command_segment_redraw;
    recount();
}

bool gdi_store_command_collection::clean_old_nonredraw_segments(const gdi_store_segment_merger &merger) {
    return clean_old_nonredraw_segments(merger, now_since_epoch());
}

bool gdi_store_command_collection::clean_old_nonredraw_segments(const gdi_store_segment_merger &merger, u64 now) {
    if (segments.empty()) {
        return false;
    }
    const std::size_t nonredraw = static_cast<std::size_t>(std::count_if(segments.begin(), segments.end(),
        [](const auto &s) { return s->type == gdi_store_command_segment_non_redraw; }));
    // A clock that has stepped back gives age 0; the unsigned difference would otherwise wrap to a
    // huge age.
    auto age = [now](const gdi_store_command_segment &s) {
        return now > s.creation_time ? now - s.creation_time : 0;
    };
    const bool prune = nonredraw >= nonredraw_prune_count;
    const bool close_current = current_segment && current_segment->type == gdi_store_command_segment_non_redraw &&
        age(*current_segment) > current_segment_close_age;
    // Asked before every command drawn outside a redraw: most find nothing.
    if (!prune && !close_current) {
        return false;
    }
    std::vector<bool> marked(segments.size(), false);
    bool result = false;
    if (prune) {
        u32 kept = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const gdi_store_command_segment *s = segments[i].get();
            if (s == current_segment || s->type != gdi_store_command_segment_non_redraw) {
                continue;
            }
            if (kept < max_kept_nonredraw) {
                ++kept;
            } else {
                marked[i] = true;
                result = true;
            }
        }
    }
    if (close_current) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const gdi_store_command_segment *s = segments[i].get();
            if (s != current_segment && s->type == gdi_store_command_segment_non_redraw &&
                age(*s) > old_nonredraw_age) {
                marked[i] = true;
            }
        }
        // The closed segment's age now counts from its closing, not from its first command. With
        // no current segment, later drawing needs a new one.
        current_segment->creation_time = now;
        current_segment = nullptr;
        result = true;
    }
    // One past the last marked segment; zero means none was marked.
    std::size_t first_unmarked_after = 0;
    for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i]) {
            first_unmarked_after = i + 1;
        }
    }
    if (first_unmarked_after == 0) {
        recount();
        return result;
    }
    if (merger) {
        // The merger is given the whole run from the front, unmarked segments included: with 3 and
        // 5 marked it gets the first six. Its result replaces them all and goes in at the front,
        // so it still plays before the later segments. A null result falls through to plain
        // removal.
        if (std::unique_ptr<gdi_store_command_segment> merged = merger(segments.data(), first_unmarked_after)) {
            for (std::size_t i = 0; i < first_unmarked_after; ++i) {
                if (segments[i].get() == current_segment) {
                    current_segment = nullptr;
                }
            }
            segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(first_unmarked_after));
            segments.insert(segments.begin(), std::move(merged));
            recount();
            return result;
        }
    }
    // Goes from the back so that an erase does not shift the indexes still to be looked at.
    for (std::size_t i = marked.size(); i-- > 0;) {
        if (marked[i]) {
            if (segments[i].get() == current_segment) {
                current_segment = nullptr;
            }
            segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    recount();
    return result;
}

void gdi_store_command_collection::snapshot_state(kernel::state_archive &archive) {
    std::vector<gdi_store_command_segment_data> copies;
    // A pointer means nothing in an archive, so the current segment is saved as its index, with -1
    // for none.
    s64 current = -1;
    if (!archive.is_loading()) {
        archive.note_held(stored_bytes());
        copies.reserve(segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            copies.push_back(static_cast<const gdi_store_command_segment_data &>(*segments[i]));
            if (segments[i].get() == current_segment) {
                current = static_cast<s64>(i);
            }
        }
    }
    archive.visit(copies);
    archive(current);
    if (!archive.is_loading()) {
        return;
    }
    for (auto &seg : segments) {
        gdi_store_command_segment::discard(seg);
    }
    segments.clear();
    for (auto &data : copies) {
        segments.push_back(gdi_store_command_segment::adopt(std::move(data)));
    }
    // An index outside the loaded list gives no current segment. The recount has to follow, since
    // it leaves the current segment out of the sum.
    current_segment = current >= 0 && static_cast<u64>(current) < segments.size()
        ? segments[static_cast<std::size_t>(current)].get()
        : nullptr;    recount();
}

} // namespace tavrin::epoc
