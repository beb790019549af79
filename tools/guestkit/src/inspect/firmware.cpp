// Firmware dumps: FAT, ROFS, FPSX and RPKG images and VPL variant lists.
#include "readers.h"

#include <loader/fat.h>
#include <loader/fat_extract.h>
#include <loader/fpsx.h>
#include <loader/fpsx_images.h>
#include <loader/rofs.h>
#include <loader/rpkg.h>
#include <system/install_result.h>
#include <system/vpl_install.h>

namespace tavrin::guestkit::readers {

namespace {

// Every file below the folder as {"path": "\\a\\b", "size"}, by path.
void list_extracted(json_writer &j, const std::string &folder) {
    // Collected and sorted before a byte is written, because a directory walk returns entries in
    // no fixed order and the same image has to give the same JSON.
    std::vector<std::pair<std::string, u64>> files;
    std::error_code ec;
    // Errors go to ec instead of being thrown: a folder that cannot be opened gives an empty list,
    // and a failed step ends the walk with what was found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file() follows links, so a link to a file passes it and needs the second test
        // to be left out.
        if (it->is_regular_file() && !it->is_symlink()) {
            // The relative path has no leading separator. A file at a/b below the folder becomes
            // "\a/b" here and "\a\b" after the replace.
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
        // The name is judged before it is joined to the folder, so a refused one leads to no file
        // system call. An empty folder skips the lookup too, which leaves size null and kept
        // false.
        if (!folder.empty() && loader::is_vpl_name_confined(name)) {
            const host_path path = host_path(folder).join(variant.files[i]);
            kept = common::exists(path);
            std::error_code ec;
            // kept asks for existence alone, so a directory of that name is kept with a null size.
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

} // namespace

// Tests the 55 AA mark that ends the first 512 bytes, a leading x86 jump opcode and the
// bytes-per-sector word at offset 11. That word must be a power of two: 512 & 511 is 0 and passes,
// while 520 & 519 is 512 and fails.
bool looks_fat(const std::vector<u8> &b) {
    const u32 bps = le16(b, 11);
    return b.size() >= 512 && b[510] == 0x55 && b[511] == 0xAA && (b[0] == 0xEB || b[0] == 0xE9) && bps >= 512 &&
           bps <= 4096 && (bps & (bps - 1)) == 0;
}

// Takes three spellings of the first four bytes: "ROFS", "ROFx" and "ROLF".
bool looks_rofs(const std::vector<u8> &b) {
    return b.size() >= 4 && b[0] == 'R' && b[1] == 'O' &&
           ((b[2] == 'F' && (b[3] == 'S' || b[3] == 'x')) || (b[2] == 'L' && b[3] == 'F'));
}

// "RPK" one character a word; the reader judges the version word.
bool looks_rpkg(const std::vector<u8> &b) {
    // Each letter fills a little-endian 32-bit word, so 'R' is 52 00 00 00. Sixteen bytes cover
    // the three letters and the version word after them.
    return b.size() >= 16 && le32(b, 0) == 'R' && le32(b, 4) == 'P' && le32(b, 8) == 'K';
}

// A head whose size leads to a block of a known type and header type.
bool looks_fpsx(const std::vector<u8> &b) {
    // Nine bytes hold the leading byte, the four-byte head size and the four-byte count read
    // below.
    if (b.size() < 9) {
        return false;
    }
    // Big-endian. The top byte is widened first, so shifting it by 24 cannot reach the sign bit of
    // an int. Bytes 00 00 01 00 give a head of 256, which puts the first block at 5 + 256 = 261.
    const u64 head = (static_cast<u64>(b[1]) << 24) | (b[2] << 16) | (b[3] << 8) | b[4];
    const u64 first = 5 + head;
    const u64 count = (static_cast<u64>(b[5]) << 24) | (b[6] << 16) | (b[7] << 8) | b[8];
    // The head must at least hold its own count, and a count above half the head's bytes is
    // refused: a head of 10 allows 5. The bound on first + 4 is what keeps the reads of b[first]
    // and b[first + 2] inside the buffer.
    if (head < 4 || first + 4 > b.size() || count > head / 2) {
        return false;
    }
    static constexpr u8 headers[] = {0x17, 0x27, 0x28, 0x2E, 0x30, 0x3A, 0x49};
    const u8 type = b[first];
    return (type == 'T' || type == ']' || type == 'V') &&
           std::find(std::begin(headers), std::end(headers), b[first + 2]) != std::end(headers);
}

inspection inspect_fat(const std::vector<u8> &bytes) {
    // Has to exist before the image is opened, since last_error() below takes the reason for a
    // refusal from it.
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
    // Extraction goes to a subfolder of the scratch folder, and the listed paths are relative to
    // that subfolder. A failed extraction refuses the whole image instead of listing part of it.
    const std::string target = folder.path() + "/fat";
    if (!Fat::extract_directory(image, Fat::Entry{}, host_path(target))) {
        return refused("fat", last_error(log, "FAT image refused"));
    }
    const auto &boot = image.boot_block();
    json_writer j;
    j.open('{').key("kind").text("fat");
    const int type = boot.fat_type();
    // Whatever is neither FAT12 nor FAT16 is reported as 32.
    j.key("fat_type").number(type == Fat::fat12 ? 12 : type == Fat::fat16 ? 16 : 32);
    j.key("bytes_per_cluster").number(image.bytes_per_cluster());
    j.key("clusters").number(boot.cluster_count());
    list_extracted(j, target);
    j.close('}');
    return {0, j.str()};
}

// Works as inspect_fat does: dump to a scratch subfolder, then list what arrived. The folder
// object has to stay in scope until list_extracted() has read the files.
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
    // The copy takes four bytes without a length check, so it belongs after the dump has accepted
    // the image.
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
        // The first bracket block speaks for the run; front() needs a block to exist, hence the
        // test.
        j.key("description").latin1(run.bracket_blocks.empty() ? "" : run.bracket_blocks.front().description());
        j.close('}');
    }
    j.close(']');
    // The images the file carries, measured by writing them nowhere.
    j.key("files").open('[');
    // This test and the partition test below are independent, so the list can hold no image,
    // either one or both.
    if (head->image_type == fpsx_core) {
        // There is no buffer behind the stream, and the largest possible limit leaves it room for
        // an image of any size. tell() then gives the size.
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
    // Counts the entries accepted so far, which is also the zero-based index of the one being
    // read: a bad first entry is reported as entry 0.
    u64 entries = 0;
    loader::rpkg_entry entry;
    loader::rpkg_entry_result next;
    while ((next = loader::read_rpkg_entry(stream, entry)) == loader::rpkg_entry_result::entry) {
        if (!loader::rpkg_path_components(entry.path)) {
            return refused("rpkg", "entry " + std::to_string(entries) + ": path refused");
        }
        j.open('{').key("path").text(common::ucs2_to_utf8(entry.path));
        j.key("size").number(static_cast<s64>(entry.data_size)).close('}');
        // Skips the data by an absolute position, wherever the entry reader left the stream. Data
        // at 100 with a size of 20 puts the next entry at 120.
        stream.seek(static_cast<s64>(entry.data_offset + entry.data_size), common::seek_where::beg);
        entries++;
    }
    j.close(']');
    // The loop stops both at the end of the entries and at a malformed one, so the two are told
    // apart here.
    if (next == loader::rpkg_entry_result::malformed) {
        return refused("rpkg", "entry " + std::to_string(entries) + " malformed");
    }
    // The header's count is held against the walk for version 2 alone; for other versions it is
    // just printed.
    if (header.version == 2 && entries != header.entry_count) {
        return refused("rpkg", "holds " + std::to_string(entries) + " entries, the header says " +
                                   std::to_string(header.entry_count));
    }
    j.close('}');
    return {0, j.str()};
}

// XML whose root element is the variant list; the reader judges the rest.
bool looks_vpl(const std::vector<u8> &b) {
    const std::string_view text(reinterpret_cast<const char *>(b.data()), std::min<std::size_t>(b.size(), 4096));
    // rfind() from position 0 can match only at the start, so it asks whether the text begins with
    // the three-byte UTF-8 mark. With the mark and one newline before the first '<', first is 4.
    const std::size_t first = text.find_first_not_of(" \t\r\n", text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0);
    // The list element may follow a declaration or comments, but it has to begin and be spelled
    // out within the 4096 bytes viewed.
    return first != std::string_view::npos && text[first] == '<' &&
           text.find("<VariantPackingList", first) != std::string_view::npos;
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
    // front() is undefined on an empty vector, so a file without variants gets an empty list and
    // the key is present either way.
    if (variants.empty()) {
        j.open('[').close(']');
    } else {
        list_vpl_files(j, variants.front(), folder);
    }
    j.close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers
