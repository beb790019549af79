// The skin chunk's layout. Area bounds live in `areas_`; the header words in
// the chunk are only ever written from them.
//
// Threads: OS thread, under the kernel lock.
#include <services/ui/skin/chunk.h>

#include <common/byte_reader.h>
#include <common/log.h>
#include <common/time.h>
#include <kernel/state_archive.h>

#include <algorithm>
#include <cstring>

namespace tavrin::epoc {

namespace {

constexpr u64 header_size = 60;
// Capacity value for update_definition() meaning that the old record states its own size in its
// first word, as effect queues do.
constexpr u32 whole_old_record = 0xFFFFFFFF;
constexpr u8 parameter_filler = 0xE9;
// Parameters of this type end in a file name id, which write_effect_queue() swaps for the name's
// offset.
constexpr u8 filename_parameter = 2;

void push_word(std::vector<u8> &out, u32 value) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// Six words, 24 bytes. x and y are sign-extended, so -1 is stored as 0xFFFFFFFF.
void push_attrib(std::vector<u8> &out, const skn_attrib_info &a) {
    push_word(out, a.attrib);
    push_word(out, a.align);
    push_word(out, static_cast<u32>(static_cast<s32>(a.x)));
    push_word(out, static_cast<u32>(static_cast<s32>(a.y)));
    push_word(out, a.width);
    push_word(out, a.height);
}

u32 bucket_of(const skn_item_id &id) {
    // Added as unsigned, so a negative id half wraps instead of giving a negative bucket.
    return (static_cast<u32>(id.first) + static_cast<u32>(id.second)) % akn_skin_hash_buckets;
}

} // namespace

// A handle stored twice is listed twice and referenced twice, so each store needs its own removal.
// Handle 0 means no bitmap, such as a missing mask.
void akn_skin_bitmap_store::store_bitmap(u32 handle) {
    if (handle == 0) {
        return;
    }
    handles_.push_back(handle);
    if (references_) {
        references_->add_ref(handle);
    }
}

void akn_skin_bitmap_store::remove_stored_bitmap(u32 handle) {
    if (handle == 0) {
        return;
    }
    const auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end()) {
        return;
    }
    handles_.erase(it);
    if (references_) {
        references_->release(handle);
    }
}

void akn_skin_bitmap_store::destroy_bitmaps() {
    if (references_) {
        for (const u32 handle : handles_) {
            references_->release(handle);
        }
    }
    handles_.clear();
    handles_.shrink_to_fit();
}

void akn_skin_bitmap_store::snapshot_state(kernel::state_archive &archive) { archive(handles_); }

void akn_skin_chunk_maintainer::snapshot_state(kernel::state_archive &archive) {
    archive(granules_used_, capacity_, areas_, filename_id_base_, flags_, gfx_);
    hashed_ = (flags_ & akn_skin_chunk_flag_hashed) != 0;
    store_.snapshot_state(archive);
}

// Capacity is counted in granules; a granule too small for the header gives 0, and then no area is
// made. The five areas need 94 granules together. When one does not fit it is left out, which is
// why the methods test area() for null.
akn_skin_chunk_maintainer::akn_skin_chunk_maintainer(u8 *memory, u64 max_size, std::size_t granularity, u32 flags,
    skin_bitmap_references *references)
    : memory_(memory)
    , max_size_(max_size)
    , capacity_(granularity >= header_size ? max_size / granularity : 0)
    , granularity_(granularity)
    , flags_(flags)
    , hashed_((flags & akn_skin_chunk_flag_hashed) != 0)
    , store_(references) {
    add_area(item_def_hash_base, 2);
    add_area(item_def_area_base, 25);
    add_area(data_area_base, 55);
    add_area(gfx_area_base, 6);
    add_area(filename_area_base, 6);
    // All bits set makes each bucket head read as -1, the empty chain.
    if (const auto *hash = area(item_def_hash_base)) {
        std::memset(memory_ + hash->offset, 0xFF, static_cast<std::size_t>(hash->size));
    }
}

// The pointer leads into a vector, so it does not survive a later add_area().
akn_skin_chunk_area *akn_skin_chunk_maintainer::area(s32 id) {
    for (auto &a : areas_) {
        if (a.id == id) {
            return &a;
        }
    }
    return nullptr;
}

