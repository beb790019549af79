/*
 * Packs a shader program's attributes and uniforms into one byte blob and answers lookups by name
 * or index from it; it also resolves framebuffer colour attachments to native handles. The blob is
 * a 16-byte header of eight u16 fields, then the attribute records with their offset table, then
 * the uniform records with theirs. get_metadata builds it on first use from reflect(), and
 * shader_program_metadata reads it back through a raw pointer. Writer and readers share the field
 * positions as literal numbers, so a layout change has to be made on both sides.
 */
#include <drivers/graphics/objects.h>

#include <common/log.h>

#include <cstring>
#include <string_view>

namespace tavrin::drivers {

// Returns 0 for an index out of range and for an empty slot alike.
u64 framebuffer::color_attachment_handle(int attachment) {
    if (!is_attachment_id_valid(attachment)) {
        return 0;
    }
    return color_buffers[attachment]->native_handle();
}

bool framebuffer::is_attachment_id_valid(int attachment) const {
    // The range tests come first, so the null check never indexes outside color_buffers.
    return attachment >= 0 && static_cast<std::size_t>(attachment) < color_buffers.size()
        && color_buffers[attachment] != nullptr;
}

const u8 *shader_program::get_metadata() {
    // The flag, not the emptiness of metadata_, marks the work as done, so a program too big to
    // describe is reflected and logged once and then keeps answering null.
    if (!metadata_built_) {
        metadata_ = build_shader_program_metadata(reflect());
        metadata_built_ = true;
        if (metadata_.empty()) {
            LOG_ERROR(driver_graphics, "Shader program has too many active variables to describe");
        }
    }
    return metadata_.empty() ? nullptr : metadata_.data();
}

namespace {
constexpr std::size_t header_size = 16;
// One length byte plus location, type and array size as s32; the name sits right after the length
// byte and adds its own size.
constexpr std::size_t record_fixed_size = 13;
// The length has to fit the record's single length byte.
constexpr std::size_t max_name_length = 255;
// Record offsets and the blob's end are stored as u16.
constexpr std::size_t max_blob_size = 65535;

// Names of any length leave later fields unaligned, so these helpers copy bytes instead of casting
// pointers. Values are in host byte order, and the vector must already be large enough.
void put_u16(std::vector<u8> &out, std::size_t at, u16 value) {
    std::memcpy(out.data() + at, &value, 2);
}

void put_s32(std::vector<u8> &out, std::size_t at, s32 value) {
    std::memcpy(out.data() + at, &value, 4);
}

u16 get_u16(const u8 *blob, std::size_t at) {
    u16 value = 0;
    std::memcpy(&value, blob + at, 2);
    return value;
}

s32 get_s32(const u8 *blob, std::size_t at) {
    s32 value = 0;
    std::memcpy(&value, blob + at, 4);
    return value;
}

// A header field of a program's blob; a program with none (a driver that
// answers no metadata, or too many variables to describe) has no variables.
u16 header_field(const u8 *blob, std::size_t at) {
    return blob ? get_u16(blob, at) : 0;
}

// A bare "[0]" does not count, so stripping the suffix never leaves an empty name.
bool ends_with_first_element(std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 3) == "[0]";
}

// Uniform arrays are stored without their suffix: "lights[0]" becomes "lights". Attribute names
// keep it. The view points into info, which must outlive it.
std::string_view stored_name(const shader_variable_info &info, bool is_uniform) {
    std::string_view name = info.name;
    if (is_uniform && ends_with_first_element(name)) {
        name.remove_suffix(3);
    }
    if (name.size() > max_name_length) {
        name = name.substr(0, max_name_length);
    }
    return name;
}

// Records then their offset table; returns false past the u16 range.
bool write_section(std::vector<u8> &out, const std::vector<shader_variable_info> &vars, bool is_uniform) {
    std::vector<u16> offsets;
    offsets.reserve(vars.size());
    for (const shader_variable_info &info : vars) {
        const std::string_view name = stored_name(info, is_uniform);
        const std::size_t at = out.size();
        // Checked before growing, which also makes the u16 cast of the offset lossless. On false,
        // out may hold a partial section, and the caller drops it.
        if (at + record_fixed_size + name.size() > max_blob_size) {
            return false;
        }
        offsets.push_back(static_cast<u16>(at));
        out.resize(at + record_fixed_size + name.size());
        out[at] = static_cast<u8>(name.size());
        std::memcpy(out.data() + at + 1, name.data(), name.size());
        put_s32(out, at + 1 + name.size(), info.location);
        put_s32(out, at + 5 + name.size(), static_cast<s32>(info.var_type));
        put_s32(out, at + 9 + name.size(), info.array_size);
    }
    // With a single attribute "pos", the record takes bytes 16 to 31 (13 + 3), the table takes 32
    // and 33, and the uniform records begin at 34.
    const std::size_t table = out.size();
    if (table + 2 * offsets.size() > max_blob_size) {
        return false;
    }
    out.resize(table + 2 * offsets.size());
    for (std::size_t i = 0; i < offsets.size(); i++) {
        put_u16(out, table + 2 * i, offsets[i]);
    }
    return true;
}

// Walks the records from the front, stepping 13 + n bytes each time; the first match wins. A miss
// sets location to -1 and leaves the other outputs untouched. A null blob arrives with count 0, so
// it is never read.
bool search_binding(const u8 *blob, const char *name, std::size_t records_offset, int count, int &location,
    shader_var_type &var_type, int &array_size) {
    const std::string_view wanted(name ? name : "");
    const std::size_t length = wanted.size();
    const bool suffixed = ends_with_first_element(wanted);
    std::size_t at = records_offset;
    for (int i = 0; i < count; i++) {
        const std::size_t n = blob[at];
        const std::string_view record_name(reinterpret_cast<const char *>(blob + at + 1), n);
        bool match = (n == length && record_name == wanted);
        // Lets "lights[0]" find the stored "lights": 6 + 3 equals 9, and the first 6 characters
        // agree.
        if (!match && suffixed && n + 3 == length) {
            match = record_name == wanted.substr(0, n);
        }
        if (match) {
            location = get_s32(blob, at + 1 + n);
            var_type = static_cast<shader_var_type>(get_s32(blob, at + 5 + n));
            array_size = get_s32(blob, at + 9 + n);
            return true;
        }
        at += record_fixed_size + n;
    }
    location = -1;
    return false;
}

bool read_by_index(const u8 *blob, int index, int count, std::size_t table_end, std::string &name, int &location,
    shader_var_type &var_type, int &array_size) {
    if (index < 0 || index >= count) {
        location = -1;
        return false;
    }
    // The table is reached backwards from its end, since the header does not store its start. For
    // the single attribute "pos", 34 - 2 * (1 - 0) gives entry 32, which holds the record offset
    // 16.
    const std::size_t entry = (table_end - 2 * static_cast<std::size_t>(count - index)) & 0xFFFF;
    const std::size_t at = get_u16(blob, entry);
    const std::size_t n = blob[at];
    name.assign(reinterpret_cast<const char *>(blob + at + 1), n);
    location = get_s32(blob, at + 1 + n);
    var_type = static_cast<shader_var_type>(get_s32(blob, at + 5 + n));
    array_size = get_s32(blob, at + 9 + n);
    return true;
}
} // namespace

