// The feature manager over a generated registration file on a host-backed
// Z: drive: file entries and ranges, the built-in features, the request
// forms of both generations, and damaged files.
#include "framework_world.h"

#include <services/featmgr/featmgr.h>

#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace fs = std::filesystem;

namespace {

// Both addresses sit in one 4 KB page of guest memory. The answer buffer takes 12 bytes, up to
// 0x1100C, so the request record at 0x11100 never overlaps it.
constexpr address answer_buf = 0x11000;
constexpr address record_des = 0x11100;

// Writes the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void put_le32(std::vector<u8> &out, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// A registration file: header, then {uid, status} entries, then ranges.
std::vector<u8> featreg(const std::vector<std::pair<u32, u32>> &entries,
    const std::vector<std::pair<u32, u32>> &ranges, u32 magic = 0x74616566) {
    // The header is 16 bytes, with the entry count at offset 8 and the range count at offset 12,
    // and each pair adds 8 bytes. The damaged-file test patches bytes by these offsets, so a
    // layout change here must be carried over there.
    std::vector<u8> out;
    put_le32(out, magic);
    put_le32(out, 0);
    put_le32(out, static_cast<u32>(entries.size()));
    put_le32(out, static_cast<u32>(ranges.size()));
    for (const auto &[uid, status] : entries) {
        put_le32(out, uid);
        put_le32(out, status);
    }
    for (const auto &[low, high] : ranges) {
        put_le32(out, low);
        put_le32(out, high);
    }
    return out;
}

// Builds the Z: drive on the host first, then mounts it, then creates the server and opens a
// session to it. The feature queries go through ask(), which picks the request form from the
// kernel version.
struct featmgr_fixture {
    test::data_dir dir;
    world w;
    io_system io;
    featmgr_server *svr = nullptr;
    service::session *ss = nullptr;

    // Leaving out the file and passing an empty vector are different cases: the first creates no
    // featreg.cfg, the second creates one of zero length.
    explicit featmgr_fixture(int version = 12, std::optional<std::vector<u8>> file = std::nullopt,
        std::vector<std::string> rom_files = {}, int language = 1)
        : w(version) {
        // Made even when no file is wanted, since the mount needs the host directory and an
        // ofstream does not create missing parents.
        fs::create_directories(dir.file("z/private/102744ca"));
        fs::create_directories(dir.file("z/sys/bin"));
        if (file) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the server can look for the file.
            std::ofstream(dir.file("z/private/102744ca/featreg.cfg"), std::ios::binary)
                .write(reinterpret_cast<const char *>(file->data()), static_cast<std::streamsize>(file->size()));
        }
        for (const std::string &name : rom_files) {
            std::ofstream(dir.file("z/sys/bin/" + name)) << "x";
        }
        auto physical = create_physical_filesystem(static_cast<epocver>(version), "XY-01");
        io.add_filesystem(physical);
        EXPECT_TRUE(io.mount_physical_path(drive_z, drive_media::physical,
            drive_attr_internal | drive_attr_write_protected, host_path(dir.file("z"))));
        // The drive and the language are in place before the server is created, so it finds both
        // whenever it reads its configuration.
        w.h.kern->set_io_system(&io);
        w.h.kern->set_current_language(language);
        svr = w.h.kern->create<featmgr_server>(nullptr);
        ss = w.open(svr);
    }

    // Members are destroyed in reverse order, so io goes before w. Detaching it here keeps the
    // kernel from holding a pointer to a dead io system while it is torn down.
    ~featmgr_fixture() { w.h.kern->set_io_system(nullptr); }

