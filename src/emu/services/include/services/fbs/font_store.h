#pragma once

// The font store: every face the font and bitmap server knows, the adapters
// that serve them and one typeface record per family in the guest's layout;
// font requests find a face here by request or by bitmap-font UID.
// Linked typefaces (from link.ini) sit at the front of the face list, and
// the user's own fonts are attached behind every other face as fallbacks.
//
// Threads: filled on the OS thread while the server initialises, then read
// (and grown by a guest's added font file) by IPC handlers under the kernel
// lock. No lock of its own. Face pointers it answers stay valid until the
// next registration.

#include <services/fbs/adapter/adapter.h>

#include <common/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::epoc {

// Typeface flags of typeface_support and font_spec_base.
enum typeface_flag : u32 {
    typeface_proportional = 1,
    typeface_serif = 2,
    typeface_symbol = 4,
};

// Font style bits of font_spec_base; bits 16 and up carry a glyph bitmap type.
enum font_style_bit : u32 {
    font_style_italic = 1,
    font_style_bold = 2,
    font_style_superscript = 4,
    font_style_subscript = 8,
};

// A 16-bit descriptor buffer of kind 0 with room for 24 units, as typeface
// records and font requests hold their names.
struct typeface_name {
    static constexpr u32 capacity = 24;
    u32 header = 0;
    char16_t units[capacity]{};

    std::u16string_view view() const;
    // Longer names are cut to the buffer.
    void assign(std::u16string_view name);
};
static_assert(sizeof(typeface_name) == 52);

struct typeface_support {
    typeface_name name;
    u32 flags = 0;
    s32 num_heights = 0;
    // Pixels in the store, twips when sent to the guest.
    s32 min_height = 0;
    s32 max_height = 0; // always 0
    s32 is_scalable = 0;
};
static_assert(sizeof(typeface_support) == 72);

// The guest's requested font request (the 64-byte form it sends).
struct font_spec_base {
    typeface_name name;
    u32 flags = 0; // typeface flags
    s32 height = 0; // pixels when the store sees it
    u32 style = 0;  // font style bits
};
static_assert(sizeof(font_spec_base) == 64);
using font_spec_v1 = font_spec_base;

struct open_font_info {
    std::u16string family_name;
    u64 face_index = 0;
    adapter::font_file_adapter_base *adapter = nullptr;
    open_font_face_attrib face_attrib;
    // Zero in the store; a server font's copy carries its chosen size.
    open_font_metrics metrics;
    u32 metric_index = 0;
    // Loaded from the host folder of the user's fonts.
    bool custom = false;
};

// Typeface flags from a face's style bits.
u32 typeface_flags_from_style(u32 style);

// The score of one face for one request; the higher the better.
int match_font_spec(const open_font_face_attrib &attrib, const std::u16string &family, const font_spec_base &req,
    int height);

// One parsed line of a linked-font configuration.
struct linked_font_element {
    std::u16string linked_name;
    std::u16string component;
    bool canonical = false;
};

struct linked_font_spec {
    std::u16string name;
    std::vector<std::u16string> components; // line order
    // The component whose attributes the linked typeface takes.
    u64 canonical_index = 0;
};

// UTF-16 little-endian after the bytes FF FE, UTF-8 otherwise.
std::u16string decode_linked_font_config(const u8 *data, std::size_t size);
// One description per linked name, in order of first appearance.
std::vector<linked_font_spec> parse_linked_font_config(const std::u16string &text);

class font_store {
    std::vector<open_font_info> faces_;
    std::vector<std::unique_ptr<adapter::font_file_adapter_base>> adapters_;
    std::vector<typeface_support> typefaces_;
    std::size_t linked_face_count_ = 0;

    open_font_info *find_face_by_name(const std::u16string &name);
    void group_typeface(const std::u16string &family, const open_font_face_attrib &attrib, bool scalable);

public:
    font_store();
    ~font_store();

    font_store(const font_store &) = delete;
    font_store &operator=(const font_store &) = delete;

    // Builds an adapter of that kind over the bytes and registers its faces;
    // false when none results or it finds the file invalid.
    bool add_fonts(std::vector<u8> &data, adapter::font_file_adapter_kind kind, bool custom);
    bool add_fonts(std::shared_ptr<const std::vector<u8>> data, adapter::font_file_adapter_kind kind, bool custom);
    // Registers the faces of an adapter already made; false (and the adapter
    // dropped) when it is null or not valid.
    bool add_adapter(std::unique_ptr<adapter::font_file_adapter_base> adapter, bool custom);
    // False, and nothing changed, when a component is missing, the canonical
    // index is out of range or the name is already a face's.
    bool add_linked_font(const std::u16string &name, const std::vector<std::u16string> &components,
        u64 canonical_index);
    // Puts the user's fonts behind every face whose glyph type they can
    // serve. Run once, after every other font is registered.
    void attach_user_font_fallbacks();

    // Null only when the store holds no face.
    open_font_info *seek_the_open_font(const font_spec_base &req);
    // The first face whose adapter knows the UID; its metrics and metric
    // index go to the caller.
    open_font_info *seek_the_font_by_uid(u32 uid, open_font_metrics &metrics, u32 *metric_index);
    // Null at or past the number of typefaces.
    typeface_support *get_typeface_support(u32 index);

    const std::vector<open_font_info> &faces() const { return faces_; }
    const std::vector<typeface_support> &typefaces() const { return typefaces_; }
    std::size_t adapter_count() const { return adapters_.size(); }
    std::size_t linked_face_count() const { return linked_face_count_; }
};

} // namespace tavrin::epoc
