// The driver table and the six drivers besides the LCD one, driven from the
// host on the real world: names and installed names, and what each channel
// answers, writes and logs.

#include "ldd_world.h"

#include <ldd/simple.h>
#include <system/ldd.h>
#include <support/log_capture.h>

#include <config/config.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

// Calls each driver's channel directly from the host and checks its result, the guest words it
// writes and the lines it logs. open_channel takes the same path as the kernel, from a name
// through the table to a factory and then a channel. Guest memory is filled with this marker
// beforehand, so a word the driver left alone can be told from one it wrote. The default world is
// a later phone and the "epoc80" preset a first-generation one, because several channels answer
// differently by kernel version.
constexpr u32 untouched = 0xABABABAB;

struct drivers_world : ldd_world {
    bool caller_ok = false;

    // The caller's path has to name a program that the chosen options install, so a test that
    // changes the one passes the other as well.
    explicit drivers_world(ldd_options opts = {.programs = {{"hal_v94.e32", "hal94.exe"}}},
                           const std::u16string &caller = u"C:\\sys\\bin\\hal94.exe")
        : ldd_world(opts) {
        // The caller is made only in a world that came up, so this one flag covers both steps and
        // each test asserts it first.
        caller_ok = ready && make_caller(caller);
    }

    // Gives null for an unknown name or when the factory makes no channel. Each call makes a new
    // factory, and the kernel owns both it and the returned channel.
    ldd::channel *open_channel(const char *name) {
        const ldd_factory_function make = ldd::get_factory_func(name);
        std::unique_ptr<ldd::factory> f = make ? make(sys.get()) : nullptr;
        if (!f) {
            return nullptr;
        }
        f->install();
        // The channel has to be made before the factory is moved into the kernel, as f is empty
        // after that.
        std::unique_ptr<ldd::channel> c = f->make_channel(epoc::version{1, 0, 0});
        kern()->adopt(std::move(f));
        return c ? kern()->adopt(std::move(c)) : nullptr;
    }
    kernel::thread *caller() { return pr->primary_thread; }
};

} // namespace