    // The answer word, or the completion code when it is not 0.
    s32 ask(u32 uid) {
        w.put_buf(answer_buf, 4);
        // A fill that is neither 0 nor 1, so an answer word the server never wrote shows up as a
        // mismatch.
        w.put(answer_buf + 8, 0xEEEEEEEE);
        // From version 13 the uid is the first word of a 16-byte record passed by descriptor;
        // before that it is the plain value of argument 0. The answer buffer is argument 1 in both
        // forms.
        if (w.h.kern->get_epoc_version() >= 13) {
            const u32 record[4] = {uid, 0, 0, 0};
            w.put(record_des, des_info(0, sizeof(record)));
            w.put_bytes(record_des + 4, record, sizeof(record));
            w.send(ss, 0, ipc_arg(static_cast<s32>(record_des), static_cast<s32>(answer_buf),
                              arg_flags(0, type_des8) | arg_flags(1, type_des8)));
        } else {
            w.send(ss, 0, ipc_arg(static_cast<s32>(uid), static_cast<s32>(answer_buf),
                              arg_flags(0, type_value) | arg_flags(1, type_des8)));
        }
        if (w.status() != 0) {
            return w.status();
        }
        // The mask drops the descriptor kind in the top byte and leaves the length, which must be
        // the 4 bytes of one answer word.
        EXPECT_EQ(w.word(answer_buf) & 0xFFFFFF, 4u);
        return static_cast<s32>(w.word(answer_buf + 8));
    }
};

const std::vector<u32> built_in = {10, 207, 410, 411, 1012, 1145, 1658};

} // namespace

TEST(featmgr_server, without_a_file_only_the_built_in_features_are_there) {
    featmgr_fixture f;
    EXPECT_EQ(f.svr->name(), "!FeatMgrServer");
    for (const u32 uid : built_in) {
        EXPECT_EQ(f.ask(uid), 1) << uid;
    }
    // 11 and 1146 are direct neighbours of built-in ids, 77 and 180 need a ROM file or a language,
    // and the last two are the ends of the uid range.
    for (const u32 uid : {11u, 77u, 1146u, 180u, 0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(f.ask(uid), 0) << uid;
    }
    EXPECT_TRUE(f.w.log.contains("Feature registration config file not present!"));
    EXPECT_TRUE(f.w.log.contains("Error loading feature manager server config!"));
}

TEST(featmgr_server, file_entries_and_ranges) {
    // Covers an entry with status 1, one with 0 and one with 2. Status 2 must still answer 1, so
    // the answer is a yes or no and not the stored status.
    featmgr_fixture f(12, featreg({{300, 1}, {301, 0}, {0xFFFFFFFF, 2}}, {{100, 200}, {0x80000000, 0x80000001}}));
    struct row {
        u32 uid;
        s32 answer;
    };
    // Ranges include both ends: for 100 to 200, the ids 100 and 200 answer 1 while 99 and 201
    // answer 0. The last row shows that a good file adds to the built-in features and does not
    // replace them.
    for (const row r : {row{300, 1}, {301, 0}, {0xFFFFFFFF, 1}, {99, 0}, {100, 1}, {150, 1}, {200, 1}, {201, 0},
             {0x80000001, 1}, {0x80000002, 0}, {10, 1}}) {
        EXPECT_EQ(f.ask(r.uid), r.answer) << r.uid;
    }
    EXPECT_FALSE(f.w.log.contains("Error loading feature manager server config!"));
}

TEST(featmgr_server, a_damaged_file_adds_nothing) {
    auto short_file = featreg({{300, 1}}, {{100, 200}});
    // Leaves 31 of 32 bytes, so only the high end of the range is incomplete. Entry 300 lies whole
    // before the cut and must still be dropped.
    short_file.resize(short_file.size() - 1);
    auto huge_counts = featreg({{300, 1}}, {});
    // Turns the entry count from 1 into 0x3F0000FF, which at 8 bytes an entry claims over 8 GB
    // from a 24-byte file.
    huge_counts[8] = 0xFF;
    huge_counts[11] = 0x3F;
    const std::vector<std::pair<const char *, std::vector<u8>>> files = {
        {"wrong magic", featreg({{300, 1}}, {{100, 200}}, 0x74616567)},
        {"cut short", short_file},
        {"counts past the end", huge_counts},
        {"header only part", std::vector<u8>{'f', 'e', 'a', 't', 0}},
        {"empty", {}},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        featmgr_fixture f(12, bytes);
        // A file is taken whole or not at all: neither its entry nor its range may answer, while
        // built-in feature 10 stays.
        EXPECT_EQ(f.ask(300), 0);
        EXPECT_EQ(f.ask(150), 0);
        EXPECT_EQ(f.ask(10), 1);
        EXPECT_TRUE(f.w.log.contains("Error loading feature manager server config!"));
    }
}

TEST(featmgr_server, rom_files_and_the_language_add_features) {
    {
        featmgr_fixture f(12, std::nullopt, {"libopenvg.dll", "npflashlite.dll"});
        EXPECT_EQ(f.ask(77), 1);
        EXPECT_EQ(f.ask(1146), 1);
    }
    struct row {
        int language;
        u32 uid;
    };
    // Each language adds its own feature and none of the other three, so all four ids are asked
    // every time.
    for (const row r : {row{31, 1096}, {32, 1080}, {33, 1081}, {65, 180}}) {
        SCOPED_TRACE(r.language);
        featmgr_fixture f(12, std::nullopt, {}, r.language);
        for (const u32 uid : {1096u, 1080u, 1081u, 180u}) {
            EXPECT_EQ(f.ask(uid), uid == r.uid ? 1 : 0) << uid;
        }
    }
    featmgr_fixture english;
    for (const u32 uid : {1096u, 1080u, 1081u, 180u, 77u}) {
        EXPECT_EQ(english.ask(uid), 0) << uid;
    }
}

TEST(featmgr_server, the_newer_request_carries_a_record) {
    featmgr_fixture f(13, featreg({{300, 1}}, {}));
    EXPECT_EQ(f.ask(300), 1);
    EXPECT_EQ(f.ask(301), 0);
    // An unreadable record.
    f.w.put_buf(answer_buf, 4);
    f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(unmapped_page), static_cast<s32>(answer_buf),
                          arg_flags(0, type_des8) | arg_flags(1, type_des8)));
    EXPECT_EQ(f.w.status(), -6);
    // A plain uid, the older form, is refused on version 13 and not taken as a fallback.
    f.w.send(f.ss, 0, ipc_arg(300, static_cast<s32>(answer_buf), arg_flags(0, type_value) | arg_flags(1, type_des8)));
    EXPECT_EQ(f.w.status(), -6);
    // A record whose bytes cross a page boundary reads whole.
    const u32 record[4] = {300, 0, 0, 0};
    // The header takes 0x11FF8 and the uid 0x11FFC, so the other 12 bytes of the record begin on
    // the next page at 0x12000.
    const address across = 0x11FF8;
    f.w.put(across, des_info(0, sizeof(record)));
    f.w.put_bytes(across + 4, record, sizeof(record));
    f.w.put_buf(answer_buf, 4);
    f.w.send(f.ss, 0, ipc_arg(static_cast<s32>(across), static_cast<s32>(answer_buf),
                          arg_flags(0, type_des8) | arg_flags(1, type_des8)));
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(f.w.word(answer_buf + 8), 1u);
    // Unknown functions take the framework's path.
    f.w.send(f.ss, 1, ipc_arg());
    EXPECT_EQ(f.w.status(), -5);
}

