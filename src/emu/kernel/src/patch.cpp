/*
 * Leads exports of guest libraries into patch DLLs described by .map files. Loading reads the maps
 * into descriptions with routes, places each DLL's code once in guest memory, then patches the
 * targets that were waiting and loads the targets by name. A code segment is matched by name,
 * place and uids, and is queued if its DLL isn't in yet. Patching redirects the export table, and
 * for a library at a fixed place the code at each export as well. Descriptions and DLL paths are
 * parallel lists, and the queue refers to them by index.
 */
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>

#include <common/buffer.h>
#include <common/fileutils.h>
#include <common/ini.h>
#include <common/log.h>
#include <cpu/arm.h>
#include <mem/mem.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace tavrin::hle {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Versions 2 and 3 share a suffix. A number without a case, such as 4 or 7, gives an empty string,
// so the name tried for it ends in "_.dll".
const char *patch_suffix(int v) {
    switch (v) {
    case 2:
    case 3:
        return "v6";
    case 5:
        return "v80";
    case 6:
        return "v81a";
    case 8:
        return "v81b";
    case 9:
        return "v91";
    case 10:
        return "v93fp1";
    case 11:
        return "v93fp2";
    case 12:
        return "v94";
    case 13:
        return "v95";
    case 14:
        return "v100";
    default:
        return "";
    }
}

// Each entry becomes a pair: the key is the export number in the patch DLL, the value the export
// number in the target that it takes over. An entry without a plain value is skipped.
void add_routes(common::ini_section *sec, std::vector<std::pair<u32, u32>> &routes) {
    for (const auto &child : sec->children()) {
        auto *pair = child->get_as<common::ini_pair>();
        if (!pair || pair->get_value_count() == 0) {
            continue;
        }
        auto *value = pair->values()[0]->get_as<common::ini_value>();
        if (!value) {
            continue;
        }
        routes.emplace_back(pair->key_as<u32>(), value->get_as_native<u32>());
    }
}

common::ini_section *find_section(common::ini_file &ini, const char *name) {
    auto node = ini.find(name);
    return node ? node->get_as<common::ini_section>() : nullptr;
}

std::optional<host_path> choose_patch_dll(const host_path &folder, const std::string &base, int ver,
                                          const std::string &map_name) {
    // The search goes upwards from the running version but doesn't cross from 6 to 7. With base
    // "foo" and version 9 it tries foo_v91.dll, then foo_v93fp1.dll and so on to foo_v100.dll, and
    // last foo_general.dll. Up to version 6 there is no general fallback.
    const int last = ver <= 6 ? 6 : 14;
    for (int i = ver; i <= last; i++) {
        const host_path cand = folder.join(base + "_" + patch_suffix(i) + ".dll");
        if (common::exists(cand)) {
            LOG_TRACE(kernel, "Using dll {} as patch dll for map file {}", cand, map_name);
            return cand;
        }
    }
    if (ver <= 6) {
        LOG_TRACE(kernel, "No ZUV1 patch DLL for {}", map_name);
        return std::nullopt;
    }
    const host_path general = folder.join(base + "_general.dll");
    if (common::exists(general)) {
        LOG_TRACE(kernel, "Using general DLL {} as patch DLL for map file {}", general, map_name);
        return general;
    }
    LOG_ERROR(kernel, "Can't find suitable patch DLL for map {}", map_name);
    return std::nullopt;
}

// The bytes a redirection may cover at an export of a library that runs in
// place: up to the nearest export above it or the end of the library's text.
// An export outside the text is no function of this library.
u32 room_at(const kernel::codeseg &target, u32 at) {
    const u32 code = target.get_code_load_addr();
    const u32 text = target.get_text_size();
    // A text size of 0 or one larger than the code is no usable bound, so the whole code size is
    // taken instead.
    const u32 size = (text != 0 && text <= target.get_code_size()) ? text : target.get_code_size();
    // Summed in 64 bits so that a segment ending at the top of the address space doesn't wrap to a
    // low end.
    const u64 end = u64{code} + size;
    if (at < code || at >= end) {
        return 0;
    }
    u64 bound = end;
    for (const u32 entry : target.raw_export_table()) {
        // Table entries carry the Thumb flag in bit 0, which is no part of the address. For an
        // export at 0x1010 with the next entry 0x1019, the bound is 0x1018 and the room 8 bytes.
        // An alias at the same address doesn't count as a neighbour, or the room would be 0.
        const u64 other = entry & ~1u;
        if (other > at && other < bound) {
            bound = other;
        }
    }
    return static_cast<u32>(bound - at);
}

