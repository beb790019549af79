/*
 * Runs the generator scripts once to fill a temporary folder, then plays MIDI files from it
 * through the test audio driver and measures the samples that come out. A test builds a midi_rig,
 * takes the left channel from play_out and passes it to the measuring functions, which work on
 * plain sample vectors and count time at 44.1 kHz.
 */
#include "midi_fixtures.h"

#include <common/path.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <system_error>
#include <unistd.h>

namespace tavrin::drivers::test {

namespace {

// Written when first asked for, removed at exit.
struct fixture_dir {
    std::string path;
    bool made = false;

    // The process id in the name keeps test processes that run side by side out of each other's
    // folder.
    fixture_dir()
        : path((std::filesystem::temp_directory_path() / ("tavrin_midi_" + std::to_string(::getpid()))).string()) {
        const std::string midi = std::string("/usr/bin/python3 ") + TAVRIN_SOUND_FIXTURE_SCRIPT + " " + path;
        const std::string bank =
            std::string("/usr/bin/python3 ") + TAVRIN_HSB_BANK_SCRIPT + " " + path + "/defaultbank.hsb";
        // The bank script runs only if the first one exits with 0; a failure of either makes
        // sound_fixtures() return the empty string.
        made = std::system(midi.c_str()) == 0 && std::system(bank.c_str()) == 0;
    }
    ~fixture_dir() {
        // The error_code overload reports a failed removal through ec, so nothing is thrown out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    fixture_dir(const fixture_dir &) = delete;
    fixture_dir &operator=(const fixture_dir &) = delete;
};

} // namespace

const std::string &sound_fixtures() {
    static const fixture_dir dir;
    static const std::string none;
    return dir.made ? dir.path : none;
}

midi_rig::midi_rig(player_type kind, midi_bank_type bank_type, const std::string &bank, const std::string &midi) {
    // Names are in the fixtures' folder, absolute paths where they say.
    const auto where = [](const std::string &name) { return name.starts_with('/') ? name : sound_fixtures() + "/" + name; };
    driver.set_bank_path(bank_type, host_path(where(bank)));
    player = new_audio_player(&driver, kind);
    player->set_volume(10);
    // The callback keeps this rig's address, so the rig has to stay where it was built while the
    // player lives.
    player->notify_any_done([this](u8 *) { finished++; }, nullptr, 0);
    if (!midi.empty()) {
        EXPECT_TRUE(player->open_url(where(midi))) << midi;
    }
}

std::vector<s16> midi_rig::play_out(u64 max_frames) {
    EXPECT_TRUE(player->play());
    u64 pulled = 0;
    // The limit is tested between blocks of 512, so a max_frames of 1000 pulls 1024.
    while (finished == 0 && pulled < max_frames) {
        driver.pull(512);
        pulled += 512;
    }
    driver.pull(44100);
    return channel_of(driver.last_output()->take_heard(), 2, 0);
}

std::size_t onset(const std::vector<s16> &s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); i++) {
        if (std::abs(s[i]) > 200) {
            return i;
        }
    }
    return s.size();
}

std::vector<s16> slice(const std::vector<s16> &s, double from_ms, double to_ms) {
    // 44.1 frames make a millisecond, so 10 ms starts at frame 441. The end is raised to the start
    // if it lies before it, which gives an empty slice.
    const auto a = std::min(static_cast<std::size_t>(from_ms * 44.1), s.size());
    const auto b = std::max(a, std::min(static_cast<std::size_t>(to_ms * 44.1), s.size()));
    return std::vector<s16>(s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b));
}

double rms(const std::vector<s16> &s) {
    double sum = 0;
    for (s16 v : s) {
        sum += static_cast<double>(v) * v;
    }
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

double peak_hz(const std::vector<s16> &s, double lo_hz, double hi_hz) {
    std::vector<double> w(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        w[i] = s[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(s.size())));
    }
    // Power starts below zero so that the first frequency is taken even for silence, which returns
    // lo_hz.
    double best = 0, best_power = -1;
    // The step multiplies, so lo_hz must be above 0 for the loop to advance.
    for (double f = lo_hz; f < hi_hz; f *= 1.001) {
        // Goertzel's recurrence: one pass over the block gives the power at f from the last two
        // states, without a full transform.
        const double k = 2 * std::cos(2 * std::numbers::pi * f / 44100);
        double a = 0, b = 0;
        for (double x : w) {
            const double c = x + k * a - b;
            b = a;
            a = c;
        }
        const double power = a * a + b * b - k * a * b;
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

} // namespace tavrin::drivers::test
