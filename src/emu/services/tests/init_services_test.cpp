// Service creation at each reset: the window server and the application list
// under the names of the device's OS version, made afresh every time.
#include "applist_world.h"

#include <gtest/gtest.h>

using namespace tavrin;
using applist_test::world;

TEST(init_services, makes_both_servers_once_per_reset_under_the_version_names) {
    struct row {
        const char *preset;
        const char *winserv;
        const char *applist;
    } rows[] = {
        {"epoc94", "!Windowserver", "!AppListServer"},
        {"epoc80", "Windowserver", "AppListServer"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.preset);
        REQUIRE_KIT(r.preset);
        world w(r.preset);
        ASSERT_TRUE(w.ready);
        for (int reset = 0; reset < 2; ++reset) {
            EXPECT_EQ(w.kern()->list(kernel::object_type::server).size(), 2u);
            EXPECT_EQ(w.count_servers(r.winserv), 1);
            EXPECT_EQ(w.count_servers(r.applist), 1);
            // The system found the window server the reset made.
            EXPECT_NE(dynamic_cast<window_server *>(w.sys->get_window_server()), nullptr);
            EXPECT_NE(w.applist(), nullptr);
            ASSERT_TRUE(w.sys->reset());
        }
        // After boot nothing more is started.
        w.sys->initialize_user_parties();
        EXPECT_EQ(w.kern()->list(kernel::object_type::server).size(), 2u);
    }
}

TEST(init_services, without_a_kernel_makes_nothing) {
    service::init_services(nullptr);
    service::init_services_post_bootup(nullptr);
    config::state conf;
    system_create_components comps;
    comps.conf = &conf;
    tavrin::system never_started(comps);
    service::init_services(&never_started);
    EXPECT_EQ(never_started.get_kernel_system(), nullptr);
}
