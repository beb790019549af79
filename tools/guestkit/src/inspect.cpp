// The inspector: runs the loader's own readers over a file and prints what
// they make of it as one JSON object. It never writes; refusals carry the
// reader's last error line, taken from a log capture of its own. Runs on the
// tool's one thread.
#include <guestkit/inspect.h>

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/cvt.h>
#include <common/epocver.h>
#include <common/fileutils.h>
#include <common/ini.h>
#include <loader/e32img.h>
#include <loader/fat.h>
#include <loader/fat_extract.h>
#include <loader/fpsx.h>
#include <loader/fpsx_images.h>
#include <loader/gdr.h>
#include <loader/mbm.h>
#include <loader/mif.h>
#include <loader/rofs.h>
#include <loader/rom.h>
#include <loader/rpkg.h>
#include <loader/rsc.h>
#include <loader/sis_fields.h>
#include <loader/sis_old.h>
#include <loader/nvg.h>
#include <loader/svgb.h>
#include <services/applist/aif.h>
#include <services/centralrepo/ini.h>
#include <services/centralrepo/repo.h>
#include <services/fbs/adapter/freetype.h>
#include <services/fbs/adapter/stb.h>
#include <services/fbs/svg_render.h>
#include <services/featmgr/featmgr.h>
#include <services/timezone/timezone.h>
#include <services/ui/skin/skn.h>
#include <services/window/config.h>
#include <system/install_result.h>
#include <system/vpl_install.h>

#include <support/log_capture.h>

#include <fmt/format.h>

#include <png.h>

#include <stdlib.h>
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>
#include <spawn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace tavrin::guestkit {

namespace {

// A JSON text written in order; commas and nesting are tracked here so the
// readers' code below only names keys and values.
class json_writer {
    std::string out_;
    std::vector<bool> first_{true};
    bool after_key_ = false;

    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.back()) {
            out_ += ", ";
        }
        first_.back() = false;
    }
    void escape(u8 c) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out_ += esc;
    }
    // Length of the well-formed UTF-8 sequence at `at` (no surrogates, no
    // overlong forms), 0 for none.
    static std::size_t utf8_length(std::string_view s, std::size_t at) {
        const auto c = static_cast<u8>(s[at]);
        const std::size_t n = c < 0x80            ? 1
                              : (c & 0xE0) == 0xC0 ? 2
                              : (c & 0xF0) == 0xE0 ? 3
                              : (c & 0xF8) == 0xF0 ? 4
                                                   : 0;
        if (n == 0 || at + n > s.size()) {
            return 0;
        }
        u32 cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t i = 1; i < n; i++) {
            const auto k = static_cast<u8>(s[at + i]);
            if ((k & 0xC0) != 0x80) {
                return 0;
            }
            cp = (cp << 6) | (k & 0x3F);
        }
        static constexpr u32 least[5] = {0, 0, 0x80, 0x800, 0x10000};
        return cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000) ? 0 : n;
    }
    // Bytes that are not UTF-8 (or all bytes above 0x7F, for 8-bit text)
    // are written as the Latin-1 characters of the same value.
    void string(std::string_view s, bool eight_bit) {
        out_ += '"';
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<u8>(s[i]);
            const std::size_t n = c < 0x80 ? 1 : eight_bit ? 0 : utf8_length(s, i);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20 || n == 0) {
                escape(c);
            } else {
                out_.append(s.substr(i, n));
                i += n;
                continue;
            }
            i++;
        }
        out_ += '"';
    }

public:
    json_writer &open(char bracket) {
        separate();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    json_writer &close(char bracket) {
        out_ += bracket;
        first_.pop_back();
        return *this;
    }
    json_writer &key(std::string_view k) {
        separate();
        string(k, false);
        out_ += ": ";
        after_key_ = true;
        return *this;
    }
    json_writer &text(std::string_view s) {
        separate();
        string(s, false);
        return *this;
    }
    json_writer &latin1(std::string_view s) {
        separate();
        string(s, true);
        return *this;
    }
    json_writer &number(s64 v) {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    // Shortest text that reads back as v; JSON has no NaN or infinity.
    json_writer &real(double v) {
        separate();
        out_ += std::isfinite(v) ? fmt::format("{}", v) : std::string("null");
        return *this;
    }
    json_writer &boolean(bool v) {
        separate();
        out_ += v ? "true" : "false";
        return *this;
    }
    json_writer &null() {
        separate();
        out_ += "null";
        return *this;
    }
    // A UID under `name` and again as "0x%08x" under `name`_hex.
    json_writer &uid(std::string_view name, u32 v) {
        key(name).number(v);
        return key(std::string(name) + "_hex").text(hex(v));
    }
    json_writer &uids(const u32 (&v)[3]) {
        key("uids").open('[');
        for (const u32 u : v) {
            number(u);
        }
        close(']').key("uids_hex").open('[');
        for (const u32 u : v) {
            text(hex(u));
        }
        return close(']');
    }
    static std::string hex(u32 v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", v);
        return buf;
    }
    const std::string &str() const { return out_; }
};

u32 le32(const std::vector<u8> &b, u64 at) { return common::load_le<u32>(b, at); }
u16 le16(const std::vector<u8> &b, u64 at) { return common::load_le<u16>(b, at); }

inspection refused(const std::string &kind, const std::string &message) {
    json_writer j;
    j.open('{').key("kind").text(kind).key("error").text(message).close('}');
    return {1, j.str()};
}

inspection unknown(const std::string &message) {
    json_writer j;
    j.open('{').key("kind").null().key("error").text(message).close('}');
    return {2, j.str()};
}

// The reader's own words for a refusal: its last error line.
std::string last_error(const test::log_capture &log, const std::string &fallback) {
    const auto errors = log.messages("error");
    return errors.empty() ? fallback : errors.back();
}

// --- detection --------------------------------------------------------------

bool looks_e32(const std::vector<u8> &b) {
    return le32(b, 16) == loader::e32img_signature;
}

bool looks_uid_rsc(const std::vector<u8> &b) {
    const u32 uid1 = le32(b, 0);
    return uid1 == loader::rsc_uid_compressed_unicode || uid1 == loader::rsc_uid_dictionary;
}

// Application information files: the resource form, or a stream store of
// the 8-bit or the Unicode kind (other stores are bitmaps and fonts).
constexpr u32 aif_unicode_store = 0x10003A38;

bool looks_aif(const std::vector<u8> &b) {
    const u32 uid1 = le32(b, 0), uid2 = le32(b, 4);
    return b.size() >= 16 && (uid1 == aif_uid_resource_form ||
                                 (uid1 == aif_uid_stream_store &&
                                     (uid2 == aif_uid_narrow_store || uid2 == aif_unicode_store)));
}

// A ROM header: a page-aligned base, a size that holds the header, and a
// root directory list inside the image. The file may be cut short; the
// reader then says what is missing.
bool looks_rom(const std::vector<u8> &b) {
    constexpr u32 first_generation_header = 244;
    if (b.size() < first_generation_header) {
        return false;
    }
    const u64 base = le32(b, 140), size = le32(b, 144), root_list = le32(b, 148);
    return base != 0 && (base & 0xFFF) == 0 && size >= first_generation_header &&
           root_list >= base + first_generation_header && root_list + 4 <= base + size && (root_list & 3) == 0;
}

// The legacy layouts carry no UID: the tables have to account for the file.
bool looks_calypso(const std::vector<u8> &b) {
    if (b.size() < 13 || le16(b, 0) != 4) {
        return false;
    }
    const u32 n = le16(b, 2), k = b[5], index_offset = le16(b, 6), bits_per_index = b[10];
    if (bits_per_index == 0 || bits_per_index > 16 || (1u << bits_per_index) < k) {
        return false;
    }
    const u64 entries = (1u << bits_per_index) - k;
    const u64 data_at = index_offset + 2ull * (n + 1);
    if (index_offset < 13 + 2 * entries || data_at > b.size()) {
        return false;
    }
    const s32 first = static_cast<s16>(le16(b, index_offset)), last = static_cast<s16>(le16(b, data_at - 2));
    if (last < first) {
        return false;
    }
    const u64 end = data_at + (last - first + 7) / 8;
    return end <= b.size() && b.size() - end < 4;
}

bool looks_plain_legacy(const std::vector<u8> &b) {
    if (b.size() < 6) {
        return false;
    }
    const u32 index_offset = le16(b, 0), length = le16(b, 2) & ~1u;
    if (index_offset < 4 || length < 2 || index_offset + length != b.size()) {
        return false;
    }
    u16 previous = 4;
    for (u32 at = index_offset; at < b.size(); at += 2) {
        const u16 entry = le16(b, at);
        if (entry < previous || (at == index_offset && entry != 4)) {
            return false;
        }
        previous = entry;
    }
    return previous == index_offset;
}

// --- E32 images -------------------------------------------------------------

// Relocations of a section as the reader counts them: a last 0 entry of a
// block is padding.
u64 relocation_count(const loader::e32_reloc_section &section) {
    u64 count = 0;
    for (const auto &block : section.entries) {
        count += block.rels_info.size();
        if (!block.rels_info.empty() && block.rels_info.back() == 0) {
            count--;
        }
    }
    return count;
}

inspection inspect_e32(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    const auto img = loader::parse_e32img(&stream, true);
    if (!img) {
        // The header reader refuses with a result code alone.
        loader::e32img_header h;
        loader::e32img_header_extended x;
        u32 uncompressed = 0;
        epocver ver{};
        const s32 result = loader::parse_e32img_header(&stream, h, x, uncompressed, ver);
        const std::string fallback = result != 0 ? "E32 header refused with result " + std::to_string(result) +
                                                       " (wrong signature or UID checksum)"
                                                 : "E32 image refused";
        return refused("e32", last_error(log, fallback));
    }
    const auto &h = img->header;
    const bool first = img->epoc_ver < epocver::epoc81b;
    json_writer j;
    j.open('{').key("kind").text("e32");
    j.key("generation").text(first ? "first" : "second");
    const u32 uids[3] = {h.uid1, h.uid2, h.uid3};
    j.uids(uids);
    static const std::map<u32, std::string> compressions = {{0, "none"},
                                                            {loader::e32img_compression_deflate, "deflate"},
                                                            {loader::e32img_compression_bytepair, "bytepair"}};
    const auto comp = compressions.find(h.compression_type);
    j.key("compression").text(comp == compressions.end() ? "unknown" : comp->second);
    j.uid("compression_uid", h.compression_type);
    j.key("header_format").number((h.flags >> 24) & 0xF);
    j.key("entry_point").number(h.entry_point);
    j.key("code_base").number(h.code_base);
    j.key("data_base").number(h.data_base);
    j.key("code_size").number(h.code_size);
    j.key("text_size").number(h.text_size);
    j.key("data_size").number(h.data_size);
    j.key("bss_size").number(h.bss_size);
    j.key("uncompressed_size").number(img->uncompressed_size);

    // The library manager's reading of an import entry: an ordinal in the
    // first generation, else the code offset of a slot holding the ordinal.
    j.key("imports").open('[');
    for (const auto &block : img->import_blocks) {
        j.open('{').key("dll").latin1(block.dll_name).key("ordinals").open('[');
        for (const u32 entry : block.imports) {
            const u64 slot = static_cast<u64>(h.code_offset) + entry;
            if (first) {
                j.number(entry & 0xFFFF);
            } else if (entry + 4ull <= h.code_size && slot + 4 <= img->data.size()) {
                j.number(le32(img->data, slot) & 0xFFFF);
            } else {
                j.null();
            }
        }
        j.close(']').close('}');
    }
    j.close(']');
    j.key("export_count").number(static_cast<s64>(img->exports.size()));
    j.key("relocations").open('{');
    j.key("code").number(static_cast<s64>(relocation_count(img->code_reloc_section)));
    j.key("data").number(static_cast<s64>(relocation_count(img->data_reloc_section)));
    j.close('}');
    j.close('}');
    return {0, j.str()};
}

// --- ROM images -------------------------------------------------------------

void list_rom_files(json_writer &j, const loader::rom_dir &dir, const std::string &prefix, u64 &count) {
    for (const auto &entry : dir.entries) {
        const std::string path = prefix + "\\" + common::ucs2_to_utf8(entry.name);
        if (entry.attrib & loader::rom_entry_attrib_directory) {
            // A directory the reader would not enter (a loop) has no tree.
            if (entry.dir) {
                list_rom_files(j, *entry.dir, path, count);
            }
            continue;
        }
        j.open('{').key("path").text(path).key("size").number(entry.size).key("address").number(entry.address_lin);
        j.close('}');
        count++;
    }
}

inspection inspect_rom(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    const auto rom = loader::load_rom(stream);
    if (!rom) {
        return refused("rom", last_error(log, "ROM image refused"));
    }
    const auto &h = rom->header;
    json_writer j;
    j.open('{').key("kind").text("rom");
    j.key("base").number(h.rom_base).key("size").number(h.rom_size);
    j.key("first_generation").boolean(h.rom_base == loader::rom_base_first_generation);
    j.key("version").number(h.version);
    j.key("roots").number(static_cast<s64>(rom->root.root_dirs.size()));
    // The drive serves the first root; the others are other hardware variants.
    u64 count = 0;
    j.key("files").open('[');
    list_rom_files(j, rom->root.root_dirs.front().dir, "", count);
    j.close(']');
    j.key("entries").number(static_cast<s64>(count));
    j.close('}');
    return {0, j.str()};
}

// --- resource files ---------------------------------------------------------

inspection inspect_rsc(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::rsc_file file(&stream);
    if (!file.impl()) {
        file.get_total_resources(); // logs why there is no reader
        return refused("rsc", last_error(log, "resource file refused"));
    }
    auto *legacy = dynamic_cast<loader::rsc_file_legacy *>(file.impl());
    // The legacy reader answers whether its tables were read whole only to
    // its caller; a reader of its own asks again, so the one listed keeps
    // what its constructor made of the file.
    if (legacy && !loader::rsc_file_legacy(&stream).read_header(&stream)) {
        return refused("rsc", last_error(log, "legacy resource tables cannot be read whole"));
    }
    json_writer j;
    j.open('{').key("kind").text("rsc");
    int last_id = 0;
    if (legacy) {
        j.key("layout").text(legacy->layout == 2 ? "calypso" : "legacy");
        last_id = file.get_total_resources();
    } else {
        auto *m = static_cast<loader::rsc_file_morden *>(file.impl());
        j.key("layout").text(m->uid1 == loader::rsc_uid_dictionary ? "dictionary" : "uid");
        const u32 uids[3] = {m->uid1, m->uid2, m->uid3};
        j.uids(uids);
        // Ids the reader owns: a generated first resource adds one, a
        // bitmap stored as resource 0 takes one.
        while (m->own_res_id(last_id + 1)) {
            last_id++;
        }
    }
    j.key("resources").open('[');
    for (int id = 1; id <= last_id; id++) {
        j.open('{').key("id").number(id).key("length").number(static_cast<s64>(file.read(id).size())).close('}');
    }
    j.close(']');
    j.close('}');
    return {0, j.str()};
}

// --- application information files ------------------------------------------

inspection inspect_aif(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    apa_app_registry reg;
    aif_listing listing;
    // The caption kept is the one a phone set to English shows.
    if (!read_registeration_info_aif(stream, reg, drive_e, 1, &listing)) {
        const std::string uid3 = json_writer::hex(le32(bytes, 8));
        if (le32(bytes, 0) == aif_uid_stream_store && le32(bytes, 4) == aif_uid_narrow_store) {
            return refused("aif", "8-bit stream-store AIF (UID2 0x1000006a, uid3 " + uid3 + ") is not read");
        }
        return refused("aif", last_error(log, "the AIF reader refused the file (uid3 " + uid3 + ")"));
    }
    json_writer j;
    j.open('{').key("kind").text("aif");
    j.key("form").text(le32(bytes, 0) == aif_uid_resource_form ? "resource" : "stream_store");
    j.uid("uid3", le32(bytes, 8));
    j.uid("uid", reg.uid);
    j.key("captions").open('[');
    for (const auto &c : listing.captions) {
        j.open('{').key("language").number(c.language).key("text").text(common::ucs2_to_utf8(c.text)).close('}');
    }
    j.close(']');
    j.key("caption").text(common::ucs2_to_utf8(reg.caption));
    j.key("icons").number(listing.icons);
    const apa_capability &caps = reg.caps;
    j.key("capabilities").open('{');
    j.key("embeddability").number(caps.embeddability);
    j.key("supports_new_file").number(caps.supports_new_file);
    j.key("is_hidden").number(caps.is_hidden);
    j.key("launch_in_background").number(caps.launch_in_background);
    j.key("group_name").text(common::ucs2_to_utf8(caps.group_name));
    j.key("flags").number(caps.flags);
    j.close('}');
    j.close('}');
    return {0, j.str()};
}

// --- firmware: FAT, ROFS and FPSX ---------------------------------------------

bool looks_fat(const std::vector<u8> &b) {
    const u32 bps = le16(b, 11);
    return b.size() >= 512 && b[510] == 0x55 && b[511] == 0xAA && (b[0] == 0xEB || b[0] == 0xE9) && bps >= 512 &&
           bps <= 4096 && (bps & (bps - 1)) == 0;
}

bool looks_rofs(const std::vector<u8> &b) {
    return b.size() >= 4 && b[0] == 'R' && b[1] == 'O' &&
           ((b[2] == 'F' && (b[3] == 'S' || b[3] == 'x')) || (b[2] == 'L' && b[3] == 'F'));
}

// "RPK" one character a word; the reader judges the version word.
bool looks_rpkg(const std::vector<u8> &b) {
    return b.size() >= 16 && le32(b, 0) == 'R' && le32(b, 4) == 'P' && le32(b, 8) == 'K';
}

// A head whose size leads to a block of a known type and header type.
bool looks_fpsx(const std::vector<u8> &b) {
    if (b.size() < 9) {
        return false;
    }
    const u64 head = (static_cast<u64>(b[1]) << 24) | (b[2] << 16) | (b[3] << 8) | b[4];
    const u64 first = 5 + head;
    const u64 count = (static_cast<u64>(b[5]) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
    if (head < 4 || first + 4 > b.size() || count > head / 2) {
        return false;
    }
    static constexpr u8 headers[] = {0x17, 0x27, 0x28, 0x2E, 0x30, 0x3A, 0x49};
    const u8 type = b[first];
    return (type == 'T' || type == ']' || type == 'V') &&
           std::find(std::begin(headers), std::end(headers), b[first + 2]) != std::end(headers);
}

// A scratch folder for readers that extract, removed with its content.
class scratch_folder {
    std::string path_;

public:
    scratch_folder() {
        char pattern[] = "/tmp/tavrin_inspect_XXXXXX";
        if (const char *made = ::mkdtemp(pattern)) {
            path_ = made;
        }
    }
    ~scratch_folder() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    const std::string &path() const { return path_; }

    // For readers that read a host file: the bytes as `name` in the folder,
    // or nothing when the folder or the whole write failed.
    std::optional<std::string> write(const std::string &name, const std::vector<u8> &bytes) const {
        if (path_.empty()) {
            return std::nullopt;
        }
        const std::string file = path_ + "/" + name;
        std::FILE *out = std::fopen(file.c_str(), "wb");
        // fwrite of an empty vector would pass it a null buffer.
        const bool written =
            out && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
        if (out && std::fclose(out) != 0) {
            return std::nullopt;
        }
        return written ? std::optional<std::string>(file) : std::nullopt;
    }
};

// Every file below the folder as {"path": "\\a\\b", "size"}, by path.
void list_extracted(json_writer &j, const std::string &folder) {
    std::vector<std::pair<std::string, u64>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink()) {
            std::string path = "\\" + std::filesystem::relative(it->path(), folder).generic_string();
            std::replace(path.begin(), path.end(), '/', '\\');
            files.emplace_back(path, it->file_size());
        }
    }
    std::sort(files.begin(), files.end());
    j.key("files").open('[');
    for (const auto &[path, size] : files) {
        j.open('{').key("path").text(path).key("size").number(static_cast<s64>(size)).close('}');
    }
    j.close(']');
}

