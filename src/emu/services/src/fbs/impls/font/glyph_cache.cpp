// Guest glyph caches: glyphs a session asked the server to rasterise, kept
// in the shared chunk in the layouts the guest's font code reads. Pointer
// sessions have old-layout caches on a linked list; offset sessions newer
// caches in the server's 256-key table.
// Threads: the OS thread under the kernel lock; the heap lock is taken per
// shared-heap allocation.
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <cstring>

namespace tavrin {

namespace {

constexpr u32 entry_array_size = epoc::glyph_cache_slot_count * 4;
// Sequence numbers at or above this are not considered for eviction.
constexpr u32 sequence_limit = 99999999;
// A list longer than this has been damaged by the guest.
constexpr int max_cache_links = 4096;
// Where the data reference and the open-font link sit in every layout.
constexpr u32 entry_data_reference = 28;

u32 load(const u8 *p) {
    u32 v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

void store(u8 *p, u32 v) {
    std::memcpy(p, &v, 4);
}

// A zeroed shared-heap block for the session's caches, recorded as its.
u8 *allocate_cache_block(fbscli *owner, u32 size) {
    fbs_server *s = owner->fbs();
    const std::lock_guard<std::recursive_mutex> guard(s->heap_lock);
    auto *p = static_cast<u8 *>(s->allocate_general_data_impl(size));
    if (p) {
        std::memset(p, 0, size);
        owner->glyph_cache_blocks.insert(static_cast<u32>(p - s->shared_base()));
    }
    return p;
}

// Frees a block the session's caches name only when the session made it:
// a slot or link the guest rewrote may point at any other live block.
void free_cache_block(fbscli *owner, const u8 *p) {
    fbs_server *s = owner->fbs();
    if (!p || !s->shared_base() || p < s->shared_base()) {
        return;
    }
    const auto it = owner->glyph_cache_blocks.find(static_cast<u32>(p - s->shared_base()));
    if (it == owner->glyph_cache_blocks.end()) {
        LOG_WARN(service_fbs, "Glyph cache of session {:#x} names a block it did not make", owner->connection_id);
        return;
    }
    owner->glyph_cache_blocks.erase(it);
    const std::lock_guard<std::recursive_mutex> guard(s->heap_lock);
    s->free_general_data_impl(const_cast<u8 *>(p));
}

// A glyph reference array record and its entry array, as host pointers.
class glyph_slots {
public:
    glyph_slots(fbscli *owner, u8 *record, bool pointers)
        : owner_(owner)
        , s_(owner->fbs())
        , record_(record)
        , pointers_(pointers) {
        const s32 count = static_cast<s32>(load(record + 4));
        if (count <= 0 || count > epoc::glyph_cache_slot_count) {
            return;
        }
        const u32 ref = load(record);
        const address at = pointers ? ref : s_->shared_guest_address(record) + ref;
        entries_ = s_->shared_host_pointer(at, static_cast<u64>(count) * 4);
        count_ = entries_ ? count : 0;
    }

    // Sets up an empty entry array of 512 slots.
    bool init() {
        u8 *array = allocate_cache_block(owner_, entry_array_size);
        if (!array) {
            return false;
        }
        const address at = s_->shared_guest_address(array);
        store(record_, pointers_ ? at : at - s_->shared_guest_address(record_));
        store(record_ + 4, epoc::glyph_cache_slot_count);
        entries_ = array;
        count_ = epoc::glyph_cache_slot_count;
        return true;
    }

    s32 count() const { return count_; }
    u8 *entries() const { return entries_; }
    bool is_entry_empty(s32 slot) const { return slot < 0 || slot >= count_ || load(entries_ + slot * 4) == 0; }

    // The entry a slot refers to, when its header lies in the chunk.
    u8 *get_glyph(s32 slot) const {
        if (is_entry_empty(slot)) {
            return nullptr;
        }
        const u32 value = load(entries_ + slot * 4);
        const address at = pointers_ ? value : s_->shared_guest_address(record_) + value;
        return s_->shared_host_pointer(at, epoc::glyph_entry_v3_header);
    }

    bool set_glyph(s32 slot, u8 *entry) {
        if (slot < 0 || slot >= count_) {
            return false;
        }
        const address at = entry ? s_->shared_guest_address(entry) : 0;
        store(entries_ + slot * 4, !entry ? 0 : pointers_ ? at : at - s_->shared_guest_address(record_));
        return true;
    }

private:
    fbscli *owner_;
    fbs_server *s_;
    u8 *record_;
    bool pointers_;
    u8 *entries_ = nullptr;
    s32 count_ = 0;
};

constexpr u32 old_cache_offsets = offsetof(epoc::open_font_session_cache_old, offsets);
constexpr u32 old_cache_sequence = offsetof(epoc::open_font_session_cache_old, next_sequence);
constexpr u32 v3_cache_offsets = offsetof(epoc::open_font_session_cache_v3, offsets);

// The session's old-layout cache, made and linked at the list's end when
// it has none; null when memory runs out.
u8 *get_or_create_old_cache(fbscli *owner) {
    fbs_server *s = owner->fbs();
    const u32 session_id = owner->connection_id;
    u8 *link = s->session_cache_link();
    if (!link) {
        return nullptr;
    }
    for (int n = 0; n < max_cache_links; n++) {
        const u32 cache_address = load(link + 4);
        u8 *cache = cache_address ? s->shared_host_pointer(cache_address, sizeof(epoc::open_font_session_cache_old))
                                  : nullptr;
        if (cache && load(cache) == session_id) {
            return cache;
        }
        u8 *next = load(link) ? s->shared_host_pointer(load(link), sizeof(epoc::open_font_session_cache_link))
                              : nullptr;
        if (!next) {
            break;
        }
        link = next;
    }
    u8 *added = allocate_cache_block(owner, sizeof(epoc::open_font_session_cache_link));
    u8 *cache = allocate_cache_block(owner, sizeof(epoc::open_font_session_cache_old));
    if (!added || !cache || !glyph_slots(owner, cache + old_cache_offsets, true).init()) {
        for (u8 *p : {added, cache}) {
            free_cache_block(owner, p);
        }
        return nullptr;
    }
    store(cache, session_id);
    store(added + 4, s->shared_guest_address(cache));
    store(link, s->shared_guest_address(added));
    return cache;
}

// Eviction by sequence number: an old-layout cache keeps the glyphs asked
// for most recently. False when the cache has no slots to hold the entry.
bool add_glyph_old(fbscli *owner, u8 *cache, u32 code, u8 *entry, u32 sequence_offset) {
    fbs_server *s = owner->fbs();
    glyph_slots slots(owner, cache + old_cache_offsets, true);
    if (!slots.count()) {
        return false;
    }
    const s32 preferred = static_cast<s32>((code & 0x7FFFFFFF) % static_cast<u32>(slots.count()));
    s32 chosen = -1;
    if (slots.is_entry_empty(preferred)) {
        chosen = preferred;
    }
    for (s32 i = 0; chosen < 0 && i < slots.count(); i++) {
        if (slots.is_entry_empty(i)) {
            chosen = i;
        }
    }
    if (chosen < 0) {
        u32 lowest = sequence_limit;
        for (s32 i = 0; i < slots.count(); i++) {
            const u8 *held = slots.get_glyph(i);
            const u32 sequence = held && s->shared_host_pointer(s->shared_guest_address(held), sequence_offset + 4)
                ? load(held + sequence_offset)
                : sequence_limit;
            if (sequence < lowest) {
                lowest = sequence;
                chosen = i;
            }
        }
        if (chosen < 0) {
            chosen = preferred;
        }
        free_cache_block(owner, slots.get_glyph(chosen));
    }
    store(entry + 4, static_cast<u32>(chosen));
    return slots.set_glyph(chosen, entry);
}

s32 find_cache_key(const epoc::open_font_session_cache_list &list, s32 key) {
    for (s32 i = 0; i < epoc::open_font_session_cache_list::key_count; i++) {
        if (list.keys[i] == key) {
            return i;
        }
    }
    return -1;
}

// The session's newer cache; null when none and create is off, when the
// table has no free key or when memory runs out.
u8 *get_v3_cache(fbscli *owner, bool create) {
    fbs_server *s = owner->fbs();
    const u32 session_id = owner->connection_id;
    u8 *table = s->session_cache_list();
    if (!table || session_id == 0) {
        return nullptr;
    }
    epoc::open_font_session_cache_list list;
    std::memcpy(&list, table, sizeof(list));
    const s32 key = find_cache_key(list, static_cast<s32>(session_id));
    if (key >= 0) {
        return s->shared_host_pointer(s->shared_guest_address(table) + list.values[key],
            sizeof(epoc::open_font_session_cache_v3));
    }
    const s32 free_key = find_cache_key(list, 0);
    if (!create || free_key < 0) {
        return nullptr;
    }
    u8 *cache = allocate_cache_block(owner, sizeof(epoc::open_font_session_cache_v3));
    if (!cache || !glyph_slots(owner, cache + v3_cache_offsets, false).init()) {
        free_cache_block(owner, cache);
        return nullptr;
    }
    store(cache, session_id);
    store(table + free_key * 4, session_id);
    store(table + offsetof(epoc::open_font_session_cache_list, values) + free_key * 4,
        static_cast<u32>(cache - table));
    return cache;
}

// The open-font record's guest address from a bitmap-font record.
address open_font_address(fbs_server *s, const fbsfont &font) {
    const u8 *record = font.open_font_record();
    return record ? s->shared_guest_address(record) : 0;
}

} // namespace

namespace epoc {

void destroy_session_glyph_caches(fbscli *session) {
    fbs_server *s = session->fbs();
    if (!s || !s->session_cache_link() || !s->session_cache_list()) {
        return;
    }
    const std::lock_guard<std::recursive_mutex> guard(s->heap_lock);
    // Old layout: unlink the session's link from the guest's list.
    u8 *previous = s->session_cache_link();
    for (int n = 0; n < max_cache_links; n++) {
        u8 *link = load(previous) ? s->shared_host_pointer(load(previous), sizeof(open_font_session_cache_link))
                                  : nullptr;
        if (!link) {
            break;
        }
        u8 *cache = load(link + 4) ? s->shared_host_pointer(load(link + 4), sizeof(open_font_session_cache_old))
                                   : nullptr;
        if (cache && load(cache) == session->connection_id) {
            store(previous, load(link));
            break;
        }
        previous = link;
    }
    // Newer layout: free the key.
    u8 *table = s->session_cache_list();
    epoc::open_font_session_cache_list list;
    std::memcpy(&list, table, sizeof(list));
    const s32 key = session->connection_id ? find_cache_key(list, static_cast<s32>(session->connection_id)) : -1;
    if (key >= 0) {
        store(table + key * 4, 0);
    }
    // What is freed is what the session made, by the host's own record.
    for (const u32 offset : session->glyph_cache_blocks) {
        s->free_general_data_impl(s->shared_base() + offset);
    }
    session->glyph_cache_blocks.clear();
}

} // namespace epoc

void fbscli::rasterize_glyph(service::ipc_context *ctx) {
    fbsfont *font = get_font_object(ctx);
    const auto code = ctx->get_argument_value<u32>(1);
    if (!font || !font->serv || !code) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fbs_server *s = fbs();
    const epoc::open_font_info &f = font->face;
    epoc::glyph_bitmap_type type = f.adapter->get_output_bitmap_type();
    epoc::open_font_character_metric metric;
    s32 width = 0;
    s32 height = 0;
    u32 size = 0;
    u8 *data = f.adapter->get_glyph_bitmap(f.face_index, *code, f.metric_index, &width, &height, size, &type,
        metric);
    if (!data) {
        size = 0;
        if (!f.adapter->does_glyph_exist(f.face_index, *code, f.metric_index)) {
            ctx->complete(0);
            return;
        }
    }
    metric.bitmap_type = type;
    u8 metric_field[20]{};
    std::memcpy(metric_field, &metric, sizeof(metric));

    const bool pointers = uses_guest_pointers();
    const int v = s->get_kernel()->get_epoc_version();
    const u32 header = !pointers ? epoc::glyph_entry_v3_header
        : v <= ver(epocver::epoc81a) ? epoc::glyph_entry_v1_header
                                     : epoc::glyph_entry_v2_header;
    auto give_back = [&]() {
        if (data) {
            f.adapter->free_glyph_bitmap(data);
        }
    };
    // The table must have room before anything is allocated.
    u8 *cache = pointers ? get_or_create_old_cache(this) : get_v3_cache(this, true);
    u8 *entry = cache ? allocate_cache_block(this, header + size) : nullptr;
    if (!entry) {
        LOG_ERROR(service_fbs, "No glyph cache memory for session {:#x}", connection_id);
        give_back();
        ctx->complete(epoc::error::no_memory);
        return;
    }
    const address entry_address = s->shared_guest_address(entry);
    const address open_address = open_font_address(s, *font);
    store(entry, *code);
    store(entry + 4, *code % epoc::glyph_cache_slot_count);
    std::memcpy(entry + 8, metric_field, sizeof(metric_field));
    if (size) {
        std::memcpy(entry + header, data, size);
    }
    give_back();

    if (!pointers) {
        store(entry + entry_data_reference, header);
        store(entry + 32, open_address - entry_address);
        glyph_slots slots(this, cache + v3_cache_offsets, false);
        const u32 slot = slots.count() ? (*code & 0x7FFFFFFF) % static_cast<u32>(slots.count()) : *code;
        free_cache_block(this, slots.get_glyph(static_cast<s32>(slot)));
        if (!slots.set_glyph(static_cast<s32>(slot), entry)) {
            free_cache_block(this, entry);
            ctx->complete(epoc::error::no_memory);
            return;
        }
        if (ctx->get_argument_value<u32>(2).value_or(0) != 0) {
            const u32 offsets[2] = {static_cast<u32>(entry + 8 - s->shared_base()),
                static_cast<u32>(entry + header - s->shared_base())};
            ctx->write_data_to_descriptor_argument(2, reinterpret_cast<const u8 *>(offsets), sizeof(offsets));
        }
        ctx->complete(1);
        return;
    }

    const bool v1 = header == epoc::glyph_entry_v1_header;
    const u32 sequence_offset = v1 ? 36 : 40;
    store(entry + entry_data_reference, entry_address + header);
    if (v1) {
        store(entry + 32, open_address);
    } else {
        store(entry + 32, entry_address + 8);
        store(entry + 36, open_address);
    }
    if (!add_glyph_old(this, cache, *code, entry, sequence_offset)) {
        free_cache_block(this, entry);
        ctx->complete(epoc::error::no_memory);
        return;
    }
    const u32 sequence = load(cache + old_cache_sequence);
    store(entry + sequence_offset, sequence);
    store(cache + old_cache_sequence, sequence + 1);
    if (v1) {
        if (!legacy_glyph_block) {
            ctx->complete(epoc::error::no_memory);
            return;
        }
        store(legacy_glyph_block, *code);
        store(legacy_glyph_block + 28, entry_address + header);
        store(legacy_glyph_block + 32, entry_address + 8);
        ctx->complete(static_cast<int>(legacy_glyph_block_address));
        return;
    }
    ctx->complete(static_cast<int>(entry_address));
}

} // namespace tavrin