// An empty result means that a count or an offset did not fit the u16 fields.
std::vector<u8> build_shader_program_metadata(const shader_program_reflection &reflection) {
    if (reflection.attributes.size() > 0xFFFF || reflection.uniforms.size() > 0xFFFF) {
        return {};
    }
    std::vector<u8> out(header_size, 0);
    if (!write_section(out, reflection.attributes, false)) {
        return {};
    }
    const std::size_t uniforms_at = out.size();
    if (!write_section(out, reflection.uniforms, true)) {
        return {};
    }
    // The header is filled in last because the uniform offset and the total size are known only
    // now.
    put_u16(out, 0, static_cast<u16>(header_size));
    put_u16(out, 2, static_cast<u16>(uniforms_at));
    put_u16(out, 4, static_cast<u16>(reflection.attributes.size()));
    put_u16(out, 6, static_cast<u16>(reflection.uniforms.size()));
    put_u16(out, 8, reflection.max_attribute_name_length);
    put_u16(out, 10, reflection.max_uniform_name_length);
    put_u16(out, 12, static_cast<u16>(out.size()));
    put_u16(out, 14, 0);
    return out;
}

int shader_program_metadata::get_attribute_count() const {
    return header_field(metadata_, 4);
}

int shader_program_metadata::get_uniform_count() const {
    return header_field(metadata_, 6);
}

int shader_program_metadata::get_attribute_max_name_length() const {
    return header_field(metadata_, 8);
}

int shader_program_metadata::get_uniform_max_name_length() const {
    return header_field(metadata_, 10);
}

bool shader_program_metadata::get_attribute_info(const char *name, int &location, shader_var_type &var_type,
    int &array_size) const {
    return search_binding(metadata_, name, header_field(metadata_, 0), get_attribute_count(), location, var_type,
        array_size);
}

bool shader_program_metadata::get_uniform_info(const char *name, int &location, shader_var_type &var_type,
    int &array_size) const {
    return search_binding(metadata_, name, header_field(metadata_, 2), get_uniform_count(), location, var_type,
        array_size);
}

bool shader_program_metadata::get_attribute_info(int index, std::string &name, int &location,
    shader_var_type &var_type, int &array_size) const {
    // The attribute table ends where the uniform records begin, so header field 2 serves as its
    // end.
    return read_by_index(metadata_, index, get_attribute_count(), header_field(metadata_, 2), name, location, var_type,
        array_size);
}

bool shader_program_metadata::get_uniform_info(int index, std::string &name, int &location,
    shader_var_type &var_type, int &array_size) const {
    // The uniform table is the last thing in the blob, so the total size marks its end.
    return read_by_index(metadata_, index, get_uniform_count(), header_field(metadata_, 12), name, location, var_type,
        array_size);
}

int shader_program_metadata::get_attribute_binding(const char *name) const {
    int location = -1;
    shader_var_type var_type = shader_var_type::none;
    int array_size = 0;
    // The result can be ignored, as a miss leaves location at -1.
    get_attribute_info(name, location, var_type, array_size);
    return location;
}

int shader_program_metadata::get_uniform_binding(const char *name) const {
    int location = -1;
    shader_var_type var_type = shader_var_type::none;
    int array_size = 0;
    get_uniform_info(name, location, var_type, array_size);
    return location;
}

} // namespace tavrin::drivers
