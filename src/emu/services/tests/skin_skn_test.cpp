// The skin file reader over builder-made files: restrictions, effect queue
// limits, duplicates and attribute versions in tables, hostile files that
// must end quickly, and the real skins of the fixture folder.
#include <services/ui/skin/chunk.h>
#include <services/ui/skin/skn.h>

#include <common/buffer.h>

#include "skin_fixtures.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace tavrin;
using skin_test::build_skn;
using tavrin::test::log_capture;

namespace {

std::string filename_chunk(int id) {
    return R"({"t":"filename","id":)" + std::to_string(id) + R"(,"name":"f)" + std::to_string(id) + R"(.mbm"})";
}

std::string repeat(int n, const std::string &item) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += (i ? "," : "") + item;
    }
    return out;
}

std::string queue_skin(const std::string &fields) {
    return R"({"chunks":[{"t":"class","defs":[{"t":"queue","id":[7,8],)" + fields + "}]}]}";
}

std::string effects(int n, int params) {
    return R"("effects":[)" +
        repeat(n, R"({"uid":4660,"layers":[1,2,3,4,5,6],"params":[)" + repeat(params, R"({"type":1,"data":"aabbccdd"})") +
            "]}") +
        "]";
}

class skn_reader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!skin_test::have_python()) {
            GTEST_SKIP() << "python3 is not available for the skin builder";
        }
    }
    log_capture capture_;
};

TEST_F(skn_reader, restrictions_choose_their_children) {
    const std::string skin = R"({"chunks":[)"
        R"({"t":"release26","children":[)" + filename_chunk(1) + R"(]},)"
        R"({"t":"generic","major":2,"minor":9,"children":[)" + filename_chunk(2) + R"(]},)"
        R"({"t":"generic","major":2,"minor":8,"children":[)" + filename_chunk(3) + R"(]},)"
        R"({"t":"generic","major":1,"minor":9,"children":[)" + filename_chunk(4) + R"(]},)"
        R"({"t":"lang","flag":1,"code":2,"children":[)" + filename_chunk(5) + R"(]},)"
        R"({"t":"lang","flag":0,"code":7,"children":[)" + filename_chunk(6) + R"(]},)"
        R"({"t":"lang","flag":1,"code":0,"children":[)" + filename_chunk(7) + R"(]},)"
        R"({"t":"generic","major":-1,"minor":0,"children":[)" + filename_chunk(8) + R"(]}]})";
    const auto bytes = build_skn(skin);
    struct row {
        std::pair<signed char, signed char> platform;
        language lang;
        std::set<u32> ids;
    };
    const row rows[] = {
        {{2, 8}, 100, {1, 3, 4, 5, 6, 7, 8}},
        {{2, 8}, 2, {1, 3, 4, 5, 6, 7, 8}},
        {{2, 8}, 3, {1, 3, 4, 6, 7, 8}},
        {{2, 5}, 1, {4, 6, 7, 8}},
        {{2, 9}, 100, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 0}, 100, {5, 6, 7, 8}},
    };
    for (const auto &r : rows) {
        epoc::skn_file file(bytes, r.platform, r.lang);
        std::set<u32> got;
        for (const auto &[id, name] : file.filenames) {
            got.insert(id);
        }
        EXPECT_EQ(got, r.ids) << int(r.platform.first) << "." << int(r.platform.second) << " lang " << r.lang;
    }
    EXPECT_TRUE(capture_.messages("error").empty());
}

