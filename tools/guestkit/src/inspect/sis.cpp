// SIS packages, both formats.
#include "readers.h"

#include <loader/sis_fields.h>
#include <loader/sis_old.h>

namespace tavrin::guestkit::readers {

namespace {

// The files a controller installs itself, through every if and else-if
// block; embedded packages are counted apart.
void list_sis_files(json_writer &j, const loader::sis_install_block &block) {
    // The block's own files come first, then those of its conditional blocks. The cast is
    // unchecked and relies on this list holding file descriptions only.
    for (const auto &f : block.files.fields) {
        const auto &file = *static_cast<const loader::sis_file_des *>(f.get());
        j.open('{').key("target").text(common::ucs2_to_utf8(file.target.str));
        j.key("size").number(static_cast<s64>(file.uncompressed_length)).close('}');
    }
    // No condition is evaluated: the branch and its else-ifs are all listed, so a target that
    // several of them install appears once for each. Recursion ends at blocks without conditional
    // blocks.
    for (const auto &i : block.if_blocks.fields) {
        const auto &branch = *static_cast<const loader::sis_if *>(i.get());
        list_sis_files(j, branch.install_block);
        for (const auto &e : branch.else_ifs.fields) {
            list_sis_files(j, static_cast<const loader::sis_else_if *>(e.get())->install_block);
        }
    }
}

void list_sis_old_files(json_writer &j, const loader::sis_old_block &block) {
    // Both outcomes of a condition are listed, the true records before the false ones.
    for (const auto *records : {&block.true_records, &block.false_records}) {
        for (const auto &r : *records) {
            // The record type decides the cast: a block is walked recursively, and any other
            // record is read as a file.
            if (r->record_type == loader::sis_old_record_block) {
                list_sis_old_files(j, static_cast<const loader::sis_old_block &>(*r));
                continue;
            }
            const auto &file = static_cast<const loader::sis_old_file &>(*r);
            j.open('{').key("target").text(common::ucs2_to_utf8(file.dest_name));
            // The size is that of the first data entry; a file without entries gets 0.
            j.key("size").number(file.data_entries.empty() ? 0 : file.data_entries[0].uncompressed_length);
            j.close('}');
        }
    }
}

} // namespace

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
        // The top bit of the length word marks a length of eight bytes instead of four, which
        // moves the first child: a length word of 0x00000120 puts it at offset 8, 0x80000120 at
        // offset 12.
        return le32(b, (second & 0x80000000u) ? 12 : 8) == static_cast<u32>(loader::sis_field_type::info);
    }
    return (second == loader::sis_old_uid2_layout1 || second == loader::sis_old_uid2_layout2) &&
           le32(b, 8) == 0x10000419;
}

inspection inspect_sis(const std::vector<u8> &bytes) {
    // Captures the error lines that serve as the old-format parser's refusal; the newer parser
    // hands back its message through a string instead.
    test::log_capture log;
    auto stream = std::make_shared<common::ro_buf_stream>(bytes.data(), bytes.size());
    const auto type = loader::identify_sis_type(*stream);
    if (!type) {
        return refused("sis", "not a SIS package");
    }
    json_writer j;
    j.open('{').key("kind").text("sis");
    // The old format returns from inside this block. It writes the same keys as the newer one
    // except "vendor", with fixed values for stub, signature chains and embedded packages.
    if (*type == loader::sis_type_old) {
        const auto pkg = loader::parse_sis_old(*stream);
        if (!pkg) {
            // The half-written object in j is dropped here, as refused builds its own.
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
    // A bare controller is parsed as a stub and marked so in the output.
    const bool stub = *type == loader::sis_type_controller;
    std::string error;
    // Parsing has to begin at the first byte, wherever the type check left the stream.
    stream->seek(0, common::seek_where::beg);
    const auto contents = loader::parse_sis(stream, stub, &error);
    if (!contents) {
        return refused("sis", error);
    }
    const loader::sis_controller &c = contents->controller;
    const auto &names = c.info.names.fields;
    j.key("format").text("9").key("stub").boolean(stub).uid("uid", c.info.uid.uid);
    // Only the first name is shown, and an empty string when the package has none.
    j.key("name").text(names.empty() ? std::string()
                                     : common::ucs2_to_utf8(static_cast<const loader::sis_string *>(names[0].get())->str));
    j.key("vendor").text(common::ucs2_to_utf8(c.info.vendor_name.str));
    j.key("version").text(fmt::format("{}.{}.{}", c.info.version.major, c.info.version.minor, c.info.version.build));
    j.key("type").number(c.info.install_type).key("files").open('[');
    // Fills the "files" array opened just above, which is closed on the next line.
    list_sis_files(j, c.install_block);
    j.close(']').key("languages").number(static_cast<s64>(c.langs.langs.fields.size()));
    j.key("dependencies").number(static_cast<s64>(c.prerequisites.dependencies.fields.size()));
    j.key("signature_chains").number(static_cast<s64>(c.sigs.size()));
    // Counts the packages embedded directly in the root block; their files are not in the list
    // above.
    j.key("embedded").number(static_cast<s64>(c.install_block.embedded_sis.fields.size()));
    return {0, j.close('}').str()};
}

} // namespace tavrin::guestkit::readers
