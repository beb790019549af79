// The notifier server on the bare kernel with the front end's own dialog
// stub, which answers -1 inside the call on the OS thread.
#include "framework_world.h"

#include "applist_fixtures.h"
#include "support/config_test_support.h"

#include <services/notifier/notifier.h>
#include <vfs/vfs.h>

#include <kernel/kernel.h>
#include <libretro/host_ui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <cstring>
#include <future>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// The areas must not overlap: the version 2 test also places its four texts from 0x11200 to
// 0x112C0, between texts_at and block_at, and the constructor uses 0x11F00.
constexpr address response_at = 0x11000;
constexpr address texts_at = 0x11100;
constexpr address block_at = 0x11400;
constexpr address second_status = 0x10200;

// A kernel with the notifier server and one connected session. Requests go through the session as
// messages, so argument slots and their type flags are tested along with the handling.
struct notifier_world {
    world w;
    notifier_server *svr;
    service::session *ss;

    explicit notifier_world(int epocver = 12)
        : w(epocver)
        , svr(w.h.kern->create<notifier_server>(nullptr))
        , ss(w.open(svr)) {
        // Installed by hand because this kernel has no system behind it through which the server
        // could find the front end's dialog.
        svr->set_dialog_service(drivers::ui::show_yes_no_dialog);
        // Older kernels pass the client's version in a descriptor.
        constexpr address version_at = 0x11F00;
        w.put(version_at, des_info(0, 4));
        w.put(version_at + 4, 0);
        // Function -1 is the connect message of a session. The version goes in slot 1 and has to
        // be answered with 0 before any other request is sent.
        w.send(ss, -1, ipc_arg(0, static_cast<s32>(version_at), arg_flags(1, type_des8)));
        EXPECT_EQ(w.status(), 0);
        EXPECT_EQ(svr->session_count(), 1u);
    }

    // A yes/no query in the layout of every version but 2.
    void query(const std::u16string &texts, u32 lines, u32 buttons, u32 response_max = 4,
        address status = client_status) {
        // The response is set up anew for each query, so an answer left by an earlier one cannot
        // pass for the new one.
        w.put_buf(response_at, response_max);
        w.put_des16(texts_at, texts);
        // Slots 2 and 3 are plain values, each packing two lengths. All the texts share one
        // descriptor without separators, and these lengths are the sole way to split it.
        w.send(ss, 0, ipc_arg(static_cast<s32>(response_at), static_cast<s32>(texts_at), static_cast<s32>(lines),
                              static_cast<s32>(buttons),
                              arg_flags(0, type_des8) | arg_flags(1, type_des16) | arg_flags(2, type_value) |
                                  arg_flags(3, type_value)),
            status);
    }
};

// Runs the body on a thread of its own and fails instead of hanging when it
// deadlocks on the kernel lock.
template <typename F>
void within_timeout(F &&body) {
    // The async policy forces a separate thread. A deferred task would not start until get(), and
    // the wait below would never report it as ready.
    auto done = std::async(std::launch::async, std::forward<F>(body));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlocked";
    // Rethrows here an exception that escaped the body, so that it fails the test instead of being
    // lost.
    done.get();
}

TEST(notifier_server, names_per_version) {
    // Versions 3 and 4 lie on either side of the change that adds the exclamation mark.
    EXPECT_EQ(get_notifier_server_name_by_epocver(3), "Notifier");
    EXPECT_EQ(get_notifier_server_name_by_epocver(4), "!Notifier");
}

TEST(notifier_server, yes_no_query_answers_through_the_front_end_stub) {
    within_timeout([] {
        notifier_world f;
        // Lengths 3, 4, 2 and 2: the dialog gets "Abc\nDefg" and answers -1 at once.
        f.query(u"AbcDefgYsNo", 0x00030004, 0x00020002);
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.w.word(response_at) & 0xFFFFFF, 4u);
        // The answer is a 32-bit value after the two header words, so -1 reads back as all ones.
        // It is the dialog's answer, while the request itself completes with 0.
        EXPECT_EQ(f.w.word(response_at + 8), 0xFFFFFFFFu);
        // Answered, so a second query is accepted.
        f.query(u"AbcDefgYsNo", 0x00030004, 0x00020002);
        EXPECT_EQ(f.w.status(), 0);
    });
}

