// The tone parsers a guest's sequence or ringing tone reaches (the Nokia
// tone sequence, Smart Messaging, DTMF strings): the first byte chooses the
// parser, the generator's repeats and the DTMF timings; a program parsed
// is timed and rendered for a bounded number of frames.
#include <dispatch/tone.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const u8 choice = data[0];
    const u8 *body = data + 1;
    const std::size_t n = size - 1;
    dispatch::tone_program program;
    bool made = false;
    switch (choice % 3) {
    case 0:
        made = dispatch::parse_nokia_tone_sequence(body, n, program);
        break;
    case 1:
        made = dispatch::parse_smart_messaging_ringtone(body, n, program);
        break;
    default: {
        std::u16string digits;
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            digits.push_back(static_cast<char16_t>(body[i] | (body[i + 1] << 8)));
        }
        const s64 on = (choice & 0x40) ? -1 : 1000 * ((choice >> 3) & 7);
        made = dispatch::make_dtmf_tone_program(digits, on, 500, 2000, program);
        break;
    }
    }
    if (!made) {
        return 0;
    }
    const s32 repeats = (choice >> 2) & 3;
    dispatch::tone_program_duration_us(program, repeats, 1000);
    dispatch::tone_generator generator(program, 8000, repeats, 1000);
    s16 frames[256];
    for (int i = 0; i < 64 && generator.generate(frames, 256) == 256; ++i) {
    }
    return 0;
}
