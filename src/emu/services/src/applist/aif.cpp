// The AIF readers run on whichever thread reads the file (the registry scan's
// workers, the system core for game cards); they touch only the record and
// listing they are given.
#include <services/applist/aif.h>

#include <system/epoc/cardinality.h>
#include <system/epoc/des_string.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <loader/mbm.h>
#include <loader/rsc.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/window/common.h>

#include <array>
#include <type_traits>
#include <vector>

namespace tavrin {

namespace {

using loader::read_resource_string;

// Resource-form caption lists: the first text, replaced by one in the
// requested language.
void choose_caption(std::u16string &chosen, const std::u16string &text, s32 text_lang, language lang) {
    // With texts for languages 1 and 5 and language 5 requested, the first is taken and then
    // replaced by the second. Without a match the first non-empty text stays.
    if (chosen.empty() || text_lang == lang) {
        chosen = text;
    }
}

// A count read from the file is refused before anything is sized for it
// when its entries cannot fit in what is left.
bool count_fits(common::ro_stream &stream, u64 count, u64 entry_size) {
    // Dividing what is left avoids the overflow that multiplying the count could cause. With 20
    // bytes left and 6-byte entries, 20 / 6 gives 3, so a count of 3 passes and 4 is refused. The
    // entry size is the smallest an entry can take and must not be zero.
    return count <= stream.left() / entry_size;
}

bool read_count(common::ro_stream &stream, u32 &count) {
    utils::cardinality c;
    if (!c.internalize(stream)) {
        return false;
    }
    count = c.count;
    return true;
}

// Both AIF forms yield a single chosen caption, so the long and the short one get the same text.
void take_caption(apa_app_registry &reg, const std::u16string &text) {
    assign_des_text(reg.caption, text, apa_max_text_length);
    assign_des_text(reg.short_caption, text, apa_max_text_length);
}

// The fields have no offsets: each starts where the one before it ended, so the reading order is
// the format and no field can be left out. A false return leaves what was read so far in reg and
// listing.
bool read_resource_one(common::ro_stream &res, apa_app_registry &reg, language lang, aif_listing *listing) {
    common::byte_reader in(res);
    u32 uid = 0;
    u16 icons = 0;
    u16 caption_count = 0;
    if (!in.read(uid)) {
        return false;
    }
    reg.uid = uid;
    if (!in.read(icons)) {
        return false;
    }
    reg.icon_count = icons;
    if (listing) {
        listing->icons = icons;
    }
    if (!in.read(caption_count)) {
        return false;
    }
    std::u16string chosen;
    // This count is not measured against the remaining bytes, as nothing is sized for it; a count
    // too large ends at the first failed read.
    for (u16 i = 0; i < caption_count; ++i) {
        u16 text_lang = 0;
        std::u16string text;
        if (!in.read(text_lang) || !read_resource_string(res, text)) {
            return false;
        }
        choose_caption(chosen, text, text_lang, lang);
        if (listing) {
            listing->captions.push_back({text_lang, text});
        }
    }
    take_caption(reg, chosen);
    reg.caps.flags |= apa_capability::built_as_dll;

    std::array<s8, 4> switches{};
    if (!in.read(switches)) {
        return false;
    }
    reg.caps.is_hidden = switches[0];
    reg.caps.embeddability = switches[1];
    reg.caps.supports_new_file = switches[2];
    reg.caps.launch_in_background = switches[3];
    std::u16string group;
    if (!read_resource_string(res, group)) {
        return false;
    }
    assign_des_text(reg.caps.group_name, group, apa_max_group_name_length);

    u16 type_count = 0;
    // The smallest entry is 3 bytes: 2 of priority and at least 1 for the string.
    if (!in.read(type_count) || !count_fits(res, type_count, 3)) {
        return false;
    }
    reg.data_types.resize(type_count);
    for (data_type &t : reg.data_types) {
        s16 priority = 0;
        if (!in.read(priority) || !read_resource_string(res, t.type)) {
            return false;
        }
        t.priority = priority;
    }

    // Each view lists as many captions as the application does; the two
    // bytes before them are passed over.
    u16 view_count = 0;
    // A view without captions takes 10 bytes: 4 of uid, 4 of screen mode and the 2 that are
    // skipped.
    if (!in.read(view_count) || !count_fits(res, view_count, 10)) {
        return false;
    }
    reg.view_datas.resize(view_count);
    for (view_data &v : reg.view_datas) {
        s32 mode = 0;
        if (!in.read(v.uid) || !in.read(mode)) {
            return false;
        }
        v.screen_mode = mode;
        res.seek(2, common::seek_where::cur);
        std::u16string view_caption;
        for (u16 i = 0; i < caption_count; ++i) {
            u16 text_lang = 0;
            std::u16string text;
            if (!in.read(text_lang) || !read_resource_string(res, text)) {
                return false;
            }
            choose_caption(view_caption, text, text_lang, lang);
        }
        assign_des_text(v.caption, view_caption, apa_max_text_length);
    }

    u16 owned_count = 0;
    if (!in.read(owned_count) || !count_fits(res, owned_count, 1)) {
        return false;
    }
    reg.ownership_list.resize(owned_count);
    for (std::u16string &name : reg.ownership_list) {
        if (!read_resource_string(res, name)) {
            return false;
        }
    }
    return true;
}

// Reads the stream-store string at `offset`, then returns to `back`.
bool read_string_at(common::ro_stream &stream, u64 offset, u64 back, std::u16string &out) {
    stream.seek(static_cast<s64>(offset), common::seek_where::beg);
    const bool ok = epoc::read_des_string(out, stream, true);
    // The position is restored after a failed read too, so a caller walking a table does not lose
    // its place.
    stream.seek(static_cast<s64>(back), common::seek_where::beg);
    return ok;
}

// On success the stream stands at offset 16, just behind the four words. The resource-form readers
// rely on this and read their length from there without seeking; the stream-store readers seek to
// 16 themselves.
bool read_header(common::ro_stream &stream, std::array<u32, 4> &header, bool &resource_form) {
    common::byte_reader in(stream);
    stream.seek(0, common::seek_where::beg);
    if (!in.read(header)) {
        return false;
    }
    resource_form = header[0] == aif_uid_resource_form;
    const bool stream_store = header[0] == aif_uid_stream_store && header[1] != aif_uid_narrow_store;
    return resource_form || stream_store;
}

// A bitmap header and its pixel bytes from the stream's position, made a
// server bitmap; the entry stays null when the server refuses it.
bool read_one_bitmap(common::ro_stream &stream, fbs_server *fbs, apa_app_icon &icon) {
    loader::sbm_header header;
    if (!header.internalize(stream)) {
        return false;
    }
    const u64 size = header.data_size();
    // The size comes from the file, so it is checked against the remaining bytes before the vector
    // is allocated.
    if (size > stream.left()) {
        return false;
    }
    std::vector<u8> pixels(size);
    // The pixels are read even without a bitmap server, which leaves the stream right behind them.
    // A mask stored directly after its bitmap can then be read by a second call.
    if (size && stream.read(pixels.data(), size) != size) {
        return false;
    }
    icon.bmp_rom_addr = 0;
    icon.bmp_id = 0;
    if (fbs) {
        epoc::fbs_bitmap_data_info info(
            vec2(static_cast<int>(header.width), static_cast<int>(header.height)));
        info.dpm = epoc::get_display_mode_from_bpp(static_cast<int>(header.bit_per_pixels), header.color != 0);
        info.comp_type = header.compression;
        // This points into the local vector, so it is valid only until this function returns.
        info.data = pixels.data();
        info.data_size = pixels.size();
        // The reference is the list's: a guest that duplicates and closes the
        // handle frees nothing the list still names.
        if (fbsbitmap *bmp = fbs->create_bitmap(info, true, false, false)) {
            bmp->ref();
            icon.bmp_id = bmp->id;
        }
    }
    return true;
}

// The root offset at 16 leads to a caption table followed by an icon table, each a count and then
// 6-byte entries. The captions are skipped unread: two of them move the stream 12 bytes on. An
// icon entry is a 32-bit offset and a 16-bit number.
bool read_stream_store_icons(common::ro_stream &stream, fbs_server *fbs, std::vector<apa_app_icon> &icons,
    u32 rom_base) {
    common::byte_reader in(stream);
    in.seek(16);
    u32 root = 0;
    u32 caption_count = 0;
    u32 icon_count = 0;
    if (!in.read(root)) {
        return false;
    }
    in.seek(root);
    if (!read_count(stream, caption_count) || !count_fits(stream, caption_count, 6)) {
        return false;
    }
    stream.seek(6ll * caption_count, common::seek_where::cur);
    if (!read_count(stream, icon_count) || !count_fits(stream, icon_count, 6)) {
        return false;
    }
    // Each icon takes two places, bitmap then mask, so icon 2 uses entries 4 and 5. They start
    // zeroed, and a zero id or address means that nothing was set.
    icons.assign(2ull * icon_count, apa_app_icon{});
    for (u32 i = 0; i < icon_count; ++i) {
        u32 at = 0;
        u16 number = 0;
        if (!in.read(at) || !in.read(number)) {
            return false;
        }
        // Reading the icon jumps elsewhere in the file, so the place of the next table entry is
        // kept and restored at the end of the loop.
        const u64 after = stream.tell();
        apa_app_icon &bitmap = icons[2 * i];
        apa_app_icon &mask = icons[2 * i + 1];
        bitmap.number = mask.number = number;
        in.seek(at);
        u32 word = 0;
        if (!in.read(word)) {
            return false;
        }
        // This word marks a bitmap that stays in ROM: its address is recorded and no pixels are
        // read.
        if (word == aif_rom_bitmap_word) {
            // The mask object follows the bitmap's: its data size X sits at
            // +20, rounded up to words, after a 28-byte object head.
            in.seek(static_cast<u64>(at) + 20);
            u32 x = 0;
            if (!in.read(x)) {
                return false;
            }
            bitmap.bmp_rom_addr = rom_base + at;
            // With x = 10 the data rounds up to 12 bytes, and 28 more for the head put the mask 40
            // bytes after the bitmap.
            mask.bmp_rom_addr = bitmap.bmp_rom_addr + ((x + 3) & ~3u) + 28;
        } else {
            // The word just tested belongs to the bitmap header, so the stream goes back to read
            // the header whole.
            in.seek(at);
            if (!read_one_bitmap(stream, fbs, bitmap) || !read_one_bitmap(stream, fbs, mask)) {
                return false;
            }
        }
        in.seek(after);
    }
    return true;
}

// The stream must stand at the resource length, where read_header leaves it. The bitmaps follow
// the resource at the next multiple of 4: a length of 5 read at offset 16 ends at 25, so they
// start at 28.
bool read_resource_form_icons(common::ro_stream &stream, fbs_server *fbs, std::vector<apa_app_icon> &icons) {
    common::byte_reader in(stream);
    u32 length = 0;
    if (!in.read(length) || length > stream.left()) {
        return false;
    }
    u64 at = stream.tell() + length;
    at = (at + 3) & ~u64{3};
    in.seek(at);
    const u64 rest = stream.left();
    std::vector<u8> mbm_bytes(rest);
    if (rest && stream.read(mbm_bytes.data(), rest) != rest) {
        return false;
    }
    // Offsets in the bitmap file count from its own beginning, so it gets a stream of its own.
    common::ro_buf_stream mbm_stream(mbm_bytes.data(), mbm_bytes.size());
    loader::mbm_file mbm(&mbm_stream);
    // Bitmap headers that cannot be read count as an application without icons, not as a failure.
    if (!mbm.do_read_headers()) {
        icons.clear();
        return true;
    }
    icons.assign(mbm.bitmap_count, apa_app_icon{});
    for (u32 i = 0; i < mbm.bitmap_count && i < mbm.offsets.size(); ++i) {
        // A bitmap and its mask share a number: entries 4 and 5 both get 2.
        icons[i].number = static_cast<u16>(i / 2);
        mbm_stream.seek(mbm.offsets[i], common::seek_where::beg);
        if (!read_one_bitmap(mbm_stream, fbs, icons[i])) {
            // A bitmap that fails leaves a blank entry instead of ending the list, so the later
            // pairs keep their places.
            icons[i] = apa_app_icon{static_cast<u16>(i / 2), 0, 0};
        }
    }
    return true;
}

} // namespace

// Gives back the reference that read_one_bitmap took for the list. Each id drops one reference, so
// a list must be released once only; ids that no longer name a bitmap are passed over.
void release_icon_bitmaps(fbs_server *fbs, const std::vector<u32> &bitmap_ids) {
    if (!fbs) {
        return;
    }
    for (const u32 id : bitmap_ids) {
        if (auto *bmp = fbs->object_container().get<fbsbitmap>(id)) {
            bmp->deref();
        }
    }
}

bool read_icon_data_aif(common::ro_stream &stream, fbs_server *fbs, std::vector<apa_app_icon> &icons,
    u32 rom_base) {
    std::array<u32, 4> header{};
    bool resource_form = false;
    if (!read_header(stream, header, resource_form)) {
        return false;
    }
    return resource_form ? read_resource_form_icons(stream, fbs, icons)
                         : read_stream_store_icons(stream, fbs, icons, rom_base);
}

bool read_a_caption(common::ro_stream &stream, std::u16string &caption) {
    common::byte_reader in(stream);
    u8 length = 0;
    u8 pad = 0;
    std::vector<u16> units;
    // The length counts 16-bit units, not bytes: a length of 3 takes 2 + 6 = 8 bytes in all.
    if (!in.read(length) || !in.read(pad) || !in.read(units, length)) {
        return false;
    }
    caption.assign(units.begin(), units.end());
    return true;
}

// The resource holds the short caption first and the full one after it, so the first must be read
// even if it is not used. A caption that is empty or begins with a zero unit leaves the registry's
// present text alone.
bool read_caption_data_oldarch(common::ro_stream &stream, apa_app_registry &reg) {
    loader::rsc_file rsc(&stream);
    std::vector<u8> one = rsc.read(1);
    common::ro_buf_stream res(one.data(), one.size());
    const auto usable = [](const std::u16string &c) { return !c.empty() && c[0] != 0; };
    std::u16string caption;
    if (read_a_caption(res, caption) && usable(caption)) {
        assign_des_text(reg.short_caption, caption, apa_max_text_length);
    }
    caption.clear();
    if (!read_a_caption(res, caption)) {
        return false;
    }
    if (usable(caption)) {
        assign_des_text(reg.caption, caption, apa_max_text_length);
    }
    return true;
}

bool read_registeration_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
    language lang, aif_listing *listing) {
    std::array<u32, 4> header{};
    bool resource_form = false;
    if (!read_header(stream, header, resource_form)) {
        return false;
    }
    // The third header word is the application's uid. The resource form reads a uid again from its
    // own record and overwrites this one.
    reg.uid = header[2];
    return resource_form ? read_resourced_info_aif(stream, reg, drive, lang, listing)
                         : read_leagacy_info_aif(stream, reg, drive, lang, listing);
}

