// Installing old-format SIS packages: language, conditions, file data and the
// component packages carried as files.
//
// Threads: the caller's.
#include <package/old_installer.h>
#include <package/target.h>

#include "data_copy.h"

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/log.h>
#include <vfs/vfs.h>

#include <zlib.h>

#include <algorithm>

namespace tavrin::loader {

namespace {

// The one attribute answered from the chosen language; sis_old_get_attribute_value sends the
// others to the caller's variable callback.
constexpr u32 language_attribute = 0x1000;
constexpr std::size_t inflate_pass = 1024 * 1024;
// Records with these two file types get written out; install passes over other types. A component
// is written like a plain file and then installed as a package of its own.
constexpr u32 file_type_plain = 0;
constexpr u32 file_type_component = 2;

// One instance serves a whole install: install passes it by reference into its recursion, so the
// journal, the budget and the list of open packages span the components too. The callbacks are
// references to the parameters of install_sis_old, so the run must not outlive that call.
struct old_install_run {
    io_system *io;
    drive_number drive;
    const old_choose_lang_callback &choose_lang_cb;
    const old_var_value_callback &var_value_cb;
    const old_progress_callback &progress;
    const old_cancel_callback &cancel;
    bool rom_stub;
    // Host files written by this run and its components, and what stood at
    // their names before, for the way back.
    package::install_journal journal;
    // Stack of the packages whose components are being installed, outermost first. Its size gives
    // the nesting depth, and its contents reveal a package that carries itself.
    std::vector<host_path> installing;
    // What this run and its components may still write.
    output_budget &budget;
};

// Gathers the data entries of both branches of each block, whatever its condition says, with every
// language variant. The sum built on them therefore does not depend on the language or on
// variables. Blocks nested deeper than the limit are left out, as in evaluate_block.
void add_entries(const sis_old_block &block, std::vector<sis_old_file::individual_file_data_info> &entries,
    int depth) {
    if (depth > sis_old_max_nesting) {
        return;
    }
    for (const auto *records : {&block.true_records, &block.false_records}) {
        for (const auto &record : *records) {
            if (!record) {
                continue;
            }
            if (record->record_type == sis_old_record_file || record->record_type == sis_old_record_multi_lang_file) {
                const auto &file = static_cast<const sis_old_file &>(*record);
                entries.insert(entries.end(), file.data_entries.begin(), file.data_entries.end());
            } else if (record->record_type == sis_old_record_block) {
                add_entries(static_cast<const sis_old_block &>(*record), entries, depth + 1);
            }
        }
    }
}

// What the package's stored files expand to, each stored range counted
// once: records that name the same data, or data inside another's, add
// nothing, so that they cannot buy the room to write it again and again.
u64 expanded_size(const sis_old &pkg, u64 package_size) {
    std::vector<sis_old_file::individual_file_data_info> entries;
    add_entries(pkg.root, entries, 0);
    // Sorted by offset with the longer range first, so that one pass can drop what is already
    // covered. With ranges 100..150 and 100..180, the second comes first, sets covered_end to 180,
    // and the shorter one adds nothing.
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
    });
    const bool compressed = !(pkg.options & sis_old_option_uncompressed);
    u64 covered_end = 0;
    u64 total = 0;
    for (const auto &e : entries) {
        // Widened before the addition, so that an offset and length near the top of a narrower
        // type cannot wrap.
        const u64 end = u64{e.offset} + e.length;
        // A range that starts inside the covered part adds nothing but may push the end further.
        // With uncompressed ranges 0..100, 50..150 and 150..200, the second moves covered_end to
        // 150, and the third starts exactly there and counts, for a total of 150.
        if (e.length == 0 || e.offset < covered_end) {
            covered_end = std::max(covered_end, end);
            continue;
        }
        covered_end = end;
        u64 yield = e.length;
        if (compressed) {
            // A declared length counts up to what most_inflated gives for the stored bytes, so a
            // large claim on a tiny entry earns little room. Without a declared length the package
            // size stands in, the same bound that write_entry sets.
            yield = std::min(e.uncompressed_length ? u64{e.uncompressed_length} : package_size, most_inflated(e.length));
        }
        // Saturating sum: the yield is compared with the room left below the largest u64 before
        // adding, so the total sticks at the maximum and does not wrap to a small number.
        total = yield > ~u64{0} - total ? ~u64{0} : total + yield;
    }
    return total;
}