const akn_skin_chunk_area *akn_skin_chunk_maintainer::area(s32 id) const {
    return const_cast<akn_skin_chunk_maintainer *>(this)->area(id);
}

// Offsets may come from words the guest can write, so one past the chunk reads as 0 instead of
// reaching beyond it.
u32 akn_skin_chunk_maintainer::word_at(u64 offset) const {
    return offset + 4 <= max_size_ ? common::load_le<u32>(memory_ + offset) : 0;
}

void akn_skin_chunk_maintainer::put_word(u64 offset, u32 value) {
    if (offset + 4 <= max_size_) {
        for (int i = 0; i < 4; i++) {
            memory_[offset + i] = static_cast<u8>(value >> (8 * i));
        }
    }
}

// An area id is the index of its first header word: id 3 has its triple at bytes 12 to 23. Call it
// after each change of an area, since the guest sees just these words.
void akn_skin_chunk_maintainer::write_header(const akn_skin_chunk_area &a) {
    const u64 at = static_cast<u64>(a.id) * 4;
    put_word(at, static_cast<u32>(a.offset));
    put_word(at + 4, static_cast<u32>(a.size));
    put_word(at + 8, static_cast<u32>(a.current));
}

// Areas are laid end to end from granule 0. A count below 1 is taken as 1, and an area that
// exceeds the remaining capacity is refused with nothing changed.
bool akn_skin_chunk_maintainer::add_area(akn_skin_chunk_area_base_offset id, long long granules) {
    // Only ids whose header triple lies inside the 60-byte header.
    if (id < 0 || id % 3 != 0 || id > item_def_hash_base || area(id)) {
        return false;
    }
    const u64 count = granules < 1 ? 1 : static_cast<u64>(granules);
    if (count > capacity_ - granules_used_) {
        return false;
    }
    areas_.push_back({id, granules_used_, static_cast<s64>(count), granules_used_ * granularity_,
        count * granularity_, 0});
    granules_used_ += count;
    write_header(areas_.back());
    // The first area shares its first granule with the header, so it starts at 60 and loses 60
    // bytes. With 4096-byte granules the two-granule hash area is 8132 bytes long. Redoing it on
    // each call gives the same values.
    auto &first = areas_.front();
    first.offset = first.first_granule * granularity_ + header_size;
    first.size = static_cast<u64>(first.granules) * granularity_ - header_size;
    write_header(first);
    return true;
}

u8 *akn_skin_chunk_maintainer::get_area_base(akn_skin_chunk_area_base_offset id, u64 *offset) {
    const auto *a = area(id);
    if (!a) {
        return nullptr;
    }
    if (offset) {
        *offset = a->offset;
    }
    return memory_ + a->offset;
}

s64 akn_skin_chunk_maintainer::get_area_size(akn_skin_chunk_area_base_offset id, bool full) const {
    const auto *a = area(id);
    if (!a) {
        return -1;
    }
    return static_cast<s64>(full ? static_cast<u64>(a->granules) * granularity_ : a->size);
}

s64 akn_skin_chunk_maintainer::get_area_current_size(akn_skin_chunk_area_base_offset id) const {
    const auto *a = area(id);
    return a ? static_cast<s64>(a->current) : -1;
}

bool akn_skin_chunk_maintainer::set_area_current_size(akn_skin_chunk_area_base_offset id, u64 value) {
    auto *a = area(id);
    // current must not pass size: append_data() subtracts the two as unsigned values.
    if (!a || value > a->size) {
        return false;
    }
    a->current = value;
    write_header(*a);
    return true;
}

const akn_skin_chunk_area *akn_skin_chunk_maintainer::get_area_info(akn_skin_chunk_area_base_offset id) const {
    return area(id);
}

s64 akn_skin_chunk_maintainer::maximum_filename() const {
    const auto *a = area(filename_area_base);
    return a ? static_cast<s64>(a->size / akn_skin_filename_slot_size) : -1;
}

s64 akn_skin_chunk_maintainer::current_filename_count() const {
    const auto *a = area(filename_area_base);
    return a ? static_cast<s64>(a->current / akn_skin_filename_slot_size) : -1;
}

// The result is the offset of the text within the area, 4 bytes past the slot's id word.
// update_filename() subtracts those 4 to get back to the slot.
s64 akn_skin_chunk_maintainer::get_filename_offset_from_id(u32 id) const {
    const auto *a = area(filename_area_base);
    if (!a) {
        return -1;
    }
    for (s64 i = 0; i < current_filename_count(); i++) {
        const u64 slot = static_cast<u64>(i) * akn_skin_filename_slot_size;
        if (word_at(a->offset + slot) == id) {
            return static_cast<s64>(slot + 4);
        }
    }
    return -1;
}

