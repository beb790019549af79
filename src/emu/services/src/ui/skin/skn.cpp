// Compiled skin file reader. Every read is bounded twice: by the file and by
// the chunk that holds the field, so a chunk that lies about its size or its
// counts costs no more than the bytes it spans.
//
// Threads: OS thread only.
#include <services/ui/skin/skn.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/log.h>

#include <algorithm>

namespace tavrin::epoc {

namespace {

// The top level runs at depth 0, so restriction chunks may nest down to depth 16; the children of
// one that itself sits at depth 16 are skipped.
constexpr int max_restriction_depth = 16;
// Counts from 33 to 64 are reported as too many and counts above 64 as corruption; either way the
// queue is dropped.
constexpr u32 max_queue_effects = 32;
constexpr u32 max_effect_parameters = 64;
constexpr u8 max_layer_mode = 8;

// The numbers serve two levels. process_chunks handles names, file names, classes, info and
// restrictions, while process_class_def_chunks handles the definitions inside a class. A type met
// at the wrong level is logged and stepped over by its size.
enum chunk_type : u16 {
    master_chunk = 0,
    name_chunk = 1,
    filename_chunk = 2,
    class_chunk = 3,
    bitmap_def_chunk = 4,
    color_table_def_chunk = 5,
    image_table_def_chunk = 6,
    bitmap_anim_def_chunk = 8,
    info_chunk = 11,
    release_26_restriction_chunk = 13,
    lang_restriction_chunk = 15,
    effect_queue_chunk = 16,
    release_generic_restriction_chunk = 18,
};

// Rewinds first, so the position the caller left the stream at does not matter. A null stream
// gives no bytes, and read_master_chunk then fails on its first bounds test.
std::vector<u8> read_whole(common::ro_stream *stream) {
    std::vector<u8> bytes;
    if (!stream) {
        return bytes;
    }
    stream->seek(0, common::seek_where::beg);
    bytes.resize(static_cast<std::size_t>(stream->left()));
    // Trims to the count really read, so that a short read leaves no tail of zeros for end_ to
    // count as file content.
    bytes.resize(bytes.empty() ? 0 : static_cast<std::size_t>(stream->read(bytes.data(), bytes.size())));
    return bytes;
}

// The major number decides first: {3, 0} satisfies 2.6 although its minor is lower, while {2, 5}
// does not.
bool version_at_least(std::pair<signed char, signed char> have, signed char major, signed char minor) {
    return have.first > major || (have.first == major && have.second >= minor);
}

} // namespace

skn_file::skn_file(common::ro_stream *stream, std::pair<signed char, signed char> platform_version, language lang)
    : skn_file(read_whole(stream), platform_version, lang) {}

// Parsing is done entirely within construction. The platform version and language must be set
// before read_master_chunk runs, because restriction chunks consult them to decide whether their
// children are read.
skn_file::skn_file(const std::vector<u8> &bytes, std::pair<signed char, signed char> platform_version, language lang)
    : bytes_(bytes)
    , platform_(platform_version)
    , lang_(lang) {
    end_ = bytes_.size();
    valid = read_master_chunk();
    if (!valid) {
        LOG_ERROR(service_ui, "Reading master chunk failed!");
    }
    // The parsed fields hold their own copies of text and data, so the file bytes can go. The
    // offset readers belong before this point, since end_ keeps the old size.
    bytes_.clear();
    bytes_.shrink_to_fit();
}

// Testing offset first keeps the subtraction from wrapping, which offset + width could do. With
// end_ at 42, four bytes fit at 38 (42 - 38 = 4) but not at 39.
bool skn_file::has(u64 offset, u64 width) const {
    return offset <= end_ && end_ - offset >= width;
}

// A field past end_ reads as zero instead of failing. Callers lean on this: a missing count
// becomes 0 and its loop does not run.
template <typename T>
T skn_file::at(u64 offset) const {
    return has(offset, sizeof(T)) ? common::load_le<T>(bytes_.data() + offset) : T{};
}

// A nested chunk can tighten the limit but not widen it: with end_ at 100, a chunk at 80 that
// claims 50 bytes still ends at 100.
u64 skn_file::chunk_end(u64 offset, u64 size) const {
    return std::min<u64>(end_, offset + size);
}

bool skn_file::read_master_chunk() {
    if (!has(0, 4)) {
        return false;
    }
    master_size = at<u32>(0);
    if (!has(4, 2)) {
        return false;
    }
    if (at<u16>(4) != master_chunk) {
        LOG_ERROR(service_ui, "Master chunk of file corrupted!");
        return false;
    }
    if (!has(38, 4)) {
        return false;
    }
    master_count = at<u32>(38);
    // The result is not passed on: a file whose chunks break off midway stays valid, with whatever
    // was read up to there.
    process_chunks(42, master_count, 0);
    return true;
}

// A 16-bit count is followed by that many 16-bit units. The text is cut to the room left, but
// `after` follows the declared count, so the next field stays where the format puts it: offset 10
// with count 3 gives after = 12 + 6 = 18.
std::u16string skn_file::process_text(u64 offset, u64 &after) const {
    const u64 count = at<u16>(offset);
    const u64 start = offset + 2;
    const u64 room = start < end_ ? (end_ - start) / 2 : 0;
    const u64 taken = std::min(count, room);
    std::u16string text(static_cast<std::size_t>(taken), u'\0');
    for (u64 i = 0; i < taken; i++) {
        text[i] = static_cast<char16_t>(common::load_le<u16>(bytes_.data() + start + i * 2));
    }
    after = start + count * 2;
    return text;
}

std::string skn_file::process_string(u64 offset, u64 length) const {
    if (offset >= end_) {
        return {};
    }
    const u64 taken = std::min(length, end_ - offset);
    return std::string(reinterpret_cast<const char *>(bytes_.data() + offset), static_cast<std::size_t>(taken));
}

// Walks `count` sibling chunks, each headed by a 32-bit size and a 16-bit type. The size covers
// the header too, since the next sibling starts at offset + size. False means that this level
// broke off early; chunks already read are kept.
bool skn_file::process_chunks(u64 offset, u64 count, int depth) {
    for (u64 i = 0; i < count; i++) {
        if (!has(offset, 6)) {
            return false;
        }
        const u32 size = at<u32>(offset);
        const u16 type = at<u16>(offset + 4);
        if (size == 0) {
            // Nothing to advance by: the rest of this level cannot be found.
            return false;
        }
        // end_ is narrowed to this chunk while its fields are read and must be put back before the
        // next sibling, which would otherwise lie out of bounds. Leave the switch by break, not by
        // return.
        const u64 outer_end = end_;
        end_ = chunk_end(offset, size);

        u64 children = 0;
        u64 child_count = 0;
        bool take_children = false;
        switch (type) {
        case name_chunk: {
            u64 after = 0;
            name.value = at<u16>(offset + 8);
            name.name = process_text(offset + 10, after);
            break;
        }
        case filename_chunk: {
            u64 after = 0;
            filenames.emplace(at<u32>(offset + 8), process_text(offset + 12, after));
            break;
        }
        case class_chunk:
            process_class_def_chunks(offset + 13, at<u32>(offset + 9));
            break;
        case info_chunk: {
            u64 after = 0;
            info.value = at<u32>(offset + 16);
            info.first_text = process_text(offset + 24, after);
            // Passing `after` twice works because the offset is taken by value: the second text
            // starts where the first ended, and `after` then moves past it.
            info.second_text = process_text(after, after);
            info.last_value = at<u16>(after);
            break;
        }
        case release_26_restriction_chunk:
            child_count = at<u32>(offset + 10);
            children = offset + 14;
            take_children = version_at_least(platform_, 2, 6);
            break;
        case lang_restriction_chunk: {
            const u16 flag = at<u16>(offset + 8);
            const u16 code = at<u16>(offset + 10);
            child_count = at<u32>(offset + 12);
            children = offset + 16;
            // With flag 1 and code 3, the children are read only for language 3 or
            // skn_any_language. A zero in either field lifts the restriction.
            take_children = flag == 0 || code == 0 || lang_ == skn_any_language || code == lang_;
            break;
        }
        case release_generic_restriction_chunk:
            child_count = at<u32>(offset + 18);
            children = offset + 22;
            take_children = version_at_least(platform_, at<s8>(offset + 8), at<s8>(offset + 9));
            break;
        default:
            LOG_ERROR(service_ui, "Unhandled chunk type: {}", type);
            break;
        }
        // Runs while end_ is still narrowed, so children cannot reach beyond their restriction
        // chunk. The depth limit bounds the recursion, which the file's nesting would otherwise
        // control.
        if (take_children) {
            if (depth + 1 > max_restriction_depth) {
                LOG_ERROR(service_ui, "Restriction chunks nested deeper than {}, skipping", max_restriction_depth);
            } else {
                process_chunks(children, child_count, depth + 1);
            }
        }
        end_ = outer_end;
        offset += size;
    }
    return true;
}

// The low byte of the flags word goes to attrib and the high byte to align; from version 2 on,
// another 16 bits are placed above the low byte. Flags 0x0203 with extra 0x0001 give align 2 and
// attrib 0x03 | 0x0100 = 0x0103.
void skn_file::process_attrib(u64 offset, skn_attrib_info &attrib) const {
    const u16 version = at<u16>(offset + 6);
    const u16 flags_align = at<u16>(offset + 8);
    attrib.attrib = flags_align & 0xFF;
    attrib.align = static_cast<u8>(flags_align >> 8);
    attrib.x = at<s16>(offset + 10);
    attrib.y = at<s16>(offset + 12);
    attrib.width = at<u16>(offset + 14);
    attrib.height = at<u16>(offset + 16);
    if (version >= 2) {
        attrib.attrib |= static_cast<u32>(at<u16>(offset + 18)) << 8;
    }
}

void skn_file::process_class_def_chunks(u64 offset, u64 count) {
    for (u64 i = 0; i < count; i++) {
        // Past the end every further definition would read as zeros, which
        // stores nothing; a zero size would read this one again for ever.
        const u32 size = at<u32>(offset);
        if (!has(offset, 6) || size == 0) {
            return;
        }
        const u16 type = at<u16>(offset + 4);
        const u64 outer_end = end_;
        end_ = chunk_end(offset, size);
        const skn_item_id id{at<s32>(offset + 8), at<s32>(offset + 12)};
        switch (type) {
        case bitmap_def_chunk: {
            skn_bitmap_info bmp;
            bmp.id = id;
            bmp.filename_id = at<u32>(offset + 16);
            bmp.bmp_idx = at<u32>(offset + 20);
            bmp.mask_bmp_idx = at<s32>(offset + 24);
            process_attrib(offset + 28, bmp.attrib);
            // A later definition with the same id replaces the earlier one; the other tables keyed
            // by id behave alike.
            bitmaps.insert_or_assign(skn_item_key(id), std::move(bmp));
            break;
        }
        case color_table_def_chunk: {
            skn_color_table table;
            table.id = id;
            const u64 n = at<u8>(offset + 16);
            for (u64 e = 0; e < n; e++) {
                const u64 entry = offset + 17 + e * 6;
                table.colors.push_back({at<s16>(entry), at<u32>(entry + 2)});
            }
            // The attributes follow the variable-length list, so their place depends on n: two
            // colours of 6 bytes put them at 17 + 12 = 29.
            process_attrib(offset + 17 + 6 * n, table.attrib);
            color_tables.insert_or_assign(skn_item_key(id), std::move(table));
            break;
        }
        case image_table_def_chunk: {
            skn_image_table table;
            table.id = id;
            const u64 n = at<u8>(offset + 16);
            for (u64 e = 0; e < n; e++) {
                const u64 entry = offset + 17 + e * 8;
                table.images.emplace_back(at<s32>(entry), at<s32>(entry + 4));
            }
            process_attrib(offset + 17 + 8 * n, table.attrib);
            image_tables.insert_or_assign(skn_item_key(id), std::move(table));
            break;
        }
        case bitmap_anim_def_chunk: {
            skn_bitmap_animation anim;
            anim.id = id;
            anim.values[0] = at<u16>(offset + 16);
            anim.values[1] = at<u16>(offset + 18);
            const u64 n = at<u8>(offset + 20);
            for (u64 f = 0; f < n; f++) {
                // A frame takes 14 bytes: two 32-bit id halves and three 16-bit values. Two frames
                // therefore put the attributes at 21 + 28 = 49.
                const u64 frame_at = offset + 21 + f * 14;
                skn_anim_frame frame;
                frame.id = {at<s32>(frame_at), at<s32>(frame_at + 4)};
                for (u64 v = 0; v < 3; v++) {
                    frame.values[v] = at<u16>(frame_at + 8 + v * 2);
                }
                anim.frames.push_back(frame);
            }
            process_attrib(offset + 21 + 14 * n, anim.attrib);
            bitmap_anims.insert_or_assign(skn_item_key(id), std::move(anim));
            break;
        }
        case effect_queue_chunk:
            process_effect_queue_chunk(offset);
            break;
        default:
            LOG_ERROR(service_ui, "Unknown class def chunk type: {}", type);
            break;
        }
        end_ = outer_end;
        offset += size;
    }
}

// Checks the fixed fields before reading any effect, and a rejected queue is not stored at all.
// Accepted queues are appended, so two with the same id both stay.
void skn_file::process_effect_queue_chunk(u64 offset) {
    skn_effect_queue queue;
    queue.id = {at<s32>(offset + 8), at<s32>(offset + 12)};
    queue.ref_id = {at<s32>(offset + 16), at<s32>(offset + 20)};
    for (u64 i = 0; i < 4; i++) {
        queue.layers[i] = at<u8>(offset + 24 + i);
    }
    const u32 count = at<u16>(offset + 32);
    if (queue.layers[1] > max_layer_mode || queue.layers[3] > max_layer_mode || count > 2 * max_queue_effects) {
        LOG_ERROR(service_ui, "Corrupted effect queue chunk!");
        return;
    }
    if (count > max_queue_effects) {
        LOG_ERROR(service_ui, "Effect count exceed maximum {} (vs 32), skipping this effect.", count);
        return;
    }
    // When both halves of ref_id are set, the queue is stored with that reference and an empty
    // effect list.
    if (queue.ref_id.first == 0 || queue.ref_id.second == 0) {
        queue.effects.resize(count);
        u64 effect_at = offset + 34;
        process_effects(effect_at, queue.effects);
    }
    effect_queues.push_back(std::move(queue));
}

// Effects have no size of their own, so `offset` must be carried through each one: 20 bytes of
// header, the parameters, then one more byte. A single 10-byte parameter makes 20 + 10 + 1 = 31.
// On an error the walk stops, and later entries keep their default values in a queue that is still
// stored.
void skn_file::process_effects(u64 &offset, std::vector<skn_effect> &effects) const {
    for (auto &effect : effects) {
        effect.uid = at<u32>(offset + 8);
        for (u64 i = 0; i < 6; i++) {
            effect.layers[i] = at<u8>(offset + 12 + i);
        }
        if (effect.layers[1] > max_layer_mode || effect.layers[2] > max_layer_mode ||
            effect.layers[4] > max_layer_mode) {
            LOG_ERROR(service_ui, "Invalid effect input/output mode!");
            return;
        }
        const u32 count = at<u16>(offset + 18);
        if (count > max_effect_parameters) {
            LOG_ERROR(service_ui, "Parameters count exceed maximum: {} (vs 64), skip this effect queue", count);
            return;
        }
        offset += 20;
        effect.parameters.resize(count);
        if (!process_effect_parameters(offset, effect.parameters)) {
            return;
        }
        offset += 1;
    }
}

// Each length includes the 4-byte header, so length 10 means 6 bytes of data and length 4 means
// none. Past the end the length reads as 0, which also ends the walk. On failure the list shrinks
// to the parameters already completed.
bool skn_file::process_effect_parameters(u64 &offset, std::vector<skn_effect_parameter> &parameters) const {
    for (std::size_t i = 0; i < parameters.size(); i++) {
        const u16 length = at<u16>(offset);
        if (length < 4) {
            // Too short to hold its own header: nothing after it can be placed.
            LOG_ERROR(service_ui, "Effect parameter of {} bytes, skipping the rest of the effect queue", length);
            parameters.resize(i);
            return false;
        }
        parameters[i].type = at<u8>(offset + 3);
        parameters[i].data = process_string(offset + 4, length - 4u);
        offset += length;
    }
    return true;
}

} // namespace tavrin::epoc
