/*
 * Turns the guest's wsini.ini into screen descriptions and builds the window server's screens from
 * them. window_server::init_screens drives it: load_wsini finds the file on the ROM drive,
 * device_of gathers what depends on the device, and parse_wsini combines the two into a wsini.
 * Every value has a fallback, so a file that fails to load still gives one screen. The screens are
 * then created in order, linked through next, and given their sync option last, since that step
 * walks the finished list.
 */
#include <services/window/config.h>
#include <services/window/window.h>

#include <common/ini.h>
#include <common/log.h>
#include <common/path.h>
#include <config/config.h>
#include <kernel/kernel.h>
#include <loader/rom.h>
#include <system/system.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <cstring>
#include <string>

namespace tavrin::epoc::config {

namespace {

// Only a key pair counts: a section of the same name is not a key.
common::ini_pair *pair_of(common::ini_section &section, const std::string &name) {
    const common::ini_node_ptr node = section.find(name.c_str());
    return node && node->get_node_type() == common::ini_node_type::pair ? node->get_as<common::ini_pair>()
                                                                       : nullptr;
}

// Flags are present as a bare word or as a key with values.
bool has_flag(common::ini_section &section, const char *name) {
    const common::ini_node_ptr node = section.find(name);
    // The value is not looked at, so NOREDRAWSTORING followed by 0 still counts as set.
    return node && node->get_node_type() != common::ini_node_type::section;
}

// An empty result means that the key is missing or names a section. A pair that is there gives a
// number in every case, starting from 0 if get writes nothing.
std::optional<u32> integer_of(common::ini_section &section, const std::string &name) {
    common::ini_pair *pair = pair_of(section, name);
    if (!pair) {
        return std::nullopt;
    }
    u32 value = 0;
    pair->get(&value, 1, 0);
    return value;
}

std::optional<display_mode> display_mode_of(common::ini_section &section, const std::string &name) {
    common::ini_pair *pair = pair_of(section, name);
    if (!pair) {
        return std::nullopt;
    }
    // One element is made beforehand so that get has a slot to fill and values[0] exists.
    std::vector<std::string> values(1);
    pair->get(values);
    return string_to_display_mode(values[0]);
}

// The test is strict, so equal versions give false and !newer_than(a, b) reads as "a is b or
// older".
bool newer_than(epocver a, epocver b) { return static_cast<int>(a) > static_cast<int>(b); }

// AUTOCLEAR is off only when it holds exactly one 0.
bool read_auto_clear(common::ini_section &root) {
    common::ini_pair *pair = pair_of(root, "AUTOCLEAR");
    if (!pair) {
        return true;
    }
    if (pair->get_value_count() != 1) {
        return true;
    }
    u32 value = 1;
    // The value counts only if get reports one number read, so text that is not a number leaves
    // auto clear on.
    return pair->get(&value, 1, 1) != 1 || value != 0;
}

// Works in three passes: read the numbered modes, fill the holes among them, then read the
// hardware states, which may need the first valid mode. The result starts as a copy of shared,
// which carries the settings taken from the top of the file.
screen read_screen(common::ini_section &section, s32 number, const screen &shared, const wsini_device &dev,
                   display_mode default_mode) {
    screen scr = shared;
    scr.screen_number = number;
    u32 announced = integer_of(section, "NUMSCREENMODES").value_or(0);
    // A count of 257 or more is ignored, not clamped, so 256 is the largest that has an effect.
    // This also bounds how many placeholders the loop below can add.
    if (announced >= 257) {
        announced = 0;
    }

    // Keys count from 1 and i from 0. With NUMSCREENMODES 3 and sizes for mode 2 only, modes 1 and
    // 3 become placeholders and n = 4 ends the loop. Modes past the announced count are still read
    // while both of their sizes are there.
    for (u32 n = 1;; ++n) {
        const u32 i = n - 1;
        const std::string suffix = std::to_string(n);
        const std::optional<u32> w = integer_of(section, "SCR_WIDTH" + suffix);
        const std::optional<u32> h = integer_of(section, "SCR_HEIGHT" + suffix);
        screen_mode mode;
        mode.screen_number = number;
        mode.mode_number = static_cast<s32>(n);
        bool last = false;
        if ((!w || !h) && i < announced) {
            scr.modes.push_back(mode);
            continue;
        }
        if (!w || !h) {
            // Past the announced modes, a missing width or height ends the list, except for mode
            // 1. That one is built from whichever side is given: SCR_WIDTH1 of 320 alone with a
            // default of 640x200 gives 320x200, and last stops the loop after it.
            if (i > 0) {
                break;
            }
            mode.size = vec2(w ? static_cast<s32>(*w) : dev.default_size.x,
                             h ? static_cast<s32>(*h) : dev.default_size.y);
            last = true;
        } else {
            mode.size = vec2(static_cast<s32>(*w), static_cast<s32>(*h));
        }
        // Both sides must match for the default to step in; a size such as 0x240 is kept as it is.
        if (mode.size == vec2(-1, -1) || mode.size == vec2(0, 0)) {
            mode.size = dev.default_size;
        }
        mode.display_mode = display_mode_of(section, "SCR_WINDOWMODE" + suffix).value_or(default_mode);
        const int bpp = get_bpp_from_display_mode(mode.display_mode);
        // The negated test means epoc95 or later. The change is made before fb_display_mode is
        // copied, so both fields get it.
        if (!newer_than(epocver::epoc95, dev.ver) && bpp == 32) {
            mode.display_mode = display_mode_color16ma;
        }
        mode.fb_display_mode = mode.display_mode;
        // Up to epoc81a the framebuffer is held to 16 bits per pixel while display_mode keeps the
        // deeper mode that was asked for.
        if (!epoc::above_epoc81a(static_cast<int>(dev.ver)) && get_bpp_from_display_mode(mode.display_mode) > 16) {
            mode.fb_display_mode = display_mode_color64k;
        }
        mode.rotation = static_cast<s32>(integer_of(section, "SCR_ROTATION" + suffix).value_or(0));
        if (common::ini_pair *style = pair_of(section, "S60_SCR_STYLE_NAME" + suffix)) {
            std::vector<std::string> values(1);
            style->get(values);
            mode.style = values[0];
        }
        // Marks a mode the file describes; the placeholders pushed above lack the mark, and the
        // filling pass goes by it.
        mode.valid = true;
        scr.modes.push_back(mode);
        if (last) {
            break;
        }
    }

    // Announced modes the file leaves out copy the first one it describes.
    screen_mode *first = nullptr;
    for (auto &m : scr.modes) {
        if (m.valid) {
            first = &m;
            break;
        }
    }
    // Reached when modes are announced but none has both sizes. With NUMSCREENMODES 2 and no
    // sizes, mode 1 takes the device defaults here and mode 2 copies it below.
    if (!first) {
        if (scr.modes.empty()) {
            screen_mode m;
            m.screen_number = number;
            m.mode_number = 1;
            scr.modes.push_back(m);
        }
        // Taken after the push_back, which may move the elements. Nothing below adds to modes, so
        // the pointer holds until its last use at the hardware states.
        first = &scr.modes.front();
        first->size = dev.default_size;
        first->rotation = 0;
        first->display_mode = default_mode;
        first->fb_display_mode = default_mode;
        first->valid = true;
    }
    for (auto &m : scr.modes) {
        if (!m.valid) {
            // The copy overwrites the whole mode, so the number is saved first and valid is
            // cleared again afterwards.
            const s32 own_number = m.mode_number;
            m = *first;
            m.mode_number = own_number;
            m.valid = false;
        }
    }

    // States count from 0 and must have no gap: the first number with neither key ends the list,
    // even if later ones exist.
    for (s32 k = 0;; ++k) {
        const std::string suffix = std::to_string(k);
        std::optional<u32> mode = integer_of(section, "S60_HWSTATE_SCREENMODE" + suffix);
        std::optional<u32> alt = integer_of(section, "S60_HWSTATE_ALT_SCREENMODE" + suffix);
        if (!mode && !alt) {
            break;
        }
        // A state naming one mode uses it in both positions.
        if (!mode) {
            mode = alt;
        }
        if (!alt) {
            alt = mode;
        }
        const u32 key = integer_of(section, "S60_HWSTATE_KEYCODE" + suffix).value_or(0);
        scr.hardware_states.push_back({k, static_cast<s32>(*mode), static_cast<s32>(*alt), static_cast<s32>(key)});
    }
    // On epoc91 a file without states gets state 0, which names the first valid mode for both
    // positions.
    if (dev.ver == epocver::epoc91 && scr.hardware_states.empty()) {
        scr.hardware_states.push_back({0, first->mode_number, first->mode_number});
    }
    return scr;
}

} // namespace

wsini_device device_of(kernel_system *kern) {
    wsini_device dev;
    dev.ver = static_cast<epocver>(kern->get_epoc_version());
    if (const loader::rom *rom = kern->get_rom_info()) {
        u32 word = 0;
        // Copied bytewise because a byte array need not be aligned for a u32. Without ROM info
        // rom_display_word stays unset, and parse_wsini checks for that.
        std::memcpy(&word, rom->header.block_172.data() + 20, sizeof word);
        dev.rom_display_word = word;
    }
    if (system *sys = kern->get_system()) {
        if (sys->is_s80_device_active()) {
            dev.default_size = vec2(640, 200);
        }
        device_manager *devices = sys->get_device_manager();
        device *current = devices ? devices->get_current() : nullptr;
        // Checked after the S80 test, so this machine's size wins if both apply.
        if (current && current->machine_uid == 0x101FBE09) {
            dev.default_size = vec2(640, 320);
        }
    }
    return dev;
}

// Searches from Z down to A and returns the first drive with ROM media. A null io system ends the
// loop before its first pass and gives an empty result.
std::optional<drive> rom_drive_of(kernel_system *kern) {
    io_system *io = kern->get_io_system();
    for (int n = drive_z; io && n >= drive_a; --n) {
        const auto entry = io->get_drive_entry(static_cast<drive_number>(n));
        if (entry && entry->media_type == drive_media::rom) {
            return entry;
        }
    }
    return std::nullopt;
}

bool load_wsini(kernel_system *kern, common::ini_file &file) {
    io_system *io = kern->get_io_system();
    const std::optional<drive> rom_drive = rom_drive_of(kern);
    if (!rom_drive) {
        LOG_ERROR(service_window, "No ROM drive is mounted, app using window server will broken");
        return false;
    }
    std::u16string path = rom_drive->drive_name.text();
    path += u"\\system\\data\\wsini.ini";
    // io can't be null here: rom_drive_of finds no drive without it, and that case has returned
    // already.
    const std::optional<host_path> host = io->get_raw_path(guest_path(path));
    if (!host) {
        LOG_ERROR(service_window, "Can't find the window config file, app using window server will broken");
        return false;
    }
    const int code = file.load(*host, true);
    if (code != 0) {
        LOG_ERROR(service_window, "Loading wsini file broke with code {}", code);
        return false;
    }
    return true;
}

wsini parse_wsini(common::ini_file &file, const wsini_device &dev) {
    wsini out;
    out.no_redraw_storing = has_flag(file, "NOREDRAWSTORING") || !newer_than(dev.ver, epocver::epoc81b);

    display_mode default_mode = display_mode_color16ma;
    bool from_rom = false;
    // The default mode is chosen in this order: the ROM's word up to epoc6, if it maps to a mode,
    // then WINDOWMODE, then color16ma.
    if (!newer_than(dev.ver, epocver::epoc6) && dev.rom_display_word) {
        const display_mode m = get_display_mode_from_bpp(static_cast<int>(*dev.rom_display_word), true);
        if (m != display_mode_no_mode) {
            default_mode = m;
            from_rom = true;
        }
    }
    if (!from_rom) {
        if (const std::optional<display_mode> m = display_mode_of(file, "WINDOWMODE")) {
            default_mode = *m;
        }
    }

    screen shared;
    shared.auto_clear = read_auto_clear(file);
    // Above epoc81a both settings are on whatever the file says; the flags matter only for older
    // versions.
    const bool later = epoc::above_epoc81a(static_cast<int>(dev.ver));
    shared.flicker_free_redraw = has_flag(file, "FLICKERFREEREDRAW") || later;
    shared.blt_offscreen_bitmap = has_flag(file, "BLTOFFSCREENBITMAP") || later;

    for (s32 k = 0;; ++k) {
        const std::string name = "SCREEN" + std::to_string(k);
        const common::ini_node_ptr node = file.find(name.c_str());
        if (node && node->get_node_type() == common::ini_node_type::section) {
            out.screens.push_back(read_screen(*node->get_as<common::ini_section>(), k, shared, dev, default_mode));
            continue;
        }
        // Without a SCREEN0 section the top level of the file describes screen 0 and the search
        // stops, so a lone SCREEN1 is not read. The result therefore holds at least one screen.
        if (k == 0) {
            out.screens.push_back(read_screen(file, 0, shared, dev, default_mode));
        }
        break;
    }
    return out;
}

} // namespace tavrin::epoc::config

namespace tavrin {

void window_server::init_screens() {
    const auto ver = static_cast<epocver>(kern->get_epoc_version());
    {
        // Without a ROM drive or its file the defaults make screen 0.
        common::ini_file file;
        epoc::config::load_wsini(kern, file);
        epoc::config::wsini parsed = epoc::config::parse_wsini(file, epoc::config::device_of(kern));
        screen_configs = std::move(parsed.screens);
        if (parsed.no_redraw_storing) {
            flags |= flag_no_redraw_storing;
        }
    }

    u32 min_width = 0;
    if (system *sys = kern->get_system(); sys && sys->is_uiq_3_device_active()) {
        device_manager *devices = sys->get_device_manager();
        device *current = devices ? devices->get_current() : nullptr;
        if (current && current->machine_uid == 0x20002E69) {
            min_width = 256;
        }
    }
    // Destroys the earlier screens, so focus_screen is set anew once the list is complete.
    screens_.clear();
    for (std::size_t i = 0; i < screen_configs.size(); ++i) {
        // Up to epoc81a each screen has a group of its own, without a client.
        auto scr = std::make_unique<epoc::screen>(static_cast<int>(i), screen_configs[i],
                                                  !epoc::above_epoc81a(static_cast<int>(ver)));
        if (static_cast<int>(ver) >= static_cast<int>(epocver::epoc95)) {
            scr->flags |= epoc::screen::flag_buffer_lines_padded;
        }
        scr->min_buffer_width = min_width;
        const vec2 s = scr->size();
        // Screen 0 gets a buffer whatever its size; the others need both sides to differ from -1.
        if (i == 0 || (s.x != -1 && s.y != -1)) {
            create_screen_buffer(*scr);
        }
        if (!screens_.empty()) {
            // The raw link stays good after the move below, since moving a unique_ptr leaves the
            // screen at its address.
            screens_.back()->next = scr.get();
        }
        screens_.push_back(std::move(scr));
    }
    focus_screen = get_screens();
    if (const config::state *conf = kern->get_settings()) {
        set_screen_sync_buffer_option(static_cast<int>(conf->screen_buffer_sync_value));
    }
}

void window_server::set_screen_sync_buffer_option(int option) {
    const bool old_os = !epoc::above_epoc81a(kern->get_epoc_version());
    // Option 2 turns syncing on and option 0 leaves it to the version, on up to epoc81a. Any other
    // value, such as 1, turns it off.
    const bool sync = option == 2 || (option == 0 && old_os);
    for (epoc::screen *scr = get_screens(); scr; scr = scr->next) {
        scr->sync_screen_buffer = sync;
    }
}

} // namespace tavrin