inspection inspect_fat(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    Fat::Image image(&stream, Fat::stream_read, Fat::stream_seek);
    if (!image.valid()) {
        return refused("fat", "the boot sector describes no FAT volume");
    }
    scratch_folder folder;
    if (folder.path().empty()) {
        return refused("fat", "no scratch folder to extract into");
    }
    const std::string target = folder.path() + "/fat";
    if (!Fat::extract_directory(image, Fat::Entry{}, host_path(target))) {
        return refused("fat", last_error(log, "FAT image refused"));
    }
    const auto &boot = image.boot_block();
    json_writer j;
    j.open('{').key("kind").text("fat");
    const int type = boot.fat_type();
    j.key("fat_type").number(type == Fat::fat12 ? 12 : type == Fat::fat16 ? 16 : 32);
    j.key("bytes_per_cluster").number(image.bytes_per_cluster());
    j.key("clusters").number(boot.cluster_count());
    list_extracted(j, target);
    j.close('}');
    return {0, j.str()};
}

inspection inspect_rofs(const std::vector<u8> &bytes) {
    test::log_capture log;
    scratch_folder folder;
    if (folder.path().empty()) {
        return refused("rofs", "no scratch folder to extract into");
    }
    const std::string target = folder.path() + "/rofs";
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    if (!loader::dump_rofs_system(stream, host_path(target))) {
        return refused("rofs", last_error(log, "ROFS image refused"));
    }
    json_writer j;
    j.open('{').key("kind").text("rofs");
    j.key("identifier").text(std::string(bytes.begin(), bytes.begin() + 4));
    j.key("format_version").number(le16(bytes, 6));
    list_extracted(j, target);
    j.close('}');
    return {0, j.str()};
}

inspection inspect_fpsx(const std::vector<u8> &bytes) {
    using namespace loader::firmware;
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    const auto head = read_fpsx_header(stream);
    if (!head) {
        return refused("fpsx", last_error(log, "FPSX head refused"));
    }
    json_writer j;
    j.open('{').key("kind").text("fpsx");
    j.key("image_type").number(head->image_type);
    j.key("tlvs").number(static_cast<s64>(head->tlvs.size()));
    j.key("runs").open('[');
    for (const auto &run : head->blocks.entries) {
        j.open('{').key("t").number(static_cast<s64>(run.t_blocks.size()));
        j.key("bracket").number(static_cast<s64>(run.bracket_blocks.size()));
        j.key("v").number(static_cast<s64>(run.v_blocks.size()));
        j.key("description").latin1(run.bracket_blocks.empty() ? "" : run.bracket_blocks.front().description());
        j.close('}');
    }
    j.close(']');
    // The images the file carries, measured by writing them nowhere.
    j.key("files").open('[');
    if (head->image_type == fpsx_core) {
        common::wo_buf_stream count(nullptr, ~u64{0});
        if (write_core_image(*head, stream, count) != image_result::written) {
            return refused("fpsx", last_error(log, "core image cannot be read whole"));
        }
        j.open('{').key("path").text("SYM_TEMP.ROM").key("size").number(static_cast<s64>(count.tell())).close('}');
    }
    if (partition_run(*head)) {
        common::wo_buf_stream count(nullptr, ~u64{0});
        if (write_partition_image(*head, stream, count) != image_result::written) {
            return refused("fpsx", last_error(log, "partition image cannot be read whole"));
        }
        j.open('{').key("path").text("TEMP.IMG").key("size").number(static_cast<s64>(count.tell())).close('}');
    }
    j.close(']');
    j.close('}');
    return {0, j.str()};
}

// Walks the entries the way the installer does, without writing them: an
// entry it would refuse refuses the file.
inspection inspect_rpkg(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::rpkg_header header;
    switch (loader::read_rpkg_header(stream, header)) {
    case loader::rpkg_header_result::short_signature:
        return refused("rpkg", "shorter than its signature");
    case loader::rpkg_header_result::malformed:
        return refused("rpkg", "malformed header");
    case loader::rpkg_header_result::ok:
        break;
    }
    json_writer j;
    j.open('{').key("kind").text("rpkg");
    j.key("version").number(header.version);
    j.key("entry_count").number(header.entry_count);
    j.uid("machine_uid", header.machine_uid);
    j.key("files").open('[');
    u64 entries = 0;
    loader::rpkg_entry entry;
    loader::rpkg_entry_result next;
    while ((next = loader::read_rpkg_entry(stream, entry)) == loader::rpkg_entry_result::entry) {
        if (!loader::rpkg_path_components(entry.path)) {
            return refused("rpkg", "entry " + std::to_string(entries) + ": path refused");
        }
        j.open('{').key("path").text(common::ucs2_to_utf8(entry.path));
        j.key("size").number(static_cast<s64>(entry.data_size)).close('}');
        stream.seek(static_cast<s64>(entry.data_offset + entry.data_size), common::seek_where::beg);
        entries++;
    }
    j.close(']');
    if (next == loader::rpkg_entry_result::malformed) {
        return refused("rpkg", "entry " + std::to_string(entries) + " malformed");
    }
    if (header.version == 2 && entries != header.entry_count) {
        return refused("rpkg", "holds " + std::to_string(entries) + " entries, the header says " +
                                   std::to_string(header.entry_count));
    }
    j.close('}');
    return {0, j.str()};
}

// --- VPL variant lists --------------------------------------------------------