TEST_F(skn_reader, effect_queue_limits) {
    struct row {
        const char *what;
        std::string fields;
        std::size_t queues;
        std::size_t effects;    // of the first queue
        std::size_t parameters; // of its first effect
        std::string message;
    };
    const row rows[] = {
        {"32 effects", effects(32, 1), 1, 32, 1, ""},
        {"33 effects", effects(33, 1), 0, 0, 0, "Effect count exceed maximum 33 (vs 32), skipping this effect."},
        {"65 effects", effects(65, 0), 0, 0, 0, "Corrupted effect queue chunk!"},
        {"queue layer 9", R"("layers":[0,9,0,0],)" + effects(1, 1), 0, 0, 0, "Corrupted effect queue chunk!"},
        {"64 parameters", effects(1, 64), 1, 1, 64, ""},
        {"65 parameters", effects(2, 65), 1, 2, 0,
            "Parameters count exceed maximum: 65 (vs 64), skip this effect queue"},
        {"effect layer 9", R"("effects":[{"layers":[0,0,9,0,0,0],"params":[{"data":"00"}]}])", 1, 1, 0,
            "Invalid effect input/output mode!"},
        {"reference", R"("ref":[270501049,1],"count":3)", 1, 0, 0, ""},
        {"short parameter", R"("effects":[{"params":[{"data":"11223344"},{"length":2},{"data":"55"}]}])", 1, 1, 1,
            "Effect parameter of 2 bytes, skipping the rest of the effect queue"},
    };
    for (const auto &r : rows) {
        log_capture capture;
        epoc::skn_file file(build_skn(queue_skin(r.fields)), epoc::skn_server_platform, epoc::skn_any_language);
        ASSERT_EQ(file.effect_queues.size(), r.queues) << r.what;
        if (r.queues) {
            const auto &q = file.effect_queues[0];
            EXPECT_EQ(q.id, (epoc::skn_item_id{7, 8})) << r.what;
            ASSERT_EQ(q.effects.size(), r.effects) << r.what;
            if (r.effects) {
                EXPECT_EQ(q.effects[0].parameters.size(), r.parameters) << r.what;
            }
        }
        const auto errors = capture.messages("error");
        if (r.message.empty()) {
            EXPECT_TRUE(errors.empty()) << r.what << ": " << (errors.empty() ? "" : errors[0]);
        } else {
            EXPECT_TRUE(capture.logged("error", r.message)) << r.what;
        }
    }
}