// An ARM B from at to dest: it reaches 32 MB either way and cannot change to
// Thumb code (a BLX would lose the caller's return address).
std::optional<u32> arm_branch(u32 at, u32 dest) {
    // In ARM state PC reads as the instruction's address plus 8. From 0x1000 to 0x2000 the offset
    // is 0xFF8, or 0x3FE words, which gives 0xEA0003FE.
    const s64 offset = s64{dest} - (s64{at} + 8);
    if ((dest & 3) || offset < -(s64{1} << 25) || offset >= (s64{1} << 25)) {
        return std::nullopt;
    }
    return 0xEA000000u | (static_cast<u32>(offset >> 2) & 0x00FFFFFFu);
}

} // namespace

void lib_manager::load_patch_libraries(const host_path &folder) {
    auto it = common::make_directory_iterator(folder, "*.map");
    if (!it || !it->is_valid()) {
        return;
    }
    std::vector<std::string> maps;
    common::dir_entry entry;
    while (it->next_entry(entry) == 0) {
        const std::string n = entry.name.string();
        // The length test rejects a file called just ".map", which would leave an empty target
        // name.
        if (n.size() > 4 && lower(n.substr(n.size() - 4)) == ".map") {
            maps.push_back(n);
        }
    }
    // Host listings come in no fixed order.
    std::sort(maps.begin(), maps.end());

    // The old set is dropped only once the folder has been listed, so an unreadable folder leaves
    // earlier patches as they were.
    patches_.clear();
    patch_paths_.clear();
    replacements_.clear();

    const int ver = kern_->get_epoc_version();
    for (const auto &map_file : maps) {
        // "foo.dll.map" describes the target "foo.dll". Unless the map names a source, the patch
        // DLL's base name is then "foo".
        const std::string target = map_file.substr(0, map_file.size() - 4);
        const host_path map_path = folder.join(map_file);
        common::ini_file ini;
        if (ini.load(map_path) == -1) {
            LOG_WARN(kernel, "Can't read patch map {}", map_path);
            continue;
        }
        common::ini_section *req = find_section(ini, "requirements");
        if (req && req->node_exists("host-tls") && ver < 10) {
            continue;
        }

        patch_info desc;
        desc.name = target;
        bool replace = false;
        bool qt = false;
        if (req) {
            // A uid left at 0 makes no demand: try_apply_patch compares uids only when the
            // description's is nonzero.
            u32 v = 0;
            if (req->get("uid2", &v, 1, 0) >= 1) {
                desc.uid2 = v;
            }
            v = 0;
            if (req->get("uid3", &v, 1, 0) >= 1) {
                desc.uid3 = v;
            }
            desc.in_rom = req->node_exists("inrom");
            replace = req->node_exists("replace");
            qt = req->node_exists("qt-plugin");
        } else {
            LOG_TRACE(kernel, "Patch {} has no hard requirements", map_path);
        }

        // A map that replaces a whole image needs no routes. Any other map must bring at least one
        // route, from the shared section or from the running version's, or it is dropped.
        if (!replace) {
            if (auto *shared = find_section(ini, "shared")) {
                add_routes(shared, desc.routes);
            } else {
                LOG_TRACE(kernel, "Shared section not found for patch DLL {}", map_path);
            }
            const char *ver_name = epocver_to_string(static_cast<epocver>(ver));
            common::ini_section *own = ver_name ? find_section(ini, ver_name) : nullptr;
            if (own) {
                add_routes(own, desc.routes);
            } else {
                LOG_TRACE(kernel, "Seperate section not found for epoc version {} of patch DLL {}", ver, map_path);
            }
            if (desc.routes.empty()) {
                continue;
            }
        }

        std::string base;
        std::vector<std::string> source(1);
        // A named source lets maps for several targets use one patch DLL, which the loop further
        // down then loads just once.
        if (ini.get("source", source) >= 1 && !source[0].empty()) {
            base = source[0];
        } else {
            const std::size_t dot = target.rfind('.');
            base = dot == std::string::npos ? target : target.substr(0, dot);
        }
        auto dll = choose_patch_dll(folder, base, ver, map_path.string());
        if (!dll) {
            continue;
        }
        if (replace) {
            replacements_.push_back(image_replacement{target, dll->string(), desc.uid2, desc.uid3, desc.in_rom, qt});
        } else {
            // Both lists must grow together: the loading loop finds the path of patch i at index
            // i.
            patches_.push_back(std::move(desc));
            patch_paths_.push_back(dll->string());
        }
    }

    // The patch DLLs' own imports are opened without host files replacing
    // ROM entries.
    const int saved_mode = extra_mode_;
    extra_mode_ = 0;
    std::map<std::string, kernel::codeseg *> loaded;
    for (std::size_t i = 0; i < patches_.size(); i++) {
        const std::string &path = patch_paths_[i];
        auto done = loaded.find(path);
        if (done != loaded.end()) {
            patches_[i].patch = done->second;
            continue;
        }
        // The entry is made before the load is tried. If the load fails, later descriptions with
        // the same path find the null and don't try again.
        loaded[path] = nullptr;
        const auto host = host_path::try_from_utf8(path);
        if (!host) {
            continue;
        }
        common::ro_std_file_stream st(*host);
        if (!st.valid()) {
            continue;
        }
        auto img = loader::parse_e32img(&st, true);
        if (!img) {
            LOG_ERROR(kernel, "Patch DLL {} is not a valid E32 image", path);
            continue;
        }
        const u32 code_size = img->header.code_size;
        // Added in 64 bits, so a huge offset in the header can't wrap and pass the test. Without
        // this check the copy below would read past the end of the image.
        if (code_size == 0 || u64{img->header.code_offset} + code_size > img->data.size()) {
            LOG_ERROR(kernel, "Code of patch DLL {} lies outside its image", path);
            continue;
        }
        auto *c = kern_->create<kernel::chunk>(mem_, nullptr, "", 0, code_size, code_size, prot::read_write_exec,
                                              kernel::chunk_type::normal, kernel::chunk_access::kernel_mapping,
                                              kernel::chunk_attrib::anonymous);
        if (!c || !c->model_chunk()) {
            LOG_ERROR(kernel, "Can't make the code chunk of patch DLL {}", path);
            if (c) {
                kern_->destroy(c);
            }
            continue;
        }
        const u32 base = c->base(nullptr);
        // Moves each export from the address the DLL was linked for to where its code now lies.
        // With a code base of 0x8000 and a chunk at 0x50000000, 0x8124 becomes 0x50000124.
        for (auto &e : img->exports) {
            e += base - img->header.code_base;
        }
        write_guest(base, img->data.data() + img->header.code_offset, code_size);

        const auto guest_name = guest_path::try_from_utf8(host->filename().string());
        kernel::codeseg *cs = guest_name ? import_e32img(&*img, *guest_name, base) : nullptr;
        // Without a code segment nothing would use the chunk, so it is given back. On success it
        // stays, as the patch code runs from it.
        if (!cs) {
            kern_->destroy(c);
            continue;
        }
        cs->attach(nullptr, true);
        cs->unmark();
        // The code was written as data, so the CPU must be told before it runs anything from this
        // range.
        if (auto *cpu = kern_->get_cpu()) {
            cpu->imb_range(base, code_size);
        }
        loaded[path] = cs;
        patches_[i].patch = cs;
    }
    // Failures inside the loop only continue with the next DLL, so the mode is put back after them
    // too.
    extra_mode_ = saved_mode;

    // Comes after the loop because the waiting targets need the patch pointers it filled in.
    apply_pending_patches();
    apply_trick_or_treat_algo();
}

