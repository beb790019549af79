// The HAL groups, their registration and the two entry points.
// Threads: the OS thread, under the kernel lock.

#include <ldd/hal.h>

#include "guest_record.h"

#include <system/hal.h>
#include <system/system.h>

#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/server.h>
#include <loader/rom.h>
#include <mem/mem.h>

#include <memory>
#include <string>

namespace tavrin::epoc {

namespace {

constexpr u32 group_kern = 0;
constexpr u32 group_variant = 1;
constexpr u32 group_display = 4;
constexpr u32 group_digitiser = 5;
constexpr u32 group_keyboard = 9;
constexpr u32 display_current_screen_info = 0;

constexpr int epoc70 = 3;
constexpr u32 screen_buffer_header = 32;
// 1,000,000 / 15,625 gives 64 ticks a second.
constexpr u32 tick_period_us = 15625;

constexpr std::size_t memory_info_size = 24;
constexpr std::size_t screen_info_size = 24;
constexpr std::size_t video_info_size = 52;
constexpr std::size_t machine_info_size = 80;
constexpr std::size_t variant_info_size = 24;
constexpr std::size_t keyboard_info_size = 12;
constexpr std::size_t xy_info_size = 16;
// The written fields end with the 16-bit word at 36.
constexpr std::size_t info_3d_size = 38;

int version_of(system *sys) { return sys->get_kernel_system()->get_epoc_version(); }

// The figure depends on the version number alone: 32 MiB below 5, 64 MiB up to 8, 128 MiB up to 13
// and 256 MiB above.
u32 ram_size(int ver) {
    if (ver < 5) {
        return 0x2000000;
    }
    if (ver <= 8) {
        return 0x4000000;
    }
    if (ver <= 13) {
        return 0x8000000;
    }
    return 0x10000000;
}

// The guest address of a screen's buffer as the HAL hands it out: on 7.0 the
// first pixel, elsewhere the chunk's base with its header.
u32 screen_buffer_address(system *sys, kernel::process *pr, const screen_facts &facts) {
    // A screen without a buffer is reported as address 0, with no header added.
    if (!facts.buffer) {
        return 0;
    }
    const u32 base = facts.buffer->base(pr);
    return version_of(sys) == epoc70 ? base + screen_buffer_header : base;
}

// Looks up the host and fills the facts in one step. Callers may use either only after it returns
// true, since host can be null otherwise.
bool screen_of(system *sys, int n, screen_facts &facts, screen_host *&host) {
    host = find_screen_host(sys);
    return host && host->describe_screen(n, facts);
}

// Shared by the kernel group's function 0 and data key 1. The six words fill all 24 bytes, so none
// of the guest's old contents remain, and the descriptor's length becomes 24.
int write_memory_info(system *sys, kernel::process *pr, address des) {
    ldd::guest_record rec;
    if (const int err = rec.open(pr, des, memory_info_size)) {
        return err;
    }
    const u32 ram = ram_size(version_of(sys));
    const loader::rom *rom = sys->get_rom_info();
    const u32 rom_size = rom ? rom->header.rom_size : 0;
    const u32 fields[] = {ram, rom_size, ram, ram, rom_size, 0};
    for (std::size_t i = 0; i < 6; ++i) {
        rec.put(i * 4, fields[i]);
    }
    return rec.store(true);
}

int write_machine_info(system *sys, kernel::process *pr, address des) {
    screen_facts facts;
    screen_host *host = nullptr;
    // The screen is looked up before the descriptor is opened, so a missing screen gives not_found
    // even when the descriptor is bad too.
    if (!screen_of(sys, -1, facts, host)) {
        return ldd::error::not_found;
    }
    ldd::guest_record rec;
    if (const int err = rec.open(pr, des, machine_info_size)) {
        LOG_ERROR(system, "Trying to get machine info but buffer is null!");
        return err;
    }
    const u32 w = static_cast<u32>(facts.size.x);
    const u32 h = static_cast<u32>(facts.size.y);
    const u32 twips = static_cast<u32>(facts.twips_per_pixel);
    for (std::size_t at : {0, 4, 8, 12}) {
        rec.put(at, 1);
    }
    rec.put(16, w);
    rec.put(20, h);
    rec.put(24, w);
    rec.put(28, h);
    // Sizes in twips follow from the pixels: 240 pixels at 8 twips each give 1920.
    rec.put(32, w * twips);
    rec.put(36, h * twips);
    // Offset 64 is not in the list, so the guest's own word stays there.
    for (std::size_t at : {40, 44, 48, 52, 56, 60, 68}) {
        rec.put(at, 0);
    }
    rec.put(72, 1);
    rec.put(76, static_cast<u32>(host->describe_display_mode(facts.display_mode).colours));
    return rec.store(false);
}

// Counts the colours of the screen's current mode, for the display group's function 22 and for
// data keys 38 and 0xC00002.
int screen_colours(system *sys, int n, kernel::process *pr, address out) {
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, n, facts, host)) {
        return ldd::error::not_found;
    }
    return ldd::write_guest_word(pr, out, static_cast<u32>(host->describe_display_mode(facts.display_mode).colours));
}

// The cast gives null when no group is filed or the one filed is of another type; callers answer
// not_found.
display_hal *display_group(system *sys) { return dynamic_cast<display_hal *>(sys->get_hal(group_display)); }

} // namespace

screen_host *find_screen_host(system *sys) {
    // The cast gives null when the window server found is not a screen host, so callers must test
    // the result.
    return dynamic_cast<screen_host *>(find_window_server(sys ? sys->get_kernel_system() : nullptr));
}

// Each group's constructor fills the table, and a number it did not add is answered with
// not_found.
int hal_group::do_hal(u32 function, const hal_call &call) {
    const auto it = funcs_.find(function);
    if (it == funcs_.end()) {
        return ldd::error::not_found;
    }
    return it->second(call);
}

// The lambda keeps a raw this, so a group must stay at one address once its functions are bound.
#define TAVRIN_HAL_BIND(fn) [this](const hal_call &call) { return fn(call); }

kern_hal::kern_hal(system *sys)
    : hal_group(sys) {
    add(0, TAVRIN_HAL_BIND(memory_info));
    add(7, TAVRIN_HAL_BIND(page_size));
    add(8, TAVRIN_HAL_BIND(tick_period));
    add(12, TAVRIN_HAL_BIND(hardware_floating_point));
}

int kern_hal::memory_info(const hal_call &call) { return write_memory_info(sys, call.pr, call.a1); }

int kern_hal::page_size(const hal_call &call) {
    memory_system *mem = sys->get_kernel_system()->get_memory_system();
    // Without a memory system the page size falls back to 4 KiB, as it does for data key 8.
    return ldd::write_guest_word(call.pr, call.a1, mem ? mem->get_page_size() : 0x1000);
}

int kern_hal::tick_period(const hal_call &call) { return ldd::write_guest_word(call.pr, call.a1, tick_period_us); }

// Hardware floating point of the VFPv2 kind.
int kern_hal::hardware_floating_point(const hal_call &call) { return ldd::write_guest_word(call.pr, call.a1, 2); }

variant_hal::variant_hal(system *sys)
    : hal_group(sys) {
    add(0, TAVRIN_HAL_BIND(get_variant_info));
}

// The words at 12 and 20 are not written and keep what the guest had there. The clock frequency
// reads as 0 when there is no timer, and the version as 0 without a ROM.
int variant_hal::get_variant_info(const hal_call &call) {
    ldd::guest_record rec;
    if (const int err = rec.open(call.pr, call.a1, variant_info_size)) {
        return err;
    }
    const loader::rom *rom = sys->get_rom_info();
    const ntimer *timing = sys->get_ntimer();
    rec.put(0, rom ? rom->header.version : 0);
    rec.put(4, 0x70000001);
    rec.put(8, 0);
    rec.put(16, timing ? timing->get_clock_frequency_mhz() : 0);
    return rec.store(false);
}

display_hal::display_hal(system *sys)
    : hal_group(sys) {
    add(0, TAVRIN_HAL_BIND(current_screen_info));
    add(11, TAVRIN_HAL_BIND(backlight_on));
    add(17, TAVRIN_HAL_BIND(mode));
    add(22, TAVRIN_HAL_BIND(color_count));
    add(23, TAVRIN_HAL_BIND(current_mode_info));
    add(24, TAVRIN_HAL_BIND(specified_mode_info));
}

int display_hal::current_screen_info(const hal_call &call) {
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, -1, facts, host)) {
        return ldd::error::not_found;
    }
    ldd::guest_record rec;
    if (const int err = rec.open(call.pr, call.a1, screen_info_size)) {
        return err;
    }
    rec.put(0, 0);
    rec.put(8, 1);
    rec.put(12, screen_buffer_address(sys, call.pr, facts));
    rec.put(16, static_cast<u32>(facts.size.x));
    rec.put(20, static_cast<u32>(facts.size.y));
    // The buffer is mapped only after the record has reached the guest, so a failed call leaves
    // the mapping alone. video_info and data key 78 keep the same order.
    if (const int err = rec.store(false)) {
        return err;
    }
    host->map_screen_buffer(-1);
    return ldd::error::none;
}

int display_hal::backlight_on(const hal_call &call) {
    // The 0 is a fixed answer; no backlight state is consulted.
    const int err = ldd::write_guest_word(call.pr, call.a1, 0);
    LOG_TRACE(system, "Backlight on stubbed to false");
    return err;
}

int display_hal::mode(const hal_call &call) {
    screen_facts facts;
    screen_host *host = nullptr;
    // The device number picks the screen. do_hal takes it from the upper half of the category.
    if (!screen_of(sys, call.device, facts, host)) {
        return ldd::error::not_found;
    }
    return ldd::write_guest_word(call.pr, call.a1, static_cast<u32>(facts.display_mode));
}

int display_hal::color_count(const hal_call &call) { return screen_colours(sys, call.device, call.pr, call.a1); }

int display_hal::current_mode_info(const hal_call &call) {
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, call.device, facts, host)) {
        return ldd::error::not_found;
    }
    return video_info(call.pr, call.device, facts.display_mode, call.a1);
}

// Here a1 is an input, the address of the mode number, and the descriptor to fill is in a2.
int display_hal::specified_mode_info(const hal_call &call) {
    const auto wanted = ldd::read_guest_word(call.pr, call.a1);
    if (!wanted) {
        return ldd::error::argument;
    }
    return video_info(call.pr, call.device, static_cast<s32>(*wanted), call.a2);
}

// Size, buffer address and line width come from the screen as it is now; the colour fields come
// from the mode asked for. A mode other than the current one is logged but still answered.
int display_hal::video_info(kernel::process *pr, int screen, s32 mode, address des) {
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, screen, facts, host)) {
        return ldd::error::not_found;
    }
    ldd::guest_record rec;
    if (const int err = rec.open(pr, des, video_info_size)) {
        return err;
    }
    if (mode != facts.display_mode) {
        LOG_WARN(system, "Trying to get video info with a different display mode {}", mode);
    }
    const display_mode_facts m = host->describe_display_mode(mode);
    const bool is_70 = version_of(sys) == epoc70;
    const u32 w = static_cast<u32>(facts.size.x);
    const u32 h = static_cast<u32>(facts.size.y);
    const u32 twips = static_cast<u32>(facts.twips_per_pixel);
    rec.put(0, w);
    rec.put(4, h);
    rec.put(8, w * twips);
    rec.put(12, h * twips);
    rec.put(16, m.mono ? 1 : 0);
    // Set for colour modes of at most 8 bits per pixel: 8 gives 1, while 16 or a mono mode gives
    // 0.
    rec.put(20, (!m.mono && m.bits_per_pixel < 9) ? 1 : 0);
    rec.put(24, static_cast<u32>(m.bits_per_pixel));
    rec.put(28, screen_buffer_address(sys, pr, facts));
    // Address plus offset leads to the first pixel on either kind of system. With a chunk base of
    // 0x1000, 7.0 reports 0x1020 and 0, other versions 0x1000 and 32.
    rec.put(32, is_70 ? 0 : screen_buffer_header);
    rec.put(36, static_cast<u32>(facts.buffer_byte_width));
    rec.put(40, mode > 9 ? 1 : 0);
    // A square screen counts as not wide and gives 0.
    rec.put(44, w > h ? 1 : 0);
    rec.put(48, 0);
    if (const int err = rec.store(false)) {
        return err;
    }
    host->map_screen_buffer(screen);
    return ldd::error::none;
}

digitiser_hal::digitiser_hal(system *sys)
    : hal_group(sys) {
    add(4, TAVRIN_HAL_BIND(get_xy_info));
    add(10, TAVRIN_HAL_BIND(get_3d_info));
}

int digitiser_hal::get_xy_info(const hal_call &call) {
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, call.device, facts, host)) {
        return ldd::error::not_found;
    }
    if (call.a1 == 0) {
        return ldd::error::argument;
    }
    const auto h = detail::read_header(call.pr, call.a1);
    if (!h) {
        return ldd::error::argument;
    }
    // The present length must be exactly 16. This is stricter than open, which looks at the
    // maximum length only, so a longer descriptor with room to spare is refused here.
    if (h->length != xy_info_size) {
        return ldd::error::general;
    }
    ldd::guest_record rec;
    if (const int err = rec.open(call.pr, call.a1, xy_info_size)) {
        return err;
    }
    rec.put(0, 0);
    rec.put(4, 0);
    rec.put(8, static_cast<u32>(facts.size.x));
    rec.put(12, static_cast<u32>(facts.size.y));
    return rec.store(false);
}

int digitiser_hal::get_3d_info(const hal_call &call) {
    // The address is tested before the screen, the reverse of get_xy_info, so a null address wins
    // when both are at fault.
    if (call.a1 == 0) {
        return ldd::error::argument;
    }
    screen_facts facts;
    screen_host *host = nullptr;
    if (!screen_of(sys, call.device, facts, host)) {
        return ldd::error::not_found;
    }
    ldd::guest_record rec;
    if (const int err = rec.open(call.pr, call.a1, info_3d_size)) {
        return err;
    }
    LOG_TRACE(system, "Get 3d info (digistier info) is incomplete!");
    rec.put(0, 0);
    rec.put(4, 0);
    rec.put(8, static_cast<u32>(facts.size.x));
    rec.put(12, static_cast<u32>(facts.size.y));
    // This needs the 16-bit put: a 32-bit one at 36 would end at 40, past the 38-byte record, and
    // be dropped. Bytes 16 to 35 keep the guest's values.
    rec.put16(36, 0x0808);
    return rec.store(false);
}

keyboard_hal::keyboard_hal(system *sys)
    : hal_group(sys) {
    add(2, TAVRIN_HAL_BIND(get_info));
}

int keyboard_hal::get_info(const hal_call &call) {
    ldd::guest_record rec;
    if (const int err = rec.open(call.pr, call.a1, keyboard_info_size)) {
        return err;
    }
    LOG_TRACE(system, "GetKeyboardInfo stubbed with keypad");
    // Three fixed words cover the whole 12-byte record; no keyboard is consulted.
    rec.put(0, 18);
    rec.put(4, 4);
    rec.put(8, 0);
    return rec.store(false);
}

#undef TAVRIN_HAL_BIND

