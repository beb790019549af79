#include <common/dirwatch.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tavrin;

TEST(dirwatch, watches_succeed_and_never_report) {
    const auto dir = std::filesystem::temp_directory_path();
    int calls = 0;
    int ids[2] = {};
    {
        common::directory_watcher watcher;
        ids[0] = watcher.watch(host_path(dir.string()), [&](void *, std::vector<common::directory_change> &) { calls++; },
                               &calls, common::directory_change_filter_file_name);
        ids[1] = watcher.watch(host_path("/no/such/folder"), nullptr, nullptr, 0);
        EXPECT_EQ(ids[0], 1);
        EXPECT_EQ(ids[1], 1);
        {
            std::ofstream(dir / "tavrin_dirwatch_probe.txt") << "x";
        }
        std::filesystem::remove(dir / "tavrin_dirwatch_probe.txt");
        EXPECT_TRUE(watcher.unwatch(1));
        EXPECT_TRUE(watcher.unwatch(42));
    }
    EXPECT_EQ(calls, 0);
}
