// Compiled skins.
#include "readers.h"

#include <services/ui/skin/skn.h>

namespace tavrin::guestkit::readers {

// Compiled skins: the master chunk's size is the file's, its type 0.
bool looks_skn(const std::vector<u8> &b) {
    // The size test comes first because the reads that follow take eight bytes. A 100-byte file
    // must start with the little-endian word 100, and only the low half of the second word has to
    // be zero, so its upper half may hold anything.
    return b.size() >= 42 && le32(b, 0) == b.size() && (le32(b, 4) & 0xFFFF) == 0;
}

// The constructor does all the parsing and leaves its verdict in valid, so nothing else in the
// object is read before that check. The rest writes one JSON object section by section; each loop
// closes what it opened, and the next section's key follows the closing bracket of the one before.
inspection inspect_skn(const std::vector<u8> &bytes) {
    epoc::skn_file file(bytes, epoc::skn_server_platform, epoc::skn_any_language);
    if (!file.valid) {
        return refused("skn", "Reading master chunk failed!");
    }
    // Adds two keys to an object the caller has already opened and hands the writer back, so the
    // caller can go on chaining the keys that follow the id.
    const auto id = [](json_writer &j, const epoc::skn_item_id &i) -> json_writer & {
        return j.key("first").number(i.first).key("second").number(i.second);
    };
    // Adds its keys flat into the current object, without a nested one. It returns nothing, so it
    // has to be a statement of its own before the closing brace.
    const auto attrib = [](json_writer &j, const epoc::skn_attrib_info &a) {
        j.key("attrib").number(a.attrib).key("align").number(a.align).key("x").number(a.x).key("y").number(a.y);
        j.key("width").number(a.width).key("height").number(a.height);
    };
    json_writer j;
    j.open('{').key("kind").text("skn");
    // The master chunk: its stated length and the count of chunks it holds.
    j.key("length").number(file.master_size).key("chunks").number(file.master_count);
    j.key("name").open('{').key("value").number(file.name.value).key("text").text(common::ucs2_to_utf8(file.name.name));
    j.close('}').key("info").open('{').key("value").number(file.info.value);
    j.key("first").text(common::ucs2_to_utf8(file.info.first_text));
    j.key("second").text(common::ucs2_to_utf8(file.info.second_text)).key("last").number(file.info.last_value);
    j.close('}').key("filenames").open('[');
    // Copying into an ordered map makes the filenames come out by ascending id, whatever order the
    // parser's container has. The tables below are written in the order in which their containers
    // iterate.
    const std::map<u32, std::u16string> names(file.filenames.begin(), file.filenames.end());
    for (const auto &[fid, name] : names) {
        j.open('{').key("id").number(fid).key("name").text(common::ucs2_to_utf8(name)).close('}');
    }
    j.close(']').key("bitmaps").open('[');
    for (const auto &[key, b] : file.bitmaps) {
        // The id is taken from the entry itself; the map key is not written.
        id(j.open('{'), b.id).key("file").number(b.filename_id).key("index").number(b.bmp_idx);
        j.key("mask").number(b.mask_bmp_idx);
        attrib(j, b.attrib);
        j.close('}');
    }
    j.close(']').key("color_tables").open('[');
    for (const auto &[key, t] : file.color_tables) {
        id(j.open('{'), t.id).key("colors").open('[');
        for (const auto &c : t.colors) {
            // A colour is a bare pair, so index 3 with value 255 becomes [3,255].
            j.open('[').number(c.index).number(c.rgb).close(']');
        }
        j.close(']');
        attrib(j, t.attrib);
        j.close('}');
    }
    j.close(']').key("image_tables").open('[');
    for (const auto &[key, t] : file.image_tables) {
        id(j.open('{'), t.id).key("images").open('[');
        for (const auto &i : t.images) {
            j.open('[').number(i.first).number(i.second).close(']');
        }
        j.close(']');
        attrib(j, t.attrib);
        j.close('}');
    }
    j.close(']').key("animations").open('[');
    for (const auto &[key, a] : file.bitmap_anims) {
        // Frames are given by count only, not by content.
        id(j.open('{'), a.id).key("frames").number(static_cast<s64>(a.frames.size()));
        attrib(j, a.attrib);
        j.close('}');
    }
    j.close(']').key("effect_queues").open('[');
    for (const auto &q : file.effect_queues) {
        id(j.open('{'), q.id).key("ref").open('[').number(q.ref_id.first).number(q.ref_id.second).close(']');
        j.key("layers").open('[');
        for (const u8 l : q.layers) {
            j.number(l);
        }
        j.close(']').key("effects").open('[');
        for (const auto &e : q.effects) {
            j.open('{').key("uid").number(e.uid).key("layers").open('[');
            for (const u8 l : e.layers) {
                j.number(l);
            }
            j.close(']').key("parameters").open('[');
            for (const auto &p : e.parameters) {
                // A parameter shows its type and byte length; the data itself stays out of the
                // record.
                j.open('{').key("type").number(p.type).key("size").number(static_cast<s64>(p.data.size())).close('}');
            }
            j.close(']').close('}');
        }
        j.close(']').close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers
