/*
 * Picks the system call table and library search folders for the emulated version, then routes
 * each system call to its handler and each patched-code jump to its target. The constructor passes
 * the manager to one registration function, and call_svc later looks numbers up in the resulting
 * map. Number 0xFF bypasses that map and goes to the trampolines. The guest memory functions walk
 * page by page, and the loading code depends on them. The remaining helpers normalise module
 * names, pack relocations, compare Qt plugin data and read identity fields from image headers.
 */
#include <kernel/call_lock.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/svc_registration.h>

#include <common/buffer.h>
#include <common/log.h>
#include <mem/mem.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace tavrin::hle {

namespace {
std::string ascii_lower(std::string s) {
    // std::tolower is undefined for negative values, so the lambda takes unsigned char to cover
    // bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
} // namespace

lib_manager::lib_manager(kernel_system *kern, io_system *io, memory_system *mem)
    : kern_(kern)
    , io_(io)
    , mem_(mem) {
    const int ver = kern_->get_epoc_version();
    switch (ver) {
    case 2:
    case 3:
        epoc::register_epocv6(*this);
        break;
    case 4:
    case 5:
        epoc::register_epocv80(*this);
        break;
    case 6:
        epoc::register_epocv81a(*this);
        break;
    case 9:
        epoc::register_epocv91(*this);
        break;
    case 10:
    case 11:
        epoc::register_epocv93(*this);
        break;
    case 12:
        epoc::register_epocv94(*this);
        break;
    case 13:
    case 14:
        epoc::register_epocv10(*this);
        break;
    default:
        // epocu6, epoc81b and anything unknown: no executive calls.
        break;
    }

    // These folders carry no drive, so a search tries each of them on every mounted drive. Their
    // order is the search order: for version 6 and below, Libs is exhausted on all drives before
    // Programs is tried.
    if (ver > 6) {
        search_paths_.push_back(guest_path(u"\\Sys\\Bin\\"));
        extra_mode_ = open_mode_prefer_host;
    } else {
        search_paths_.push_back(guest_path(u"\\System\\Libs\\"));
        search_paths_.push_back(guest_path(u"\\System\\Programs\\"));
        search_paths_.push_back(guest_path(u"\\System\\Fep\\"));
        extra_mode_ = 0;
    }
}

lib_manager::~lib_manager() = default;

// The first registration of a number wins. A second one returns false and leaves the earlier
// function in place.
bool lib_manager::register_svc(u32 number, epoc_import_func func) {
    return svc_funcs_.emplace(number, std::move(func)).second;
}

// Returns false only when the number has no entry. The lock is taken before the map is read, and
// the guard releases it on every return path.
bool lib_manager::call_svc(u32 number) {
    const std::lock_guard<std::mutex> guard(kern_->kern_lock);
    const kernel::call_lock_scope held(kern_->kern_lock);
    // Tested before the lookup, so a function registered under 0xFF would not be reached from
    // here.
    if (number == 0xFF) {
        jump_trampoline_through_svc();
        return true;
    }
    auto it = svc_funcs_.find(number);
    if (it == svc_funcs_.end()) {
        LOG_ERROR(kernel, "Unimplement system call: 0x{:X}!", number);
        return false;
    }
    const auto *settings = kern_->get_settings();
    if (settings && settings->log_svc) {
        LOG_TRACE(kernel, "Calling SVC 0x{:x} {}", number, it->second.name);
    }
    it->second.func(kern_, kern_->crr_process(), kern_->get_cpu());
    return true;
}

void lib_manager::jump_trampoline_through_svc() {
    arm::core *cpu = kern_->get_cpu();
    if (!cpu) {
        return;
    }
    constexpr u32 thumb_bit = 0x20;
    const u32 pc = cpu->get_pc();
    const bool thumb = (cpu->get_cpsr() & thumb_bit) != 0;
    // The PC is already past the SVC instruction, which takes 2 bytes in Thumb and 4 in ARM. Bit 0
    // of the key marks Thumb: PC 0x1002 in Thumb gives key 0x1001, and PC 0x1004 in ARM gives key
    // 0x1000.
    const u32 key = thumb ? ((pc - 2) | 1) : (pc - 4);

    u32 target = 0;
    auto it = trampolines_.find(key);
    kernel::process *pr = kern_->crr_process();
    // Hooks are keyed by address and process, so without a current process none can match. A plain
    // trampoline at the same key takes precedence over a hook.
    auto hook = pr ? trampoline_hooks_.find({key, pr->unique_id()}) : trampoline_hooks_.end();
    if (it != trampolines_.end()) {
        target = it->second;
    } else if (hook != trampoline_hooks_.end()) {
        // A copy: the hook may add or remove hooks.
        const auto run = hook->second;
        // PC and CPSR stay as the hook leaves them; the state switch below is for plain jumps.
        run(cpu);
        return;
    } else {
        LOG_ERROR(kernel, "Unable to find jump for patched address 0x{:X} (impossible)", key);
        // With no jump known, execution returns to the caller through LR.
        target = cpu->get_lr();
    }
    u32 cpsr = cpu->get_cpsr();
    // Bit 0 of the target selects Thumb or ARM, as with BX, and is cleared before the address goes
    // into PC.
    cpsr = (target & 1) ? (cpsr | thumb_bit) : (cpsr & ~thumb_bit);
    cpu->set_cpsr(cpsr);
    cpu->set_pc(target & ~1u);
}

// One address can carry different hooks in different processes. A second hook for the same pair is
// refused with false.
bool lib_manager::add_trampoline_hook(u32 address, u64 process_uid, std::function<void(arm::core *)> hook) {
    return trampoline_hooks_.emplace(std::pair{address, process_uid}, std::move(hook)).second;
}

void lib_manager::remove_trampoline_hook(u32 address, u64 process_uid) {
    trampoline_hooks_.erase({address, process_uid});
}

void lib_manager::forget_trampoline_hooks(u64 process_uid) {
    std::erase_if(trampoline_hooks_, [process_uid](const auto &entry) { return entry.first.second == process_uid; });
}

// The newest folder goes to the front, so it is searched first. pop_search_folder removes whatever
// is at the front, so pushes and pops must nest; an extra pop would drop one of the constructor's
// folders.
void lib_manager::push_search_folder(const guest_path &folder) { search_paths_.insert(search_paths_.begin(), folder); }

void lib_manager::pop_search_folder() {
    if (!search_paths_.empty()) {
        search_paths_.erase(search_paths_.begin());
    }
}

drive_number lib_manager::get_drive_rom() {
    if (rom_drive_ < drive_count) {
        return rom_drive_;
    }
    if (!io_) {
        return static_cast<drive_number>(27);
    }
    // Scans from Z down, so the highest ROM drive letter wins. Only a hit is stored, which lets a
    // call made before the ROM is mounted be repeated later with success.
    for (int d = drive_z; d >= drive_a; d--) {
        auto entry = io_->get_drive_entry(static_cast<drive_number>(d));
        if (entry && entry->media_type == drive_media::rom) {
            rom_drive_ = static_cast<drive_number>(d);
            return rom_drive_;
        }
    }
    return static_cast<drive_number>(27);
}

system *lib_manager::get_sys() { return kern_->get_system(); }

// Copies page by page because neighbouring guest pages need not be neighbours in host memory. With
// 0x1000-byte pages, 0x20 bytes at 0x1FF0 become two copies of 0x10. A size of zero succeeds even
// without a memory system.
bool lib_manager::read_guest(u32 addr, void *dst, u32 size) {
    if (!mem_ || size == 0) {
        return size == 0;
    }
    const u32 page = mem_->get_page_size();
    u8 *out = static_cast<u8 *>(dst);
    // Check every page first so that nothing is half-read.
    for (u64 at = addr; at < u64{addr} + size; at = (at & ~u64{page - 1}) + page) {
        // The cursor has 64 bits, so a range running past the top of the 32-bit space fails here
        // and does not wrap to address 0.
        if (at > 0xFFFFFFFFull || !mem_->get_real_pointer(static_cast<u32>(at), -1)) {
            return false;
        }
    }
    for (u64 at = addr; at < u64{addr} + size;) {
        const u64 next = std::min<u64>((at & ~u64{page - 1}) + page, u64{addr} + size);
        std::memcpy(out + (at - addr), mem_->get_real_pointer(static_cast<u32>(at), -1), next - at);
        at = next;
    }
    return true;
}

bool lib_manager::write_guest(u32 addr, const void *src, u32 size) {
    if (!mem_ || size == 0) {
        return size == 0;
    }
    const u32 page = mem_->get_page_size();
    const u8 *in = static_cast<const u8 *>(src);
    // The whole range is checked before the first copy, so a refused write leaves guest memory
    // unchanged.
    for (u64 at = addr; at < u64{addr} + size; at = (at & ~u64{page - 1}) + page) {
        if (at > 0xFFFFFFFFull || !mem_->get_real_pointer(static_cast<u32>(at), -1)) {
            return false;
        }
    }
    for (u64 at = addr; at < u64{addr} + size;) {
        const u64 next = std::min<u64>((at & ~u64{page - 1}) + page, u64{addr} + size);
        std::memcpy(mem_->get_real_pointer(static_cast<u32>(at), -1), in + (at - addr), next - at);
        at = next;
    }
    return true;
}

// Counts the bytes mapped without a gap from addr, at most limit. Address 0 counts as unmapped.
// With 0x1000-byte pages and only the first one mapped, addr 0x1F00 and limit 0x400 give 0x100.
u32 lib_manager::guest_bytes_mapped(u32 addr, u32 limit) {
    if (!mem_ || addr == 0) {
        return 0;
    }
    const u32 page = mem_->get_page_size();
    u64 at = addr;
    const u64 end = u64{addr} + limit;
    while (at < end && at <= 0xFFFFFFFFull && mem_->get_real_pointer(static_cast<u32>(at), -1)) {
        at = (at & ~u64{page - 1}) + page;
    }
    // The last page step can pass the requested end, so the cursor is clipped first.
    return static_cast<u32>(std::min<u64>(at, end) - addr);
}

// Loaded segments are matched by this name, so two paths that differ only in folder or letter case
// refer to the same segment.
std::string get_e32_codeseg_name_from_path(const guest_path &path) {
    std::string name = ascii_lower(path.filename().utf8());
    if (!name.empty() && name.back() == '\0') {
        name.pop_back();
    }
    return name;
}

// Cuts the decoration from an import name: "euser{000a0000}[100039e5].dll" becomes "euser.dll". An
// extension counts only when it follows the cut, so "a.b{1}" becomes "a.b.dll".
std::string get_real_dll_name(std::string name) {
    std::size_t cut = name.find('{');
    if (cut == std::string::npos) {
        cut = name.rfind('[');
    }
    if (cut == std::string::npos) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && dot > cut) ? name.substr(dot) : std::string(".dll");
    return name.substr(0, cut) + ext;
}

void build_relocation_list(const std::vector<loader::e32_reloc_entry> &entries, std::vector<u64> &out,
                           loader::relocate_section section) {
    for (const auto &block : entries) {
        for (u16 rel : block.rels_info) {
            const u64 offset = static_cast<u32>(block.base + (rel & 0xFFFu));
            const u64 type = rel >> 12;
            // Packs the offset in the low 32 bits, the type at bit 44 and the section at bit 48.
            // Base 0x2000 with entry 0x3014 gives offset 0x2014 and type 3. Results are appended,
            // so code and data can share one list.
            out.push_back(offset | (type << 44) | (static_cast<u64>(static_cast<u32>(section)) << 48));
        }
    }
}

// Reads key=value lines after the marker up to a NUL or the end of the data. Only a missing marker
// gives nullopt; absent keys keep their defaults and unknown ones are ignored.
std::optional<qt_plugin_verification> find_qt_plugin_verification(const char *data, std::size_t size) {
    static constexpr char marker[] = "pattern=QT_PLUGIN_VERIFICATION_DATA\n";
    constexpr std::size_t marker_size = sizeof(marker) - 1;
    if (!data || size < marker_size) {
        return std::nullopt;
    }
    const char *end = data + size;
    const char *found = std::search(data, end, marker, marker + marker_size);
    if (found == end) {
        return std::nullopt;
    }
    const char *text = found + marker_size;
    const char *text_end = std::find(text, end, '\0');

    qt_plugin_verification ver;
    while (text < text_end) {
        const char *line_end = std::find(text, text_end, '\n');
        const std::string line(text, line_end);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string key = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            if (key == "version") {
                unsigned major = 0, minor = 0, patch = 0;
                std::sscanf(value.c_str(), "%u.%u.%u", &major, &minor, &patch);
                // "4.7.3" becomes 0x040703. Parts that sscanf does not find stay 0.
                ver.version = ((major & 0xFFu) << 16) | ((minor & 0xFFu) << 8) | (patch & 0xFFu);
            } else if (key == "debug") {
                ver.debug = (value == "true");
            } else if (key == "buildkey") {
                ver.build_key = value;
            }
        }
        text = (line_end < text_end) ? line_end + 1 : text_end;
    }
    return ver;
}

