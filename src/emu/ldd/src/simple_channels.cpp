// The serial, keyboard, HAL, memory-card, old camera and video drivers.
// Threads: the OS thread, under the kernel lock.

#include <ldd/hal.h>
#include <ldd/simple.h>

#include "guest_record.h"

#include <system/hal.h>
#include <system/system.h>

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <config/config.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <charconv>
#include <string>
#include <vector>

namespace tavrin::ldd {

namespace {

// Answers the numbered controls and requests that guest programs send to a handful of device
// drivers. Controls that hand back data first resolve the guest address in the caller's process,
// then either write the words themselves or pass the address on to the HAL functions. The serial,
// keyboard, HAL and card channels fall back to logging_channel for opcodes they do not handle,
// while the camera and video channels answer for themselves. The kernel's version is read on each
// call where it matters, and it decides which opcodes have a meaning. The functions at the end
// build the factories that the driver table looks up by name.
constexpr int epoc70 = 3;
// An inclusive bound: version 6 itself still gets the card identity and the camera's control
// logging, version 7 does not.
constexpr int last_first_generation = 6;
constexpr u32 display_category = 4;

kernel::process *process_of(kernel::thread *thr) { return thr ? thr->owning_process() : nullptr; }

// The address when it maps to guest memory in the caller's process, else 0.
address resolved(kernel::process *pr, address at) { return hle::get_raw_pointer(pr, at) ? at : 0; }

int video_colours(system *sys, kernel::process *pr, address a1) {
    // An unmapped address becomes 0 here and ends as error::argument, so the HAL is not asked at
    // all in that case.
    const address out = resolved(pr, a1);
    return out ? epoc::do_hal_by_data_num(sys, 0xC00002, pr, out) : error::argument;
}

int video_current_mode(system *sys, kernel::process *pr, address a1) {
    const address out = resolved(pr, a1);
    return out ? epoc::do_hal_by_data_num(sys, 0xC00001, pr, out) : error::argument;
}

// The display group's function on screen 0.
int display_function(system *sys, kernel::process *pr, u32 function, address a1) {
    const address out = resolved(pr, a1);
    return out ? epoc::do_hal(sys, display_category, function, pr, out, 0) : error::argument;
}

// A piece of hexadecimal digits only, that fits 32 bits; anything else
// (a sign, a "0x", spaces, trailing letters, a larger number) gives 0.
u32 parse_hex(const std::string &piece) {
    u32 value = 0;
    const char *end = piece.data() + piece.size();
    // from_chars also succeeds on a valid prefix, so the end position has to be compared as well:
    // "12zz" parses 0x12 but stops at the first z and gives 0. An empty piece and the nine digits
    // of "123456789" fail through the error code instead.
    const auto [at, ec] = std::from_chars(piece.data(), end, value, 16);
    return ec == std::errc() && at == end ? value : 0;
}

} // namespace

// The word is put directly in front of "control" or "request" in the log line, so one that is not
// empty must bring its own trailing space, as "ekeyb " does.
logging_channel::logging_channel(kernel_system *kern, system *sys, epoc::version ver, const char *driver_word)
    : channel(kern, sys, ver), driver_word_(driver_word) {}

int logging_channel::do_control(kernel::thread *, u32 number, ptr<void>, ptr<void>) {
    LOG_TRACE(ldd_mmcif, "Unimplemented {}control opcode {}", driver_word_, number);
    return error::none;
}

// The request is accepted but not completed: the notify_info is unused, so the caller's status
// word keeps its value. Compare old_camera_channel, which completes its requests.
int logging_channel::do_request(kernel::notify_info, u32 number, ptr<void>, ptr<void>, bool) {
    LOG_TRACE(ldd_mmcif, "Unimplemented {}request opcode {}", driver_word_, number);
    return error::none;
}

ecomm_channel::ecomm_channel(kernel_system *kern, system *sys, epoc::version ver)
    : logging_channel(kern, sys, ver, "") {}

ekeyb_channel::ekeyb_channel(kernel_system *kern, system *sys, epoc::version ver)
    : logging_channel(kern, sys, ver, "ekeyb ") {}

hal_channel::hal_channel(kernel_system *kern, system *sys, epoc::version ver)
    : logging_channel(kern, sys, ver, "") {}

int hal_channel::do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) {
    switch (number) {
    case 6:
        LOG_ERROR(ldd_mmcif, "HAL set data is currently unsupported on the emulator!");
        return error::none;
    case 7: {
        // The attribute is the first argument itself.
        kernel::process *pr = process_of(requester);
        // The destination is checked before the attribute is looked at, so a bad pointer gives
        // error::argument whatever attribute was asked for.
        const address out = resolved(pr, a2.ptr_address);
        if (!out) {
            LOG_ERROR(ldd_mmcif, "HAL get destination data pointer is invalid!");
            return error::argument;
        }
        // The HAL's own result goes back unchanged, so an error for the attribute reaches the
        // guest as the control's result.
        return epoc::do_hal_by_data_num(sys, a1.ptr_address, pr, out);
    }
    default:
        return logging_channel::do_control(requester, number, a1, a2);
    }
}