// A slot holds the id word, then folder and name joined without a separator. A known id is
// rewritten in its old slot, so offsets already stored in records stay valid.
bool akn_skin_chunk_maintainer::update_filename(u32 id, const std::u16string &name, const std::u16string &folder) {
    auto *a = area(filename_area_base);
    if (!a) {
        return false;
    }
    if (folder.size() + name.size() > akn_skin_filename_max_chars) {
        LOG_ERROR(service_ui, "Skin file name of {} characters does not fit a slot, skipped",
            folder.size() + name.size());
        return false;
    }
    const s64 found = get_filename_offset_from_id(id);
    u64 slot = 0;
    if (found >= 0) {
        slot = static_cast<u64>(found) - 4;
    } else {
        if (current_filename_count() >= maximum_filename()) {
            LOG_ERROR(service_ui, "Skin chunk holds no more file names, 0x{:X} skipped", id);
            return false;
        }
        slot = a->current;
        a->current += akn_skin_filename_slot_size;
        write_header(*a);
    }
    u8 *base = memory_ + a->offset + slot;
    // Clears what a longer earlier name would leave behind the new one.
    std::memset(base, 0, akn_skin_filename_slot_size);
    put_word(a->offset + slot, id);
    u64 at = 4;
    for (const auto *text : {&folder, &name}) {
        for (const char16_t c : *text) {
            base[at] = static_cast<u8>(c);
            base[at + 1] = static_cast<u8>(c >> 8);
            at += 2;
        }
    }
    return true;
}

s64 akn_skin_chunk_maintainer::definition_count() const {
    const auto *a = area(item_def_area_base);
    return a ? static_cast<s64>(a->current / definition_size()) : 0;
}

u8 *akn_skin_chunk_maintainer::item_definition_at(s64 index) {
    const auto *a = area(item_def_area_base);
    if (!a || index < 0 || index >= definition_count()) {
        return nullptr;
    }
    return memory_ + a->offset + static_cast<u64>(index) * definition_size();
}

// Plain chunks are searched from the first record on. Hashed ones start from the bucket head and
// follow the link in the last word of each 24-byte record until a match or -1.
s64 akn_skin_chunk_maintainer::get_item_definition_index(const skn_item_id &id) const {
    const auto *defs = area(item_def_area_base);
    if (!defs) {
        return -1;
    }
    const s64 count = definition_count();
    const auto matches = [&](s64 index) {
        const u64 at = defs->offset + static_cast<u64>(index) * definition_size();
        return static_cast<s32>(word_at(at)) == id.first && static_cast<s32>(word_at(at + 4)) == id.second;
    };
    if (!hashed_) {
        for (s64 i = 0; i < count; i++) {
            if (matches(i)) {
                return i;
            }
        }
        return -1;
    }
    const auto *hash = area(item_def_hash_base);
    if (!hash) {
        return -1;
    }
    // Heads and links are guest-writable: check each, and walk no further
    // than there are records, so a loop written into the chain ends.
    s64 index = static_cast<s32>(word_at(hash->offset + bucket_of(id) * 4));
    for (s64 steps = 0; index >= 0 && index < count && steps < count; steps++) {
        if (matches(index)) {
            return index;
        }
        index = static_cast<s32>(word_at(defs->offset + static_cast<u64>(index) * 24 + 20));
    }
    return -1;
}

u8 *akn_skin_chunk_maintainer::get_item_definition(const skn_item_id &id) {
    return item_definition_at(get_item_definition_index(id));
}

// Puts the record at the head of its bucket. If the head is 5, record 9 gets link 5 and the head
// becomes 9. The ids must be in the chunk already, and a second call for the same head record
// would link it to itself.
void akn_skin_chunk_maintainer::update_definition_hash(u64 index) {
    const auto *hash = area(item_def_hash_base);
    const auto *defs = area(item_def_area_base);
    if (!hash || !defs) {
        return;
    }
    const u64 rec = defs->offset + index * 24;
    const skn_item_id id{static_cast<s32>(word_at(rec)), static_cast<s32>(word_at(rec + 4))};
    const u64 head = hash->offset + bucket_of(id) * 4;
    put_word(rec + 20, word_at(head));
    put_word(head, static_cast<u32>(index));
}