// Must run before guest HAL calls are served. The numbers have to match those do_hal_by_data_num
// looks up, which needs the kernel group for key 1 and the display group for several others.
void init_hal(system *sys) {
    const auto file = [sys](u32 category, std::unique_ptr<hal> group) { sys->add_new_hal(category, group); };
    file(group_kern, std::make_unique<kern_hal>(sys));
    file(group_variant, std::make_unique<variant_hal>(sys));
    file(group_display, std::make_unique<display_hal>(sys));
    file(group_digitiser, std::make_unique<digitiser_hal>(sys));
    file(group_keyboard, std::make_unique<keyboard_hal>(sys));
}

int do_hal(system *sys, u32 category, u32 function, kernel::process *pr, address a1, address a2) {
    // The category packs two numbers: 0x00010004 means group 4 on device 1.
    auto *group = dynamic_cast<hal_group *>(sys->get_hal(category & 0xFFFF));
    if (!group) {
        LOG_TRACE(system, "HAL cagetory not found or unimplemented: 0x{:x} (for function: 0x{:x})", category,
                  function);
        return ldd::error::not_found;
    }
    const int result = group->do_hal(function, hal_call{pr, a1, a2, static_cast<u16>(category >> 16)});
    // A handler also returns not_found when its screen is missing, so this warning does not prove
    // that the function is unknown.
    if (result == ldd::error::not_found) {
        LOG_WARN(system, "Unimplemented HAL function, cagetory: 0x{:x}, function: 0x{:x}", category, function);
    }
    return result;
}

// Answers queries by a single key instead of a group and function, writing to one address. Whether
// that address is a plain word or a descriptor depends on the key: 0, 1, 0xC00000 and 0xC00001
// need a descriptor.
int do_hal_by_data_num(system *sys, u32 key, kernel::process *pr, address out) {
    switch (key) {
    case 0:
        return write_machine_info(sys, pr, out);
    case 1:
        // Only the group's presence matters here; the record comes from the shared helper.
        if (!sys->get_hal(group_kern)) {
            return ldd::error::not_found;
        }
        return write_memory_info(sys, pr, out);
    case 8: {
        memory_system *mem = sys->get_kernel_system()->get_memory_system();
        return ldd::write_guest_word(pr, out, mem ? mem->get_page_size() : 0x1000);
    }
    case 10:
        return ldd::write_guest_word(pr, out, tick_period_us);
    case 38:
    case 0xC00002:
        if (!display_group(sys)) {
            return ldd::error::not_found;
        }
        return screen_colours(sys, 0, pr, out);
    case 78: {
        screen_facts facts;
        screen_host *host = nullptr;
        if (!screen_of(sys, -1, facts, host)) {
            return ldd::error::not_found;
        }
        const int err = ldd::write_guest_word(pr, out, screen_buffer_address(sys, pr, facts));
        if (err == ldd::error::none) {
            host->map_screen_buffer(-1);
        }
        return err;
    }
    case 0xC00000: {
        display_hal *display = display_group(sys);
        if (!display) {
            return ldd::error::not_found;
        }
        // The device number 0 has no effect, as current_screen_info asks for screen -1 itself.
        return display->do_hal(display_current_screen_info, hal_call{pr, out, 0, 0});
    }
    case 0xC00001: {
        display_hal *display = display_group(sys);
        screen_facts facts;
        screen_host *host = nullptr;
        if (!display || !screen_of(sys, 0, facts, host)) {
            return ldd::error::not_found;
        }
        // Passing the current mode makes this the same answer as current_mode_info for device 0.
        return display->video_info(pr, 0, facts.display_mode, out);
    }
    case 0xFFFFFFFF:
        return ldd::write_guest_word(pr, out, 1);
    default:
        LOG_ERROR(system, "Unimplemented HAL function handler for key {}", key);
        return ldd::error::not_found;
    }
}

} // namespace tavrin::epoc