mmcif_channel::mmcif_channel(kernel_system *kern, system *sys, epoc::version ver)
    : logging_channel(kern, sys, ver, "") {}

int mmcif_channel::do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) {
    // Later phones reach their cards another way.
    if (kern->get_epoc_version() > last_first_generation) {
        // Returning before the switch means that the guest's record stays untouched and that
        // unknown opcodes are not logged either.
        return error::none;
    }
    switch (number) {
    case 6: {
        kernel::process *pr = process_of(requester);
        const address record = resolved(pr, a1.ptr_address);
        if (!record) {
            return error::none;
        }
        // The record is five words: the four parts of the identity at offsets 0, 4, 8 and 12, and
        // this one at 16, which is cleared whatever the identity looks like.
        write_guest_word(pr, record + 16, 0);
        const config::state *conf = sys->get_config();
        std::string id = conf ? conf->current_mmc_id : std::string();
        // The current card's identity wins, and the general setting is read only when that is
        // empty. Without a configuration the string stays empty.
        if (id.empty() && conf) {
            id = conf->mmc_id;
        }
        std::vector<std::string> pieces;
        // Splits at each dash, so n dashes give n + 1 pieces. Two dashes in a row, or one at
        // either end, give an empty piece, which parse_hex turns into 0.
        std::size_t start = 0;
        for (std::size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', start)) {
            pieces.push_back(id.substr(start, dash - start));
            start = dash + 1;
        }
        // The rest after the last dash is a piece too. For an empty identity it is the only one,
        // so there is always at least one piece.
        pieces.push_back(id.substr(start));
        // A wrong number of pieces is only warned about, and the pieces that exist are still
        // written.
        if (pieces.size() != 4) {
            LOG_WARN(ldd_mmcif, "Config's MMC ID does not have full 4 code numbers!");
        }
        // Fewer than four pieces leave the remaining words as the guest had them, and pieces after
        // the fourth are dropped: "1-2-3" writes offsets 0, 4 and 8 only, "a-b-c-d-e" ignores the
        // e.
        for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
            write_guest_word(pr, record + static_cast<address>(i * 4), parse_hex(pieces[i]));
        }
        return error::none;
    }
    case 4:
        LOG_TRACE(ldd_mmcif, "Card slot {} selected", a1.ptr_address);
        return error::none;
    default:
        return logging_channel::do_control(requester, number, a1, a2);
    }
}

int old_camera_channel::do_control(kernel::thread *, u32 number, ptr<void>, ptr<void>) {
    if (kern->get_epoc_version() <= last_first_generation) {
        LOG_TRACE(ldd_mmcif, "Unimplemented old camera control opcode {}", number);
    }
    return error::none;
}