// Collects, in record order, the files of the one branch that each condition selects. The pointers
// refer into the parsed package, which has to stay alive as long as the list is used.
void evaluate_block(const sis_old_block &block, std::vector<const sis_old_file *> &files, io_system *io,
    const old_var_value_callback &var_value_cb, u32 chosen, int depth) {
    if (depth > sis_old_max_nesting) {
        return;
    }
    // The condition's own nesting is counted from 0 again, apart from the block depth. A block
    // without a condition takes its true branch.
    const bool first = sis_old_is_condition_passed(block.condition.get(), io, var_value_cb, chosen);
    for (const auto &record : first ? block.true_records : block.false_records) {
        if (!record) {
            continue;
        }
        if (record->record_type == sis_old_record_file || record->record_type == sis_old_record_multi_lang_file) {
            files.push_back(static_cast<const sis_old_file *>(record.get()));
        } else if (record->record_type == sis_old_record_block) {
            evaluate_block(static_cast<const sis_old_block &>(*record), files, io, var_value_cb, chosen, depth + 1);
        }
    }
}

// Computes an expression tree bottom up as u32, where nonzero means true. The expression type
// decides the downcast, so it has to match the class of the object behind it. Trees deeper than
// the limit yield 0 at the cut. Type 12, a string, has no value here and counts as an unknown
// type, except as the operand of type 8.
u32 evaluate(
    const sis_old_expression &expr, io_system *io, const old_var_value_callback &var_value_cb, u32 chosen, int depth) {
    if (depth > sis_old_max_nesting) {
        return 0;
    }
    const u32 type = expr.expression_type;
    if (type <= 7) {
        const auto &binary = static_cast<const sis_old_binary_expression &>(expr);
        // Both sides are evaluated before the operator is looked at, so the variable callback may
        // run for the right side even when the left already settles the result. A missing side
        // counts as 0.
        const u32 l = binary.left ? evaluate(*binary.left, io, var_value_cb, chosen, depth + 1) : 0;
        const u32 r = binary.right ? evaluate(*binary.right, io, var_value_cb, chosen, depth + 1) : 0;
        switch (type) {
        case 0: return l == r;
        case 1: return l != r;
        case 2: return l > r;
        case 3: return l < r;
        case 4: return l >= r;
        case 5: return l <= r;
        // Types 6 and 7 work on bits, not on truth values: 1 & 1 gives 1, 4 & 2 gives 0, and 4 | 2
        // gives 6, which passes as a condition.
        case 6: return l & r;
        default: return l | r;
        }
    }
    switch (type) {
    case 8: {
        const auto &unary = static_cast<const sis_old_unary_expression &>(expr);
        // The operand type is tested before the cast to a string expression further down, which
        // would otherwise read an object of another class.
        if (!unary.operand || unary.operand->expression_type != 12) {
            if (unary.operand) {
                LOG_ERROR(packages,
                    "Invalid argument to function FILEEXIST(path). Expect path to be string, but expression type "
                    "is {}",
                    unary.operand->expression_type);
            } else {
                LOG_ERROR(packages, "Invalid argument to function FILEEXIST(path). Expect path to be string, but "
                                    "expression type is not even exist");
            }
            return 0;
        }
        const auto &text = static_cast<const sis_old_string_expression &>(*unary.operand).text;
        const auto path = guest_path::try_from_utf16(text);
        // Without a file system, or with text that does not convert to a guest path, the file
        // counts as absent.
        return io && path && io->exist(*path) ? 1 : 0;
    }
    case 9:
    case 10: LOG_TRACE(packages, "DEVCAP and APPCAP expression are not supported yet!"); return 0;
    case 11: {
        const auto &unary = static_cast<const sis_old_unary_expression &>(expr);
        if (!unary.operand) {
            LOG_ERROR(packages, "No expression passed to logic operator NOT!");
            return 0;
        }
        // Logical, not bitwise: 0 becomes 1 and any other value, such as 5, becomes 0. The
        // recursion keeps counting depth, so a chain of NOTs ends at the limit as well.
        return evaluate(*unary.operand, io, var_value_cb, chosen, depth + 1) == 0 ? 1 : 0;
    }
    case 13:
        return sis_old_get_attribute_value(
            static_cast<const sis_old_attribute_expression &>(expr).value, var_value_cb, chosen);
    case 14: return static_cast<const sis_old_number_expression &>(expr).value;
    default: LOG_WARN(packages, "Unknown SIS expression type {}!", type); return 0;
    }
}

