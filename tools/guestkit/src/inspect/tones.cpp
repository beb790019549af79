// Ringing-tone sequences through the tone players' own parsers: the Nokia
// tone sequence and the Smart Messaging ringing tone, with the program's
// total length (null when it never ends).
#include "readers.h"

#include <dispatch/tone.h>

#include <limits>
#include <optional>

namespace tavrin::guestkit::readers {

namespace {

const char *kind_name(u8 kind) {
    switch (kind) {
    case dispatch::tone_kind_tone:
        return "tone";
    case dispatch::tone_kind_loop_start:
        return "loop_start";
    case dispatch::tone_kind_loop_end:
        return "loop_end";
    case dispatch::tone_kind_restart:
        return "restart";
    default:
        return "unknown";
    }
}

// Microseconds; null for endless. Past the signed range (only reachable by
// nested loops) the number is written as a real.
void put_length(json_writer &j, std::optional<u64> us) {
    if (!us) {
        j.null();
    } else if (*us > static_cast<u64>(std::numeric_limits<s64>::max())) {
        j.real(static_cast<double>(*us));
    } else {
        j.number(static_cast<s64>(*us));
    }
}

inspection program_record(const char *kind, const dispatch::tone_program &program) {
    json_writer j;
    j.open('{').key("kind").text(kind).key("instructions").open('[');
    for (const dispatch::tone_instruction &in : program) {
        j.open('{').key("kind").text(kind_name(in.kind)).key("frequency1").number(in.frequency1);
        j.key("frequency2").number(in.frequency2).key("duration_us");
        put_length(j, in.duration == dispatch::tone_endless ? std::nullopt : std::optional<u64>(in.duration));
        j.key("count").number(in.count).close('}');
    }
    j.close(']').key("duration_us");
    put_length(j, dispatch::tone_program_duration_us(program, 0, 0));
    j.close('}');
    return {0, j.str()};
}

} // namespace

inspection inspect_nokia_tone(const std::vector<u8> &bytes) {
    dispatch::tone_program program;
    if (!dispatch::parse_nokia_tone_sequence(bytes.data(), bytes.size(), program)) {
        return refused("nokia_tone", "not a Nokia tone sequence");
    }
    return program_record("nokia_tone", program);
}

inspection inspect_smart_tone(const std::vector<u8> &bytes) {
    dispatch::tone_program program;
    if (!dispatch::parse_smart_messaging_ringtone(bytes.data(), bytes.size(), program)) {
        return refused("smart_tone", "not a Smart Messaging ringing tone");
    }
    return program_record("smart_tone", program);
}

} // namespace tavrin::guestkit::readers