TEST(notifier_server, the_dialog_goes_to_the_installed_service_else_is_dismissed) {
    within_timeout([] {
        notifier_world f;
        std::u16string asked;
        f.svr->set_dialog_service([&](const std::u16string &text, const std::u16string &first,
                                      const std::u16string &second, std::function<void(int)> on_answer) {
            asked = text + u"|" + first + u"|" + second;
            // Answers before the service has returned its dismiss function, so the server has to
            // cope with an answer that arrives while it is still inside this call.
            on_answer(1);
            return std::function<void()>([] {});
        });
        f.query(u"AbcDefgYsNo", 0x00030004, 0x00020002);
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(asked, u"Abc\nDefg|Ys|No");
        EXPECT_EQ(f.w.word(response_at + 8), 1u);
        // No service and no system to find the front end's through.
        f.svr->set_dialog_service(nullptr);
        f.query(u"AbcDefgYsNo", 0x00030004, 0x00020002);
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.w.word(response_at + 8), 0xFFFFFFFFu);
    });
}

TEST(notifier_server, yes_no_query_argument_errors) {
    struct row {
        const char16_t *texts;
        u32 lines;
        u32 buttons;
        u32 response_max;
        s32 code;
    };
    // The lengths add up to 3 + 4 + 2 + 2 = 11. Ten or twelve characters are both refused with -6,
    // so the sum must match exactly. A response with room for 3 bytes cannot take the four-byte
    // answer and gives -38.
    const row rows[] = {
        {u"AbcDefgYsN", 0x00030004, 0x00020002, 4, -6},
        {u"AbcDefgYsNoX", 0x00030004, 0x00020002, 4, -6},
        {u"AbcDefgYsNo", 0x00030004, 0x00020002, 3, -38},
    };
    notifier_world f;
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        f.query(r.texts, r.lines, r.buttons, r.response_max);
        EXPECT_EQ(f.w.status(), r.code);
    }
    // Missing length words.
    f.w.put_buf(response_at, 4);
    f.w.put_des16(texts_at, u"Ab");
    // Only slots 0 and 1 are flagged as present, so the server finds no lengths to split the text
    // by.
    f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(response_at), static_cast<s32>(texts_at),
                          arg_flags(0, type_des8) | arg_flags(1, type_des16)));
    EXPECT_EQ(f.w.status(), -6);
}

TEST(notifier_server, version_2_query_reads_five_descriptor_addresses) {
    within_timeout([] {
        notifier_world f(2);
        const address texts[4] = {0x11200, 0x11240, 0x11280, 0x112C0};
        for (const address at : texts) {
            f.w.put_des16(at, u"T");
        }
        f.w.put_buf(response_at, 4);
        // The texts are not packed together here: the block holds the address of each one, and the
        // fifth word says where the answer goes.
        const u32 block[5] = {texts[0], texts[1], texts[2], texts[3], response_at};
        f.w.put(block_at, des_info(0, 20));
        f.w.put_bytes(block_at + 4, block, 20);
        f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(block_at), arg_flags(0, type_des8)));
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.w.word(response_at + 8), 0xFFFFFFFFu);

        // Rewrites the length alone, and the five addresses stay in memory. 16 bytes cover four of
        // them, so the response address is missing and the block is refused before use.
        f.w.put(block_at, des_info(0, 16));
        f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(block_at), arg_flags(0, type_des8)));
        EXPECT_EQ(f.w.status(), -6);

        // A line address in the unmapped page.
        const u32 bad[5] = {unmapped_page, texts[1], texts[2], texts[3], response_at};
        // The length is right again, so this failure comes from following the first address. An
        // unreadable address gives -38, where a malformed block gives -6.
        f.w.put(block_at, des_info(0, 20));
        f.w.put_bytes(block_at + 4, bad, 20);
        f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(block_at), arg_flags(0, type_des8)));
        EXPECT_EQ(f.w.status(), -38);
    });
}