// The first description that fits wins, with names compared regardless of case. True also covers a
// target that was merely queued because its DLL isn't loaded yet.
bool lib_manager::try_apply_patch(kernel::codeseg *cs) {
    if (!cs) {
        return false;
    }
    const std::string name = lower(cs->name());
    for (std::size_t i = 0; i < patches_.size(); i++) {
        const auto &desc = patches_[i];
        if (lower(desc.name) != name) {
            continue;
        }
        if (desc.in_rom && !cs->is_code_fixed()) {
            continue;
        }
        if ((desc.uid2 && desc.uid2 != cs->get_uid2()) || (desc.uid3 && desc.uid3 != cs->get_uid3())) {
            continue;
        }
        if (desc.patch) {
            patch_codeseg(cs, desc.patch, desc.routes);
        } else {
            // Kept by id, not by pointer: the segment may be gone when the queue is worked
            // through, and the lookup there then finds nothing.
            pending_patches_.emplace_back(cs->unique_id(), i);
        }
        return true;
    }
    return false;
}

// In each route the first number is an export of the patch, the second one of the target. Code at
// a fixed place is rewritten as well as the table, since callers inside the firmware branch to it
// directly and never consult the table.
void lib_manager::patch_codeseg(kernel::codeseg *target, kernel::codeseg *patch,
                                const std::vector<std::pair<u32, u32>> &routes) {
    if (!target || !patch) {
        return;
    }
    const u64 uid = target->unique_id();
    if (target->is_code_fixed()) {
        for (const auto &[a, b] : routes) {
            if (b == 0) {
                LOG_ERROR(kernel, "Export should not have the value of 0!");
                continue;
            }
            // Redirected or refused before: the entry now names the patch's
            // own code, or stays the firmware's.
            if (target->is_export_patched(b) || refused_routes_.count({uid, b})) {
                continue;
            }
            const u32 dest = patch->lookup(nullptr, a);
            const u32 src = target->lookup(nullptr, b);
            // Bit 0 of the looked-up address tells Thumb from ARM. It is stripped for writing, but
            // src keeps it.
            const u32 at = src & ~1u;
            if (at == 0 || !mem_ || !mem_->get_real_pointer(at, -1)) {
                LOG_WARN(kernel, "Unable to patch export {} of {} due to export not exist", a, patch->name());
                continue;
            }
            const bool thumb = (src & 1) != 0;
            // The ARM jump is one instruction and a literal, 8 bytes. The Thumb one needs two
            // halfwords ahead of that, 12 bytes, and one more to reach a word boundary if the
            // export lies off one, 14 bytes.
            const u32 jump_size = thumb ? ((at & 2) ? 14 : 12) : 8;
            const u32 trap_size = thumb ? 2 : 4;
            // An ARM export off a word boundary is no ARM code to jump from.
            const u32 room =
                (!thumb && (at & 3)) ? 0 : std::min(room_at(*target, at), guest_bytes_mapped(at, jump_size));

            if (room < trap_size) {
                // The firmware's own code still calls what follows: leave the
                // export whole, table entry included.
                refused_routes_.insert({uid, b});
                LOG_WARN(kernel, "No room at export {} of {} to lead into {}: it stays the firmware's", b,
                         target->name(), patch->name());
                continue;
            }
            // With too little room for the full jump, an ARM export tries a single branch. With 4
            // bytes of room and an aligned ARM destination 1 MB away it gets the B; if the
            // destination is Thumb or too far, it gets the SVC. A Thumb export goes straight to
            // the SVC.
            const std::optional<u32> branch = thumb ? std::nullopt : arm_branch(at, dest);
            if (room < jump_size && branch) {
                write_guest(at, &*branch, 4);
            } else if (room < jump_size) {
                // The SVC instruction has no space for a destination, so the pair is remembered
                // here under the export's address with its Thumb bit.
                trampolines_.emplace(src, dest);
                if (thumb) {
                    const u16 svc = 0xDFFF;
                    write_guest(at, &svc, 2);
                } else {
                    const u32 svc = 0xEF0000FF;
                    write_guest(at, &svc, 4);
                }
            } else if (!thumb) {
                // LDR PC, [PC, #-4]: PC reads as at + 8, so the word at at + 4 is loaded, which is
                // dest. Unlike the B, this reaches the whole address space and, from ARMv5T on,
                // enters Thumb code when bit 0 of dest is set.
                const u32 jump[2] = {0xE51FF004, dest};
                write_guest(at, jump, 8);
            } else {
                // BX PC; NOP; then ARM LDR PC, [PC, #-4] and the literal: the
                // stack is left as the caller made it.
                u8 bytes[14];
                u32 n = 0;
                const auto put16 = [&](u16 v) {
                    std::memcpy(bytes + n, &v, 2);
                    n += 2;
                };
                const auto put32 = [&](u32 v) {
                    std::memcpy(bytes + n, &v, 4);
                    n += 4;
                };
                // BX PC must stand on a word boundary, as PC reads 4 bytes ahead and the ARM code
                // has to begin exactly there. For 0x1002 the padding NOP lies at 0x1002, BX PC at
                // 0x1004, the LDR at 0x1008 and the literal at 0x100C.
                if (at & 2) {
                    put16(0x46C0);
                }
                put16(0x4778);
                put16(0x46C0);
                put32(0xE51FF004);
                put32(dest);
                write_guest(at, bytes, n);
            }
            if (auto *cpu = kern_->get_cpu()) {
                cpu->imb_range(at, std::min(room, jump_size));
            }
        }
    }
    // The table changes only after the code has been rewritten, because the loop above looks up
    // the target's old entries to find where to write. Refused exports keep their entry.
    for (const auto &[a, b] : routes) {
        if (!refused_routes_.count({uid, b})) {
            target->set_export(b, patch->lookup(nullptr, a));
        }
    }
    target->set_patched();
    target->set_entry_point_disabled();
}

// Skips entries whose patch DLL failed to load or whose target no longer exists.
void lib_manager::apply_pending_patches() {
    for (const auto &[uid, index] : pending_patches_) {
        if (index >= patches_.size() || !patches_[index].patch) {
            continue;
        }
        auto *target = kern_->get_by_id<kernel::codeseg>(kernel::object_type::codeseg, uid);
        if (!target) {
            continue;
        }
        patch_codeseg(target, patches_[index].patch, patches_[index].routes);
    }
}

void lib_manager::apply_trick_or_treat_algo() {
    // A copy: a load may patch and thereby touch the descriptions.
    std::vector<std::string> names;
    for (const auto &desc : patches_) {
        names.push_back(desc.name);
    }
    for (const auto &n : names) {
        const auto path = guest_path::try_from_utf8(n);
        // A name that isn't a valid guest path or has more to it than a file name is passed over.
        // The result of the load is not looked at, so a target that can't be loaded doesn't stop
        // the rest.
        if (!path || !is_bare_file_name(n)) {
            continue;
        }
        load(*path);
    }
}

} // namespace tavrin::hle