TEST_F(skn_reader, effect_fields_read_as_written) {
    epoc::skn_file file(build_skn(queue_skin(R"("layers":[1,2,3,4],"effects":[{"uid":305419896,"layers":[1,2,3,4,5,6],)"
                                             R"("params":[{"type":2,"data":"0102030405"},{"type":0,"data":""}]},)"
                                             R"({"uid":7,"params":[{"type":9,"data":"ff"}]}])")),
        epoc::skn_server_platform, epoc::skn_any_language);
    ASSERT_EQ(file.effect_queues.size(), 1u);
    const auto &q = file.effect_queues[0];
    EXPECT_EQ(std::vector<u8>(q.layers, q.layers + 4), (std::vector<u8>{1, 2, 3, 4}));
    ASSERT_EQ(q.effects.size(), 2u);
    EXPECT_EQ(q.effects[0].uid, 0x12345678u);
    EXPECT_EQ(std::vector<u8>(q.effects[0].layers, q.effects[0].layers + 6), (std::vector<u8>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(q.effects[0].parameters.size(), 2u);
    EXPECT_EQ(q.effects[0].parameters[0].type, 2);
    EXPECT_EQ(q.effects[0].parameters[0].data, std::string("\x01\x02\x03\x04\x05"));
    EXPECT_EQ(q.effects[0].parameters[1].data, "");
    ASSERT_EQ(q.effects[1].parameters.size(), 1u);
    EXPECT_EQ(q.effects[1].uid, 7u);
    EXPECT_EQ(q.effects[1].parameters[0].data, "\xff");
}

TEST_F(skn_reader, definitions_duplicates_and_attributes) {
    const std::string skin = R"js({"chunks":[
        {"t":"name","value":5,"text":"Skin"},
        {"t":"info","value":9,"first":"Author","second":"(c)","last":3},
        {"t":"filename","id":1,"name":"first.mbm"},
        {"t":"filename","id":1,"name":"second.mbm"},
        {"t":"class","defs":[
            {"t":"bitmap","id":[1,2],"file":1,"index":4,"attr":{"version":1,"flags":3,"extra":255}},
            {"t":"bitmap","id":[1,2],"file":1,"index":6,"mask":7,
             "attr":{"version":2,"flags":3,"align":2,"x":-5,"y":6,"w":70,"h":80,"extra":43981}},
            {"t":"bitmap","id":[3,0],"attr":{"version":1,"flags":1,"extra":255}},
            {"t":"colors","id":[4,-1],"entries":[[-2,16711680],[3,255]]},
            {"t":"images","id":[5,5],"entries":[[1,2],[3,0]]},
            {"t":"anim","id":[6,6],"v0":10,"v1":11,"frames":[{"id":[1,2],"values":[1,2,3]}]},
            {"t":"raw","type":77,"data":"0000"}]}]})js";
    log_capture capture;
    epoc::skn_file file(build_skn(skin), epoc::skn_server_platform, epoc::skn_any_language);
    EXPECT_EQ(file.name.value, 5);
    EXPECT_EQ(file.name.name, u"Skin");
    EXPECT_EQ(file.info.first_text, u"Author");
    EXPECT_EQ(file.info.second_text, u"(c)");
    EXPECT_EQ(file.info.value, 9u);
    EXPECT_EQ(file.info.last_value, 3);
    EXPECT_EQ(file.filenames.at(1), u"first.mbm");

    ASSERT_EQ(file.bitmaps.size(), 2u);
    const auto &b = file.bitmaps.at(epoc::skn_item_key({1, 2}));
    EXPECT_EQ(b.bmp_idx, 6u);
    EXPECT_EQ(b.mask_bmp_idx, 7);
    EXPECT_EQ(b.attrib.attrib, 0xABCD03u); // version 2: the extra bits land in 8..23
    EXPECT_EQ(b.attrib.align, 2);
    EXPECT_EQ(b.attrib.x, -5);
    EXPECT_EQ(b.attrib.width, 70);
    EXPECT_EQ(b.attrib.height, 80);
    const auto &v1 = file.bitmaps.at(epoc::skn_item_key({3, 0}));
    EXPECT_EQ(v1.attrib.attrib, 1u); // version 1 ignores the u16 at +18
    EXPECT_EQ(v1.mask_bmp_idx, -1);

    const auto &colors = file.color_tables.at(epoc::skn_item_key({4, -1}));
    ASSERT_EQ(colors.colors.size(), 2u);
    EXPECT_EQ(colors.colors[0].index, -2);
    EXPECT_EQ(colors.colors[0].rgb, 0xFF0000u);
    EXPECT_EQ(file.image_tables.at(epoc::skn_item_key({5, 5})).images,
        (std::vector<epoc::skn_item_id>{{1, 2}, {3, 0}}));
    const auto &anim = file.bitmap_anims.at(epoc::skn_item_key({6, 6}));
    EXPECT_EQ(anim.values[1], 11);
    ASSERT_EQ(anim.frames.size(), 1u);
    EXPECT_EQ(anim.frames[0].values[2], 3);
    EXPECT_TRUE(capture.logged("error", "Unknown class def chunk type: 77"));
    // The key puts `second` in the high half: (4, -1) sorts after (1, 2).
    EXPECT_EQ(file.color_tables.begin()->first, 0xFFFFFFFF00000004ull);
}

TEST_F(skn_reader, wrong_master_chunk_reads_nothing) {
    log_capture capture;
    epoc::skn_file file(build_skn(R"({"master_type":1,"chunks":[{"t":"filename","id":1,"name":"a"}]})"),
        epoc::skn_server_platform, epoc::skn_any_language);
    EXPECT_TRUE(file.filenames.empty());
    EXPECT_TRUE(capture.logged("error", "Master chunk of file corrupted!"));
    EXPECT_TRUE(capture.logged("error", "Reading master chunk failed!"));
}