// The patch number is ignored: a 4.7.3 host accepts 4.6.0 and 4.7.4 but not 4.8.0, given equal
// debug flags and build keys.
bool qt_accepts_plugin(const qt_plugin_verification &host_side, const qt_plugin_verification &plugin) {
    const u32 host_major = host_side.version >> 16;
    const u32 plugin_major = plugin.version >> 16;
    const u32 host_minor = (host_side.version >> 8) & 0xFF;
    const u32 plugin_minor = (plugin.version >> 8) & 0xFF;
    return host_major == plugin_major && host_minor >= plugin_minor && host_side.debug == plugin.debug &&
           host_side.build_key == plugin.build_key;
}

// Keeps a name from steering a lookup out of the folder it is joined to. Two adjacent dots are
// refused anywhere, even in "a..b.dll".
bool is_bare_file_name(const std::string &name) {
    if (name.empty()) {
        return false;
    }
    return name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

} // namespace tavrin::hle

namespace tavrin::epoc {

namespace {
void fill_security(security_info &info, const std::array<u8, 16> &raw) {
    std::memcpy(&info.secure_id, raw.data(), 4);
    std::memcpy(&info.vendor_id, raw.data() + 4, 4);
    std::memcpy(&info.caps, raw.data() + 8, 8);
}
} // namespace

// A nonzero parser result is passed on and info is left untouched.
int get_image_info_from_stream(common::ro_stream *stream, lib_info &info) {
    loader::e32img_header header;
    loader::e32img_header_extended extended;
    u32 uncompressed = 0;
    epocver ver{};
    const int result = loader::parse_e32img_header(stream, header, extended, uncompressed, ver);
    if (result != 0) {
        return result;
    }
    info.module_version = header.module_version;
    info.uid1 = header.uid1;
    info.uid2 = header.uid2;
    info.uid3 = header.uid3;
    fill_security(info.sec_info, extended.security_info);
    return 0;
}

// Searches and parses without creating a code segment, so asking about an image does not load it.
bool get_image_info(hle::lib_manager *mngr, const guest_path &path, lib_info &info) {
    LOG_TRACE(kernel, "Get Info of {}", path);
    auto [e32, rom] = mngr->try_search_and_parse(path);
    if (e32) {
        info.module_version = e32->header.module_version;
        info.uid1 = e32->header.uid1;
        info.uid2 = e32->header.uid2;
        info.uid3 = e32->header.uid3;
        fill_security(info.sec_info, e32->header_extended.security_info);
        return true;
    }
    if (rom) {
        const auto &h = rom->header;
        info.uid1 = h.uid1;
        info.uid2 = h.uid2;
        info.uid3 = h.uid3;
        fill_security(info.sec_info, h.security_info);
        // The two version bytes at byte 92 of the header.
        const bool later = mngr->get_kernel()->get_epoc_version() >= static_cast<int>(epocver::epoc81b);
        const u32 tail_start = later ? 84 : 76;
        // Byte 92 is tail word 2 when the tail starts at 84, and word 4 when it starts at 76.
        const u32 word = h.tail[(92 - tail_start) / 4];
        // The low byte stays in the low half and the next byte moves to the high half: 0x0A01
        // becomes 0x000A0001.
        info.module_version = (word & 0xFF) | (((word >> 8) & 0xFF) << 16);
        return true;
    }
    return false;
}

} // namespace tavrin::epoc