int old_camera_channel::do_request(kernel::notify_info request, u32 number, ptr<void>, ptr<void>, bool) {
    LOG_TRACE(ldd_mmcif, "Unimplemented old camera request opcode {}", number);
    // Completing with no error before returning releases a caller that waits on the request's
    // status.
    request.complete(error::none);
    return error::none;
}

int video_driver_channel::do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) {
    kernel::process *pr = process_of(requester);
    // The same services have other numbers on 7.0: the colours are control 14 here and 17 there,
    // the current mode's record 15 here and 18 there. An opcode must therefore not be read without
    // the version.
    if (kern->get_epoc_version() != epoc70) {
        switch (number) {
        case 14:
            return video_colours(sys, pr, a1.ptr_address);
        case 15:
            return video_current_mode(sys, pr, a1.ptr_address);
        default:
            LOG_TRACE(ldd_mmcif, "Unimplemented video driver control opcode {}", number);
            return error::not_supported;
        }
    }
    switch (number) {
    case 6:
        return display_function(sys, pr, 11, a1.ptr_address);
    case 11:
        // The word written here is a display mode in the form control 19 takes as its first
        // argument.
        return display_function(sys, pr, 17, a1.ptr_address);
    case 12:
    case 16: {
        const address out = resolved(pr, a1.ptr_address);
        return out ? write_guest_word(pr, out, 1) : error::argument;
    }
    case 17:
        return video_colours(sys, pr, a1.ptr_address);
    case 18:
        return video_current_mode(sys, pr, a1.ptr_address);
    case 19: {
        // The display group's video information for a mode, as its function
        // 24 gives it; the 7.0 driver passes the mode itself, not a pointer.
        const address out = resolved(pr, a2.ptr_address);
        if (!out) {
            return error::argument;
        }
        // The cast gives null both when no HAL is filed for the category and when it is of another
        // type, and either way the guest gets error::not_found.
        auto *display = dynamic_cast<epoc::display_hal *>(sys->get_hal(display_category));
        return display ? display->video_info(pr, 0, static_cast<s32>(a1.ptr_address), out) : error::not_found;
    }
    default:
        LOG_TRACE(ldd_mmcif, "Unimplemented video driver control opcode {} (Symbian 7.0 table)", number);
        return error::not_supported;
    }
}

int video_driver_channel::do_request(kernel::notify_info, u32 number, ptr<void>, ptr<void>, bool) {
    LOG_TRACE(ldd_mmcif, "Unimplemented video driver request opcode {}", number);
    return error::none;
}

namespace {
// Each factory type needs a constructor taking the kernel and the system, and must convert to the
// base factory for the returned pointer.
template <typename Factory>
std::unique_ptr<factory> make_factory(system *sys) {
    return std::make_unique<Factory>(sys->get_kernel_system(), sys);
}
} // namespace

std::unique_ptr<factory> factory_create_ecomm_factory(system *sys) { return make_factory<ecomm_factory>(sys); }
std::unique_ptr<factory> factory_create_ekeyb_factory(system *sys) { return make_factory<ekeyb_factory>(sys); }
std::unique_ptr<factory> factory_create_hal_factory(system *sys) { return make_factory<hal_factory>(sys); }
std::unique_ptr<factory> factory_create_mmcif_factory(system *sys) { return make_factory<mmcif_factory>(sys); }
std::unique_ptr<factory> factory_create_old_camera_factory(system *sys) {
    return make_factory<old_camera_factory>(sys);
}
std::unique_ptr<factory> factory_create_video_driver_factory(system *sys) {
    return make_factory<video_driver_factory>(sys);
}
std::unique_ptr<factory> factory_create_lcd_driver_factory(system *sys) {
    return make_factory<lcd_driver_factory>(sys);
}

} // namespace tavrin::ldd
