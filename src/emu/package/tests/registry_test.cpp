// The registry before any installer exists: nothing registered, and an
// installation is refused with a reason, never reported as done.
#include <package/manager.h>

#include <config/config.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

using namespace tavrin;

TEST(package_registry, is_empty_and_refuses_installation) {
    test::log_capture logs;
    config::state conf;
    // No io_system is passed, so everything below has to work without one.
    auto made = manager::make_packages(nullptr, &conf, drive_c);
    // The factory returns an interface; the cast reaches the registry's own methods, and the
    // ASSERT stops the test before a null pointer is used.
    auto *reg = dynamic_cast<manager::package_registry *>(made.get());
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->registry_drive(), drive_c);

    reg->load_registries();
    reg->migrate_legacy_registries();
    EXPECT_TRUE(reg->installed_uids().empty());
    EXPECT_EQ(reg->package(0xE0001001, 0), nullptr);

    // The cancel callback always answers false, so the refusal cannot come from a cancellation,
    // and the flag shows that no progress was reported before it.
    bool progressed = false;
    const s32 result = reg->install_package(u"/tmp/game.sis", drive_e,
        [&](u64, u64) { progressed = true; }, [] { return false; }, false, false);
    EXPECT_NE(result, 0);
    EXPECT_FALSE(progressed);
    EXPECT_TRUE(logs.contains("Package installation is not available yet")) << logs.text();
    EXPECT_TRUE(reg->installed_uids().empty());
}