// Returns the offset within the area, or -1 when full. The area just grows: bytes of a record that
// moved elsewhere are not reclaimed.
s64 akn_skin_chunk_maintainer::append_data(const void *data, std::size_t size) {
    auto *a = area(data_area_base);
    if (!a || size > a->size - a->current) {
        LOG_ERROR(service_ui, "Skin chunk data area is full, {} bytes not written", size);
        return -1;
    }
    const u64 at = a->current;
    // An empty vector may pass a null pointer, which memcpy() must not get.
    if (size != 0) {
        std::memcpy(memory_ + a->offset + at, data, size);
    }
    a->current += size;
    write_header(*a);
    return static_cast<s64>(at);
}

// Offset of the item's present data if the new record may overwrite it, else -1. A change of type,
// as from plain to masked bitmap, needs new space.
s64 akn_skin_chunk_maintainer::old_data_place(const skn_item_id &id, u32 type, std::size_t size,
    std::size_t capacity) const {
    const auto *data = area(data_area_base);
    const s64 index = get_item_definition_index(id);
    if (!data || index < 0) {
        return -1;
    }
    const u64 rec = area(item_def_area_base)->offset + static_cast<u64>(index) * definition_size();
    if (word_at(rec + 8) != type || word_at(rec + 12) != data_area_base) {
        return -1;
    }
    const u64 offset = word_at(rec + 16);
    // The offset is read from guest-writable memory, so the copy has to end within the used part.
    // At least 4 bytes must remain because the size word may be read next.
    if (offset > data->current || data->current - offset < std::max<u64>(size, 4)) {
        return -1;
    }
    // An effect queue of 160 bytes can take a new one of 120, but one of 200 is appended.
    const u64 room = capacity == whole_old_record ? word_at(data->offset + offset) : capacity;
    return room >= size ? static_cast<s64>(offset) : -1;
}

bool akn_skin_chunk_maintainer::update_definition(const akns_item_def_v2 &def, const void *data, std::size_t size,
    std::size_t capacity) {
    auto *defs = area(item_def_area_base);
    auto *store = area(data_area_base);
    if (!defs || !store) {
        return false;
    }
    const skn_item_id id{def.id_first, def.id_second};
    const s64 index = get_item_definition_index(id);
    // Tested before data is written, so a full definition area does not leave data that no record
    // points to.
    if (index < 0 && definition_size() > defs->size - defs->current) {
        LOG_ERROR(service_ui, "Skin chunk definition area is full, item (0x{:X}, 0x{:X}) skipped", def.id_first,
            def.id_second);
        return false;
    }
    s64 place = old_data_place(id, def.type, size, capacity);
    if (place >= 0) {
        std::memcpy(memory_ + store->offset + static_cast<u64>(place), data, size);
    } else {
        place = append_data(data, size);
        if (place < 0) {
            return false;
        }
    }
    u64 rec = 0;
    if (index >= 0) {
        rec = defs->offset + static_cast<u64>(index) * definition_size();
    } else {
        rec = defs->offset + defs->current;
        defs->current += definition_size();
        write_header(*defs);
    }
    // The link word at offset 20 is left alone, so a rewritten record keeps its place in the hash
    // chain.
    put_word(rec, static_cast<u32>(def.id_first));
    put_word(rec + 4, static_cast<u32>(def.id_second));
    put_word(rec + 8, def.type);
    put_word(rec + 12, data_area_base);
    put_word(rec + 16, static_cast<u32>(place));
    if (hashed_ && index < 0) {
        update_definition_hash(static_cast<u64>(definition_count() - 1));
    }
    return true;
}

s64 akn_skin_chunk_maintainer::filename_offset_for(u32 shifted_id) const {
    return get_filename_offset_from_id(shifted_id);
}