TEST(featmgr_server, host_code_gets_the_same_answer) {
    featmgr_fixture f(12, featreg({{300, 1}}, {{500, 600}}));
    // Asked through the kernel before any feature request was sent, so the lookup cannot depend on
    // a client having asked first.
    EXPECT_TRUE(featmgr_server::is_feature_supported(f.w.h.kern.get(), 300));
    EXPECT_TRUE(featmgr_server::is_feature_supported(f.w.h.kern.get(), 555));
    EXPECT_FALSE(featmgr_server::is_feature_supported(f.w.h.kern.get(), 301));
    EXPECT_EQ(f.ask(555), 1);
    // A null kernel answers false.
    EXPECT_FALSE(featmgr_server::is_feature_supported(nullptr, 300));
}

TEST(featmgr_server, an_unmapped_answer_buffer_still_completes) {
    featmgr_fixture f;
    // Feature 10 is supported, but its answer cannot be stored. The request still completes with
    // 0, so only the status is checked here.
    f.w.send(f.ss, 0, ipc_arg(10, static_cast<s32>(unmapped_page), arg_flags(0, type_value) | arg_flags(1, type_des8)));
    EXPECT_EQ(f.w.status(), 0);
    // The header on the last mapped word: its maximum lies past the page.
    f.w.put(0x1FFFC, des_info(3, 0));
    f.w.send(f.ss, 0, ipc_arg(10, 0x1FFFC, arg_flags(0, type_value) | arg_flags(1, type_des8)));
    EXPECT_EQ(f.w.status(), 0);
}
