// The emulated haptics device's command interpreter.
//
// Threads: the OS thread, under the kernel lock.
#include <services/hwrm/haptics/device.h>

#include <common/byte_reader.h>
#include <kernel/svc/call_support.h>

#include <cstring>
#include <string_view>

namespace tavrin::epoc::haptics {

namespace {

// A command starts with its code in two little-endian bytes: 1C 00 is 28, play_magsweep. The
// session code in haptics.cpp tests several of these codes by number, so a change here has to be
// made there too.
enum command_code : u16 {
    stop_effect = 7,
    stop_all_effects = 8,
    get_capability = 9,
    set_device_property = 16,
    get_device_property = 17,
    open_device = 18,
    close_device = 19,
    pause_effect = 25,
    resume_effect = 26,
    get_effect_state = 27,
    play_magsweep = 28,
    play_periodic = 29,
    modify_magsweep = 30,
    modify_periodic = 31,
};

constexpr s32 property_priority = 1;
constexpr s32 property_disabled = 2;
constexpr s32 property_strength = 3;
constexpr u8 type_int = 1;
constexpr u8 type_bool = 2;
// Seven four-byte numbers and the one-byte kind. execute matches the whole command length against
// this, which is what lets read_effect read its fields without checking bounds.
constexpr u32 effect_record_size = 29;

template <typename T>
T field(const std::vector<u8> &command, u64 at) {
    return common::load_le<T>(command, at);
}

// Where the device handle sits depends on what comes between it and the code: a one-byte type puts
// it at 3, a four-byte effect id at 6, and nothing at 2. The modify commands use the default, as
// their effect id follows the handle.
u64 handle_offset(u16 code) {
    switch (code) {
    case get_capability:
    case get_device_property:
        return 3;
    case stop_effect:
    case pause_effect:
    case resume_effect:
    case get_effect_state:
        return 6;
    default:
        return 2;
    }
}

result failure(s32 status) { return {status, {}}; }

struct effect_record {
    s32 duration = 0;
    s32 magnitude = 0;
    u8 kind = 0;
    s32 period = 0;
    s32 attack_time = 0;
    s32 attack_level = 0;
    s32 fade_time = 0;
    s32 fade_level = 0;
};

// The record at `at`; none when a field breaks its range. Attack, fade and
// period are checked and otherwise not rendered.
std::optional<effect_record> read_effect(const std::vector<u8> &command, u64 at, bool periodic) {
    effect_record e;
    e.duration = field<s32>(command, at);
    e.magnitude = field<s32>(command, at + 4);
    e.kind = field<u8>(command, at + 8);
    e.period = field<s32>(command, at + 9);
    e.attack_time = field<s32>(command, at + 13);
    e.attack_level = field<s32>(command, at + 17);
    e.fade_time = field<s32>(command, at + 21);
    e.fade_level = field<s32>(command, at + 25);
    const auto level = [](s32 v) { return v >= 0 && v <= 10000; };
    // The kind byte must agree with the command, 1 for periodic and 0 for magsweep, and the period
    // matters for periodic effects alone. Levels run from 0 to 10000 inclusive. A duration of 0 is
    // accepted.
    if (e.duration < 0 || !level(e.magnitude) || e.kind != (periodic ? 1 : 0) || (periodic && e.period < 1) ||
        e.attack_time < 0 || !level(e.attack_level) || e.fade_time < 0 || !level(e.fade_level)) {
        return std::nullopt;
    }
    return e;
}

} // namespace

// Lays the value out as four little-endian bytes whatever the host's byte order: 300 becomes 2C 01
// 00 00. The shifts work on the unsigned form, so negative values keep their bit pattern.
result integer(s32 value) {
    result r;
    r.payload.resize(4);
    const u32 bits = static_cast<u32>(value);
    for (int i = 0; i < 4; ++i) {
        r.payload[i] = static_cast<u8>(bits >> (8 * i));
    }
    return r;
}

// Written by hand because the atomic flag cannot be copied by default. Sessions run commands on a
// copy and then assign it back, so a field missing here or in the assignment below would be lost
// with the next command.
device::device(const device &other)
    : opened(other.opened)
    , disabled(other.disabled.load(std::memory_order_acquire))
    , priority(other.priority)
    , strength(other.strength)
    , next_effect_id(other.next_effect_id)
    , effects(other.effects) {}

device &device::operator=(const device &other) {
    if (this != &other) {
        opened = other.opened;
        disabled.store(other.disabled.load(std::memory_order_acquire), std::memory_order_release);
        priority = other.priority;
        strength = other.strength;
        next_effect_id = other.next_effect_id;
        effects = other.effects;
    }
    return *this;
}

void device::stop_all() {
    for (auto &[id, e] : effects) {
        e.state = stopped;
    }
}

void device::reset() { *this = device(); }

// Effects end by comparison with the clock, not by a timer, so the stored states are current only
// after this has run. Paused effects and endless ones are left alone.
void device::expire(u64 now) {
    for (auto &[id, e] : effects) {
        if (e.state == playing && e.duration != endless && e.played(now) >= e.duration) {
            e.state = stopped;
        }
    }
}

// What the vibrator should be doing at this moment, or none when the device is disabled or nothing
// plays. play and resume stop the other playing effects first, so at most one can be found.
std::optional<output> device::current_output(u64 now) {
    expire(now);
    if (disabled.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
        const effect &e = it->second;
        if (e.state != playing) {
            continue;
        }
        output out;
        // Cannot wrap below zero: expire has just stopped the finite effects whose played time
        // reached their duration.
        out.remaining = e.duration == endless ? endless : static_cast<u32>(e.duration - e.played(now));
        // Scales 0 to 10000 down to 0 to 100: 4000 gives 40, and anything under 100 gives 0, which
        // update_output treats as no output.
        out.intensity = static_cast<s16>(e.magnitude / 100);
        return out;
    }
    return std::nullopt;
}

// Checks run from general to particular: room for the code, room for the handle, the open state
// and handle, then the length for the code in question. The handlers read at fixed offsets and
// rely on these lengths having been checked.
result device::execute(const std::vector<u8> &command, u64 now) {
    if (command.size() < 2) {
        return failure(epoc::error::argument);
    }
    const u16 code = field<u16>(command, 0);
    const u64 at = handle_offset(code);
    if (command.size() < at + 4) {
        return failure(epoc::error::argument);
    }
    const u32 handle = field<u32>(command, at);
    // Handled ahead of the handle check below, which needs an opened device. Handle 1 or 2 is
    // accepted here, but the answer is 1 and later commands must carry 1; get_capability alone
    // also takes 2.
    if (code == open_device) {
        if (command.size() != 6 || (handle != 1 && handle != 2)) {
            return failure(epoc::error::not_supported);
        }
        if (opened) {
            return failure(epoc::error::already_exists);
        }
        opened = true;
        return integer(1);
    }
    const bool handle_ok = handle == 1 || (code == get_capability && handle == 2);
    if (!opened || !handle_ok) {
        return failure(epoc::error::bad_handle);
    }
    // Brings the states up to date before a command acts on them. Otherwise an effect of 100 ms
    // could be paused at 150 ms and resumed after its end.
    expire(now);
    switch (code) {
    case stop_effect:
    case pause_effect:
    case resume_effect:
    case get_effect_state:
        return command.size() == 10 ? on_effect(code, command, now) : failure(epoc::error::argument);
    case stop_all_effects:
        if (command.size() != 6) {
            return failure(epoc::error::argument);
        }
        stop_all();
        return {};
    case close_device:
        if (command.size() != 6) {
            return failure(epoc::error::argument);
        }
        reset();
        return {};
    case get_capability:
        return command.size() == 11 ? capability(command) : failure(epoc::error::argument);
    // Twelve bytes reach just past the type and length bytes at 10 and 11; set_property checks the
    // full size once it knows the type.
    case set_device_property:
        return command.size() >= 12 ? set_property(command) : failure(epoc::error::argument);
    case get_device_property:
        return command.size() == 11 ? get_property(command) : failure(epoc::error::argument);
    case play_magsweep:
    case play_periodic:
        return command.size() == 6 + effect_record_size ? play(code, command, now) : failure(epoc::error::argument);
    case modify_magsweep:
    case modify_periodic:
        return command.size() == 10 + effect_record_size ? modify(code, command, now)
                                                          : failure(epoc::error::argument);
    default:
        return failure(epoc::error::not_supported);
    }
}

result device::on_effect(u16 code, const std::vector<u8> &command, u64 now) {
    const s32 id = field<s32>(command, 2);
    const auto found = effects.find(id);
    if (found == effects.end()) {
        // Ids are handed out in rising order, so an absent id from 1 up to the next one belonged
        // to an effect that play has since swept away. An id outside that range was never issued.
        if (id < 1 || id >= next_effect_id) {
            return failure(epoc::error::bad_handle);
        }
        // It ended and was removed.
        return code == get_effect_state ? integer(stopped) : result{};
    }
    effect &e = found->second;
    switch (code) {
    case stop_effect:
        e.state = stopped;
        return {};
    case pause_effect:
        if (e.state == playing) {
            // Banks the time played so far: started at 1000 and paused at 1400, the offset grows
            // by 400. Resume sets a new start and keeps the offset, so the pause itself is not
            // counted.
            e.offset += now - e.start;
            e.state = paused;
        }
        return {};
    case resume_effect:
        // Resuming a disabled device succeeds without effect: the effect stays paused.
        if (e.state == paused && !disabled.load(std::memory_order_acquire)) {
            for (auto &[other_id, other] : effects) {
                if (other.state == playing) {
                    other.state = stopped;
                }
            }
            e.start = now;
            e.state = playing;
        }
        return {};
    default:
        return integer(e.state);
    }
}

// A value follows its type and length bytes, so a bool command is 13 bytes long and an integer one
// 16. Type, length byte and total size must agree before the value is read.
result device::set_property(const std::vector<u8> &command) {
    const s32 property = field<s32>(command, 6);
    const u8 type = field<u8>(command, 10);
    const u8 length = field<u8>(command, 11);
    if (type == type_bool) {
        if (command.size() != 13 || length != 1) {
            return failure(epoc::error::argument);
        }
        if (property != property_disabled) {
            return failure(epoc::error::not_supported);
        }
        const bool off = field<u8>(command, 12) != 0;
        disabled.store(off, std::memory_order_release);
        // Disabling ends the effects for good, paused ones included; enabling again does not bring
        // them back.
        if (off) {
            stop_all();
        }
        return {};
    }
    if (type == type_int) {
        if (command.size() != 16 || length != 4) {
            return failure(epoc::error::argument);
        }
        const s32 value = field<s32>(command, 12);
        if (property == property_priority) {
            if (value < 0 || value > 15) {
                return failure(epoc::error::argument);
            }
            priority = value;
            return {};
        }
        if (property == property_strength) {
            if (value < 0 || value > 10000) {
                return failure(epoc::error::argument);
            }
            // Applies to effects played or modified from now on. The magnitude of an existing
            // effect was scaled when it was stored.
            strength = value;
            return {};
        }
        return failure(epoc::error::not_supported);
    }
    return failure(epoc::error::not_supported);
}

result device::get_property(const std::vector<u8> &command) {
    const u8 type = field<u8>(command, 2);
    const s32 property = field<s32>(command, 7);
    if (type == type_bool && property == property_disabled) {
        return integer(disabled.load(std::memory_order_acquire) ? 1 : 0);
    }
    if (type == type_int && property == property_priority) {
        return integer(priority);
    }
    if (type == type_int && property == property_strength) {
        return integer(strength);
    }
    return failure(epoc::error::not_supported);
}

result device::capability(const std::vector<u8> &command) {
    const u8 kind = field<u8>(command, 2);
    const s32 id = field<s32>(command, 7);
    // The name goes out as bare characters with no terminating zero; the client learns its length
    // from the descriptor.
    if (kind == 3 && id == 10) {
        constexpr std::string_view name = "TAVRIN vibrator";
        return {0, std::vector<u8>(name.begin(), name.end())};
    }
    if (kind != 1) {
        return failure(epoc::error::not_supported);
    }
    switch (id) {
    case 0:
        return integer(2);
    case 2:
    case 4:
    case 5:
    case 6:
        return integer(1);
    case 3:
        return integer(0);
    case 7:
    case 8:
    case 11:
        return integer(0x7FFFFFFF);
    case 9:
        return integer(3);
    default:
        return failure(epoc::error::not_supported);
    }
}

result device::play(u16 code, const std::vector<u8> &command, u64 now) {
    const auto record = read_effect(command, 6, code == play_periodic);
    if (!record) {
        return failure(epoc::error::argument);
    }
    // Room is made here and nowhere else: stopped effects stay listed, and can be queried, until
    // the next play. Paused ones still count towards the limit.
    std::erase_if(effects, [](const auto &item) { return item.second.state == stopped; });
    // Refused before the playing effect is touched, so a failed play does not silence it. The
    // bound on the id also keeps the increment below from overflowing.
    if (effects.size() >= max_effects || next_effect_id >= 0x7FFFFFFF) {
        return failure(epoc::error::overflow);
    }
    const s32 id = next_effect_id++;
    for (auto &[other_id, other] : effects) {
        if (other.state == playing) {
            other.state = stopped;
        }
    }
    effect e;
    e.duration = static_cast<u32>(record->duration);
    // Strength is a share of 10000: magnitude 8000 at strength 5000 is stored as 4000.
    e.magnitude = static_cast<u32>(static_cast<s64>(record->magnitude) * strength / 10000);
    e.start = now;
    // On a disabled device the play still succeeds and returns an id, but the effect is stopped
    // from the outset.
    e.state = disabled.load(std::memory_order_acquire) ? stopped : playing;
    effects[id] = e;
    // Ends an effect of duration 0 at once, so that it is never reported as output.
    expire(now);
    return integer(id);
}

result device::modify(u16 code, const std::vector<u8> &command, u64 now) {
    const auto record = read_effect(command, 10, code == modify_periodic);
    if (!record) {
        return failure(epoc::error::argument);
    }
    const s32 id = field<s32>(command, 6);
    const auto found = effects.find(id);
    if (found == effects.end()) {
        return id < 1 || id >= next_effect_id ? failure(epoc::error::bad_handle) : result{};
    }
    effect &e = found->second;
    // Moves the time played so far into the offset and restarts the count from now. With start
    // 1000, offset 200 and now 1500, the offset becomes 700. The new duration is measured against
    // that total, so a shorter one may end the effect in the expire below.
    if (e.state == playing) {
        e.offset = now + e.offset - e.start;
        e.start = now;
    }
    e.duration = static_cast<u32>(record->duration);
    e.magnitude = static_cast<u32>(static_cast<s64>(record->magnitude) * strength / 10000);
    expire(now);
    return {};
}

} // namespace tavrin::epoc::haptics