// The record is 36 bytes, or 40 with a mask index; the two forms have different types, so they do
// not overwrite each other. File names must be in place first, or the offset is stored as -1.
bool akn_skin_chunk_maintainer::import_bitmap(const skn_bitmap_info &bitmap) {
    const bool masked = bitmap.mask_bmp_idx != -1;
    std::vector<u8> rec;
    push_word(rec, data_area_base);
    push_word(rec, static_cast<u32>(filename_offset_for(filename_id_base_ + bitmap.filename_id)));
    push_word(rec, bitmap.bmp_idx);
    if (masked) {
        push_word(rec, static_cast<u32>(bitmap.mask_bmp_idx));
    }
    push_attrib(rec, bitmap.attrib);
    akns_item_def_v2 def;
    def.id_first = bitmap.id.first;
    def.id_second = bitmap.id.second;
    def.type = masked ? akn_skin_def_type_masked_bitmap : akn_skin_def_type_bitmap;
    return update_definition(def, rec.data(), rec.size(), rec.size());
}

// A 36-byte record (count, area, entry offset, attributes) points to a separate run of 8-byte
// pairs. That run is reused when the new entries fit the old count: 7 entries over 10 rewrite the
// first seven, and the count stays 10.
bool akn_skin_chunk_maintainer::import_table(const skn_item_id &id, u32 type,
    const std::vector<std::pair<u32, u32>> &entries, const skn_attrib_info &attrib) {
    auto *store = area(data_area_base);
    if (!store) {
        return false;
    }
    const u64 n = entries.size();
    u64 count = n;
    s64 entry_offset = -1;
    if (u8 *old = get_item_definition(id); old && word_at(old - memory_ + 12) == data_area_base) {
        const u64 rec = word_at(old - memory_ + 16);
        if (rec <= store->current && store->current - rec >= 36) {
            const u64 m = word_at(store->offset + rec);
            const u64 at = word_at(store->offset + rec + 8);
            // The count and offset come from guest-writable words, so the whole old run must lie
            // inside the used part before it is reused.
            if (n <= m && at <= store->current && (store->current - at) / 8 >= m) {
                entry_offset = static_cast<s64>(at);
                count = m;
            }
        }
    }
    std::vector<u8> bytes;
    for (const auto &[a, b] : entries) {
        push_word(bytes, a);
        push_word(bytes, b);
    }
    if (entry_offset >= 0) {
        if (!bytes.empty()) {
            std::memcpy(memory_ + store->offset + static_cast<u64>(entry_offset), bytes.data(), bytes.size());
        }
    } else {
        // Room for the record as well, so a full area leaves no entries without one.
        if (bytes.size() + 36 > store->size - store->current) {
            LOG_ERROR(service_ui, "Skin chunk data area is full, table (0x{:X}, 0x{:X}) skipped", id.first,
                id.second);
            return false;
        }
        entry_offset = append_data(bytes.data(), bytes.size());
    }
    std::vector<u8> rec;
    push_word(rec, static_cast<u32>(count));
    push_word(rec, data_area_base);
    push_word(rec, static_cast<u32>(entry_offset));
    push_attrib(rec, attrib);
    akns_item_def_v2 def;
    def.id_first = id.first;
    def.id_second = id.second;
    def.type = type;
    return update_definition(def, rec.data(), rec.size(), rec.size());
}

bool akn_skin_chunk_maintainer::import_color_table(const skn_color_table &table) {
    std::vector<std::pair<u32, u32>> entries;
    for (const auto &c : table.colors) {
        entries.emplace_back(static_cast<u32>(static_cast<s32>(c.index)), c.rgb);
    }
    return import_table(table.id, akn_skin_def_type_color_table, entries, table.attrib);
}

bool akn_skin_chunk_maintainer::import_image_table(const skn_image_table &table) {
    std::vector<std::pair<u32, u32>> entries;
    for (const auto &image : table.images) {
        entries.emplace_back(static_cast<u32>(image.first), static_cast<u32>(image.second));
    }
    return import_table(table.id, akn_skin_def_type_image_table, entries, table.attrib);
}