// Copies one entry's data into out (null: read and counted only).
bool write_entry(old_install_run &run, const host_path &package_path, const sis_old &pkg,
    const sis_old_file::individual_file_data_info &entry, std::FILE *out, const host_path &out_path, u64 &done,
    u64 total) {
    // The package is opened afresh for each entry, so no read position carries over from one file
    // to the next.
    common::ro_std_file_stream in(package_path);
    if (!in.valid()) {
        return false;
    }
    in.seek(entry.offset, common::seek_where::beg);
    std::vector<u8> buffer;
    data_copy copy;
    copy.in = &in;
    copy.stored = entry.length;
    copy.compressed = !(pkg.options & sis_old_option_uncompressed);
    // Exactly one of the two bounds is set. With declared, a different inflated size is a failure;
    // with at_most, the size is open up to that limit. The too_long message below relies on one of
    // them being present.
    if (entry.uncompressed_length) {
        copy.declared = entry.uncompressed_length;
    } else {
        // No length declared: the entry is bounded by what the package holds.
        copy.at_most = in.size();
    }
    copy.buffer = &buffer;
    copy.buffer_size = inflate_pass;
    copy.emit = [&](const u8 *bytes, std::size_t size) {
        // The budget is charged before the bytes go out, so a refused piece is never written.
        // Returning false ends the copy, be it for an exhausted budget or a short write. With no
        // output file neither step runs, but the bytes still count towards progress.
        if (out && size && (!take_output(run.budget, size, out_path) || std::fwrite(bytes, 1, size, out) != size)) {
            return false;
        }
        done += size;
        return true;
    };
    copy.cancel = run.cancel;
    copy.after_piece = [&] {
        if (run.progress) {
            // A total of 0 means that the selected entries hold no bytes. Reporting 1 of 1 spares
            // the callback a division by zero.
            if (total == 0) {
                run.progress(1, 1);
            } else {
                run.progress(done, total);
            }
        }
    };
    u64 produced = 0;
    copy.produced = &produced;
    switch (copy_package_data(copy)) {
    case data_copy_result::ok:
        return true;
    case data_copy_result::inflate_init_failed:
        LOG_ERROR(packages, "Can not intialize inflate stream");
        return false;
    case data_copy_result::wrong_length:
        LOG_ERROR(
            packages, "File data inflates to {} bytes, not the {} declared", produced, entry.uncompressed_length);
        return false;
    case data_copy_result::too_long:
        LOG_ERROR(packages, "File data inflates past {} bytes", copy.declared ? *copy.declared : *copy.at_most);
        return false;
    // The remaining results fail without a message from here.
    default:
        return false;
    }
}