// XML whose root element is the variant list; the reader judges the rest.
bool looks_vpl(const std::vector<u8> &b) {
    const std::string_view text(reinterpret_cast<const char *>(b.data()), std::min<std::size_t>(b.size(), 4096));
    const std::size_t first = text.find_first_not_of(" \t\r\n", text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0);
    return first != std::string_view::npos && text[first] == '<' &&
           text.find("<VariantPackingList", first) != std::string_view::npos;
}

// Each named file with the size of the regular file beside the VPL (null
// when there is none, or when the name would leave the folder, which is
// then not looked at) and whether the installer would take it: a name that
// stays inside and exists there.
void list_vpl_files(json_writer &j, const loader::firmware_variant_info &variant, const std::string &folder) {
    j.open('[');
    for (std::size_t i = 0; i < variant.files.size(); i++) {
        const std::string &name = variant.files[i].string();
        j.open('{').key("path").text(name).key("type").number(variant.file_types[i]).key("size");
        bool kept = false;
        std::optional<u64> size;
        if (!folder.empty() && loader::is_vpl_name_confined(name)) {
            const host_path path = host_path(folder).join(variant.files[i]);
            kept = common::exists(path);
            std::error_code ec;
            if (kept && std::filesystem::is_regular_file(path.string(), ec)) {
                size = std::filesystem::file_size(path.string(), ec);
            }
        }
        if (size) {
            j.number(static_cast<s64>(*size));
        } else {
            j.null();
        }
        j.key("kept").boolean(kept).close('}');
    }
    j.close(']');
}

// `files` is the variant the installer takes without a chooser (the first);
// `variants` lists all of them.
inspection inspect_vpl(const std::vector<u8> &bytes, const std::string &folder) {
    test::log_capture log;
    std::vector<loader::firmware_variant_info> variants;
    if (loader::read_firmware_variants(bytes, variants) != loader::install_ok) {
        return refused("vpl", last_error(log, "VPL file refused"));
    }
    json_writer j;
    j.open('{').key("kind").text("vpl");
    j.key("variants").open('[');
    for (const auto &variant : variants) {
        j.open('{').key("name").text(variant.name).key("files");
        list_vpl_files(j, variant, folder);
        j.close('}');
    }
    j.close(']');
    j.key("files");
    if (variants.empty()) {
        j.open('[').close(']');
    } else {
        list_vpl_files(j, variants.front(), folder);
    }
    j.close('}');
    return {0, j.str()};
}

// --- multi-bitmap files -------------------------------------------------------

bool looks_mbm(const std::vector<u8> &b) {
    return b.size() >= 8 && (le32(b, 0) == loader::mbm_rom_uid1 ||
                                (le32(b, 0) == loader::mbm_file_uid1 && le32(b, 4) == loader::mbm_file_uid2));
}

// FNV-1a over the decoded bytes: a check a decoder outside can repeat
// without printing the pixels.
std::string fnv1a64_hex(const std::vector<u8> &bytes) {
    u64 h = 0xCBF29CE484222325ull;
    for (const u8 c : bytes) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(h));
    return buf;
}