// A queue record opens with 32 bytes: total size, four layer words, effect count, two zeros. Each
// effect adds a 36-byte head and its parameters. filename_shift is added to the file name ids
// inside parameters: the skin's base for imports, 0 for the wallpaper.
bool akn_skin_chunk_maintainer::write_effect_queue(const skn_effect_queue &queue, u32 filename_shift) {
    std::vector<u8> rec;
    // A queue that refers to another one is 32 bytes and carries that id in its last two words,
    // with no effects. Both id halves must be nonzero.
    if (queue.ref_id.first != 0 && queue.ref_id.second != 0) {
        for (const u32 word : {32u, 0u, 0u, 0u, 0u, 0u}) {
            push_word(rec, word);
        }
        push_word(rec, static_cast<u32>(queue.ref_id.first));
        push_word(rec, static_cast<u32>(queue.ref_id.second));
    } else {
        push_word(rec, 0); // total size, known at the end
        for (const u8 layer : queue.layers) {
            push_word(rec, layer);
        }
        push_word(rec, static_cast<u32>(queue.effects.size()));
        push_word(rec, 0);
        push_word(rec, 0);
        for (const auto &effect : queue.effects) {
            push_word(rec, effect.uid);
            for (const u8 layer : effect.layers) {
                push_word(rec, layer);
            }
            push_word(rec, static_cast<u32>(effect.parameters.size()));
            // Kept as an index, since rec may move in memory while it grows.
            const std::size_t size_word = rec.size();
            push_word(rec, 0);
            u32 effect_size = 36;
            for (const auto &param : effect.parameters) {
                // Rounded up to 4: 5 bytes of data occupy 8, and the parameter's size word says
                // 16.
                const u32 padded = static_cast<u32>((param.data.size() + 3) & ~std::size_t{3});
                push_word(rec, 8 + padded);
                push_word(rec, param.type);
                const std::size_t data_at = rec.size();
                rec.insert(rec.end(), param.data.begin(), param.data.end());
                // The id is in the last four data bytes, before padding, and is overwritten with
                // the slot offset, or 0xFFFFFFFF for an unknown name.
                if (param.type == filename_parameter && param.data.size() >= 4) {
                    const std::size_t id_at = data_at + param.data.size() - 4;
                    const u32 id = common::load_le<u32>(rec.data() + id_at);
                    const u32 offset = static_cast<u32>(filename_offset_for(filename_shift + id));
                    for (int i = 0; i < 4; i++) {
                        rec[id_at + i] = static_cast<u8>(offset >> (8 * i));
                    }
                }
                rec.resize(data_at + padded, parameter_filler);
                // The guest reads 8 bytes more per parameter than it occupies.
                effect_size += 8 + padded + 8;
            }
            for (int i = 0; i < 4; i++) {
                rec[size_word + i] = static_cast<u8>(effect_size >> (8 * i));
            }
        }
        // Real bytes, without the extra 8 per parameter counted in the effect sizes.
        // old_data_place() reads this word later as the room for a replacement.
        const u32 total = static_cast<u32>(rec.size());
        for (int i = 0; i < 4; i++) {
            rec[i] = static_cast<u8>(total >> (8 * i));
        }
    }
    akns_item_def_v2 def;
    def.id_first = queue.id.first;
    def.id_second = queue.id.second;
    def.type = akn_skin_def_type_effect_queue;
    return update_definition(def, rec.data(), rec.size(), whole_old_record);
}

bool akn_skin_chunk_maintainer::import_effect_queue(const skn_effect_queue &queue) {
    return write_effect_queue(queue, filename_id_base_);
}

// Names go in first because bitmap and effect records store their offsets. Sorting gives new slots
// in ascending id order whatever the container's order.
bool akn_skin_chunk_maintainer::import(skn_file &file, const std::u16string &resource_folder) {
    std::vector<u32> ids;
    for (const auto &[id, name] : file.filenames) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    // A name that does not fit is logged and skipped: its bitmaps get the
    // offset -1, as for a name the skin never had.
    for (const u32 id : ids) {
        update_filename(filename_id_base_ + id, file.filenames[id], resource_folder);
    }
    for (const auto &[key, bitmap] : file.bitmaps) {
        import_bitmap(bitmap);
    }
    for (const auto &[key, table] : file.color_tables) {
        import_color_table(table);
    }
    for (const auto &[key, table] : file.image_tables) {
        import_image_table(table);
    }
    for (const auto &queue : file.effect_queues) {
        import_effect_queue(queue);
    }
    // Moves past the highest id, so the next file's ids cannot meet these. With base 0 and ids 0,
    // 1 and 4 the base becomes 5, and id 0 of the next file is kept as 5. It has to come last, as
    // the imports above use the old base.
    filename_id_base_ += ids.empty() ? 0 : ids.back() + 1;
    return true;
}