// Installs one package and then, by recursion, the packages it carries. Selection and target
// checks come first, then the file data, then the components. It undoes nothing itself: false may
// leave files on disk, which install_sis_old rolls back. Finished components are appended
// innermost first: if A carries B and B carries C, the list ends up as C, B.
bool install(
    old_install_run &run, const host_path &path, package::object &record, std::vector<package::object> &components) {
    if (run.installing.size() >= static_cast<std::size_t>(sis_old_max_component_depth) ||
        std::find(run.installing.begin(), run.installing.end(), path) != run.installing.end()) {
        LOG_ERROR(packages, "Refusing component {}: nested too deep or already being installed", path.string());
        return false;
    }
    const auto parsed = parse_sis_old(path);
    // A name the file could not hold reads empty or as zeros: the package
    // was cut short.
    if (!parsed || parsed->comp_names.empty() || parsed->comp_names[0].empty() ||
        std::any_of(parsed->comp_names.begin(), parsed->comp_names.end(),
            [](const std::u16string &name) { return name.find(u'\0') != std::u16string::npos; })) {
        return false;
    }
    const sis_old &pkg = *parsed;
    {
        common::ro_std_file_stream in(path);
        // Each package adds its own expanded size before any of its data is written, so a
        // component brings its own room along. A file that cannot be opened counts with size 0.
        run.budget.add_input(expanded_size(pkg, in.valid() ? in.size() : 0));
    }
    // A bit mask with one bit per drive number: drive 2 gives 4.
    record.drives = 1u << run.drive;
    record.current_drives = record.drives;
    record.uid = pkg.uid1;
    record.package_name = pkg.comp_names[0];
    record.vendor_name = u"Unknown";
    record.install_type = package::install_type_normal;
    record.languages = pkg.langs;
    record.in_rom = run.rom_stub ? 1 : 0;
    record.removable = run.rom_stub ? 0 : 1;

    // The first listed language is the default, or 1 if the package lists none. The callback is
    // asked only when there is a real choice of two or more.
    u32 chosen = pkg.langs.empty() ? 1 : pkg.langs[0];
    if (pkg.langs.size() >= 2 && run.choose_lang_cb) {
        std::vector<s32> offered(pkg.langs.begin(), pkg.langs.end());
        chosen = static_cast<u32>(run.choose_lang_cb(offered.data(), static_cast<s32>(offered.size())));
    }
    // An answer that is not in the list still goes to the conditions as it is, while the files
    // fall back to the first language's data.
    const auto listed = std::find(pkg.langs.begin(), pkg.langs.end(), chosen);
    const std::size_t lang_index = listed == pkg.langs.end() ? 0 : static_cast<std::size_t>(listed - pkg.langs.begin());

    std::vector<const sis_old_file *> files;
    sis_old_evaluate_block(pkg.root, files, run.io, run.var_value_cb, chosen);
    // Picks the data to write for a record. A multi-language file has one entry per language in
    // the order of pkg.langs, so with languages {1, 3} and 3 chosen it is entry 1. A file with too
    // few entries falls back to its first, and null means there is nothing to install.
    const auto entry_of = [&](const sis_old_file &f) -> const sis_old_file::individual_file_data_info * {
        if (f.data_entries.empty()) {
            return nullptr;
        }
        if (f.record_type == sis_old_record_multi_lang_file && lang_index < f.data_entries.size()) {
            return &f.data_entries[lang_index];
        }
        return &f.data_entries[0];
    };
    u64 total = 0;
    for (const auto *f : files) {
        if (const auto *e = entry_of(*f)) {
            total += e->uncompressed_length ? e->uncompressed_length : e->length;
        }
    }
    // With no files selected the copy loop reports nothing, so completion is signalled here.
    if (files.empty() && run.progress) {
        run.progress(1, 1);
    }

    const auto destination_of = [&](const sis_old_file &f) {
        std::u16string dest = f.dest_name;
        if (f.file_type == file_type_component) {
            // Carried packages go to a temporary directory, on E: when it takes writes and
            // otherwise on the drive being installed to. The name comes from the source name,
            // since the package is unpacked only to be installed in turn.
            const bool e_writable = run.io && package::is_writable_target_path(*run.io, u"E:\\x");
            dest = std::u16string(e_writable ? u"E" : std::u16string(1, drive_to_char16(run.drive))) +
                   u":\\system\\install\\temp\\" + tavrin::filename(f.source_name, true);
        }
        // A leading '!' stands for the drive the user installs to: "!:\\data\\a.txt" becomes
        // "C:\\data\\a.txt" when that drive is C. An empty name stays empty and is skipped by both
        // loops below.
        if (!dest.empty() && dest[0] == u'!') {
            dest[0] = drive_to_char16(run.drive);
        }
        return dest;
    };
    const auto installs = [&](const sis_old_file &f) {
        return (f.file_type == file_type_plain || f.file_type == file_type_component) && entry_of(f);
    };
    // Every target is checked before the first byte is written.
    if (!run.rom_stub) {
        for (const auto *f : files) {
            const std::u16string dest = installs(*f) ? destination_of(*f) : std::u16string();
            if (!dest.empty() && (!run.io || !package::is_writable_target_path(*run.io, dest))) {
                LOG_ERROR(packages, "Old SIS names an invalid install target, refused: {}", common::ucs2_to_utf8(dest));
                return false;
            }
        }
    }

    u64 done = 0;
    std::vector<host_path> component_paths;
    for (const auto *f : files) {
        // Asked between files as well as during a copy, so that a run of small or skipped files
        // can be stopped too.
        if (run.cancel && run.cancel()) {
            return false;
        }
        if (!installs(*f)) {
            continue;
        }
        const auto *entry = entry_of(*f);
        // For a ROM stub no data is written; the file is merely entered in the record, which
        // leaves the journal and budget untouched.
        if (run.rom_stub) {
            package::file_description desc;
            if (auto target = guest_path::try_from_utf16(f->dest_name)) {
                desc.target = *target;
            }
            desc.operation = 1;
            desc.length = f->data_entries[0].uncompressed_length;
            desc.index = static_cast<u32>(record.file_descriptions.size());
            record.file_descriptions.push_back(std::move(desc));
            continue;
        }
        const std::u16string dest = destination_of(*f);
        if (dest.empty()) {
            continue;
        }
        const auto target = guest_path::try_from_utf16(dest);
        if (!target || !run.io || !package::is_writable_target_path(*run.io, dest)) {
            LOG_ERROR(packages, "Old SIS names an invalid install target, refused: {}", common::ucs2_to_utf8(dest));
            return false;
        }
        host_path host;
        // Created through the journal, so that a later failure can restore what stood at this
        // name. It also hands back the host path, needed for the budget and for reopening a
        // component.
        std::FILE *out = run.journal.create(*run.io, *target, &host);
        if (!out) {
            LOG_ERROR(packages, "Unable to create {}", target->utf8());
            return false;
        }
        LOG_TRACE(packages, "Installing file {}", target->utf8());
        bool ok = write_entry(run, path, pkg, *entry, out, host, done, total);
        // fclose stands first in the expression so that it runs even after a failed copy. Its
        // result counts because buffered bytes may fail to reach the disk only now.
        ok = std::fclose(out) == 0 && ok;
        if (!ok) {
            return false;
        }
        // Merely noted here: components are installed after all files of this package are in
        // place.
        if (f->file_type == file_type_component) {
            component_paths.push_back(host);
        }
        package::file_description desc;
        desc.target = *target;
        desc.operation = 1;
        desc.length = entry->uncompressed_length ? entry->uncompressed_length : entry->length;
        desc.index = static_cast<u32>(record.file_descriptions.size());
        record.file_descriptions.push_back(std::move(desc));
    }

    // The path is on the stack just while its components install, and both ways out of the loop
    // take it off again. Siblings therefore do not add to each other's depth.
    run.installing.push_back(path);
    for (const auto &component_path : component_paths) {
        package::object component;
        // From 5.4 on, object::do_state stores the language lists as well, so the languages set by
        // the nested install reach the registry.
        component.format_major = 5;
        component.format_minor = 4;
        if (!install(run, component_path, component, components)) {
            run.installing.pop_back();
            return false;
        }
        common::remove(component_path);
        // The fields are copied out before the component is moved into the list below; the other
        // way round they would be read from a moved-from object. The index is the position the
        // entry is about to take.
        record.embedded_packages.push_back(package::package{component.uid, component.package_name,
            component.vendor_name, static_cast<s32>(record.embedded_packages.size())});
        components.push_back(std::move(component));
    }
    run.installing.pop_back();
    return true;
}

} // namespace