inspection inspect_mbm(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::mbm_file mbm(&stream);
    if (!mbm.do_read_headers()) {
        return refused("mbm", last_error(log, "the MBM reader refused the file"));
    }
    json_writer j;
    j.open('{').key("kind").text("mbm");
    j.key("rom_format").boolean(mbm.rom_format);
    j.uid("uid1", mbm.uid1);
    if (!mbm.rom_format) {
        j.uid("uid2", mbm.uid2).uid("uid3", mbm.uid3);
    }
    j.key("trailer_offset").number(mbm.trailer_offset);
    j.key("bitmaps").open('[');
    for (u64 i = 0; i < mbm.bitmap_count; i++) {
        const loader::sbm_header &h = mbm.headers[i];
        j.open('{');
        j.key("offset").number(mbm.offsets[i]).key("data_offset").number(static_cast<s64>(mbm.bitmap_data_offset(i)));
        j.key("width").number(h.width).key("height").number(h.height);
        j.key("twips_width").number(h.twips_width).key("twips_height").number(h.twips_height);
        j.key("bpp").number(h.bit_per_pixels).key("color").boolean(h.color != 0);
        j.key("palette_size").number(h.palette_size).key("compression").number(h.compression);
        j.key("bitmap_size").number(h.bitmap_size).key("data_size").number(static_cast<s64>(h.data_size()));
        u64 size = 0;
        std::vector<u8> decoded;
        bool ok = mbm.read_single_bitmap(i, nullptr, size);
        // A measure of a hostile file may claim far more than any bitmap.
        constexpr u64 decode_limit = 256ull << 20;
        if (ok && size > decode_limit) {
            j.key("decoded_bytes").number(static_cast<s64>(size)).key("decoded_fnv1a64").null();
            j.close('}');
            continue;
        }
        if (ok) {
            decoded.resize(size);
            ok = mbm.read_single_bitmap(i, decoded.data(), size);
            decoded.resize(size);
        }
        if (ok) {
            j.key("decoded_bytes").number(static_cast<s64>(size)).key("decoded_fnv1a64").text(fnv1a64_hex(decoded));
        } else {
            j.key("decoded_bytes").null().key("decoded_fnv1a64").null();
        }
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// --- GDR font stores and multi-icon files --------------------------------------

bool looks_gdr(const std::vector<u8> &b) {
    return b.size() >= 8 && le32(b, 0) == loader::gdr::store_uid1 && le32(b, 4) == loader::gdr::store_uid2;
}

// FNV-1a over the glyph words as little-endian bytes, one font at a time.
std::string glyphs_fnv1a64_hex(const loader::gdr::font_bitmap &font) {
    std::vector<u8> bytes;
    for (const auto &section : font.code_sections) {
        for (const auto &ch : section.chars) {
            for (const u32 w : ch.data) {
                for (int i = 0; i < 4; i++) {
                    bytes.push_back(static_cast<u8>(w >> (8 * i)));
                }
            }
        }
    }
    return fnv1a64_hex(bytes);
}

inspection inspect_gdr(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::gdr::file_store store;
    if (!loader::gdr::parse_store(&stream, store)) {
        return refused("gdr", "the GDR reader refused the store");
    }
    json_writer j;
    j.open('{').key("kind").text("gdr");
    j.uid("uid3", store.head.uid3).key("format").number(store.head.format());
    j.key("prefix").text(common::ucs2_to_utf8(store.common_prefix));
    j.key("typefaces").open('[');
    for (const auto &face : store.typefaces) {
        j.open('{').key("name").text(common::ucs2_to_utf8(face.name));
        j.key("flags").number(face.flags).key("style").number(face.style);
        j.key("fonts").open('[');
        for (const auto *font : face.font_bitmaps) {
            s64 glyphs = 0;
            s64 absent = 0;
            for (const auto &section : font->code_sections) {
                for (const auto &ch : section.chars) {
                    glyphs++;
                    absent += ch.metric == font->default_metric.get() ? 1 : 0;
                }
            }
            j.open('{').uid("uid", font->uid()).key("height").number(font->header.cell_height);
            j.key("ascent").number(font->header.ascent).key("bold").boolean(font->header.bold != 0);
            j.key("italic").boolean(font->header.italic != 0);
            j.key("sections").number(static_cast<s64>(font->code_sections.size()));
            j.key("glyphs").number(glyphs).key("absent").number(absent);
            j.key("coverage0").number(font->coverage[0]).key("coverage1").number(font->coverage[1]);
            j.key("glyphs_fnv1a64").text(glyphs_fnv1a64_hex(*font)).close('}');
        }
        j.close(']').close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

bool looks_mif(const std::vector<u8> &b) {
    return b.size() >= 8 && le32(b, 0) == loader::mif_file_uid;
}

// What an icon's content is, from its type word and first bytes.
std::string mif_icon_kind(const std::vector<u8> &data) {
    if (data.empty()) {
        return "empty";
    }
    const u32 type = loader::mif_icon_type(data.data(), data.size());
    if (type == loader::mif_type_nvg) {
        return "nvg";
    }
    if (type != loader::mif_type_svg || data.size() <= loader::mif_icon_header_size) {
        return "other";
    }
    const u8 *c = data.data() + loader::mif_icon_header_size;
    const std::size_t n = data.size() - loader::mif_icon_header_size;
    if (n >= 3 && c[0] == 0x1F && c[1] == 0x8B && c[2] == 0x08) {
        return "svg_gzip";
    }
    if (n >= 4) {
        const u32 sig = common::load_le<u32>(c);
        if (sig >= loader::svgb_signature_v0 && sig <= loader::svgb_signature_v3) {
            return "svgb";
        }
    }
    return "svg";
}

inspection inspect_mif(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::mif_file mif(&stream);
    if (!mif.do_parse()) {
        return refused("mif", "the MIF reader refused the file");
    }
    json_writer j;
    j.open('{').key("kind").text("mif");
    j.uid("uid", mif.header().uid).key("version").number(mif.header().version);
    j.key("declared_count").number(mif.header().entry_count);
    j.key("icons").open('[');
    for (std::size_t i = 0; i < mif.entries().size(); i++) {
        int size = 0;
        mif.read_mif_entry(i, nullptr, size);
        std::vector<u8> data(static_cast<std::size_t>(std::max(size, 0)));
        if (size > 0) {
            mif.read_mif_entry(i, data.data(), size);
            data.resize(static_cast<std::size_t>(size));
        }
        j.open('{').key("type").text(mif_icon_kind(data));
        j.key("offset").number(mif.entries()[i].offset).key("length").number(mif.entries()[i].length);
        j.key("read").number(static_cast<s64>(data.size())).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// --- central repository -------------------------------------------------------

bool looks_cre(const std::vector<u8> &b) {
    return b.size() >= 12 && le32(b, 0) == cre_uid1 && le32(b, 8) == cre_uid3;
}

// A repository text: after a byte-order mark, blank and "#" comment lines,
// the first word is "cenrep" in any case.
bool looks_cenrep(const std::vector<u8> &b) {
    std::string text;
    if (b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const bool little = b[0] == 0xFF;
        for (std::size_t i = 2; i + 1 < b.size() && text.size() < 4096; i += 2) {
            const u16 c = little ? static_cast<u16>(b[i] | (b[i + 1] << 8)) : static_cast<u16>((b[i] << 8) | b[i + 1]);
            text.push_back(c > 127 ? '?' : static_cast<char>(c));
        }
    } else {
        text.assign(b.begin(), b.begin() + static_cast<long>(std::min<std::size_t>(b.size(), 4096)));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '#') {
            at = text.find('\n', at);
            at = at == std::string::npos ? text.size() : at + 1;
        } else if ((c >= 9 && c <= 13) || c == ' ') {
            at++;
        } else {
            break;
        }
    }
    std::string word = text.substr(at, 7);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return word.rfind("cenrep", 0) == 0 && (word.size() == 6 || std::isspace(static_cast<unsigned char>(word[6])));
}

// What both repository kinds show of the repository read.
void write_repo_fields(json_writer &j, const central_repo &repo) {
    j.uid("repository_uid", repo.uid);
    j.uid("owner_uid", repo.owner_uid);
    j.key("version").number(repo.version);
    j.key("protected").number(repo.is_protected);
    j.key("settings").number(static_cast<s64>(repo.entries.size()));
    s64 by_type[4] = {};
    for (const auto &e : repo.entries) {
        by_type[static_cast<int>(e.data.type) & 3]++;
    }
    j.key("settings_by_type").open('{');
    j.key("integer").number(by_type[1]).key("real").number(by_type[2]).key("string").number(by_type[3]);
    j.close('}');
    j.key("default_meta").number(repo.default_meta);
    j.key("meta_ranges").number(static_cast<s64>(repo.meta_ranges.size()));
    j.key("policies").number(static_cast<s64>(repo.access_policies_a.size() + repo.access_policies_b.size()));
}

inspection inspect_cre(const std::vector<u8> &bytes) {
    central_repo repo;
    const int code = read_cre(bytes, repo);
    if (code != 0) {
        return refused("cre", "the .cre reader refused the file (code " + std::to_string(code) + ")");
    }
    json_writer j;
    j.open('{').key("kind").text("cre");
    write_repo_fields(j, repo);
    j.close('}');
    return {0, j.str()};
}

// The UID a repository text is named after: the file's stem in hexadecimal,
// or the hexadecimal part after its last "_" (fixture names carry a
// prefix); 0 when neither is.
u32 repository_uid_from_name(const std::string &name) {
    std::string stem = std::filesystem::path(name).stem().string();
    const auto is_uid = [](const std::string &s) {
        return !s.empty() && s.size() <= 8 &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
    };
    if (!is_uid(stem)) {
        const auto cut = stem.rfind('_');
        stem = cut == std::string::npos ? std::string() : stem.substr(cut + 1);
    }
    return is_uid(stem) ? static_cast<u32>(std::stoul(stem, nullptr, 16)) : 0;
}

// The parser reads a host file, so the bytes go to a temporary folder of
// their own first.
inspection inspect_cenrep(const std::vector<u8> &bytes, const std::string &name) {
    test::log_capture log;
    central_repo repo;
    repo.uid = repository_uid_from_name(name);
    bool accepted = false;
    std::string file;
    {
        const scratch_folder folder;
        const auto written = folder.write("repository.txt", bytes);
        if (!written) {
            return refused("cenrep", "no temporary folder for the text");
        }
        file = *written;
        accepted = parse_new_centrep_ini(host_path(file), repo);
    }
    if (!accepted) {
        // The parser names the file it read; the copy's name means nothing
        // outside.
        std::string message = last_error(log, "the text parser refused the file");
        const auto at = message.find(file);
        if (at != std::string::npos) {
            message.replace(at, file.size(), name.empty() ? std::string("the file") : name);
        }
        return refused("cenrep", message);
    }
    json_writer j;
    j.open('{').key("kind").text("cenrep");
    write_repo_fields(j, repo);
    j.close('}');
    return {0, j.str()};
}

// --- binary SVG ---------------------------------------------------------------

bool looks_svgb(const std::vector<u8> &b) {
    return b.size() >= 4 && le32(b, 0) >= loader::svgb_signature_v0 && le32(b, 0) <= loader::svgb_signature_v3;
}

// A size of the root svg element as converted: a number when it is a whole
// one, its text otherwise ("100%", "2.50"), null when it is absent.
void svg_size(json_writer &j, const std::string &tag, const std::string &name) {
    j.key(name);
    const std::string marker = " " + name + "=\"";
    const auto at = tag.find(marker);
    if (at == std::string::npos) {
        j.null();
        return;
    }
    const auto from = at + marker.size();
    const std::string value = tag.substr(from, tag.find('"', from) - from);
    const bool whole = !value.empty() && value.size() < 10 &&
        std::all_of(value.begin() + (value[0] == '-' && value.size() > 1), value.end(),
            [](char c) { return c >= '0' && c <= '9'; });
    if (whole) {
        j.number(std::stoll(value));
    } else {
        j.text(value);
    }
}

inspection inspect_svgb(const std::vector<u8> &bytes) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::svgb_convert_error_description> errors;
    if (!loader::convert_svgb_to_svg(in, out, errors)) {
        if (errors.empty()) {
            return refused("svgb", "the SVGB document ends before its end item");
        }
        const auto &e = errors.back();
        return refused("svgb", "SVGB error " + std::to_string(static_cast<int>(e.code)) + " at " +
            std::to_string(e.position) + (e.text.empty() ? std::string() : ": " + e.text));
    }
    const std::string svg = out.content();
    const auto open = svg.find("<svg");
    const std::string tag = open == std::string::npos ? std::string() : svg.substr(open, svg.find('>', open) - open);
    json_writer j;
    j.open('{').key("kind").text("svgb");
    j.key("version").number(static_cast<s64>(le32(bytes, 0) - loader::svgb_signature_v0));
    svg_size(j, tag, "width");
    svg_size(j, tag, "height");
    // Records of values the conversion went on past (enumerations).
    j.key("errors").number(static_cast<s64>(errors.size()));
    j.close('}');
    return {0, j.str()};
}

// --- NVG icons ----------------------------------------------------------------

bool looks_nvg(const std::vector<u8> &b) {
    return b.size() >= 3 && b[0] == 'n' && b[1] == 'v' && b[2] == 'g';
}

// A whole size as an integer, any other as the float's exact value.
void nvg_size(json_writer &j, const char *name, float value) {
    j.key(name);
    if (value == std::trunc(value) && std::fabs(value) < 1e9f) {
        j.number(static_cast<s64>(value));
    } else {
        j.real(static_cast<double>(value));
    }
}

inspection inspect_nvg(const std::vector<u8> &bytes) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    if (!loader::convert_nvg_to_svg(in, out, errors, nullptr)) {
        if (errors.empty()) {
            return refused("nvg", "the NVG converter refused the data");
        }
        const auto &e = errors.back();
        return refused("nvg", "NVG error " + std::to_string(static_cast<u32>(e.reason)) + " at " +
            std::to_string(e.position));
    }
    common::ro_buf_stream again(bytes.data(), bytes.size());
    const auto size = loader::nvg_declared_size(again);
    if (!size) {
        return refused("nvg", "the NVG data declares no picture size");
    }
    json_writer j;
    j.open('{').key("kind").text("nvg");
    j.key("encoding").text(size->tlv ? "tlv" : "commands");
    nvg_size(j, "width", size->width);
    nvg_size(j, "height", size->height);
    j.close('}');
    return {0, j.str()};
}

// --- window server settings -----------------------------------------------------

// "VER" or "VER:WxH": the OS version by its exact name and the screen size
// the defaults fall back to.
std::optional<epoc::config::wsini_device> wsini_device_of(const std::string &choice) {
    epoc::config::wsini_device dev;
    const std::string ver = choice.substr(0, choice.find(':'));
    dev.ver = string_to_epocver(ver.c_str());
    const char *name = epocver_to_string(dev.ver);
    if (ver != "epoc93" && (!name || ver != name)) {
        return std::nullopt;
    }
    if (choice.size() > ver.size()) {
        unsigned w = 0, h = 0;
        char end = 0;
        if (std::sscanf(choice.c_str() + ver.size() + 1, "%ux%u%c", &w, &h, &end) != 2 || !w || !h || w > 65535 ||
            h > 65535) {
            return std::nullopt;
        }
        dev.default_size = vec2(static_cast<s32>(w), static_cast<s32>(h));
    }
    return dev;
}

} // namespace

// The INI reader takes a host file, so the bytes go to a temporary folder
// of their own first.
inspection inspect_wsini(const std::vector<u8> &bytes, const std::string &device) {
    const std::optional<epoc::config::wsini_device> dev = wsini_device_of(device);
    if (!dev) {
        return unknown("no device '" + device + "': give an OS version name, optionally with :WIDTHxHEIGHT");
    }
    test::log_capture log;
    common::ini_file ini;
    int code = -1;
    {
        const scratch_folder folder;
        const auto file = folder.write("wsini.ini", bytes);
        if (!file) {
            return refused("wsini", "no temporary folder for the text");
        }
        code = ini.load(host_path(*file), true);
    }
    if (code != 0) {
        return refused("wsini", "Loading wsini file broke with code " + std::to_string(code));
    }
    const epoc::config::wsini parsed = epoc::config::parse_wsini(ini, *dev);
    json_writer j;
    j.open('{').key("kind").text("wsini");
    j.key("device").open('{');
    j.key("version").text(epocver_to_string(dev->ver));
    j.key("default_width").number(dev->default_size.x).key("default_height").number(dev->default_size.y);
    j.close('}');
    j.key("no_redraw_storing").boolean(parsed.no_redraw_storing);
    j.key("screens").open('[');
    for (const auto &scr : parsed.screens) {
        j.open('{').key("number").number(scr.screen_number);
        j.key("auto_clear").boolean(scr.auto_clear);
        j.key("flicker_free_redraw").boolean(scr.flicker_free_redraw);
        j.key("blt_offscreen_bitmap").boolean(scr.blt_offscreen_bitmap);
        j.key("modes").open('[');
        for (const auto &m : scr.modes) {
            j.open('{').key("mode").number(m.mode_number);
            j.key("width").number(m.size.x).key("height").number(m.size.y);
            j.key("rotation").number(m.rotation);
            j.key("style").text(m.style);
            j.key("display_mode").text(epoc::display_mode_to_string(m.display_mode));
            j.key("fb_display_mode").text(epoc::display_mode_to_string(m.fb_display_mode));
            j.key("valid").boolean(m.valid);
            j.close('}');
        }
        j.close(']');
        j.key("hardware_states").open('[');
        for (const auto &s : scr.hardware_states) {
            j.open('{').key("state").number(s.state_number);
            j.key("screen_mode").number(s.screen_mode).key("alt_screen_mode").number(s.alt_screen_mode);
            j.close('}');
        }
        j.close(']');
        j.close('}');
    }
    j.close(']');
    j.close('}');
    return {0, j.str()};
}

namespace {

// --- time zone database ---------------------------------------------------------

// No magic: an index list that states zones and reads whole, and a default
// zone that reads.
bool looks_tzdb(const std::vector<u8> &b) {
    std::string why;
    const auto listing = epoc::tz::list_guest_zones(b, why);
    return listing && listing->default_zone && listing->stated_zones != 0 &&
           listing->zones.size() == listing->stated_zones;
}

void write_zone(json_writer &j, const epoc::tz::zone_entry &zone) {
    j.key("id").number(zone.id).key("name").latin1(zone.name);
}

inspection inspect_tzdb(const std::vector<u8> &bytes) {
    std::string why;
    const auto listing = epoc::tz::list_guest_zones(bytes, why);
    if (!listing) {
        return refused("tzdb", why);
    }
    json_writer j;
    j.open('{').key("kind").text("tzdb").key("default");
    if (listing->default_zone) {
        j.open('{');
        write_zone(j, *listing->default_zone);
        j.close('}');
    } else {
        j.null();
    }
    j.key("stated_zones").number(listing->stated_zones).key("stated_links").number(listing->stated_links);
    j.key("zones").open('[');
    for (const auto &zone : listing->zones) {
        j.open('{');
        write_zone(j, zone);
        j.close('}');
    }
    j.close(']').key("links").open('[');
    for (const auto &link : listing->links) {
        j.open('{').key("alias").latin1(link.alias);
        write_zone(j, link.zone);
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// The ROM's feature registration file: "feat", then the entry and range
// counts the reader checks against the bytes.
bool looks_featreg(const std::vector<u8> &b) { return b.size() >= 4 && le32(b, 0) == 0x74616566; }

inspection inspect_featreg(const std::vector<u8> &bytes) {
    service::feature_registry registry;
    if (!service::parse_featreg(bytes.data(), bytes.size(), registry)) {
        return refused("featreg", "the feature registry reader refused the file");
    }
    json_writer j;
    j.open('{').key("kind").text("featreg");
    j.key("stated_entries").number(le32(bytes, 8)).key("stated_ranges").number(le32(bytes, 12));
    j.key("supported").open('[');
    for (const u32 uid : registry.supported) {
        j.number(uid);
    }
    j.close(']').key("supported_hex").open('[');
    for (const u32 uid : registry.supported) {
        j.text(json_writer::hex(uid));
    }
    j.close(']').key("ranges").open('[');
    for (const auto &[low, high] : registry.ranges) {
        j.open('{').uid("low", low).uid("high", high).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// Compiled skins: the master chunk's size is the file's, its type 0.
bool looks_skn(const std::vector<u8> &b) {
    return b.size() >= 42 && le32(b, 0) == b.size() && (le32(b, 4) & 0xFFFF) == 0;
}

inspection inspect_skn(const std::vector<u8> &bytes) {
    epoc::skn_file file(bytes, epoc::skn_server_platform, epoc::skn_any_language);
    if (!file.valid) {
        return refused("skn", "Reading master chunk failed!");
    }
    const auto id = [](json_writer &j, const epoc::skn_item_id &i) -> json_writer & {
        return j.key("first").number(i.first).key("second").number(i.second);
    };
    const auto attrib = [](json_writer &j, const epoc::skn_attrib_info &a) {
        j.key("attrib").number(a.attrib).key("align").number(a.align).key("x").number(a.x).key("y").number(a.y);
        j.key("width").number(a.width).key("height").number(a.height);
    };
    json_writer j;
    j.open('{').key("kind").text("skn");
    j.key("master_size").number(file.master_size).key("master_count").number(file.master_count);
    j.key("name").open('{').key("value").number(file.name.value).key("text").text(common::ucs2_to_utf8(file.name.name));
    j.close('}').key("info").open('{').key("value").number(file.info.value);
    j.key("first").text(common::ucs2_to_utf8(file.info.first_text));
    j.key("second").text(common::ucs2_to_utf8(file.info.second_text)).key("last").number(file.info.last_value);
    j.close('}').key("filenames").open('[');
    const std::map<u32, std::u16string> names(file.filenames.begin(), file.filenames.end());
    for (const auto &[fid, name] : names) {
        j.open('{').key("id").number(fid).key("name").text(common::ucs2_to_utf8(name)).close('}');
    }
    j.close(']').key("bitmaps").open('[');
    for (const auto &[key, b] : file.bitmaps) {
        id(j.open('{'), b.id).key("file").number(b.filename_id).key("index").number(b.bmp_idx);
        j.key("mask").number(b.mask_bmp_idx);
        attrib(j, b.attrib);
        j.close('}');
    }
    j.close(']').key("color_tables").open('[');
    for (const auto &[key, t] : file.color_tables) {
        id(j.open('{'), t.id).key("colors").open('[');
        for (const auto &c : t.colors) {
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
                j.open('{').key("type").number(p.type).key("size").number(static_cast<s64>(p.data.size())).close('}');
            }
            j.close(']').close('}');
        }
        j.close(']').close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// --- SIS packages -------------------------------------------------------------

// SIS v9 by its first UID; a bare controller by its first child, the info
// field; the old format by its second UID and the installer's third.
bool looks_sis(const std::vector<u8> &b) {
    if (b.size() < 8) {
        return false;
    }
    const u32 first = le32(b, 0), second = le32(b, 4);
    if (first == loader::sis_v9_uid1) {
        return true;
    }
    if (first == static_cast<u32>(loader::sis_field_type::controller)) {
        return le32(b, (second & 0x80000000u) ? 12 : 8) == static_cast<u32>(loader::sis_field_type::info);
    }
    return (second == loader::sis_old_uid2_layout1 || second == loader::sis_old_uid2_layout2) &&
           le32(b, 8) == 0x10000419;
}

// The files a controller installs itself, through every if and else-if
// block; embedded packages are counted apart.
void list_sis_files(json_writer &j, const loader::sis_install_block &block) {
    for (const auto &f : block.files.fields) {
        const auto &file = *static_cast<const loader::sis_file_des *>(f.get());
        j.open('{').key("target").text(common::ucs2_to_utf8(file.target.str));
        j.key("size").number(static_cast<s64>(file.uncompressed_length)).close('}');
    }
    for (const auto &i : block.if_blocks.fields) {
        const auto &branch = *static_cast<const loader::sis_if *>(i.get());
        list_sis_files(j, branch.install_block);
        for (const auto &e : branch.else_ifs.fields) {
            list_sis_files(j, static_cast<const loader::sis_else_if *>(e.get())->install_block);
        }
    }
}

void list_sis_old_files(json_writer &j, const loader::sis_old_block &block) {
    for (const auto *records : {&block.true_records, &block.false_records}) {
        for (const auto &r : *records) {
            if (r->record_type == loader::sis_old_record_block) {
                list_sis_old_files(j, static_cast<const loader::sis_old_block &>(*r));
                continue;
            }
            const auto &file = static_cast<const loader::sis_old_file &>(*r);
            j.open('{').key("target").text(common::ucs2_to_utf8(file.dest_name));
            j.key("size").number(file.data_entries.empty() ? 0 : file.data_entries[0].uncompressed_length);
            j.close('}');
        }
    }
}

inspection inspect_sis(const std::vector<u8> &bytes) {
    test::log_capture log;
    auto stream = std::make_shared<common::ro_buf_stream>(bytes.data(), bytes.size());
    const auto type = loader::identify_sis_type(*stream);
    if (!type) {
        return refused("sis", "not a SIS package");
    }
    json_writer j;
    j.open('{').key("kind").text("sis");
    if (*type == loader::sis_type_old) {
        const auto pkg = loader::parse_sis_old(*stream);
        if (!pkg) {
            return refused("sis", last_error(log, "old-format package refused"));
        }
        j.key("format").text("old").key("stub").boolean(false).uid("uid", pkg->uid1);
        j.key("name").text(pkg->comp_names.empty() ? std::string() : common::ucs2_to_utf8(pkg->comp_names[0]));
        j.key("version").text(fmt::format("{}.{}", pkg->major, pkg->minor));
        j.key("type").number(pkg->type).key("files").open('[');
        list_sis_old_files(j, pkg->root);
        j.close(']').key("languages").number(pkg->lang_count);
        j.key("dependencies").number(pkg->requisite_count).key("signature_chains").number(0);
        j.key("embedded").number(0);
        return {0, j.close('}').str()};
    }
    const bool stub = *type == loader::sis_type_controller;
    std::string error;
    stream->seek(0, common::seek_where::beg);
    const auto contents = loader::parse_sis(stream, stub, &error);
    if (!contents) {
        return refused("sis", error);
    }
    const loader::sis_controller &c = contents->controller;
    const auto &names = c.info.names.fields;
    j.key("format").text("9").key("stub").boolean(stub).uid("uid", c.info.uid.uid);
    j.key("name").text(names.empty() ? std::string()
                                     : common::ucs2_to_utf8(static_cast<const loader::sis_string *>(names[0].get())->str));
    j.key("vendor").text(common::ucs2_to_utf8(c.info.vendor_name.str));
    j.key("version").text(fmt::format("{}.{}.{}", c.info.version.major, c.info.version.minor, c.info.version.build));
    j.key("type").number(c.info.install_type).key("files").open('[');
    list_sis_files(j, c.install_block);
    j.close(']').key("languages").number(static_cast<s64>(c.langs.langs.fields.size()));
    j.key("dependencies").number(static_cast<s64>(c.prerequisites.dependencies.fields.size()));
    j.key("signature_chains").number(static_cast<s64>(c.sigs.size()));
    j.key("embedded").number(static_cast<s64>(c.install_block.embedded_sis.fields.size()));
    return {0, j.close('}').str()};
}

// --- TrueType and OpenType fonts ---------------------------------------------

// Font files are big-endian.
u32 be32_at(const std::vector<u8> &b, u64 at) { return common::byte_swap(le32(b, at)); }

// A face's version word, or a collection's tag, with a table count whose
// directory lies in the file.
bool looks_ttf(const std::vector<u8> &b) {
    const u32 version = be32_at(b, 0);
    if (version == 0x74746366) { // "ttcf"
        const u32 major = be32_at(b, 4);
        return (major == 0x00010000 || major == 0x00020000) && be32_at(b, 8) != 0 && b.size() >= 16;
    }
    const bool sfnt = version == 0x00010000 || version == 0x4F54544F || version == 0x74727565 ||
                      version == 0x74797031; // 1.0, "OTTO", "true", "typ1"
    const u64 tables = b.size() >= 6 ? (u32{b[4]} << 8) | b[5] : 0;
    return sfnt && tables != 0 && 12 + 16 * tables <= b.size();
}

std::string tag_text(u32 tag) {
    std::string t;
    for (int shift = 24; shift >= 0; shift -= 8) {
        t += static_cast<char>(tag >> shift);
    }
    return t;
}

// Codes whose glyphs the inspector lists: Latin, a Latin-1 accent, the euro
// sign, a CJK ideograph and one past the basic plane.
constexpr u32 ttf_sample_codes[] = {0x20, 'A', 'M', 'a', 'i', 0xE9, 0x20AC, 0x4E2D, 0x1F600};

// A collection can claim more faces than any real one holds; the list stops
// here and face_count says how many there are.
constexpr u64 ttf_face_limit = 256;

void write_stb_face(json_writer &j, epoc::adapter::stb_font_file_adapter &stb, u64 face) {
    const std::string refusal = stb.refusal(face);
    const auto facts = stb.face_facts(face);
    j.key("accepted").boolean(facts.has_value());
    if (!facts) {
        j.key("refusal").text(refusal);
        return;
    }
    epoc::open_font_face_attrib attrib;
    stb.get_face_attrib(face, attrib);
    j.key("name").text(common::ucs2_to_utf8(std::u16string(attrib.name.view())));
    j.key("family").text(common::ucs2_to_utf8(std::u16string(attrib.family_name.view())));
    j.key("bold").boolean((attrib.style & epoc::open_font_style_bold) != 0);
    j.key("italic").boolean((attrib.style & epoc::open_font_style_italic) != 0);
    j.key("units_per_em").number(facts->units_per_em).key("glyphs").number(facts->glyphs);
    j.key("cmap_offset").number(facts->cmap_offset).key("cmap_format").number(facts->cmap_format);
    j.key("outlines").text(facts->cff ? "cff" : "glyf");
    j.key("mappings").open('[');
    for (const u32 code : ttf_sample_codes) {
        j.open('{').key("code").number(code).key("glyph").number(stb.glyph_index(face, code)).close('}');
    }
    j.close(']');
}

void write_freetype_face(json_writer &j, const epoc::adapter::freetype_face_verdict &verdict) {
    j.key("accepted").boolean(verdict.index >= 0);
    if (verdict.index < 0) {
        j.key("refusal").text(verdict.refusal);
        return;
    }
    j.key("family").text(verdict.family).key("style").text(verdict.style);
    j.key("units_per_em").number(verdict.units_per_em).key("glyphs").number(verdict.glyphs);
}

// Both adapters the font store can put over the file, face by face: the
// directory, what stb_truetype reads and whether each one takes the face.
inspection inspect_ttf(const std::vector<u8> &bytes) {
    test::log_capture log;
    epoc::adapter::stb_font_file_adapter stb(bytes);
    epoc::adapter::freetype_font_adapter freetype(bytes);
    const auto &ft_faces = freetype.file_faces();
    bool stb_takes_one = false;
    for (u64 face = 0; face < stb.count() && !stb_takes_one; face++) {
        stb_takes_one = stb.face_facts(face).has_value();
    }
    if (!stb_takes_one && !freetype.is_valid()) {
        const std::string ft_error = !freetype.load_error().empty() ? freetype.load_error()
                                     : ft_faces.empty()             ? "no faces"
                                                                    : ft_faces.front().refusal;
        const std::string stb_error = stb.count() == 0 ? "not a TrueType or OpenType file" : stb.refusal(0);
        return refused("ttf", "stb_truetype: " + stb_error + "; FreeType: " + ft_error);
    }
    json_writer j;
    j.open('{').key("kind").text("ttf");
    j.key("collection").boolean(be32_at(bytes, 0) == 0x74746366);
    const u64 faces = std::max<u64>(stb.count(), ft_faces.size());
    j.key("face_count").number(static_cast<s64>(faces));
    if (freetype.load_error().empty()) {
        j.key("freetype_error").null();
    } else {
        j.key("freetype_error").text(freetype.load_error());
    }
    j.key("faces").open('[');
    for (u64 face = 0; face < faces && face < ttf_face_limit; face++) {
        const s32 offset = stb.face_offset(face);
        j.open('{').key("offset").number(offset).key("tables").open('[');
        for (const auto &t : epoc::adapter::sfnt_table_directory(bytes, offset)) {
            j.open('{').key("tag").latin1(tag_text(t.tag)).key("offset").number(t.offset);
            j.key("length").number(t.length).close('}');
        }
        j.close(']').key("stb");
        if (face < stb.count()) {
            j.open('{');
            write_stb_face(j, stb, face);
            j.close('}');
        } else {
            j.null();
        }
        j.key("freetype");
        if (face < ft_faces.size()) {
            j.open('{');
            write_freetype_face(j, ft_faces[face]);
            j.close('}');
        } else {
            j.null();
        }
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

// Readers of one file; `folder` is the file's own, for kinds that name
// files beside it.
using inspector = std::function<inspection(const std::vector<u8> &, const std::string &folder)>;

template <inspection (*read)(const std::vector<u8> &)>
inspection bytes_only(const std::vector<u8> &bytes, const std::string &) {
    return read(bytes);
}

const std::map<std::string, inspector> &inspectors() {
    static const std::map<std::string, inspector> table = {{"e32", bytes_only<inspect_e32>},
        {"rom", bytes_only<inspect_rom>}, {"rsc", bytes_only<inspect_rsc>}, {"aif", bytes_only<inspect_aif>},
        {"fat", bytes_only<inspect_fat>}, {"fpsx", bytes_only<inspect_fpsx>}, {"rofs", bytes_only<inspect_rofs>},
        {"rpkg", bytes_only<inspect_rpkg>}, {"vpl", inspect_vpl}, {"cre", bytes_only<inspect_cre>},
        {"mbm", bytes_only<inspect_mbm>},
        {"gdr", bytes_only<inspect_gdr>}, {"mif", bytes_only<inspect_mif>},
        {"svgb", bytes_only<inspect_svgb>},
        {"nvg", bytes_only<inspect_nvg>},
        {"tzdb", bytes_only<inspect_tzdb>},
        {"featreg", bytes_only<inspect_featreg>},
        {"skn", bytes_only<inspect_skn>},
        {"sis", bytes_only<inspect_sis>},
        {"ttf", bytes_only<inspect_ttf>},
        {"wsini", [](const std::vector<u8> &b, const std::string &) { return inspect_wsini(b, default_wsini_device); }},
        // The text's UID comes from its name, which inspect_bytes passes.
        {"cenrep", [](const std::vector<u8> &b, const std::string &) { return inspect_cenrep(b, {}); }}};
    return table;
}

} // namespace

std::string detect_kind(const std::vector<u8> &bytes) {
    if (looks_e32(bytes)) {
        return "e32";
    }
    if (looks_uid_rsc(bytes)) {
        return "rsc";
    }
    if (looks_aif(bytes)) {
        return "aif";
    }
    if (looks_sis(bytes)) {
        return "sis";
    }
    if (looks_rofs(bytes)) {
        return "rofs";
    }
    if (looks_rpkg(bytes)) {
        return "rpkg";
    }
    if (looks_fat(bytes)) {
        return "fat";
    }
    if (looks_vpl(bytes)) {
        return "vpl";
    }
    if (looks_cre(bytes)) {
        return "cre";
    }
    if (looks_mbm(bytes)) {
        return "mbm";
    }
    if (looks_gdr(bytes)) {
        return "gdr";
    }
    if (looks_mif(bytes)) {
        return "mif";
    }
    if (looks_svgb(bytes)) {
        return "svgb";
    }
    if (looks_nvg(bytes)) {
        return "nvg";
    }
    if (looks_cenrep(bytes)) {
        return "cenrep";
    }
    if (looks_featreg(bytes)) {
        return "featreg";
    }
    if (looks_skn(bytes)) {
        return "skn";
    }
    if (looks_ttf(bytes)) {
        return "ttf";
    }
    // Before the ROM test: a head's tables can pass for a ROM header.
    if (looks_fpsx(bytes)) {
        return "fpsx";
    }
    if (looks_rom(bytes)) {
        return "rom";
    }
    if (looks_calypso(bytes) || looks_plain_legacy(bytes)) {
        return "rsc";
    }
    // Last: with no magic, only tables that read whole name it.
    if (looks_tzdb(bytes)) {
        return "tzdb";
    }
    return {};
}

namespace {

// Binary SVG through the emulator's own render layer, at the document's size.
std::string render_svgb_png(const std::vector<u8> &bytes, const std::string &out_path) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::svgb_convert_error_description> errors;
    if (!loader::convert_svgb_to_svg(in, out, errors)) {
        return "the SVGB converter refused the data";
    }
    const std::string svg = out.content();
    const auto size = epoc::svg_document_size(svg);
    if (!size) {
        return "the converted text has no size to draw at";
    }
    std::vector<u32> argb(static_cast<std::size_t>(size->width) * size->height);
    if (!epoc::render_svg(svg, size->width, size->height, argb.data())) {
        return "the converted text could not be rendered";
    }
    std::vector<u8> rgba(argb.size() * 4);
    epoc::premultiplied_argb_to_rgba(argb.data(), argb.size(), rgba.data());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = size->width;
    image.height = size->height;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, out_path.c_str(), 0, rgba.data(), 0, nullptr)) {
        return "cannot write " + out_path;
    }
    return {};
}

} // namespace

std::string render_png(const std::vector<u8> &bytes, const std::string &kind, const std::string &out_path) {
    const std::string k = kind.empty() ? detect_kind(bytes) : kind;
    if (k == "svgb") {
        return render_svgb_png(bytes, out_path);
    }
    if (k != "nvg") {
        return "no picture for kind '" + k + "'";
    }
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    if (!loader::convert_nvg_to_svg(in, out, errors, nullptr)) {
        return "the NVG converter refused the data";
    }
    const std::string svg = out.content();
    int fds[2];
    if (::pipe(fds) != 0) {
        return "cannot make a pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string program = "rsvg-convert", format = "-f", png = "png", output = "-o", target = out_path;
    char *args[] = {program.data(), format.data(), png.data(), output.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "rsvg-convert", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
        ::close(fds[1]);
        return "cannot run rsvg-convert";
    }
    // A renderer that stops reading early must not end the inspector.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < svg.size()) {
        const ssize_t n = ::write(fds[1], svg.data() + done, svg.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "rsvg-convert could not render the converted text";
    }
    return {};
}

inspection inspect_bytes(const std::vector<u8> &bytes, const std::string &kind, const std::string &folder,
    const std::string &name) {
    const std::string k = kind.empty() ? detect_kind(bytes) : kind;
    if (k.empty()) {
        return unknown("no kind known for these bytes");
    }
    const auto it = inspectors().find(k);
    if (it == inspectors().end()) {
        return unknown("no reader for kind '" + k + "'");
    }
    try {
        if (k == "cenrep") {
            return inspect_cenrep(bytes, name);
        }
        return it->second(bytes, folder);
    } catch (const std::exception &e) {
        // A reader that throws (out of memory) has refused the file too.
        return refused(k, e.what());
    }
}

} // namespace tavrin::guestkit