TEST(notifier_server, start_and_cancel_by_uid) {
    notifier_world f;
    struct row {
        int opcode;
        u32 uid;
        s32 code;
    };
    // The rows run in order on one server and session. A uid without a plugin still completes with
    // 0 for functions 2 and 3, so a client cannot tell from the code that nothing was started.
    const row rows[] = {
        {4, epoc::notifier::message_query_uid, -5},
        {2, epoc::notifier::message_query_uid, 0},
        {2, 0x12345678, 0},
        {3, 0x12345678, 0},
        {3, epoc::notifier::message_query_uid, 0},
        {6, 0, -5},
        {7, 0, -5},
        {8, 0, 0},
        {9, 0, 0},
        {10, 0, -5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.opcode);
        // Four bytes of input are enough here, as none of these rows expects a response and slot 2
        // stays empty.
        f.w.put(block_at, des_info(0, 4));
        f.w.send(f.ss, r.opcode, ipc_arg(static_cast<s32>(r.uid), static_cast<s32>(block_at),
                                    arg_flags(0, type_value) | arg_flags(1, type_des8)));
        EXPECT_EQ(f.w.status(), r.code);
    }
    EXPECT_TRUE(f.w.log.contains("Can't find the plugin with UID 0x12345678. This is fine (but take note)."));
    // The 0xA in the message is function 10, the last row.
    EXPECT_TRUE(f.w.log.contains("Unimplemented opcode for Notifier server 0xA"));
}

TEST(notifier_server, plugins_run_through_start) {
    notifier_world f(7);
    // Tag, reason 0 and value 0: at version 7 this sets the key lock, and the plugin answers with
    // three words of the same shape.
    const u32 in[3] = {epoc::notifier::parameter_block_tag, 0, 0};
    f.w.put(block_at, des_info(0, 12));
    f.w.put_bytes(block_at + 4, in, 12);
    // Room for exactly the three words of the answer.
    f.w.put_buf(response_at, 12);
    f.w.send(f.ss, 2, ipc_arg(static_cast<s32>(epoc::notifier::keylock_uid), static_cast<s32>(block_at),
                           static_cast<s32>(response_at),
                           arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8)));
    EXPECT_EQ(f.w.status(), 0);
    // Offset 16 is the eight-byte header plus two words, so this is the third word of the answer,
    // the lock value.
    EXPECT_EQ(f.w.word(response_at + 16), 1u);

    // Device selection without a Bluetooth manager: -5.
    f.w.send(f.ss, 2, ipc_arg(static_cast<s32>(epoc::notifier::bluetooth_device_selection_uid),
                           static_cast<s32>(block_at), static_cast<s32>(response_at),
                           arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8)));
    EXPECT_EQ(f.w.status(), -5);
}

TEST(notifier_server, message_query_without_its_resource_file_is_refused_and_frees_the_slot) {
    notifier_world f;
    // The fixed part is 14 bytes: the tag with its low byte first, the resource id in byte 4, and
    // zeros. The texts start right behind it.
    std::vector<u8> block = {0xBA, 0x6B, 0x11, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Two 8-bit texts "Hi" and "Yo", maximum length 10.
    for (const char *text : {"Hi", "Yo"}) {
        // Each text is a two-byte maximum length, a count byte and the characters. The count byte
        // is ((2 << 1) | 1) << 1 = 10: bit 0 clear for a one-byte count, bit 1 set for 8-bit
        // characters, and 2 above them.
        block.insert(block.end(), {10, 0, static_cast<u8>(((2 << 1) | 1) << 1), static_cast<u8>(text[0]),
                                      static_cast<u8>(text[1])});
    }
    f.w.put(block_at, des_info(0, static_cast<u32>(block.size())));
    f.w.put_bytes(block_at + 4, block.data(), static_cast<u32>(block.size()));
    // The second round meets whatever the first left behind, so getting -6 again shows that a
    // refused query does not keep the slot occupied.
    for (int i = 0; i < 2; ++i) {
        f.w.send(f.ss, 5, ipc_arg(static_cast<s32>(epoc::notifier::message_query_uid), static_cast<s32>(block_at),
                               arg_flags(0, type_value) | arg_flags(1, type_des8)));
        EXPECT_EQ(f.w.status(), -6);
    }
}

TEST(notifier_message_query, query_text_forms) {
    struct row {
        std::vector<u8> bytes;
        bool ok;
        std::u16string text;
        u32 consumed;
    };
    // The low bits give the size of the count: a clear bit 0 means one byte and 01 means two. For
    // two characters the two-byte value is (5 << 2) | 1 = 21, and 2 + 2 + 2 = 6 bytes are
    // consumed.
    const row rows[] = {
        // 1-byte count: 8-bit "ab".
        {{5, 0, ((2 << 1) | 1) << 1, 'a', 'b'}, true, u"ab", 5},
        // 2-byte count (bits 01): value (2<<1|1) << 2 | 1.
        {{5, 0, static_cast<u8>((((2 << 1) | 1) << 2) | 1), 0, 'c', 'd'}, true, u"cd", 6},
        // Longer than its maximum length.
        {{1, 0, ((2 << 1) | 1) << 1, 'a', 'b'}, false, u"", 0},
        // Negative maximum length.
        {{0xFF, 0xFF, 0}, false, u"", 0},
        // Invalid count form (bits 111).
        {{5, 0, 7, 0, 0, 0}, false, u"", 0},
        // Characters missing.
        {{5, 0, ((3 << 1) | 1) << 1, 'a'}, false, u"", 0},
        // Compressed 16-bit: SCSU single-byte mode passes ASCII through.
        {{5, 0, (2 << 1) << 1, 'x', 'y'}, true, u"xy", 5},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bytes.size());
        u32 pos = 0;
        std::u16string out;
        const bool ok = epoc::notifier::read_query_text(r.bytes.data(), static_cast<u32>(r.bytes.size()), pos, out);
        EXPECT_EQ(ok, r.ok);
        // Text and position are compared on success alone, so those columns mean nothing in the
        // refused rows.
        if (r.ok) {
            EXPECT_EQ(out, r.text);
            EXPECT_EQ(pos, r.consumed);
        }
    }
}