bool read_resourced_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number, language lang,
    aif_listing *listing) {
    common::byte_reader in(stream);
    u32 length = 0;
    if (!in.read(length) || length > stream.left()) {
        return false;
    }
    // The resource is copied out so that its reader works on offsets from the resource's own start
    // and cannot run into the icon data behind it.
    std::vector<u8> file(length);
    if (stream.read(file.data(), length) != length) {
        return false;
    }
    common::ro_buf_stream file_stream(file.data(), file.size());
    loader::rsc_file rsc(&file_stream);
    std::vector<u8> one = rsc.read(1);
    if (one.empty()) {
        return false;
    }
    common::ro_buf_stream res(one.data(), one.size());
    return read_resource_one(res, reg, lang, listing);
}

// Tables here hold offsets to strings stored elsewhere, so each string is a jump away and back. A
// false return leaves the parts already read in reg.
bool read_leagacy_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number, language lang,
    aif_listing *listing) {
    common::byte_reader in(stream);
    stream.seek(16, common::seek_where::beg);
    u32 root = 0;
    if (!in.read(root)) {
        return false;
    }
    in.seek(root);
    u32 caption_count = 0;
    if (!read_count(stream, caption_count) || !count_fits(stream, caption_count, 6)) {
        return false;
    }
    const u64 table = stream.tell();
    std::u16string chosen;
    bool found = false;
    for (u32 i = 0; i < caption_count; ++i) {
        in.seek(table + 6ull * i);
        u32 offset = 0;
        u16 text_lang = 0;
        if (!in.read(offset) || !in.read(text_lang)) {
            return false;
        }
        // A listing reads on past the entry in the requested language, which
        // still ends the choice.
        const bool wanted = !found && (chosen.empty() || text_lang == lang);
        if (!wanted && !listing) {
            continue;
        }
        std::u16string text;
        if (!read_string_at(stream, offset, table + 6ull * (i + 1), text)) {
            return false;
        }
        if (listing) {
            listing->captions.push_back({text_lang, text});
        }
        if (wanted) {
            chosen = text;
        }
        if (wanted && text_lang == lang) {
            found = true;
            if (!listing) {
                break;
            }
        }
    }
    // The loop may have ended early or skipped entries, so the position is set to the end of the
    // caption table, where the icon count lies.
    in.seek(table + 6ull * caption_count);
    take_caption(reg, chosen);
    reg.icon_count = 0;

    u32 icon_count = 0;
    if (!read_count(stream, icon_count) || !count_fits(stream, icon_count, 6)) {
        return false;
    }
    if (listing) {
        listing->icons = icon_count;
    }
    stream.seek(6ll * icon_count, common::seek_where::cur);
    if (!reg.caps.internalize(stream)) {
        return false;
    }
    u32 sections = 0;
    // The record may end here: a missing or zero section word is a success. One section means data
    // types only, two add the views, and a higher number adds the ownership list.
    if (!in.read(sections) || sections == 0) {
        return true;
    }

    u32 type_count = 0;
    if (!read_count(stream, type_count) || !count_fits(stream, type_count, 6)) {
        return false;
    }
    for (u32 i = 0; i < type_count; ++i) {
        u32 offset = 0;
        s16 priority = 0;
        if (!in.read(offset) || !in.read(priority)) {
            return false;
        }
        const u64 back = stream.tell();
        in.seek(offset);
        u32 c = 0;
        std::vector<u8> text;
        // The stored count is twice the number of characters, so a count of 20 gives 10 bytes of
        // text.
        if (!read_count(stream, c) || !in.read(text, c / 2)) {
            return false;
        }
        reg.data_types.push_back({priority, std::string(text.begin(), text.end())});
        in.seek(back);
    }
    if (sections == 1) {
        return true;
    }

    u32 view_count = 0;
    if (!read_count(stream, view_count) || !count_fits(stream, view_count, 4)) {
        return false;
    }
    for (u32 i = 0; i < view_count; ++i) {
        u32 offset = 0;
        if (!in.read(offset)) {
            return false;
        }
        const u64 back = stream.tell();
        in.seek(offset);
        view_data v;
        s32 mode = 0;
        u32 k = 0;
        if (!in.read(v.uid) || !in.read(mode) || !read_count(stream, k)) {
            return false;
        }
        v.screen_mode = mode;
        // View captions lie inline, each text followed by its language, unlike the application's
        // own, which are reached by offset. The choice is the same: the first non-empty text, then
        // one in the requested language.
        for (u32 j = 0; j < k; ++j) {
            std::u16string text;
            u16 text_lang = 0;
            if (!epoc::read_des_string(text, stream, true) || !in.read(text_lang)) {
                return false;
            }
            if (v.caption.empty() || text_lang == lang) {
                assign_des_text(v.caption, text, apa_max_text_length);
            }
        }
        u32 icons = 0;
        if (!read_count(stream, icons)) {
            return false;
        }
        v.icon_count = static_cast<u16>(icons);
        reg.view_datas.push_back(std::move(v));
        // The view's icon entries are left unread after their count, which is harmless as the next
        // view is found through the offset table.
        in.seek(back);
    }
    if (sections == 2) {
        return true;
    }

    u32 owned_count = 0;
    if (!read_count(stream, owned_count) || !count_fits(stream, owned_count, 4)) {
        return false;
    }
    reg.ownership_list.resize(owned_count);
    for (std::u16string &name : reg.ownership_list) {
        u32 offset = 0;
        if (!in.read(offset)) {
            return false;
        }
        // The position is taken after the offset has been read, so the stream returns to the next
        // table entry.
        if (!read_string_at(stream, offset, stream.tell(), name)) {
            return false;
        }
    }
    return true;
}

} // namespace tavrin
