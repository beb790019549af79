// The AIF readers run on whichever thread reads the file (the registry scan's
// workers, the system core for game cards); they touch only the record and
// listing they are given.
#include <services/applist/aif.h>

#include <system/epoc/cardinality.h>
#include <system/epoc/des_string.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <loader/rsc.h>

#include <array>
#include <type_traits>
#include <vector>

namespace tavrin {

namespace {

// A resource string: a length byte, for 16-bit text a pad byte when the
// position is then odd, then the characters. A length of 0 leaves the
// string as it was.
template <typename T>
bool read_resource_string(common::ro_stream &stream, std::basic_string<T> &str) {
    common::byte_reader in(stream);
    u8 length = 0;
    if (!in.read(length)) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if constexpr (sizeof(T) == 2) {
        if (stream.tell() & 1) {
            stream.seek(1, common::seek_where::cur);
        }
    }
    std::vector<std::conditional_t<sizeof(T) == 1, u8, u16>> units;
    if (!in.read(units, length)) {
        return false;
    }
    str.assign(units.begin(), units.end());
    return true;
}

// Resource-form caption lists: the first text, replaced by one in the
// requested language.
void choose_caption(std::u16string &chosen, const std::u16string &text, s32 text_lang, language lang) {
    if (chosen.empty() || text_lang == lang) {
        chosen = text;
    }
}

// A count read from the file is refused before anything is sized for it
// when its entries cannot fit in what is left.
bool count_fits(common::ro_stream &stream, u64 count, u64 entry_size) {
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

void take_caption(apa_app_registry &reg, const std::u16string &text) {
    assign_des_text(reg.caption, text, apa_max_text_length);
    assign_des_text(reg.short_caption, text, apa_max_text_length);
}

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
    stream.seek(static_cast<s64>(back), common::seek_where::beg);
    return ok;
}

} // namespace

bool read_registeration_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
    language lang, aif_listing *listing) {
    common::byte_reader in(stream);
    std::array<u32, 4> header{};
    stream.seek(0, common::seek_where::beg);
    if (!in.read(header)) {
        return false;
    }
    const bool resource_form = header[0] == aif_uid_resource_form;
    const bool stream_store = header[0] == aif_uid_stream_store && header[1] != aif_uid_narrow_store;
    if (!resource_form && !stream_store) {
        return false;
    }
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
        if (!read_string_at(stream, offset, stream.tell(), name)) {
            return false;
        }
    }
    return true;
}

} // namespace tavrin