// One button: version, command id, (extra u16 for version 10), label,
// bitmap file, two u16.
void put_button(std::vector<u8> &out, u8 version, u16 id, const std::u16string &label) {
    out.push_back(version);
    out.insert(out.end(), {static_cast<u8>(id), static_cast<u8>(id >> 8)});
    // Version 10 has two more bytes between the command id and the label. Everything behind them
    // moves, so a reader must know the version before it can find the label.
    if (version == 10) {
        out.insert(out.end(), {0, 0});
    }
    out.push_back(static_cast<u8>(label.size()));
    if (!label.empty()) {
        // The characters start at an even offset counted from the start of the whole resource,
        // which is why this function appends to the caller's vector. In the button_set test the
        // first label starts at 18 without padding, while the second would start at 31 and is
        // moved to 32.
        if (out.size() % 2) {
            out.push_back(0);
        }
        for (const char16_t c : label) {
            out.insert(out.end(), {static_cast<u8>(c), static_cast<u8>(c >> 8)});
        }
    }
    // A zero length for the bitmap file name, which therefore has no characters and needs no
    // padding.
    out.push_back(0);
    out.insert(out.end(), {0, 0, 0, 0});
}

TEST(notifier_message_query, button_set) {
    std::vector<u8> res(6, 0);
    // Twelve bytes come before the first button, and the last two of them, at offset 10, are the
    // number of buttons.
    res.insert(res.end(), {0, 0, 0, 0, 2, 0});
    put_button(res, 10, 0xFFFE, u"OK");
    put_button(res, 0, 7, u"Back");
    epoc::notifier::message_query_button buttons[2];
    ASSERT_TRUE(epoc::notifier::read_message_query_buttons(res, buttons));
    // The id is a signed 16-bit value: the bytes FE FF must come out as -2, not as 65534.
    EXPECT_EQ(buttons[0].command_id, -2);
    EXPECT_EQ(buttons[0].label, u"OK");
    EXPECT_EQ(buttons[1].command_id, 7);
    EXPECT_EQ(buttons[1].label, u"Back");

    // Tries every shorter length, from an empty resource to one that lacks just the last byte, so
    // even the trailing fields that carry no label must be present.
    for (size_t cut = 0; cut < res.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::vector<u8> shorter(res.begin(), res.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(epoc::notifier::read_message_query_buttons(shorter, buttons));
    }
    std::vector<u8> one = res;
    // Offset 10 is the low byte of the button count. Any data behind a count of 1 does not help,
    // since exactly two buttons are wanted here.
    one[10] = 1;
    EXPECT_FALSE(epoc::notifier::read_message_query_buttons(one, buttons));
    std::vector<u8> bad_version = res;
    // Offset 12 is the version byte of the first button. Versions 0 and 10 are read above, while 9
    // is refused.
    bad_version[12] = 9;
    EXPECT_FALSE(epoc::notifier::read_message_query_buttons(bad_version, buttons));
}

// Z: holds an avkon.rsc that the builder writes with the button set as its
// second resource (the first is the signature).
struct query_world : notifier_world {
    test::data_dir dir;
    std::unique_ptr<io_system> io;

    explicit query_world(const std::vector<u8> &buttons)
        : notifier_world(12) {
        io = std::make_unique<io_system>();
        io->set_epoc_ver(epocver::epoc94);
        std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "");
        io->add_filesystem(physical);
        std::filesystem::create_directories(dir.file("z/resource"));
        std::string hex;
        for (const u8 b : buttons) {
            // Two digits for each byte, zero-padded: without the padding the byte 2 would become a
            // single digit and shift everything after it.
            hex += fmt::format("{:02x}", b);
        }
        applist_test::build_files(dir.path(),
            {"{\"kind\":\"rsc\",\"out\":\"z/resource/avkon.rsc\",\"signature\":true,\"resources\":[\"" + hex +
                "\"]}"});
        // The drive is mounted after the file has been built, and before the kernel is given the
        // file system that the server reads through.
        EXPECT_TRUE(io->mount_physical_path(drive_z, drive_media::physical, drive_attr_internal, host_path(dir.file("z") + "/")));
        w.h.kern->set_io_system(io.get());
    }
    // The kernel holds a plain pointer to io. This object's members are destroyed before the base
    // that owns the kernel, so the pointer is cleared first.
    ~query_world() { w.h.kern->set_io_system(nullptr); }

    void start(u32 resource_id, address status = client_status) {
        // One byte of the id is stored, so this helper reaches ids up to 255. Id 2 is the button
        // set, since the signature takes id 1.
        std::vector<u8> block = {0xBA, 0x6B, 0x11, 0x00, static_cast<u8>(resource_id), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (const char *text : {"Hi", "Yo"}) {
            block.insert(block.end(), {10, 0, static_cast<u8>(((2 << 1) | 1) << 1), static_cast<u8>(text[0]),
                                          static_cast<u8>(text[1])});
        }
        w.put(block_at, des_info(0, static_cast<u32>(block.size())));
        w.put_bytes(block_at + 4, block.data(), static_cast<u32>(block.size()));
        w.send(ss, 5, ipc_arg(static_cast<s32>(epoc::notifier::message_query_uid), static_cast<s32>(block_at),
                          arg_flags(0, type_value) | arg_flags(1, type_des8)),
            status);
    }
};

std::vector<u8> button_resource(const std::u16string &first, const std::u16string &second) {
    std::vector<u8> res(6, 0);
    res.insert(res.end(), {0, 0, 0, 0, 2, 0});
    // The two buttons use different versions on purpose of layout: both the form with the extra
    // two bytes and the one without are read in each query.
    put_button(res, 10, 3, first);
    put_button(res, 0, 4, second);
    return res;
}

TEST(notifier_server, message_query_answer_minus_one_cancels_it) {
    if (!applist_test::have_python()) {
        GTEST_SKIP() << "python3 is needed for the resource builder";
    }
    within_timeout([] {
        query_world f(button_resource(u"OK", u"Back"));
        f.start(2);
        // A dismissed message query ends with the cancel code in its status. The yes/no query
        // differs: it completes with 0 and puts -1 in the response.
        EXPECT_EQ(f.w.status(), -3);
        // Answered, so the slot is free for the next one.
        f.start(2);
        EXPECT_EQ(f.w.status(), -3);
        // A resource id the file does not have.
        f.start(9);
        EXPECT_EQ(f.w.status(), -6);
    });
    within_timeout([] {
        // Both labels empty: nothing to show.
        query_world f(button_resource(u"", u""));
        f.start(2);
        EXPECT_EQ(f.w.status(), -5);
    });
}

TEST(notifier_server, one_message_query_at_a_time) {
    notifier_world f;
    kernel::notify_info *shown = nullptr;
    // The first request has its own status word, so completing it later does not touch the one
    // used by the requests that compete with it.
    f.w.put(second_status, pending);
    auto first = std::make_shared<kernel::notify_info>(second_status, f.w.client);
    shown = first.get();
    EXPECT_TRUE(f.svr->acquire_message_query(first));
    EXPECT_FALSE(f.svr->acquire_message_query(std::make_shared<kernel::notify_info>(client_status, f.w.client)));
    // Nothing else happens between the refusal and the next success: there is no release call.
    // Completing the shared request object is what makes the slot free again.
    shown->complete(-3);
    EXPECT_TRUE(f.svr->acquire_message_query(std::make_shared<kernel::notify_info>(client_status, f.w.client)));
}

} // namespace
