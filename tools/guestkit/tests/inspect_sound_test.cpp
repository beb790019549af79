// `tavrin_guestkit inspect` over SoundFont 2 banks, standard MIDI files and WAV clips
// against a decoder of this test's own (inspect_sound_decode.py), field by
// field: the files it writes (cut and malformed ones among them, which must
// be refused), Debian's General MIDI bank when installed and the fixture
// folder's files.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_sound_decode.py");

using inspect_sound = scratch_test;

TEST_F(inspect_sound, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 27u));
}

TEST_F(inspect_sound, debian_general_midi_bank_matches_the_decoder) {
    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!std::filesystem::exists(bank)) {
        GTEST_SKIP() << bank << " is absent (timgm6mb-soundfont)";
    }
    expect_decoder_agrees(decoder, {bank});
}

TEST_F(inspect_sound, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"midi"});
}

} // namespace