TEST(driver_table, finds_drivers_by_their_exact_lower_case_names) {
    REQUIRE_GUEST_PROGRAMS();
    drivers_world w;
    ASSERT_TRUE(w.caller_ok);
    struct row {
        const char *name;
        const char *installed;
    };
    // The name a driver is asked for and the name its factory carries often differ, as "gd1drv"
    // and "MmcIf" do, so both are listed.
    const row rows[] = {
        {"gd1drv", "MmcIf"}, {"ecomm", "EComm"},  {"dhal", "RHalDriver"},  {"videodriver", "VideoDriver"},
        {"lcd", "lcd"},      {"ekeyb", "EKeyB"}, {"cameraldd", "camera"},    {"accelerometer", "accelerometer"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const ldd_factory_function make = ldd::get_factory_func(r.name);
        ASSERT_NE(make, nullptr);
        std::unique_ptr<ldd::factory> f = make(w.sys.get());
        ASSERT_NE(f, nullptr);
        // Installing comes before the name is compared, the same order open_channel uses.
        f->install();
        EXPECT_EQ(f->name(), r.installed);
        EXPECT_NE(f->make_channel(epoc::version{9, 9, 9}), nullptr);
    }
    // The lookup is an exact match: capitals, a trailing space and the empty string all miss.
    for (const char *absent : {"GD1DRV", "Lcd", "Ext_Sound_Drv", "gd1drv ", "", "nothing"}) {
        EXPECT_EQ(ldd::get_factory_func(absent), nullptr) << absent;
    }
    EXPECT_EQ(ldd::get_factory_func(nullptr), nullptr);
    // The system hands the kernel the same table at its reset.
    EXPECT_EQ(w.kern()->suitable_ldd_instantiate_func("dhal"), ldd::get_factory_func("dhal"));
    // The sound driver is filed on every phone; off UIQ 3 it makes nothing.
    const ldd_factory_function sound = ldd::get_factory_func("ext_sound_drv");
    EXPECT_EQ(w.kern()->suitable_ldd_instantiate_func("ext_sound_drv"), sound);
    ASSERT_NE(sound, nullptr);
    // Finding an entry does not promise a driver: the function found may still return null, and a
    // caller must check for that.
    EXPECT_EQ(sound(w.sys.get()), nullptr);
}

TEST(simple_drivers, log_and_answer_what_they_do_not_know) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    drivers_world w;
    ASSERT_TRUE(w.caller_ok);
    const address status = w.scratch_base + 0x300;
    struct row {
        const char *name;
        int control_result;
        u32 status_after; // of a request
        const char *control_line;
        const char *request_line;
    };
    // Opcode 5 is in none of these channels' switches. The null control lines belong to drivers
    // that are silent on this phone: the card driver returns before its switch and the camera
    // driver logs controls only up to version 6. The camera's status becomes 0 because it alone
    // completes its requests.
    const row rows[] = {
        {"ecomm", 0, untouched, "Unimplemented control opcode 5", "Unimplemented request opcode 5"},
        {"ekeyb", 0, untouched, "Unimplemented ekeyb control opcode 5", "Unimplemented ekeyb request opcode 5"},
        {"dhal", 0, untouched, "Unimplemented control opcode 5", "Unimplemented request opcode 5"},
        {"gd1drv", 0, untouched, nullptr, "Unimplemented request opcode 5"},
        {"cameraldd", 0, 0, nullptr, "Unimplemented old camera request opcode 5"},
        {"videodriver", -5, untouched, "Unimplemented video driver control opcode 5",
         "Unimplemented video driver request opcode 5"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ldd::channel *c = w.open_channel(r.name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->do_control(w.caller(), 5, 0, 0), r.control_result);
        // Set again for each row, since the camera's completion overwrites it.
        w.put(status, untouched);
        EXPECT_EQ(c->do_request(kernel::notify_info(status, w.caller()), 5, 0, 0, false), 0);
        EXPECT_EQ(w.word(status), r.status_after);
        if (r.control_line) {
            EXPECT_TRUE(logs.has("trace", r.control_line, "Ldd.MmcIf"));
        }
        EXPECT_TRUE(logs.has("trace", r.request_line, "Ldd.MmcIf"));
    }
    // Later phones' card and camera drivers stay quiet about controls.
    EXPECT_FALSE(logs.contains("old camera control opcode"));
}

TEST(simple_drivers, the_hal_driver_reads_attributes) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    drivers_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel("dhal");
    const address out = w.scratch_base + 0x200;
    w.put(out, untouched);
    EXPECT_EQ(c->do_control(w.caller(), 7, 10, out), 0);
    EXPECT_EQ(w.word(out), 15625u);
    // The destination is good here, so the -1 is the HAL's own answer for attribute 2, passed
    // through.
    EXPECT_EQ(c->do_control(w.caller(), 7, 2, out), -1);
    // Attribute 10 worked just above, so the -6 comes from the address, which is not mapped.
    EXPECT_EQ(c->do_control(w.caller(), 7, 10, 0x7FFF0000), -6);
    EXPECT_TRUE(logs.has("error", "HAL get destination data pointer is invalid!", "Ldd.MmcIf"));
    EXPECT_EQ(c->do_control(w.caller(), 6, 10, out), 0);
    EXPECT_TRUE(logs.has("error", "HAL set data is currently unsupported on the emulator!", "Ldd.MmcIf"));
}

