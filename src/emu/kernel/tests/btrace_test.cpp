/*
 * Checks the text trace written by btrace against real files in a temporary directory mounted as
 * drive C. The tests cover the record format, the session's start and close, and the refusal to
 * trace when there is nowhere to write.
 */
#include <kernel/btrace.h>

#include <common/epocver.h>
#include <common/path.h>

#include <vfs/vfs.h>

#include "support/vfs_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavrin::kernel {
namespace {

// The tree's directory c backs the drive, so the guest path c:\old.txt is c/old.txt in the tree.
// io is declared after tree and is therefore destroyed before it.
struct trace_drive {
    test::temp_tree tree;
    io_system io;

    trace_drive() {
        tree.dir("c");
        auto fs = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(fs);
        EXPECT_TRUE(io.mount_physical_path(drive_c, drive_media::physical, 0, host_path(tree.path("c"))));
    }
};

TEST(btrace, first_record_opens_the_default_file_and_writes_one_block) {
    trace_drive d;
    btrace trace(nullptr, &d.io);
    // No session was started, so out must open one itself. The first word packs four bytes, lowest
    // first: 0x04030201 is size 1, flags 2, category 3 and subcategory 4.
    ASSERT_TRUE(trace.out(0x04030201, 1, 2, 3));
    EXPECT_TRUE(trace.session_open());
    // The length so far marks where the second record must begin.
    const std::size_t first = d.tree.read("c/btrace.txt").size();
    EXPECT_EQ(d.tree.read("c/btrace.txt"), "Trace out (data size = 1, flags = 2, category = 3, subcategory = 4):\n"
                                           "\ta1 = 0x1\n\ta2 = 0x2\n\ta3 = 0x3\n\n");
    // Each record is flushed as written, and the next one follows it.
    ASSERT_TRUE(trace.out(0xFF000010, 0xDEADBEEF, 0, 0xA));
    EXPECT_EQ(d.tree.read("c/btrace.txt").substr(first),
              "Trace out (data size = 16, flags = 0, category = 0, subcategory = 255):\n"
              "\ta1 = 0xDEADBEEF\n\ta2 = 0x0\n\ta3 = 0xA\n\n");
}

TEST(btrace, a_session_is_started_once_and_replaces_an_old_file) {
    trace_drive d;
    d.tree.file("c/old.txt", std::string("stale contents that are long"));
    btrace trace(nullptr, &d.io);
    ASSERT_TRUE(trace.start_trace_session(guest_path::from_utf8("c:\\old.txt")));
    // Refused while a session is open, and the refused file must not even be created.
    EXPECT_FALSE(trace.start_trace_session(guest_path::from_utf8("c:\\other.txt")));
    EXPECT_FALSE(d.tree.exists("c/other.txt"));
    ASSERT_TRUE(trace.out(0, 0, 0, 0));
    trace.close_trace_session();
    // rfind from position 0 is a test for the start of the text: had the session appended, the old
    // contents would still stand in front.
    EXPECT_EQ(d.tree.read("c/old.txt").rfind("Trace out (data size = 0", 0), 0u);
    EXPECT_EQ(d.tree.read("c/old.txt").find("stale"), std::string::npos);
    // Closed: a new session may start.
    EXPECT_TRUE(trace.start_trace_session(guest_path::from_utf8("c:\\other.txt")));
}

TEST(btrace, no_drive_means_no_trace) {
    io_system io;
    btrace trace(nullptr, &io);
    // The file system exists but has no drive, so the open inside out fails and no session is left
    // behind. The second case has no file system at all.
    EXPECT_FALSE(trace.out(1, 2, 3, 4));
    EXPECT_FALSE(trace.session_open());
    btrace without_fs(nullptr, nullptr);
    EXPECT_FALSE(without_fs.out(1, 2, 3, 4));
}

} // namespace
} // namespace tavrin::kernel