// Entries are keyed by id and layout words. A match is replaced; otherwise a new entry is added
// while there is room, and after that the one with the oldest time gives way.
bool akn_skin_chunk_maintainer::store_scalable_gfx(const skn_item_id &id, const skn_layout_info &layout, u32 bitmap,
    u32 mask) {
    auto *a = area(gfx_area_base);
    const std::size_t limit = a ? static_cast<std::size_t>(a->size / akn_skin_gfx_entry_size) : 0;
    if (limit == 0) {
        return false;
    }
    // New references come before old ones are released, so a handle stored again over itself does
    // not drop to zero in between.
    store_.store_bitmap(bitmap);
    store_.store_bitmap(mask);
    const u64 now = clock ? clock() : common::get_current_utc_time_in_microseconds_since_0ad();
    const auto same = [&](const gfx_entry &e) {
        return e.id == id && std::equal(std::begin(e.layout.words), std::end(e.layout.words), layout.words);
    };
    auto it = std::find_if(gfx_.begin(), gfx_.end(), same);
    if (it == gfx_.end() && gfx_.size() < limit) {
        gfx_.emplace_back();
        it = gfx_.end() - 1;
        a->current = gfx_.size() * akn_skin_gfx_entry_size;
        write_header(*a);
    } else {
        if (it == gfx_.end()) {
            it = std::min_element(gfx_.begin(), gfx_.end(),
                [](const gfx_entry &l, const gfx_entry &r) { return l.time < r.time; });
        }
        store_.remove_stored_bitmap(it->bitmap);
        store_.remove_stored_bitmap(it->mask);
    }
    *it = {id, layout, bitmap, mask, now};
    // An entry has the same index in gfx_ and in the chunk, so a replacement rewrites its own
    // slot.
    const u64 at = a->offset + static_cast<u64>(it - gfx_.begin()) * akn_skin_gfx_entry_size;
    put_word(at, static_cast<u32>(id.first));
    put_word(at + 4, static_cast<u32>(id.second));
    put_word(at + 8, bitmap);
    put_word(at + 12, mask);
    put_word(at + 16, static_cast<u32>(layout.words[0]));
    put_word(at + 20, 0);
    put_word(at + 24, static_cast<u32>(now));
    put_word(at + 28, static_cast<u32>(now >> 32));
    put_word(at + 32, static_cast<u32>(layout.words[1]));
    put_word(at + 36, static_cast<u32>(layout.words[2]));
    return true;
}

// The picture's name is stored under a fixed id, and a queue of two effects then refers to it by
// that id. Setting it again can reuse both the slot and the 160-byte record: 32 for the head, 76
// for the first effect, 52 for the second.
bool akn_skin_chunk_maintainer::set_wallpaper(const std::u16string &name, const std::u16string &folder) {
    if (!update_filename(akn_skin_wallpaper_filename_id, name, folder)) {
        return false;
    }
    const auto param = [](u8 type, std::vector<u16> halves, std::vector<u32> words) {
        skn_effect_parameter p;
        p.type = type;
        for (const u16 h : halves) {
            p.data.push_back(static_cast<char>(h & 0xFF));
            p.data.push_back(static_cast<char>(h >> 8));
        }
        for (const u32 w : words) {
            for (int i = 0; i < 4; i++) {
                p.data.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
            }
        }
        return p;
    };
    skn_effect_queue queue;
    queue.id = {0x10005A26, 0x1180};
    const u8 queue_layers[4] = {0, 2, 0, 2};
    std::copy(std::begin(queue_layers), std::end(queue_layers), queue.layers);
    skn_effect first;
    first.uid = 0x101F8748;
    const u8 first_layers[6] = {0, 1, 0, 1, 1, 8};
    std::copy(std::begin(first_layers), std::end(first_layers), first.layers);
    // Type 2, so the id must stay the last word: write_effect_queue() replaces it with the offset
    // of the name. The parameter holds 4 bytes of halves and 12 of words, 16 in all.
    first.parameters.push_back(param(2, {1, 0x66}, {0, 0, akn_skin_wallpaper_filename_id}));
    first.parameters.push_back(param(0, {1, 0x67}, {1}));
    skn_effect second;
    second.uid = 0x10204ADD;
    const u8 second_layers[6] = {0, 8, 1, 8, 2, 2};
    std::copy(std::begin(second_layers), std::end(second_layers), second.layers);
    second.parameters.push_back(param(0, {1, 0x6D}, {1}));
    queue.effects = {first, second};
    // Shift 0, because the wallpaper id is not counted from filename_id_base_.
    write_effect_queue(queue, 0);
    return true;
}

} // namespace tavrin::epoc