TEST(simple_drivers, the_video_driver_reads_the_display_group) {
    REQUIRE_GUEST_PROGRAMS();
    drivers_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel("videodriver");
    const address out = w.scratch_base + 0x200;
    EXPECT_EQ(c->do_control(w.caller(), 14, out, 0), 0);
    // 16777216 is 2 to the 24th.
    EXPECT_EQ(w.word(out), 16777216u);
    EXPECT_EQ(c->do_control(w.caller(), 14, 0x7FFF0000, 0), -6);
    // A buffer descriptor of 52 bytes for the video record.
    w.put_words(w.scratch_base, {0x30000000, 52});
    EXPECT_EQ(c->do_control(w.caller(), 15, w.scratch_base, 0), 0);
    EXPECT_EQ(w.word(w.scratch_base + 8), 240u);
    // The word 24 bytes into the record holds the bits per pixel.
    EXPECT_EQ(w.word(w.scratch_base + 8 + 24), 32u);
    // The 7.0 table's numbers mean nothing here.
    EXPECT_EQ(c->do_control(w.caller(), 19, 6, w.scratch_base), -5);
}

// The 7.0 driver's control 19 names the display mode itself, not a pointer
// to it: the video record of that mode, the current one's as control 18 gives
// it. (A first-generation world: a 7.0 kernel finds its window server by the
// same name.)
TEST(simple_drivers, the_7_0_video_driver_takes_the_display_mode_itself) {
    REQUIRE_GUEST_PROGRAMS();
    drivers_world w(ldd_options{.presets = {"epoc80"}}, u"C:\\system\\programs\\ticks.exe");
    ASSERT_TRUE(w.caller_ok);
    // The version is changed after the world has started and before the channel is used. The video
    // driver asks the kernel for it on each control, so the 7.0 numbers apply from here on.
    w.kern()->set_epoc_version(static_cast<int>(epocver::epoc70));
    ldd::channel *c = w.open_channel("videodriver");
    const address mode_at = w.scratch_base + 0x400;
    w.put(mode_at, untouched);
    ASSERT_EQ(c->do_control(w.caller(), 11, mode_at, 0), 0);
    const u32 current_mode = w.word(mode_at);
    // The marker is far above 14, so this also proves that control 11 wrote the word.
    ASSERT_LT(current_mode, 14u);

    // A buffer descriptor of 52 bytes for each video record.
    const address current = w.scratch_base;
    const address wanted = w.scratch_base + 0x100;
    // Reads the 52 bytes of the record as 13 words, from behind the 8-byte header.
    const auto record = [&w](address des) {
        std::vector<u32> words;
        for (address i = 0; i < 13; ++i) {
            words.push_back(w.word(des + 8 + 4 * i));
        }
        return words;
    };
    w.put_words(current, {0x30000000, 52});
    ASSERT_EQ(c->do_control(w.caller(), 18, current, 0), 0);
    w.put_words(wanted, {0x30000000, 52});
    EXPECT_EQ(c->do_control(w.caller(), 19, current_mode, wanted), 0);
    // Asking for the current mode by number must give the same record, word for word, as asking
    // for the current mode.
    EXPECT_EQ(record(wanted), record(current));

    // Another mode: the screen's size with that mode's bits per pixel.
    struct row {
        u32 mode;
        u32 bits_per_pixel;
        u32 above_nine;
    };
    // Mode 7 has 16 bits per pixel and mode 10 has 12, so a higher mode number does not mean a
    // deeper one. The word at offset 40 is 1 for mode 10 and 0 for mode 7.
    for (const row &r : {row{7, 16, 0}, row{10, 12, 1}}) {
        SCOPED_TRACE(r.mode);
        w.put_words(wanted, {0x30000000, 52});
        EXPECT_EQ(c->do_control(w.caller(), 19, r.mode, wanted), 0);
        EXPECT_EQ(w.word(wanted + 8), w.word(current + 8));
        EXPECT_EQ(w.word(wanted + 8 + 24), r.bits_per_pixel);
        EXPECT_EQ(w.word(wanted + 8 + 40), r.above_nine);
    }
    // A record that maps to nothing is a bad argument.
    EXPECT_EQ(c->do_control(w.caller(), 19, current_mode, 0x7FFF0000), -6);
}