// Every prefix of a rich file, zero sizes, counts near 2^32 and deep
// nesting: each read finishes, and holds no more than its bytes allow.
TEST_F(skn_reader, hostile_files_end) {
    const std::string rich = R"({"chunks":[{"t":"filename","id":1,"name":"a.mbm"},
        {"t":"lang","flag":0,"children":[{"t":"class","defs":[
            {"t":"bitmap","id":[1,1],"file":1},{"t":"colors","id":[2,2],"entries":[[1,2]]},
            {"t":"queue","id":[3,3],)" + effects(3, 3) + R"(}]}]}]})";
    const auto whole = build_skn(rich);
    ASSERT_FALSE(whole.empty());
    for (std::size_t cut = 0; cut <= whole.size(); cut++) {
        const std::vector<u8> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        epoc::skn_file file(prefix, epoc::skn_server_platform, epoc::skn_any_language);
        EXPECT_LE(file.bitmaps.size() + file.color_tables.size() + file.effect_queues.size(), 3u);
    }
    const char *hostile[] = {
        R"({"master_count":4294967295,"chunks":[{"t":"filename","id":1,"name":"a"}]})",
        R"({"chunks":[{"t":"class","count":4294967295,"defs":[{"t":"queue","id":[1,1]}]}]})",
        R"({"chunks":[{"t":"class","defs":[{"t":"queue","id":[1,1],"size":0}],"count":100000}]})",
        R"({"chunks":[{"t":"filename","id":1,"name":"a","size":0},{"t":"filename","id":2,"name":"b"}]})",
        R"({"chunks":[{"t":"generic","count":4294967295,"children":[{"t":"filename","id":1,"name":"a"}]}]})",
        R"({"chunks":[{"t":"class","defs":[{"t":"colors","id":[1,1],"count":255}]}]})",
        R"({"chunks":[{"t":"class","defs":[{"t":"queue","id":[1,1],"effects":[{"count":64,"params":[{"length":65535}]}]}]}]})",
    };
    for (const char *skin : hostile) {
        epoc::skn_file file(build_skn(skin), epoc::skn_server_platform, epoc::skn_any_language);
        EXPECT_LE(file.filenames.size() + file.effect_queues.size() + file.color_tables.size(), 1u) << skin;
    }
    // A zero-size chunk ends its level: the name behind it is never found.
    epoc::skn_file zero(build_skn(hostile[3]), epoc::skn_server_platform, epoc::skn_any_language);
    EXPECT_TRUE(zero.filenames.empty());

    const auto nested = [](int depth) {
        return epoc::skn_file(build_skn(R"({"chunks":[{"t":"filename","id":9,"name":"deep"}]})",
                                  "--nest " + std::to_string(depth)),
            epoc::skn_server_platform, epoc::skn_any_language);
    };
    EXPECT_EQ(nested(16).filenames.size(), 1u);
    log_capture capture;
    EXPECT_TRUE(nested(17).filenames.empty());
    EXPECT_TRUE(nested(400).filenames.empty());
    EXPECT_TRUE(capture.logged("error", "Restriction chunks nested deeper than 16, skipping"));
}

TEST_F(skn_reader, fixture_skins_read_and_import_cleanly) {
    const std::filesystem::path folder = std::string(TAVRIN_FIXTURES_DIR) + "/skn";
    if (!std::filesystem::is_directory(folder)) {
        GTEST_SKIP() << "no fixture folder " << folder;
    }
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".skn") {
            continue;
        }
        seen++;
        log_capture capture;
        const auto bytes = skin_test::read_bytes(entry.path());
        common::ro_buf_stream stream(bytes.data(), bytes.size());
        epoc::skn_file file(&stream, epoc::skn_server_platform, epoc::skn_any_language);
        EXPECT_TRUE(capture.messages("error").empty()) << entry.path() << ": " << capture.messages("error")[0];
        EXPECT_FALSE(file.bitmaps.empty() && file.effect_queues.empty() && file.color_tables.empty()) << entry.path();

        for (const u32 flags : {0u, 1u}) {
            skin_test::guarded_memory memory(epoc::akn_skin_chunk_size);
            ASSERT_TRUE(memory.ok());
            epoc::akn_skin_chunk_maintainer chunk(memory.data(), memory.size(), epoc::akn_skin_chunk_granularity,
                flags);
            EXPECT_TRUE(chunk.import(file, u"c:\\resource\\skins\\101f84b9\\"));
            for (const auto area : {epoc::item_def_area_base, epoc::data_area_base, epoc::filename_area_base}) {
                EXPECT_GT(chunk.get_area_current_size(area), 0) << area;
                EXPECT_LE(chunk.get_area_current_size(area), chunk.get_area_size(area)) << area;
            }
            const std::size_t defs = file.bitmaps.size() + file.color_tables.size() + file.image_tables.size() +
                file.effect_queues.size();
            EXPECT_EQ(static_cast<std::size_t>(chunk.get_area_current_size(epoc::item_def_area_base)),
                defs * chunk.definition_size());
            EXPECT_TRUE(capture.messages("error").empty()) << entry.path();
        }
    }
    EXPECT_GT(seen, 0) << "no .skn file in " << folder;
}

} // namespace
