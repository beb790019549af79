// The feature manager, system agent and small system servers as a reset on
// a kit device makes them: the real classes under their rows' names, and the
// feature registration file of the device's Z: drive.
#include "applist_world.h"

#include <services/domain/domain.h>
#include <services/featmgr/featmgr.h>
#include <services/goommonitor/goommonitor.h>
#include <services/memorymanager/memorymanager.h>
#include <services/shutdown/shutdown.h>
#include <services/sysagt/sysagt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using applist_test::world;

namespace {

template <typename T>
T *server_named(world &w, const std::string &name) {
    return dynamic_cast<T *>(w.kern()->get_by_name_and_type<service::server>(name, kernel::object_type::server));
}

// Two entries, the second off, and one range, placed in the device's ROM
// with the OpenVG library.
guestkit::device_spec with_featreg(guestkit::device_spec plan) {
    const u32 words[] = {0x74616566, 0, 2, 1, 300, 1, 301, 0, 5000, 5010};
    const u8 *bytes = reinterpret_cast<const u8 *>(words);
    plan.rom_files.emplace_back("\\private\\102744ca\\featreg.cfg", std::vector<u8>(bytes, bytes + sizeof(words)));
    plan.rom_files.emplace_back("\\sys\\bin\\libopenvg.dll", std::vector<u8>{1});
    return plan;
}

} // namespace

TEST(system_servers_reset, epoc94_gets_the_real_servers) {
    REQUIRE_KIT("epoc94");
    world w(with_featreg(guestkit::device_preset("epoc94")));
    ASSERT_TRUE(w.ready);
    EXPECT_NE(server_named<featmgr_server>(w, "!FeatMgrServer"), nullptr);
    EXPECT_NE(server_named<sa_server>(w, "SAServer"), nullptr);
    EXPECT_NE(server_named<system_agent_server>(w, "SystemAgent"), nullptr);
    EXPECT_NE(server_named<shutdown_server>(w, "!ShutdownServer"), nullptr);
    EXPECT_NE(server_named<goom_monitor_server>(w, "GOomMonitorServer"), nullptr);
    EXPECT_NE(server_named<dm_domain_server>(w, "!DmDomainServer"), nullptr);
    EXPECT_EQ(w.count_servers("MemoryManagerServer"), 0);

    EXPECT_TRUE(featmgr_server::is_feature_supported(w.kern(), 300));
    EXPECT_FALSE(featmgr_server::is_feature_supported(w.kern(), 301));
    EXPECT_TRUE(featmgr_server::is_feature_supported(w.kern(), 5005));
    EXPECT_TRUE(featmgr_server::is_feature_supported(w.kern(), 1012));
    EXPECT_TRUE(featmgr_server::is_feature_supported(w.kern(), 77));
}

TEST(system_servers_reset, epoc80_names_the_shutdown_server_plainly) {
    REQUIRE_KIT("epoc80");
    world w(guestkit::device_preset("epoc80"));
    ASSERT_TRUE(w.ready);
    EXPECT_NE(server_named<shutdown_server>(w, "ShutdownServer"), nullptr);
    EXPECT_NE(server_named<system_agent_server>(w, "SystemAgent"), nullptr);
    EXPECT_EQ(w.count_servers("!DmDomainServer"), 0);
    EXPECT_EQ(w.count_servers("GOomMonitorServer"), 0);
    // Without a registration file the built-in features remain.
    EXPECT_TRUE(featmgr_server::is_feature_supported(w.kern(), 10));
    EXPECT_FALSE(featmgr_server::is_feature_supported(w.kern(), 300));
    EXPECT_FALSE(featmgr_server::is_feature_supported(w.kern(), 77));
}