TEST(simple_drivers, the_card_driver_reads_the_card_identity_on_first_generation_phones) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    drivers_world w(ldd_options{.presets = {"epoc80"}}, u"C:\\system\\programs\\ticks.exe");
    ASSERT_TRUE(w.caller_ok) << logs.text();
    struct row {
        const char *id;
        std::vector<u32> words;
        bool warned;
    };
    // Each row lists the four identity words and then the fifth, which is 0 every time. A missing
    // piece keeps the marker while an unreadable one becomes 0: "1-2-3" leaves its fourth word
    // alone, "zz" writes 0. The warning depends on the number of pieces only, so four unreadable
    // pieces give none.
    const std::vector<row> rows = {
        {"1-2-3", {1, 2, 3, untouched, 0}, true},
        {"0000ABCD-00000001-FFFFFFFF-zz", {0xABCD, 1, 0xFFFFFFFF, 0, 0}, false},
        {"a-b-c-d-e", {0xA, 0xB, 0xC, 0xD, 0}, true},
        // Only hexadecimal digits that fit 32 bits: no prefix, sign, space,
        // trailing letters or larger number.
        {"0x12-+5- 7-12zz", {0, 0, 0, 0, 0}, false},
        {"+1-123456789-00000000F-ffffffff", {0, 0, 0xF, 0xFFFFFFFF, 0}, false},
    };
    ldd::channel *c = w.open_channel("gd1drv");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        // The driver reads the configuration on each control, so one channel serves all the rows.
        w.conf.current_mmc_id = r.id;
        // Six words for a record of five: the last is a guard that shows a write past the end.
        w.put_words(w.scratch_base, std::vector<u32>(6, untouched));
        // The log keeps growing over the rows, so a row's own warning shows only as a rise in the
        // count.
        const std::size_t warned_before = logs.messages("warning").size();
        EXPECT_EQ(c->do_control(w.caller(), 6, w.scratch_base, 0), 0);
        std::vector<u32> got;
        for (address i = 0; i < 5; ++i) {
            got.push_back(w.word(w.scratch_base + 4 * i));
        }
        EXPECT_EQ(got, r.words);
        EXPECT_EQ(w.word(w.scratch_base + 20), untouched);
        EXPECT_EQ(logs.messages("warning").size() > warned_before, r.warned);
    }
    EXPECT_TRUE(logs.has("warning", "Config's MMC ID does not have full 4 code numbers!", "Ldd.MmcIf"));
    EXPECT_EQ(c->do_control(w.caller(), 4, 1, 0), 0);
    EXPECT_TRUE(logs.has("trace", "Card slot 1 selected", "Ldd.MmcIf"));
    // On this phone the camera driver does log its controls, unlike on the later one used above.
    EXPECT_EQ(w.open_channel("cameraldd")->do_control(w.caller(), 3, 0, 0), 0);
    EXPECT_TRUE(logs.has("trace", "Unimplemented old camera control opcode 3", "Ldd.MmcIf"));
}

TEST(simple_drivers, the_card_driver_does_nothing_on_later_phones) {
    REQUIRE_GUEST_PROGRAMS();
    drivers_world w;
    ASSERT_TRUE(w.caller_ok);
    // A complete identity of four pieces, so nothing but the phone's version can be the reason
    // that the record stays unwritten.
    w.conf.current_mmc_id = "1-2-3-4";
    w.put_words(w.scratch_base, std::vector<u32>(5, untouched));
    EXPECT_EQ(w.open_channel("gd1drv")->do_control(w.caller(), 6, w.scratch_base, 0), 0);
    EXPECT_EQ(w.word(w.scratch_base), untouched);
    // The fifth word is the first one the driver would write, before it looks at the identity at
    // all, so its marker shows that the handler was not entered.
    EXPECT_EQ(w.word(w.scratch_base + 16), untouched);
}