// Without a callback, attributes other than the language read as 0.
u32 sis_old_get_attribute_value(u32 attribute, const old_var_value_callback &var_value_cb, u32 chosen) {
    if (attribute == language_attribute) {
        return chosen;
    }
    return var_value_cb ? static_cast<u32>(var_value_cb(attribute)) : 0;
}

u32 sis_old_evaluate_numeric_expression(
    const sis_old_expression &expression, io_system *io, const old_var_value_callback &var_value_cb, u32 chosen) {
    return evaluate(expression, io, var_value_cb, chosen, 0);
}

bool sis_old_is_condition_passed(
    const sis_old_expression *expression, io_system *io, const old_var_value_callback &var_value_cb, u32 chosen) {
    // No condition means the condition holds.
    return !expression || sis_old_evaluate_numeric_expression(*expression, io, var_value_cb, chosen) != 0;
}

void sis_old_evaluate_block(const sis_old_block &block, std::vector<const sis_old_file *> &files, io_system *io,
    const old_var_value_callback &var_value_cb, u32 chosen) {
    evaluate_block(block, files, io, var_value_cb, chosen, 0);
}

bool install_sis_old(const host_path &path, io_system *io, drive_number drive, package::object &record,
    std::vector<package::object> &components, old_choose_lang_callback choose_lang_cb,
    old_var_value_callback var_value_cb, old_progress_callback progress, old_cancel_callback cancel, bool rom_stub,
    const host_path &journal_record, output_budget *budget) {
    // Used when the caller passes no budget. A caller that passes one can share a single limit
    // among several installs. It is declared before the run, which keeps a reference to it.
    output_budget own(0, package_output_headroom);
    old_install_run run{io, drive, choose_lang_cb, var_value_cb, progress, cancel, rom_stub,
        package::install_journal(journal_record), {}, budget ? *budget : own};
    // Committed once, after the outermost package and all its components have succeeded. A failure
    // in the last component therefore undoes the whole installation.
    if (install(run, path, record, components)) {
        run.journal.commit();
        return true;
    }
    // Every failure takes the way back: no unregistered file stays, and what
    // the run wrote over is put back.
    run.journal.roll_back();
    // The components that had already finished go too, since the roll back has taken their files
    // away.
    components.clear();
    record.file_descriptions.clear();
    return false;
}

} // namespace tavrin::loader
