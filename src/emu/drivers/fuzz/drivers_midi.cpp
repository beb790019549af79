/*
 * Runs the MIDI parser alone over raw fuzzer bytes.
 */
#include <drivers/audio/soundfont/midi_file.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Made anew per input, so no earlier parse leaves data in it.
    tavrin::drivers::midi::file file;
    tavrin::drivers::midi::parse(data, size, file);
    return 0;
}
