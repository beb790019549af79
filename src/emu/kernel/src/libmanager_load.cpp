/*
 * Turns a guest path into a loaded code segment together with everything it imports. load passes
 * the path to search_and_load, which offers each existing candidate to load_candidate; that
 * function chooses between a replacement image, an E32 image and a ROM image. Both importers
 * create the segment first, push it on import_stack_ and then load its dependencies recursively,
 * so circular imports find the segment already there. A failed import removes what was pushed
 * since it began, and the outermost successful one clears the loading marks. try_search_and_parse
 * visits the same places but only parses.
 */
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>

#include <common/byte_reader.h>
#include <common/buffer.h>
#include <common/log.h>
#include <mem/mem.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin::hle {

namespace {

constexpr int open_mode_read_binary = 0x900;

// Decided by the image's own version, not by the version the kernel emulates.
bool is_first_gen_layout(const loader::e32img &img) { return img.epoc_ver == epocver::epoc6; }

bool path_has_drive(const guest_path &p) { return has_root_name(p.text(), true); }
bool path_has_root_dir(const guest_path &p) { return has_root_dir(p.text(), true); }

// The folder of a path with its trailing separator ("C:\a\b\" of "C:\a\b\x.dll").
guest_path folder_of(const guest_path &p) {
    const auto &t = p.text();
    const std::size_t pos = t.find_last_of(u"\\/");
    if (pos == std::u16string::npos) {
        return guest_path();
    }
    return guest_path(t.substr(0, pos + 1));
}

// The drives a filesystem has mounted: a path on any other exists nowhere,
// so a search over every drive letter asks only about these (each question
// normalises and maps a path).
std::array<bool, drive_count> mounted_drives(io_system &io) {
    std::array<bool, drive_count> mounted{};
    for (int d = drive_a; d <= drive_z; d++) {
        mounted[d] = io.get_drive_entry(static_cast<drive_number>(d)).has_value();
    }
    return mounted;
}

// The rest must begin with a separator to give a full path: "\a\b.dll" on drive C becomes
// "C:\a\b.dll".
guest_path with_drive(int drv, const std::u16string &rest) {
    std::u16string t;
    t += drive_to_char16(static_cast<drive_number>(drv));
    t += u':';
    t += rest;
    return guest_path(t);
}

std::string lower_file_name(const guest_path &p) {
    std::string name = p.filename().utf8();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// Matches by file name alone, whatever the folder. For a ROM image the resulting flag makes
// load_as_romimg leave out dependencies and patches.
bool is_skip_listed(const guest_path &path) {
    const guest_path name = path.filename();
    return name == guest_path(u"VideoDriver.LDD") || name == guest_path(u"EKeyb.LDD");
}

// Offsets and sizes an image gives, checked before anything is made from it.
bool e32_image_in_bounds(const loader::e32img &img, const std::string &name) {
    const auto &h = img.header;
    const u64 image_size = img.data.size();
    // The sums are made in 64 bits, so a huge offset plus a size cannot wrap to a small number and
    // pass.
    if (u64{h.code_offset} + h.code_size > image_size) {
        LOG_ERROR(kernel, "Code of {} lies outside its image (offset 0x{:X}, size 0x{:X}, image 0x{:X})", name,
                  h.code_offset, h.code_size, image_size);
        return false;
    }
    if (h.data_size != 0 && u64{h.data_offset} + h.data_size > image_size) {
        LOG_ERROR(kernel, "Data of {} lies outside its image (offset 0x{:X}, size 0x{:X}, image 0x{:X})", name,
                  h.data_offset, h.data_size, image_size);
        return false;
    }
    const auto check_relocs = [&](const loader::e32_reloc_section &sec, u32 section_size, const char *what) {
        for (const auto &block : sec.entries) {
            for (u16 rel : block.rels_info) {
                if ((rel >> 12) == 0) {
                    continue; // padding
                }
                const u64 offset = u64{block.base} + (rel & 0xFFFu);
                // All four bytes of the relocated word must fit: in a section of 0x1000 bytes,
                // offset 0xFFC passes and 0xFFD fails.
                if (offset + 4 > section_size) {
                    LOG_ERROR(kernel, "Relocation at 0x{:X} of {} lies outside its {} section (size 0x{:X})", offset,
                              name, what, section_size);
                    return false;
                }
            }
        }
        return true;
    };
    if (!check_relocs(img.code_reloc_section, h.code_size, "code")) {
        return false;
    }
    // The condition matches the one under which import_e32img uses these relocations. With only
    // bss the section size is 0, so any entry that is not padding is refused.
    if ((h.data_size != 0 || h.bss_size != 0) && !check_relocs(img.data_reloc_section, h.data_size, "data")) {
        return false;
    }

    const u8 *code = img.data.data() + h.code_offset;
    u64 iat_index = 0;
    for (const auto &block : img.import_blocks) {
        const std::string dll = get_real_dll_name(block.dll_name);
        // import_e32img dereferences the converted name without testing it again, so it relies on
        // this check.
        if (!is_bare_file_name(dll) || !guest_path::try_from_utf8(dll)) {
            LOG_ERROR(kernel, "Import name \"{}\" of {} is not a bare file name", block.dll_name, name);
            return false;
        }
        for (u32 entry : block.imports) {
            u32 ordinal = 0;
            if (is_first_gen_layout(img)) {
                // Here the import entries are ordinals, and their slots follow the text one after
                // another. The index runs on across blocks: with a text size of 0x800, the third
                // import of the image uses slot 0x808.
                const u64 offset = u64{h.text_size} + 4 * iat_index++;
                if (offset + 4 > h.code_size) {
                    LOG_ERROR(kernel, "Import slot 0x{:X} of {} lies outside its code section (size 0x{:X})", offset,
                              name, h.code_size);
                    return false;
                }
                ordinal = entry & 0xFFFF;
            } else {
                // Here the entry is an offset into the code, and the word stored there holds the
                // ordinal in its low 16 bits. The bound must be tested before that word is read.
                if (u64{entry} + 4 > h.code_size) {
                    LOG_ERROR(kernel, "Import fixup at 0x{:X} of {} lies outside its code section (size 0x{:X})",
                              entry, name, h.code_size);
                    return false;
                }
                ordinal = common::load_le<u32>(code + entry) & 0xFFFF;
            }
            if (ordinal == 0) {
                LOG_ERROR(kernel, "{} imports ordinal 0 of {}", name, dll);
                return false;
            }
        }
    }
    return true;
}

} // namespace

// The comparison is exact, so callers pass the lower-case form under which segments are created.
kernel::codeseg *lib_manager::find_loaded_by_name(const std::string &name) {
    for (const auto &obj : kern_->list(kernel::object_type::codeseg)) {
        if (obj && obj->name() == name) {
            return static_cast<kernel::codeseg *>(obj.get());
        }
    }
    return nullptr;
}

kernel::codeseg *lib_manager::load(const guest_path &path) {
    const bool skip = kern_->is_first_generation() && is_skip_listed(path);
    return search_and_load(path, skip, true);
}

// The form of the path decides the search. A folder without a drive is tried on each mounted
// drive, a full path is tried alone, and anything else is reduced to its file name and looked up
// in the search folders.
kernel::codeseg *lib_manager::search_and_load(const guest_path &path, bool skip, bool allow_parent_folder) {
    if (!io_ || path.empty()) {
        return nullptr;
    }
    const bool has_drive = path_has_drive(path);
    const bool has_root = path_has_root_dir(path);

    // A candidate that exists but fails to load gives nullptr, and the search goes on to the next
    // place.
    const auto try_candidate = [&](const guest_path &cand) -> kernel::codeseg * {
        if (!io_->exist(cand)) {
            return nullptr;
        }
        kernel::codeseg *cs = load_candidate(cand, skip);
        if (cs) {
            cs->set_full_path(cand);
        }
        return cs;
    };

    if (has_root && !has_drive) {
        const auto mounted = mounted_drives(*io_);
        // Drives are tried from A to Z, so the lowest letter holding a loadable file wins.
        for (int d = drive_a; d <= drive_z; d++) {
            if (!mounted[d]) {
                continue;
            }
            if (auto *cs = try_candidate(with_drive(d, path.text()))) {
                return cs;
            }
        }
        return nullptr;
    }

    if (has_root && has_drive) {
        if (!io_->exist(path)) {
            return nullptr;
        }
        kernel::codeseg *cs = nullptr;
        if (allow_parent_folder) {
            // Lets the image's imports be found in its own folder. The scope has to surround
            // load_candidate, because the imports are loaded inside that call.
            search_folder_scope scope(this, folder_of(path));
            cs = load_candidate(path, skip);
        } else {
            cs = load_candidate(path, skip);
        }
        if (cs) {
            cs->set_full_path(path);
        }
        return cs;
    }

    const guest_path fname = path.filename();
    if (fname.empty()) {
        return nullptr;
    }
    // drive_count stands for "no drive given".
    const drive_number given = has_drive ? char16_to_drive(path.text()[0]) : drive_count;
    // A copy: a load below pushes and pops folders of its own.
    const std::vector<guest_path> folders = search_paths_;
    const auto mounted = mounted_drives(*io_);
    for (const auto &folder : folders) {
        // A folder with a drive of its own is passed over when the request names one, even if the
        // two letters agree.
        if (path_has_drive(folder)) {
            if (has_drive) {
                continue;
            }
            if (auto *cs = try_candidate(guest_path(folder.text() + fname.text()))) {
                return cs;
            }
            continue;
        }
        for (int d = drive_a; d <= drive_z; d++) {
            // With a drive given, as in "C:x.dll", each folder is tried on that drive alone.
            if ((has_drive && d != given) || !mounted[d]) {
                continue;
            }
            if (auto *cs = try_candidate(with_drive(d, folder.text() + fname.text()))) {
                return cs;
            }
        }
    }

    // A bare name that no folder supplied may still match a segment already in memory. The sizes
    // are equal only when the path had no folder part.
    if (!has_drive && fname.size() == path.size()) {
        return find_loaded_by_name(lower_file_name(fname));
    }
    return nullptr;
}

// Finds an image as search_and_load does but creates nothing. It applies no replacements and does
// not fall back to loaded segments. On success one of the two optionals is filled; if nothing
// parses, both are empty.
std::pair<std::optional<loader::e32img>, std::optional<loader::romimg>>
lib_manager::try_search_and_parse(const guest_path &path, guest_path *found) {
    std::pair<std::optional<loader::e32img>, std::optional<loader::romimg>> result;
    if (!io_ || path.empty()) {
        return result;
    }
    const bool skip = kern_->is_first_generation() && is_skip_listed(path);
    const auto ver = static_cast<epocver>(kern_->get_epoc_version());

    const auto parse = [&](const guest_path &cand) -> bool {
        if (!io_->exist(cand)) {
            return false;
        }
        auto f = io_->open_file(cand, extra_mode_ | open_mode_read_binary);
        if (!f) {
            return false;
        }
        ro_file_stream st(f.get());
        bool ok = false;
        if (loader::is_e32img(&st)) {
            result.first = loader::parse_e32img(&st, true);
            ok = result.first.has_value();
        } else {
            // The type check may have moved the stream, and the ROM parser has to start at the
            // header.
            st.seek(0, common::seek_where::beg);
            result.second = loader::parse_romimg(&st, mem_, ver, skip);
            ok = result.second.has_value();
        }
        f->close();
        if (ok && found) {
            *found = cand;
        }
        return ok;
    };

    const bool has_drive = path_has_drive(path);
    const bool has_root = path_has_root_dir(path);
    if (has_root && has_drive) {
        // For a full path the location is reported even when the file is missing or does not
        // parse. In the other cases it is set only on success.
        if (found) {
            *found = path;
        }
        parse(path);
        return result;
    }
    if (has_root) {
        const auto mounted = mounted_drives(*io_);
        for (int d = drive_a; d <= drive_z; d++) {
            if (mounted[d] && parse(with_drive(d, path.text()))) {
                return result;
            }
        }
        return result;
    }
    const guest_path fname = path.filename();
    const drive_number given = has_drive ? char16_to_drive(path.text()[0]) : drive_count;
    const auto mounted = mounted_drives(*io_);
    // The list is walked directly, without a copy, because parsing loads nothing and so does not
    // push or pop folders.
    for (const auto &folder : search_paths_) {
        if (path_has_drive(folder)) {
            if (!has_drive && parse(guest_path(folder.text() + fname.text()))) {
                return result;
            }
            continue;
        }
        for (int d = drive_a; d <= drive_z; d++) {
            if ((has_drive && d != given) || !mounted[d]) {
                continue;
            }
            if (parse(with_drive(d, folder.text() + fname.text()))) {
                return result;
            }
        }
    }
    return result;
}

// Tries a replacement first, then E32, then ROM. The caller has already checked that the file
// exists, but opening it can still fail.
kernel::codeseg *lib_manager::load_candidate(const guest_path &path, bool skip) {
    auto f = io_->open_file(path, extra_mode_ | open_mode_read_binary);
    if (!f) {
        LOG_ERROR(kernel, "Can't open {}", path);
        return nullptr;
    }
    // Closes the file on every return below. It is declared after f, so it is destroyed first,
    // while the file object still exists.
    struct closer {
        file *f;
        ~closer() { f->close(); }
    } close_at_end{f.get()};

    if (auto rep = load_replacement_image(path, f.get())) {
        // The replacement goes by the guest path's name, so later lookups of the original name
        // find it.
        if (auto *cs = find_loaded_by_name(get_e32_codeseg_name_from_path(path))) {
            return cs;
        }
        return import_e32img(&*rep, path, 0);
    }

    ro_file_stream st(f.get());
    if (loader::is_e32img(&st)) {
        auto img = loader::parse_e32img(&st, true);
        if (!img) {
            LOG_ERROR(kernel, "{} is not a valid E32 image", path);
            return nullptr;
        }
        return load_as_e32img(*img, path);
    }

    const int ver = kern_->get_epoc_version();
    // A file that is not E32 is taken for a ROM image only if it lies in ROM or the version is 9;
    // otherwise the candidate fails.
    if (f->is_in_rom() || ver == 9) {
        st.seek(0, common::seek_where::beg);
        auto img = loader::parse_romimg(&st, mem_, static_cast<epocver>(ver), skip);
        if (!img) {
            return nullptr;
        }
        // load_as_romimg reads initial data and reference tables through guest addresses, so the
        // image must be present at its linked address first.
        if (ver == 9 && !stage_rom_image_outside_core(&st, img->header.code_address)) {
            return nullptr;
        }
        return load_as_romimg(*img, path, skip);
    }
    return nullptr;
}

kernel::codeseg *lib_manager::load_as_e32img(loader::e32img &img, const guest_path &path) {
    // Besides avoiding a second copy, this ends circular imports: a segment that is still loading
    // is already registered under its name.
    if (auto *cs = find_loaded_by_name(get_e32_codeseg_name_from_path(path))) {
        return cs;
    }
    return import_e32img(&img, path, 0);
}

namespace {
// Undoes what an import made: the segments pushed from `height` on.
void roll_back(kernel_system *kern, std::vector<kernel::codeseg *> &stack, std::size_t height) {
    if (stack.size() <= height) {
        return;
    }
    // Tells whether a segment belongs to the part being removed; lower entries belong to an outer
    // import that is still running.
    const auto doomed = [&](kernel::codeseg *cs) {
        return std::find(stack.begin() + static_cast<std::ptrdiff_t>(height), stack.end(), cs) != stack.end();
    };
    // Segments loaded before this import keep living even when the reference
    // dropped here was their only one: they are held as loading meanwhile.
    std::vector<std::pair<kernel::codeseg *, bool>> kept;
    for (std::size_t i = height; i < stack.size(); i++) {
        for (const auto &dep : stack[i]->get_dependencies()) {
            // Each segment is recorded once. A second record would take the mark set just below
            // for its original state and leave the segment marked as loading.
            if (!doomed(dep.dep) && std::none_of(kept.begin(), kept.end(), [&](auto &k) { return k.first == dep.dep; })) {
                kept.emplace_back(dep.dep, dep.dep->is_loading());
                dep.dep->set_loading(true);
            }
        }
    }
    // All dependencies are cleared before anything is destroyed, because the segments being
    // removed may refer to one another.
    for (std::size_t i = height; i < stack.size(); i++) {
        stack[i]->clear_dependencies();
    }
    // The earlier value is restored rather than false, since the segment may belong to an outer
    // import that has not finished.
    for (auto &[cs, was_loading] : kept) {
        cs->set_loading(was_loading);
    }
    for (std::size_t i = height; i < stack.size(); i++) {
        kern->destroy(stack[i]);
    }
    // Entries below height stay, so the outer import can still roll them back itself.
    stack.resize(height);
}

// A nested import leaves its segments on the stack. If A loads B and then fails on C, A's rollback
// from height 0 removes both A and B. Only the import that began with an empty stack clears the
// marks.
void finish_outermost(std::vector<kernel::codeseg *> &stack, std::size_t height) {
    if (height != 0) {
        return;
    }
    for (auto *cs : stack) {
        cs->set_loading(false);
    }
    stack.clear();
}
} // namespace

kernel::codeseg *lib_manager::import_e32img(loader::e32img *img, const guest_path &path, u32 code_address) {
    if (!img) {
        return nullptr;
    }
    const std::string name = get_e32_codeseg_name_from_path(path);
    // Must come first: the code below uses the header's offsets and import entries without testing
    // them again.
    if (!e32_image_in_bounds(*img, name)) {
        return nullptr;
    }
    const auto &h = img->header;
    const bool first_gen = is_first_gen_layout(*img);

    kernel::codeseg_create_info info;
    info.full_path = path;
    info.uid1 = h.uid1;
    info.uid2 = h.uid2;
    info.uid3 = h.uid3;
    info.code_base = h.code_base;
    info.data_base = h.data_base;
    info.code_size = h.code_size;
    info.data_size = h.data_size;
    info.text_size = h.text_size;
    info.bss_size = h.bss_size;
    info.entry_point = h.entry_point;
    info.export_table = img->exports;
    if (img->has_extended_header) {
        const auto &raw = img->header_extended.security_info;
        std::memcpy(&info.sec_info.secure_id, raw.data(), 4);
        std::memcpy(&info.sec_info.vendor_id, raw.data() + 4, 4);
        std::memcpy(&info.sec_info.caps, raw.data() + 8, 8);
        const u32 ed = img->header_extended.exception_descriptor;
        // The low bit marks a descriptor as present and is not part of the offset: 0x1235 gives
        // 0x1234, while an even value gives 0.
        info.exception_descriptor = (ed & 1) ? ed - 1 : 0;
    }
    if (h.data_size != 0) {
        info.initial_data = img->data.data() + h.data_offset;
    }
    // Points into the image's own buffer, as initial_data does, so img must stay alive and
    // unchanged during the create call.
    info.code_data = img->data.data() + h.code_offset;
    if (first_gen) {
        // These exports are offsets, and adding the code base makes them addresses. The loop
        // changes the copy in info and leaves img->exports as it was.
        for (auto &e : info.export_table) {
            e += h.code_base;
        }
    }
    build_relocation_list(img->code_reloc_section.entries, info.relocation_list, loader::relocate_section::code);
    if (h.data_size != 0 || h.bss_size != 0) {
        build_relocation_list(img->data_reloc_section.entries, info.relocation_list, loader::relocate_section::data);
    }
    // A nonzero address fixes where the code runs, and the descriptor offset becomes an address
    // there. With 0, which load_candidate passes, both are left alone.
    if (code_address != 0) {
        info.code_run_addr = code_address;
        if (info.exception_descriptor != 0) {
            info.exception_descriptor += code_address;
        }
    }

    auto *cs = kern_->create<kernel::codeseg>(name, info);
    if (!cs) {
        LOG_ERROR(kernel, "E32 image loading failed!");
        return nullptr;
    }
    // The segment is marked and pushed before its imports load, so a failure further down can find
    // and remove it. height remembers where this import's share of the stack begins.
    cs->set_loading(true);
    const std::size_t height = import_stack_.size();
    import_stack_.push_back(cs);

    const u8 *code = img->data.data() + h.code_offset;
    const std::string drive_root = root_name(path.utf8(), true);
    u32 iat_index = 0;
    for (const auto &block : img->import_blocks) {
        const std::string dll = get_real_dll_name(block.dll_name);
        kernel::codeseg *dep = nullptr;
        if (!first_gen) {
            // A name with a drive but no folder makes the search use the image's own drive alone.
            // If that finds nothing, the plain name is tried on all drives.
            if (!drive_root.empty()) {
                if (auto p = guest_path::try_from_utf8(drive_root + dll)) {
                    dep = load(*p);
                }
            }
            if (!dep) {
                dep = load(*guest_path::try_from_utf8(dll));
            }
            if (!dep) {
                LOG_ERROR(kernel, "Can't load {}: imported DLL {} not found", name, dll);
                roll_back(kern_, import_stack_, height);
                return nullptr;
            }
        } else {
            // First generation images search by plain name at once, with no preference for their
            // own drive.
            dep = load(*guest_path::try_from_utf8(dll));
            if (!dep) {
                LOG_TRACE(kernel, "Can't find {}", dll);
                roll_back(kern_, import_stack_, height);
                return nullptr;
            }
        }

        kernel::codeseg_dependency_info dep_info;
        dep_info.dep = dep;
        for (u32 entry : block.imports) {
            if (!first_gen) {
                const u32 word = common::load_le<u32>(code + entry);
                // The import word goes in the low half and its code offset in the high half: word
                // 5 at offset 0x120 gives 0x0000012000000005.
                dep_info.fixups.push_back(u64{word} | (u64{entry} << 32));
            } else {
                // Must count exactly as e32_image_in_bounds does, across all blocks, since that is
                // where these slots were checked.
                const u32 offset = h.text_size + 4 * iat_index++;
                dep_info.fixups.push_back(kernel::make_import_fixup(static_cast<u16>(entry & 0xFFFF), 0, offset));
            }
        }
        if (!cs->add_dependency(dep_info)) {
            LOG_ERROR(kernel, "Fail to add a codeseg as dependency!");
            roll_back(kern_, import_stack_, height);
            return nullptr;
        }
    }

    // Runs after every dependency has been added, and before the loading marks are cleared.
    try_apply_patch(cs);
    finish_outermost(import_stack_, height);
    return cs;
}

kernel::codeseg *lib_manager::load_as_romimg(loader::romimg &img, const guest_path &path, bool skip_dependencies) {
    // ROM images are recognised by entry point, not by name. This also ends circular references,
    // because the segment exists before its dependencies are resolved.
    if (auto *existing = kern_->pull_codeseg_by_ep(img.header.entry_point)) {
        return existing;
    }
    const auto &h = img.header;
    // The path is empty when resolve_rom_dependencies found a header but no file entry for it.
    const std::string name = path.empty() ? std::string("codeseg") : get_e32_codeseg_name_from_path(path);

    std::vector<u8> initial;
    if (h.data_size != 0) {
        // The whole range is proven mapped first, which is why the result of read_guest below
        // needs no test. It also refuses a bad size before the buffer is allocated.
        if (guest_bytes_mapped(h.data_address, h.data_size) != h.data_size) {
            LOG_ERROR(kernel, "Initial data of {} at 0x{:X} (0x{:X} bytes) is not mapped", name, h.data_address,
                      h.data_size);
            return nullptr;
        }
        initial.resize(h.data_size);
        read_guest(h.data_address, initial.data(), h.data_size);
    }

    kernel::codeseg_create_info info;
    info.full_path = path;
    info.uid1 = h.uid1;
    info.uid2 = h.uid2;
    info.uid3 = h.uid3;
    info.code_base = h.code_address;
    // Code base and run address are equal because the image is used where it was linked; no
    // relocation list or code bytes are passed.
    info.code_run_addr = h.code_address;
    info.data_base = h.data_bss_linear_base();
    info.data_run_addr = h.data_address;
    info.code_size = h.code_size;
    info.text_size = h.text_size;
    info.data_size = h.data_size;
    info.bss_size = h.bss_size;
    info.entry_point = h.entry_point;
    info.exception_descriptor = h.exception_descriptor();
    info.export_table = img.exports;
    std::memcpy(&info.sec_info.secure_id, h.security_info.data(), 4);
    std::memcpy(&info.sec_info.vendor_id, h.security_info.data() + 4, 4);
    std::memcpy(&info.sec_info.caps, h.security_info.data() + 8, 8);
    // The vector has to outlive the create call, which is given only a pointer into it.
    info.initial_data = initial.empty() ? nullptr : initial.data();

    auto *cs = kern_->create<kernel::codeseg>(name, info);
    if (!cs) {
        return nullptr;
    }
    cs->set_loading(true);
    const std::size_t height = import_stack_.size();
    import_stack_.push_back(cs);

    if (!skip_dependencies) {
        // Dependencies pushed by the failed call sit above height, so the rollback removes them
        // along with this segment.
        if (!resolve_rom_dependencies(cs, img)) {
            roll_back(kern_, import_stack_, height);
            return nullptr;
        }
        try_apply_patch(cs);
    }
    finish_outermost(import_stack_, height);
    return cs;
}

// The table holds two bytes that are not used here, a 16-bit little-endian count and then 4-byte
// entries. Head bytes 00 00 03 00 mean three entries, 12 bytes starting at table + 4. No table or
// a count of 0 is a success.
bool lib_manager::resolve_rom_dependencies(kernel::codeseg *cs, const loader::romimg &img) {
    const u32 table = img.header.words_44[3];
    if (table == 0) {
        return true;
    }
    u8 head[4];
    if (!read_guest(table, head, 4)) {
        LOG_ERROR(kernel, "DLL reference table of {} at 0x{:X} is not mapped", cs->name(), table);
        return false;
    }
    const u32 count = static_cast<u32>(head[2]) | (static_cast<u32>(head[3]) << 8);
    if (count == 0) {
        return true;
    }
    std::vector<u32> entries(count);
    if (!read_guest(table + 4, entries.data(), count * 4)) {
        LOG_ERROR(kernel, "DLL reference table of {} at 0x{:X} runs past its mapping ({} entries)", cs->name(), table,
                  count);
        return false;
    }

    const bool second_gen = !kern_->is_first_generation();
    const auto ver = static_cast<epocver>(kern_->get_epoc_version());
    for (u32 entry : entries) {
        u32 header_addr = 0;
        u32 ep = 0;
        // Second generation entries are addresses of image headers, with the entry point 16 bytes
        // in. First generation entries are the entry points themselves, and the header has to be
        // searched for.
        if (second_gen) {
            if (entry == 0) {
                continue;
            }
            header_addr = entry;
            if (!read_guest(entry + 16, &ep, 4)) {
                LOG_ERROR(kernel, "ROM header at 0x{:X} referenced by {} is not mapped", entry, cs->name());
                return false;
            }
        } else {
            ep = entry;
        }

        if (auto *dep = kern_->pull_codeseg_by_ep(ep)) {
            // The fixup list is empty, so the dependency is recorded without any import slot to
            // patch.
            cs->add_dependency(kernel::codeseg_dependency_info{dep, {}});
            continue;
        }

        if (!second_gen) {
            // Look back for the header's entry-point word; the code address
            // that follows it may hold the same value.
            u32 at = ep & ~3u;
            bool found = false;
            // Steps back one aligned word at a time, for at most 100 words; the lower bound keeps
            // the address from wrapping below 0.
            for (int i = 0; i < 100 && at >= 4; i++, at -= 4) {
                u32 word = 0;
                if (read_guest(at, &word, 4) && word == ep) {
                    found = true;
                    break;
                }
            }
            if (found) {
                // Moves to the first word of a run of equal ones. If offsets 16 and 20 of the
                // header both hold the entry point, the scan above stops at 20 and this loop goes
                // on to 16.
                for (int i = 0; i < 100 && at >= 4; i++) {
                    u32 before = 0;
                    if (!read_guest(at - 4, &before, 4) || before != ep) {
                        break;
                    }
                    at -= 4;
                }
            }
            // An entry whose header cannot be found is logged and left out, while an unmapped
            // header fails the whole load. Below 16 the subtraction that follows would wrap.
            if (!found || at < 16) {
                LOG_ERROR(kernel, "Unable to find DLL image for entry point address: 0x{:X}", ep);
                continue;
            }
            header_addr = at - 16;
        }

        // The header view ends where its mapping does.
        const u32 mapped = guest_bytes_mapped(header_addr, 0xFFFF);
        std::vector<u8> view(mapped);
        if (mapped == 0 || !read_guest(header_addr, view.data(), mapped)) {
            LOG_ERROR(kernel, "ROM header at 0x{:X} referenced by {} is not mapped", header_addr, cs->name());
            return false;
        }
        // The parser works on a copy of at most 0xFFFF bytes, so a header that claims more fails
        // to parse and does not cause reads of unmapped memory.
        common::ro_buf_stream st(view.data(), view.size());
        auto dep_img = loader::parse_romimg(&st, mem_, ver, false);
        if (!dep_img) {
            LOG_ERROR(kernel, "ROM header at 0x{:X} referenced by {} runs past its mapping", header_addr, cs->name());
            return false;
        }

        guest_path dep_path;
        const drive_number rom_drive = get_drive_rom();
        // Only an address is known, so each search folder is asked which of its entries lies
        // there. Folders without a drive are looked up on the ROM drive, and skipped if there is
        // none.
        for (const auto &folder : search_paths_) {
            guest_path dir;
            if (path_has_drive(folder)) {
                dir = folder;
            } else if (rom_drive < drive_count) {
                dir = with_drive(rom_drive, folder.text());
            } else {
                continue;
            }
            // The answer is the entry's name inside the folder.
            if (auto p = io_ ? io_->find_entry_with_address(dir, header_addr) : std::nullopt) {
                // The entry may come back as a rooted path or as a name alone; a name is joined to
                // the folder that was asked.
                dep_path = has_root_dir(p->text(), true) ? *p : guest_path(dir.text() + p->filename().text());
                break;
            }
        }

        // Resolves the dependency's own references in turn. On failure it has already removed its
        // own segments, and the caller removes cs.
        kernel::codeseg *dep = load_as_romimg(*dep_img, dep_path, false);
        if (!dep) {
            return false;
        }
        cs->add_dependency(kernel::codeseg_dependency_info{dep, {}});
    }
    return true;
}

bool lib_manager::stage_rom_image_outside_core(common::ro_stream *stream, u32 code_address) {
    if (!stream || !mem_) {
        return false;
    }
    // Nothing to do when the address is already backed by memory, for instance by an earlier call
    // for the same image.
    if (mem_->get_real_pointer(code_address, -1)) {
        return true;
    }
    const u32 header_size = kern_->get_epoc_version() < 8 ? 100 : 120;
    if (code_address < header_size) {
        LOG_ERROR(kernel, "Can't map a ROM image linked at 0x{:X}", code_address);
        return false;
    }
    // The header sits directly before the code. With a 120-byte header, code at 0x80123478 puts
    // the header at 0x80123400, the chunk base at 0x80100000 and bottom at 0x23400.
    const u32 header_addr = code_address - header_size;
    const u32 base = header_addr & ~0xFFFFFu;
    const u64 size = stream->size();
    const u64 bottom = header_addr - base;
    // Subtracting the base on the right keeps the end of the image inside the 32-bit space without
    // any sum wrapping.
    if (size == 0 || bottom + size > 0xFFFFFFFFull - base) {
        LOG_ERROR(kernel, "Can't map a ROM image linked at 0x{:X}", header_addr);
        return false;
    }
    auto *c = kern_->create<kernel::chunk>(mem_, nullptr, "ROFS image", static_cast<u32>(bottom),
                                          static_cast<u32>(bottom + size), bottom + size, prot::read_write_exec,
                                          kernel::chunk_type::normal, kernel::chunk_access::kernel_mapping,
                                          kernel::chunk_attrib::none, 0, false, base);
    if (!c || !c->model_chunk()) {
        LOG_ERROR(kernel, "Can't map a ROM image linked at 0x{:X}", header_addr);
        if (c) {
            kern_->destroy(c);
        }
        return false;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    stream->seek(0, common::seek_where::beg);
    // A short read or a failed write destroys the chunk, since otherwise the mapping test above
    // would accept a partly filled image next time. On success the chunk stays for the segment to
    // use.
    if (stream->read(bytes.data(), size) != size || !write_guest(header_addr, bytes.data(), static_cast<u32>(size))) {
        kern_->destroy(c);
        return false;
    }
    stream->seek(0, common::seek_where::beg);
    return true;
}

// Returns the host image only if every check passes; nullopt means the guest's own file is used.
// Once the file has been read, each exit leaves it at position 0, because load_candidate goes on
// to parse it.
std::optional<loader::e32img> lib_manager::load_replacement_image(const guest_path &path, file *f) {
    if (!f || replacements_.empty()) {
        return std::nullopt;
    }
    const std::string fname = lower_file_name(path);
    const image_replacement *rep = nullptr;
    // The first entry with a matching name is the only one considered, even if a later check
    // rejects it.
    for (const auto &r : replacements_) {
        std::string n = r.name;
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (n == fname) {
            rep = &r;
            break;
        }
    }
    if (!rep) {
        return std::nullopt;
    }
    if (rep->in_rom) {
        // An entry marked in_rom applies only to the copy on the ROM drive, so a file of the same
        // name on another drive is loaded as it is.
        if (path.empty() || char16_to_drive(path.text()[0]) != get_drive_rom()) {
            return std::nullopt;
        }
    }

    // The UIDs and Qt data come from the file being replaced and are compared below with what the
    // entry expects.
    u32 uid2 = 0, uid3 = 0;
    std::optional<qt_plugin_verification> replaced_qt;
    {
        ro_file_stream st(f);
        st.seek(0, common::seek_where::beg);
        if (loader::is_e32img(&st)) {
            auto img = loader::parse_e32img(&st, false);
            if (!img) {
                st.seek(0, common::seek_where::beg);
                return std::nullopt;
            }
            uid2 = img->header.uid2;
            uid3 = img->header.uid3;
            if (rep->qt_plugin) {
                replaced_qt = find_qt_plugin_verification(reinterpret_cast<const char *>(img->data.data()),
                                                          img->data.size());
            }
        } else {
            st.seek(0, common::seek_where::beg);
            auto img = loader::parse_romimg(&st, mem_, static_cast<epocver>(kern_->get_epoc_version()), false);
            if (!img) {
                st.seek(0, common::seek_where::beg);
                return std::nullopt;
            }
            uid2 = img->header.uid2;
            uid3 = img->header.uid3;
            if (rep->qt_plugin) {
                // The code of a ROM image is read from guest memory, limited to the part that is
                // mapped.
                const u32 n = guest_bytes_mapped(img->header.code_address, img->header.code_size);
                std::vector<u8> code(n);
                if (n && read_guest(img->header.code_address, code.data(), n)) {
                    replaced_qt = find_qt_plugin_verification(reinterpret_cast<const char *>(code.data()), n);
                }
            }
        }
        st.seek(0, common::seek_where::beg);
    }

    // A zero UID in the entry means no condition, so an entry with both at zero matches by name
    // alone.
    if ((rep->uid2 && rep->uid2 != uid2) || (rep->uid3 && rep->uid3 != uid3)) {
        return std::nullopt;
    }
    if (rep->qt_plugin && !replaced_qt) {
        return std::nullopt;
    }

    const auto host = host_path::try_from_utf8(rep->host_path);
    if (!host) {
        return std::nullopt;
    }
    common::ro_std_file_stream rs(*host);
    if (!rs.valid()) {
        return std::nullopt;
    }
    auto img = loader::parse_e32img(&rs, true);
    if (!img) {
        return std::nullopt;
    }
    if (rep->qt_plugin) {
        auto mine = find_qt_plugin_verification(reinterpret_cast<const char *>(img->data.data()), img->data.size());
        // The replaced plugin's data stands in for the guest's Qt: if the old plugin says 4.6 and
        // the replacement 4.7, the original is kept.
        if (!mine || !qt_accepts_plugin(*replaced_qt, *mine)) {
            LOG_INFO(kernel, "Qt of {} would reject its replacement plugin, keeping the original", fname);
            return std::nullopt;
        }
    }
    LOG_TRACE(kernel, "Loading {} in place of {}", rep->host_path, path);
    return img;
}

// Only version 9 needs the probe; the other versions are settled at once as true. The answer is
// stored so later calls do not load euser.dll again.
bool lib_manager::is_dll_tls_keyed_by_uid() {
    if (dll_tls_by_uid_) {
        return *dll_tls_by_uid_;
    }
    if (kern_->get_epoc_version() != 9) {
        dll_tls_by_uid_ = true;
        return true;
    }
    kernel::codeseg *euser = load(guest_path(u"Z:\\sys\\bin\\euser.dll"));
    if (!euser) {
        // Not stored, so the question is asked again once the library can be loaded.
        return false;
    }
    // The presence of export 2177 decides; its address is not used.
    dll_tls_by_uid_ = euser->lookup_no_relocate(2177) != 0;
    return *dll_tls_by_uid_;
}

} // namespace tavrin::hle
