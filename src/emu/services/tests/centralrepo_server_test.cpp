// The repository server over the test kit's epoc94 device, renamed XY-01,
// with its drives mounted as the front end mounts them, answering messages
// on the framework's bare kernel.
#include "framework_world.h"
#include "fs_world.h"

#include <services/centralrepo/centralrepo.h>
#include <services/ui/skin/settings.h>

#include <config/config.h>
#include <guestkit/device.h>
#include <kernel/snapshot.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

namespace fs = std::filesystem;

constexpr u32 repo_uid = 0x101F876D;
constexpr address id_des = 0x11000;
// Argument 3 a writable 8-bit descriptor, for the open.
constexpr u32 init_flags = arg_flags(0, type_value) | arg_flags(3, type_des8);

enum folder_index { c_device, c_persists, c_private, d_device, d_persists, d_private, z_private, e_device };

// Host folders below the data directory, in the order of folder_index; the
// search makes them as it names them, the kit's ROM folder is lower case.
const char *const host_folders[] = {
    "drives/c/Private/10202be9/persists/xy-01", "drives/c/Private/10202be9/persists", "drives/c/Private/10202be9",
    "drives/d/Private/10202be9/persists/xy-01", "drives/d/Private/10202be9/persists", "drives/d/Private/10202be9",
    "drives/z/xy-01/private/10202be9", "drives/e/Private/10202be9/persists/xy-01",
};

std::vector<u8> read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &path, const std::vector<u8> &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A repository whose setting 1 says where it came from; key 99 exists only in
// binary copies, so that a refused one that left keys behind shows.
central_repo marked_repo(s32 origin) {
    central_repo r;
    r.uid = repo_uid;
    r.owner_uid = repo_uid;
    r.add_new_entry(99, central_repo_entry_variant::integer(-99), 0);
    r.add_new_entry(1, central_repo_entry_variant::integer(origin), 0);
    return r;
}

std::string marked_text(s32 origin) { return "cenrep\nversion 1\n[main]\n1 int " + std::to_string(origin) + " 0\n"; }

struct cenrep_world : fs_test::kit_drives {
    world w;
    central_repo_server *svr = nullptr;
    service::session *ss = nullptr;
    int hook_calls = 0;

    explicit cenrep_world(int epocver = 12)
        : w(epocver) {
        // What the kernel said when it was built (this data directory lists
        // no panics to ignore) is not the server's to answer for.
        w.log.clear();
        svr = w.h.kern->create<central_repo_server>(&io, devices.get(), [this](central_repo &) { ++hook_calls; });
        ss = w.open(svr);
    }

    fs::path folder(folder_index at) const { return dir.file(host_folders[at]); }
    fs::path cre(folder_index at) const { return folder(at) / "101f876d.cre"; }

    void connect() {
        w.send(ss, -1, ipc_arg());
        ASSERT_EQ(w.status(), 0);
    }
    // Opens a repository; the new subsession id, or none with the status.
    std::optional<u32> open(u32 uid) {
        w.put(id_des, des_info(3, 0));
        w.put(id_des + 4, 4);
        w.put(id_des + 8, 0);
        w.send(ss, 0, ipc_arg(static_cast<s32>(uid), 0, 0, static_cast<s32>(id_des), init_flags));
        if (w.status() != 0) {
            return std::nullopt;
        }
        EXPECT_EQ(w.word(id_des) & 0xFFFFFFF, 4u);
        return w.word(id_des + 8);
    }
    // A message on a subsession: argument 3 carries its id.
    s32 call(int opcode, u32 subsession) {
        w.send(ss, opcode, ipc_arg(0, 0, 0, static_cast<s32>(subsession), arg_flags(3, type_value)));
        return w.status();
    }
    central_repo *repo(u32 subsession) {
        central_repo_client_session *session = svr->client_session(ss->unique_id());
        central_repo_client_subsession *sub = session ? session->subsession(subsession) : nullptr;
        return sub ? sub->repo : nullptr;
    }
    // A saved state of the whole kernel, taken paused as the system takes
    // it; null when it cannot be taken.
    std::shared_ptr<kernel::snapshot> save() {
        w.h.timing.set_paused(true);
        kernel::snapshot_error err = kernel::snapshot_error::unsupported;
        std::shared_ptr<kernel::snapshot> snap = w.h.kern->capture_snapshot(err);
        EXPECT_EQ(err, kernel::snapshot_error::none);
        return snap;
    }
    kernel::snapshot_error load(kernel::snapshot &snap) { return w.h.kern->restore_snapshot(snap); }
};

TEST(central_repo_server, the_first_search_walks_the_internal_drives_then_the_rom_and_makes_the_folders) {
    cenrep_world cw;
    cw.connect();
    EXPECT_EQ(cw.open(repo_uid), std::nullopt);
    EXPECT_EQ(cw.w.status(), -1);
    EXPECT_TRUE(cw.w.log.has("trace", "Try to open repo 0x101F876D", "Service.CenRep"));
    EXPECT_TRUE(cw.w.log.has("trace", "Repository not found with UID 0x101F876D", "Service.CenRep"));

    EXPECT_EQ(cw.svr->get_search_drives(), (std::vector<drive_number>{drive_c, drive_d}));
    EXPECT_EQ(cw.svr->get_rom_drive(), drive_z);
    EXPECT_EQ(cw.svr->search_folders(cw.devices.get()),
        (std::vector<std::u16string>{u"C:\\Private\\10202be9\\persists\\xy-01\\", u"C:\\Private\\10202be9\\persists\\",
            u"C:\\Private\\10202be9\\", u"D:\\Private\\10202be9\\persists\\xy-01\\",
            u"D:\\Private\\10202be9\\persists\\", u"D:\\Private\\10202be9\\", u"Z:\\Private\\10202be9\\"}));
    for (const folder_index made : {c_device, c_persists, c_private, d_device, d_persists, d_private}) {
        EXPECT_TRUE(fs::is_directory(cw.folder(made))) << host_folders[made];
    }
    // Neither the removable drive nor the ROM gets folders; nothing logged an error.
    EXPECT_TRUE(test::list_names(cw.dir.file("drives/e")).empty());
    // The ROM keeps only the kit's own folders (resources, the window server's settings).
    EXPECT_EQ(test::list_names(cw.dir.file("drives/z/xy-01")), (std::vector<std::string>{"resource", "system"}));
    EXPECT_TRUE(cw.w.log.messages("error").empty()) << cw.w.log.text();
}

enum class kind { cre, txt, empty_cre, cut_cre, unknown_type_cre };

TEST(central_repo_server, the_first_usable_candidate_wins_and_a_refused_one_leaves_nothing_behind) {
    struct placed {
        folder_index at;
        kind what;
    };
    struct row {
        const char *what;
        std::vector<placed> files;
        // The folder whose copy is loaded; -1 for none.
        int winner;
        const char *error;
    };
    const row rows[] = {
        {"the ROM's text alone", {{z_private, kind::txt}}, z_private, nullptr},
        {"a persisted copy beats the ROM's text", {{c_device, kind::cre}, {z_private, kind::txt}}, c_device, nullptr},
        {"an earlier folder's text beats a later binary", {{c_persists, kind::txt}, {c_private, kind::cre}},
            c_persists, nullptr},
        {"C: before D:", {{d_device, kind::cre}, {c_private, kind::txt}}, c_private, nullptr},
        {"in one folder the binary before the text", {{d_persists, kind::txt}, {d_persists, kind::cre}},
            d_persists, nullptr},
        {"an empty persisted copy is skipped", {{c_device, kind::empty_cre}, {d_private, kind::txt}}, d_private,
            "Found empty repo persist, skipping: C:\\Private\\10202be9\\persists\\xy-01\\101f876d.CRE"},
        {"a cut copy is refused", {{c_device, kind::cut_cre}, {z_private, kind::txt}}, z_private,
            "Loading CRE file failed with code: 0xFFFFFFFF, repo 0x101F876D"},
        {"an unknown type code is refused", {{c_device, kind::unknown_type_cre}, {z_private, kind::txt}}, z_private,
            "Loading CRE file failed with code: 0xFFFFFFFF, repo 0x101F876D"},
        {"a removable drive is not searched", {{e_device, kind::cre}}, -1, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cenrep_world cw;
        // The first search makes the folders; the files go in after it.
        cw.connect();
        ASSERT_EQ(cw.open(0x1234), std::nullopt);
        for (const placed &p : r.files) {
            const s32 origin = 100 + p.at;
            const fs::path at = cw.folder(p.at);
            std::vector<u8> bytes = cre_bytes(marked_repo(origin));
            switch (p.what) {
            case kind::txt:
                test::write_text((at / "101f876d.txt").string(), marked_text(origin));
                continue;
            case kind::cre:
                break;
            case kind::empty_cre:
                bytes.clear();
                break;
            // Version 0 ends with the last setting: key, meta, type code, value.
            case kind::cut_cre:
                bytes.resize(bytes.size() - 2);
                break;
            case kind::unknown_type_cre:
                bytes[bytes.size() - 5] = 7;
                break;
            }
            write_bytes(at / "101f876d.cre", bytes);
        }
        cw.w.log.clear();
        const std::optional<u32> id = cw.open(repo_uid);
        if (r.winner < 0) {
            EXPECT_EQ(id, std::nullopt);
            EXPECT_EQ(cw.w.status(), -1);
            continue;
        }
        ASSERT_TRUE(id.has_value()) << cw.w.log.text();
        const central_repo *repo = cw.repo(*id);
        ASSERT_NE(repo, nullptr);
        const central_repo_entry *origin = repo->find_entry(1);
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(origin->data.int_value, 100 + r.winner);
        // Only binary copies carry key 99.
        const bool binary = std::any_of(r.files.begin(), r.files.end(),
            [&](const placed &p) { return p.at == r.winner && p.what == kind::cre; });
        EXPECT_EQ(repo->find_entry(99) != nullptr, binary);
        EXPECT_EQ(repo->uid, repo_uid);
        EXPECT_EQ(repo->persist_drive, drive_c);
        EXPECT_EQ(repo->access_count, 1);
        EXPECT_EQ(cw.hook_calls, 1);
        if (r.error) {
            EXPECT_TRUE(cw.w.log.has("error", r.error, "Service.CenRep")) << cw.w.log.text();
        } else {
            EXPECT_TRUE(cw.w.log.messages("error").empty()) << cw.w.log.text();
        }
    }
}

TEST(central_repo_server, two_opens_share_one_repository_and_closing_writes_only_what_changed) {
    cenrep_world cw;
    cw.connect();
    test::write_text((cw.folder(z_private) / "101f876d.txt").string(), marked_text(7));
    const auto first = cw.open(repo_uid);
    const auto second = cw.open(repo_uid);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    central_repo *repo = cw.repo(1);
    ASSERT_EQ(repo, cw.repo(2));
    EXPECT_EQ(repo->access_count, 2);
    EXPECT_EQ(repo->attached_subsessions.size(), 2u);
    EXPECT_EQ(cw.hook_calls, 1);

    // An unknown repository takes no id.
    EXPECT_EQ(cw.open(0x5), std::nullopt);
    EXPECT_EQ(cw.w.status(), -1);
    EXPECT_EQ(cw.svr->client_session(cw.ss->unique_id())->last_id(), 2u);

    // Loaded from the ROM's text: the first close persists it.
    EXPECT_EQ(cw.call(35, 1), 0);
    EXPECT_EQ(repo->access_count, 1);
    EXPECT_EQ(repo->attached_subsessions.size(), 1u);
    ASSERT_TRUE(fs::exists(cw.cre(c_device)));
    EXPECT_EQ(read_bytes(cw.cre(c_device)), cre_bytes(*repo));
    EXPECT_TRUE(cw.w.log.has("trace", "Repo 0x101F876D: changes saved", "Service.CenRep"));

    // Nothing changed since: the file is not written again.
    fs::remove(cw.cre(c_device));
    EXPECT_EQ(cw.call(35, 2), 0);
    EXPECT_FALSE(fs::exists(cw.cre(c_device)));
    EXPECT_EQ(repo->access_count, 0);
    EXPECT_TRUE(repo->attached_subsessions.empty());

    // The repository stays loaded; a change is written at the next close.
    const auto third = cw.open(repo_uid);
    ASSERT_EQ(third, 3u);
    EXPECT_EQ(cw.repo(3), repo);
    EXPECT_EQ(cw.hook_calls, 1);
    repo->add_new_entry(2, central_repo_entry_variant::integer(-5), 0);
    EXPECT_EQ(cw.call(35, 3), 0);
    EXPECT_EQ(read_bytes(cw.cre(c_device)), cre_bytes(*repo));
    // A closed id is gone.
    EXPECT_EQ(cw.call(35, 3), -1);
}

TEST(central_repo_server, a_persisted_copy_closed_unchanged_is_not_rewritten) {
    cenrep_world cw;
    cw.connect();
    ASSERT_EQ(cw.open(0x1234), std::nullopt);
    write_bytes(cw.cre(c_device), cre_bytes(marked_repo(1)));
    struct stat before {};
    ASSERT_EQ(::stat(cw.cre(c_device).c_str(), &before), 0);
    const auto id = cw.open(repo_uid);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(cw.call(35, *id), 0);
    // Every write renames a new file over the old one: the same inode means none.
    struct stat after {};
    ASSERT_EQ(::stat(cw.cre(c_device).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The skin settings write their repository through the server's record: a
// client that then puts the value the file was read with back writes it, where
// the record of the first read took it for unchanged and the file kept the
// skin's value for the next boot.
TEST(central_repo_server, settings_written_by_the_ui_servers_keep_the_server_record) {
    cenrep_world cw;
    cw.connect();
    const auto utf16 = [](const std::string &text) {
        std::string bytes;
        for (const char c : text) {
            bytes += c;
            bytes += '\0';
        }
        return bytes;
    };
    central_repo skins;
    skins.uid = skins.owner_uid = epoc::skin_settings_repo_uid;
    skins.add_new_entry(epoc::skin_key_active_id, central_repo_entry_variant::string(utf16("100")), 0);
    const fs::path file = cw.folder(c_device) / "101f876f.cre";
    write_bytes(file, cre_bytes(skins));

    epoc::akn_ss_settings settings(&cw.io, cw.svr);
    ASSERT_EQ(settings.active_skin_pid().first, 100);
    central_repo *live = cw.svr->load_repo_with_lookup(&cw.io, cw.devices.get(), epoc::skin_settings_repo_uid);
    ASSERT_NE(live, nullptr);
    const std::vector<u8> as_booted = cre_bytes(*live);
    settings.active_skin_pid({200, 0});
    EXPECT_NE(read_bytes(file), as_booted);

    central_repo_entry *entry = live->find_entry(epoc::skin_key_active_id);
    ASSERT_NE(entry, nullptr);
    entry->data.str_value = utf16("100");
    ASSERT_EQ(cre_bytes(*live), as_booted);
    EXPECT_TRUE(cw.svr->write_repo_if_changed(&cw.io, cw.devices.get(), *live));
    EXPECT_EQ(read_bytes(file), as_booted);
}

TEST(central_repo_server, messages_outside_the_table_and_on_unknown_sessions) {
    cenrep_world cw;
    // Before the connect the server knows no session.
    EXPECT_EQ(cw.open(repo_uid), std::nullopt);
    EXPECT_EQ(cw.w.status(), -6);
    EXPECT_TRUE(cw.w.log.has("error", fmt::format("Session ID passed not found 0x{:X}", cw.ss->unique_id()),
        "Service.CenRep"));

    cw.connect();
    test::write_text((cw.folder(z_private) / "101f876d.txt").string(), "cenrep\nversion 1\n[main]\n1 int 1 0\n");
    const auto id = cw.open(repo_uid);
    ASSERT_EQ(id, 1u);
    struct row {
        int opcode;
        u32 subsession;
        s32 status;
        const char *error;
    };
    const row rows[] = {
        {13, 1, -5, "Unimplemented IPC call: 0xd for server: !CentralRepository"},
        {16, 1, -5, "Unimplemented IPC call: 0x10 for server: !CentralRepository"},
        {17, 1, -5, "Unimplemented IPC call: 0x11 for server: !CentralRepository"},
        {36, 1, -5, "Unimplemented IPC call: 0x24 for server: !CentralRepository"},
        {5, 1, -1, nullptr},
        {28, 1, -18, nullptr},
        {5, 9, -6, "Subsession ID passed not found 0x9"},
        {22, 1, 0, nullptr},
        {35, 9, -1, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.opcode);
        cw.w.log.clear();
        const s32 before = cw.w.signals();
        EXPECT_EQ(cw.call(r.opcode, r.subsession), r.status);
        EXPECT_EQ(cw.w.signals(), before + 1);
        if (r.error) {
            EXPECT_EQ(cw.w.log.messages("error"), std::vector<std::string>{r.error});
        } else {
            EXPECT_TRUE(cw.w.log.messages("error").empty()) << cw.w.log.text();
        }
    }
    EXPECT_EQ(cw.repo(1)->access_count, 1);
}

TEST(central_repo_server, epoc91_takes_an_unknown_id_for_the_only_subsession) {
    for (const int epocver : {9, 12}) {
        SCOPED_TRACE(epocver);
        cenrep_world cw(epocver);
        cw.connect();
        ASSERT_EQ(cw.open(0x1234), std::nullopt);
        test::write_text((cw.folder(z_private) / "101f876d.txt").string(), marked_text(1));
        ASSERT_EQ(cw.open(repo_uid), 1u);
        EXPECT_EQ(cw.call(22, 0x77), epocver == 9 ? 0 : -6);
        // With two open none is guessed.
        ASSERT_EQ(cw.open(repo_uid), 2u);
        EXPECT_EQ(cw.call(22, 0x77), -6);
    }
}

TEST(central_repo_server, a_disconnect_closes_every_subsession) {
    cenrep_world cw;
    cw.connect();
    ASSERT_EQ(cw.open(0x1234), std::nullopt);
    test::write_text((cw.folder(z_private) / "101f876d.txt").string(), marked_text(1));
    test::write_text((cw.folder(z_private) / "5.txt").string(), marked_text(2));
    ASSERT_EQ(cw.open(repo_uid), 1u);
    ASSERT_EQ(cw.open(5), 2u);
    central_repo *a = cw.repo(1);
    central_repo *b = cw.repo(2);
    cw.w.send(cw.ss, -2, ipc_arg());
    EXPECT_EQ(cw.w.status(), 0);
    EXPECT_EQ(cw.svr->client_session(cw.ss->unique_id()), nullptr);
    EXPECT_EQ(a->access_count, 0);
    EXPECT_EQ(b->access_count, 0);
    EXPECT_TRUE(a->attached_subsessions.empty());
    EXPECT_EQ(read_bytes(cw.cre(c_device)), cre_bytes(*a));
    EXPECT_EQ(read_bytes(cw.folder(c_device) / "5.cre"), cre_bytes(*b));
    // The repositories outlive the session.
    EXPECT_EQ(cw.svr->load_repo_with_lookup(&cw.io, cw.devices.get(), 5), b);
    EXPECT_EQ(b->access_count, 1);
}

TEST(central_repo_server, the_initial_repository_is_a_copy_of_its_own) {
    cenrep_world cw;
    cw.connect();
    ASSERT_EQ(cw.open(0x1234), std::nullopt);
    test::write_text((cw.folder(z_private) / "101f876d.txt").string(), marked_text(1));
    const auto id = cw.open(repo_uid);
    ASSERT_TRUE(id.has_value());
    cw.repo(*id)->find_entry(1)->data.int_value = 50;

    central_repo *initial = cw.svr->get_initial_repo(&cw.io, cw.devices.get(), repo_uid);
    ASSERT_NE(initial, nullptr);
    EXPECT_NE(initial, cw.repo(*id));
    EXPECT_EQ(initial->find_entry(1)->data.int_value, 1);
    EXPECT_EQ(initial->access_count, 1);
    EXPECT_EQ(cw.svr->get_initial_repo(&cw.io, cw.devices.get(), repo_uid), initial);
    EXPECT_EQ(initial->access_count, 2);
    // The load hook is for live repositories only.
    EXPECT_EQ(cw.hook_calls, 1);
    EXPECT_EQ(cw.svr->get_initial_repo(&cw.io, cw.devices.get(), 0x5), nullptr);
}

// Makes a folder refuse new entries, also for root (which ignores the mode
// bits) through the immutable flag; undone when it goes.
class read_only_folder {
    fs::path path_;
    bool immutable_ = false;

    static bool writable(const fs::path &folder) {
        const fs::path probe = folder / "probe";
        const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            return false;
        }
        ::close(fd);
        fs::remove(probe);
        return true;
    }
    bool set_immutable(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

public:
    explicit read_only_folder(fs::path path)
        : path_(std::move(path)) {
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
        if (writable(path_)) {
            immutable_ = set_immutable(true);
        }
    }
    ~read_only_folder() {
        if (immutable_) {
            set_immutable(false);
        }
        fs::permissions(path_, fs::perms::owner_all);
    }
    bool holds() const { return !writable(path_); }
};

// No regular file may grow while it lives; SIGXFSZ is ignored so the write
// fails instead of killing the test.
class file_size_limit {
    rlimit previous_{};
    void (*handler_)(int) = SIG_DFL;

public:
    file_size_limit() {
        getrlimit(RLIMIT_FSIZE, &previous_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = previous_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
};

TEST(central_repo_server, a_close_that_cannot_write_keeps_the_old_file_and_leaves_no_temporary_one) {
    cenrep_world cw;
    cw.connect();
    ASSERT_EQ(cw.open(0x1234), std::nullopt);
    const std::vector<u8> old_bytes = cre_bytes(marked_repo(1));
    write_bytes(cw.cre(c_device), old_bytes);
    const auto id = cw.open(repo_uid);
    ASSERT_TRUE(id.has_value());
    central_repo *repo = cw.repo(*id);
    repo->add_new_entry(2, central_repo_entry_variant::integer(2), 0);
    {
        read_only_folder guard(cw.folder(c_device));
        // Root without the immutable flag (a container, tmpfs): a write the
        // file-size limit cuts short fails the same way.
        std::optional<file_size_limit> cut;
        if (!guard.holds()) {
            cut.emplace();
        }
        // The close itself succeeds: its write is not checked.
        EXPECT_EQ(cw.call(35, *id), 0);
        EXPECT_EQ(test::list_names(cw.folder(c_device).string()), std::vector<std::string>{"101f876d.cre"});
        EXPECT_EQ(read_bytes(cw.cre(c_device)), old_bytes);
        EXPECT_TRUE(cw.w.log.contains("Can't write CRE changes")) << cw.w.log.text();
    }
    // The failed write did not count as the file's content: the next close writes.
    const auto again = cw.open(repo_uid);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(cw.call(35, *again), 0);
    EXPECT_EQ(read_bytes(cw.cre(c_device)), cre_bytes(*repo));
}

// Guest buffers of the subsession tests, clear of the id descriptor and the
// request status.
constexpr address out_des = 0x12000;
constexpr address in_des = 0x13000;
constexpr address len_des = 0x14000;
constexpr address notify_status = 0x10200;
constexpr address other_status = 0x10210;
constexpr u32 values = arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_value);
constexpr u32 des_at(int index) { return arg_flags(index, type_des8); }

// One subsession as a client library drives it.
struct repo_client {
    cenrep_world &cw;
    u32 sub;

    s32 send(int opcode, s32 a0, s32 a1, s32 a2, u32 flags, address status = client_status) {
        cw.w.send(cw.ss, opcode, ipc_arg(a0, a1, a2, static_cast<s32>(sub), flags | arg_flags(3, type_value)),
            status);
        return cw.w.status(status);
    }
    // An empty modifiable buffer (length, maximum, data).
    s32 buffer(address at, u32 max) {
        cw.w.put(at, des_info(3, 0));
        cw.w.put(at + 4, max);
        return static_cast<s32>(at);
    }
    // A constant buffer holding the bytes (length, data).
    s32 constant(address at, const void *data, u32 size) {
        cw.w.put(at, des_info(0, size));
        cw.w.put_bytes(at + 4, data, size);
        return static_cast<s32>(at);
    }
    u32 out_length() { return cw.w.word(out_des) & 0xFFFFFFF; }
    std::vector<u32> out_words() {
        std::vector<u32> words;
        for (u32 i = 0; i < out_length() / 4; ++i) {
            words.push_back(cw.w.word(out_des + 8 + 4 * i));
        }
        return words;
    }

    s32 set_int(u32 key, s32 value, bool create = false) {
        return send(create ? 1 : 6, static_cast<s32>(key), value, 0, values);
    }
    s32 set_string(u32 key, const std::string &text) {
        return send(10, static_cast<s32>(key), constant(in_des, text.data(), static_cast<u32>(text.size())), 0,
            arg_flags(0, type_value) | arg_flags(1, 0x6));
    }
    // The status, and the value when it is 0.
    std::pair<s32, s32> get_int(u32 key) {
        const s32 status = send(5, static_cast<s32>(key), buffer(out_des, 4), 0, arg_flags(0, type_value) | des_at(1));
        return {status, status == 0 ? static_cast<s32>(cw.w.word(out_des + 8)) : 0};
    }
    s32 start(s32 mode) { return send(27, mode, 0, 0, values); }
    // The status; the key information into info.
    s32 commit(u32 &info) {
        const s32 status = send(28, buffer(out_des, 4), 0, 0, des_at(0));
        info = cw.w.word(out_des + 8);
        return status;
    }
    s32 reset(u32 key) { return send(25, static_cast<s32>(key), 0, 0, values); }
};

// The repository of repo_uid from the ROM's text (key 1 = 1), open on two
// subsessions of one client.
struct two_clients {
    cenrep_world cw;
    repo_client a{cw, 0};
    repo_client b{cw, 0};
    central_repo *repo = nullptr;

    explicit two_clients(int epocver = 12)
        : cw(epocver) {
        cw.connect();
        EXPECT_EQ(cw.open(0x1234), std::nullopt);
        test::write_text((cw.folder(z_private) / "101f876d.txt").string(), marked_text(1));
        a.sub = cw.open(repo_uid).value_or(0);
        b.sub = cw.open(repo_uid).value_or(0);
        repo = cw.repo(a.sub);
        EXPECT_NE(repo, nullptr);
    }
    repo_client &client(char who) { return who == 'a' ? a : b; }
    // A second repository in the ROM's text, key 1 = 5, not yet open.
    static constexpr u32 second_uid = 0x10205000;
    void add_second_repo() { test::write_text((cw.folder(z_private) / "10205000.txt").string(), marked_text(5)); }
};

TEST(central_repo_subsession, writes_and_reads_by_type) {
    two_clients t;
    repo_client &c = t.a;
    const u32 four_bytes = 0;
    t.repo->add_new_entry(2, central_repo_entry_variant::string("abcdefghij"), 0);
    t.repo->add_new_entry(3, central_repo_entry_variant::real(1.5), 0);
    t.repo->meta_ranges.push_back({0x100, 0x1FF, 0, 0x42});

    // A set of a missing key creates it with its range's meta.
    EXPECT_EQ(c.set_int(0x150, -7), 0);
    ASSERT_NE(t.repo->find_entry(0x150), nullptr);
    EXPECT_EQ(t.repo->find_entry(0x150)->metadata, 0x42u);
    EXPECT_EQ(c.get_int(0x150), std::make_pair(0, -7));
    EXPECT_EQ(c.set_int(0x150, 5, true), -11);
    EXPECT_EQ(c.set_int(0x151, 5, true), 0);

    // Wrong types either way, a real that is not 8 bytes, a missing key.
    EXPECT_EQ(c.send(8, 1, c.constant(in_des, &four_bytes, 4), 0, arg_flags(1, 0x6)), -6);
    EXPECT_EQ(c.send(8, 3, c.constant(in_des, &four_bytes, 4), 0, arg_flags(1, 0x6)), -6);
    EXPECT_EQ(c.get_int(2).first, -6);
    EXPECT_EQ(c.get_int(0x999).first, -1);
    const double real = 2.25;
    EXPECT_EQ(c.send(8, 3, c.constant(in_des, &real, 8), 0, arg_flags(1, 0x6)), 0);
    EXPECT_EQ(t.repo->find_entry(3)->data.real_value, 2.25);
    EXPECT_EQ(c.send(7, 3, c.buffer(out_des, 8), 0, des_at(1)), 0);
    double back = 0;
    ASSERT_TRUE(t.cw.w.h.mem.read(out_des + 8, &back, 8));
    EXPECT_EQ(back, 2.25);

    // Ten bytes into eight: the eight written, -9, the full length told.
    EXPECT_EQ(c.send(9, 2, c.buffer(out_des, 8), c.buffer(len_des, 4), des_at(1) | des_at(2)), -9);
    EXPECT_EQ(c.out_length(), 8u);
    char text[8] = {};
    ASSERT_TRUE(t.cw.w.h.mem.read(out_des + 8, text, 8));
    EXPECT_EQ(std::string(text, 8), "abcdefgh");
    EXPECT_EQ(t.cw.w.word(len_des + 8), 10u);
    EXPECT_EQ(c.set_string(2, "xyz"), 0);
    EXPECT_EQ(c.send(9, 2, c.buffer(out_des, 8), 0, des_at(1)), 0);
    EXPECT_EQ(c.out_length(), 3u);
}

TEST(central_repo_subsession, two_subsessions_in_transactions) {
    struct step {
        char who;
        const char *what;
        int opcode; // 27 start, 6 set, 1 create, 5 get, 28 commit, 29 cancel
        s32 argument;
        s32 status;
        u32 key_info = 0; // commit only
    };
    struct scenario {
        const char *name;
        std::vector<step> steps;
        s32 key1_after;
    };
    const scenario scenarios[] = {
        {"a mode-3 transaction locks the others out",
            {{'a', "start 3", 27, 3, 0}, {'b', "write outside", 6, 9, -22}, {'b', "start 1", 27, 1, -22},
                {'b', "start 3", 27, 3, -22}, {'b', "start 2", 27, 2, 0}, {'a', "write", 6, 5, 0},
                {'b', "write while a holds 3", 6, 6, -22}, {'b', "get after failing", 5, 0, -39},
                {'a', "get its own change", 5, 5, 0}, {'a', "commit", 28, 0, 0, 1},
                {'b', "commit the failed one", 28, 0, -22, 1}},
            5},
        {"an outside write fails a mode-2 transaction with no key named",
            {{'a', "start 2", 27, 2, 0}, {'b', "write outside", 6, 8, 0}, {'a', "get", 5, 0, -39},
                {'a', "commit", 28, 0, -22, 0xFFFFFFFF}},
            8},
        {"a mode-1 transaction turns into 3 at its first write",
            {{'a', "start 1", 27, 1, 0}, {'a', "write", 6, 4, 0}, {'b', "start 1, a is 3 now", 27, 1, -22},
                {'a', "commit", 28, 0, 0, 1}, {'b', "start 1 after", 27, 1, 0}, {'a', "start 1 beside it", 27, 1, 0},
                {'a', "write while b holds 1", 6, 5, -22}, {'a', "commit", 28, 0, -22, 1},
                {'b', "cancel", 29, 0, 0}},
            4},
        {"a commit fails the other transactions in any mode",
            {{'b', "start 2", 27, 2, 0}, {'a', "start 2", 27, 2, 0}, {'a', "write", 6, 3, 0},
                {'a', "commit", 28, 0, 0, 1}, {'b', "commit", 28, 0, -22, 0xFFFFFFFF}},
            3},
        {"a failed create names its key and nothing is applied",
            {{'a', "start 3", 27, 3, 0}, {'a', "write", 6, 6, 0}, {'a', "create existing", 1, 0, -11},
                {'a', "write after failing", 6, 7, -39}, {'a', "commit", 28, 0, -11, 1}},
            1},
        {"values equal to the stored ones apply nothing",
            {{'a', "start 3", 27, 3, 0}, {'a', "write the same", 6, 1, 0}, {'a', "commit", 28, 0, 0, 0}}, 1},
        {"cancel drops the changes; starts and commits out of turn",
            {{'a', "commit without one", 28, 0, -18}, {'a', "mode 4", 27, 4, -6}, {'a', "start 3", 27, 3, 0},
                {'a', "start again", 27, 2, -6}, {'a', "write", 6, 9, 0}, {'a', "cancel", 29, 0, 0},
                {'b', "write after", 6, 2, 0}},
            2},
    };
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        two_clients t;
        for (const step &st : sc.steps) {
            SCOPED_TRACE(st.what);
            repo_client &c = t.client(st.who);
            switch (st.opcode) {
            case 28: {
                u32 info = 0xDEAD;
                EXPECT_EQ(c.commit(info), st.status);
                EXPECT_EQ(info, st.key_info);
                break;
            }
            case 5: {
                const auto [status, value] = c.get_int(1);
                EXPECT_EQ(status, st.status);
                if (status == 0) {
                    EXPECT_EQ(value, st.argument);
                }
                break;
            }
            case 6: case 1:
                EXPECT_EQ(c.set_int(1, st.argument, st.opcode == 1), st.status);
                break;
            default:
                EXPECT_EQ(c.send(st.opcode, st.argument, 0, 0, values), st.status);
                break;
            }
        }
        EXPECT_EQ(t.repo->find_entry(1)->data.int_value, sc.key1_after);
        for (repo_client *c : {&t.a, &t.b}) {
            EXPECT_EQ(t.cw.svr->client_session(t.cw.ss->unique_id())->subsession(c->sub)->transaction_mode, 0);
        }
    }
}

TEST(central_repo_subsession, a_commit_persists_through_its_temporary_file_and_a_refused_argument_ends_it) {
    two_clients t;
    u32 info = 0;
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(1, 40), 0);
    ASSERT_EQ(t.a.set_int(0x77, 41), 0);
    // A key created in the transaction is read back from it but not yet stored.
    EXPECT_EQ(t.a.get_int(0x77), std::make_pair(0, 41));
    EXPECT_EQ(t.b.get_int(0x77).first, -1);
    EXPECT_EQ(t.a.commit(info), 0);
    EXPECT_EQ(info, 2u);
    EXPECT_EQ(t.b.get_int(0x77), std::make_pair(0, 41));
    ASSERT_TRUE(fs::exists(t.cw.cre(c_device)));
    central_repo stored;
    ASSERT_EQ(read_cre(read_bytes(t.cw.cre(c_device)), stored), 0);
    ASSERT_NE(stored.find_entry(0x77), nullptr);
    EXPECT_EQ(stored.find_entry(1)->data.int_value, 40);

    // A constant descriptor for the key information: the transaction ends, -38.
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(1, 50), 0);
    const u32 zero = 0;
    EXPECT_EQ(t.a.send(28, t.a.constant(in_des, &zero, 4), 0, 0, arg_flags(0, 0x6)), -38);
    EXPECT_EQ(t.a.commit(info), -18);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 40);
}

TEST(central_repo_subsession, a_commit_that_cannot_write_puts_the_settings_back) {
    two_clients t;
    u32 info = 0;
    ASSERT_EQ(t.a.set_int(1, 10), 0);
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(1, 20), 0);
    ASSERT_EQ(t.a.set_int(0x66, 21), 0);
    ASSERT_EQ(t.b.send(20, 1, 0, 0, values, notify_status), static_cast<s32>(pending));
    {
        read_only_folder guard(t.cw.folder(c_device));
        std::optional<file_size_limit> cut;
        if (!guard.holds()) {
            cut.emplace();
        }
        EXPECT_EQ(t.a.commit(info), -23);
    }
    EXPECT_EQ(info, 0xFFFFFFFFu);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 10);
    EXPECT_EQ(t.repo->find_entry(0x66), nullptr);
    // Nothing changed, nobody told.
    EXPECT_EQ(t.cw.w.status(notify_status), static_cast<s32>(pending));
}

TEST(central_repo_subsession, notifications_fire_once_with_their_key) {
    two_clients t;
    const s32 waiting = static_cast<s32>(pending);
    t.repo->add_new_entry(0x01000007, central_repo_entry_variant::integer(0), 0);
    ASSERT_EQ(t.a.send(20, 1, 0, 0, values, notify_status), waiting);
    EXPECT_EQ(t.a.send(19, 1, 0, 0, values), -11);
    EXPECT_EQ(t.a.send(20, 1, 0, 0, values, other_status), -11);
    // A group request on b: top byte 1.
    ASSERT_EQ(t.b.send(23, 0x01000000, static_cast<s32>(0xFF000000), 0, values, other_status), waiting);

    // The same value changes nothing and tells nobody.
    EXPECT_EQ(t.b.set_int(1, 1), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), waiting);
    const s32 signals = t.cw.w.signals();
    EXPECT_EQ(t.b.set_int(1, 2), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), 1);
    // One for the set, one for the notification.
    EXPECT_EQ(t.cw.w.signals(), signals + 2);
    EXPECT_EQ(t.a.send(19, 1, 0, 0, values), 0);
    t.cw.w.put(notify_status, pending);
    EXPECT_EQ(t.b.set_int(1, 3), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), waiting);

    EXPECT_EQ(t.a.set_int(0x01000007, 9), 0);
    EXPECT_EQ(t.cw.w.status(other_status), 0x01000007);

    // Cancels complete -3: the single one by key, the group one by its pair.
    ASSERT_EQ(t.a.send(20, 1, 0, 0, values, notify_status), waiting);
    EXPECT_EQ(t.a.send(21, 1, 0, 0, values), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), -3);
    ASSERT_EQ(t.b.send(23, 0x01000000, static_cast<s32>(0xFF000000), 0, values, other_status), waiting);
    const u32 pair[2] = {0x01000000, 0xFF000000};
    EXPECT_EQ(t.b.send(24, t.b.constant(in_des, pair, 8), 0, 0, arg_flags(0, 0x6)), 0);
    EXPECT_EQ(t.cw.w.status(other_status), -3);
    EXPECT_EQ(t.b.send(24, 0, 0, 0, values), -6);
    ASSERT_EQ(t.b.send(20, 1, 0, 0, values, other_status), waiting);
    EXPECT_EQ(t.b.send(22, 0, 0, 0, values), 0);
    EXPECT_EQ(t.cw.w.status(other_status), -3);
}

TEST(central_repo_subsession, a_notification_whose_requester_is_gone_is_skipped) {
    two_clients t;
    kernel::thread *other = t.cw.w.h.make_thread(t.cw.w.client_pr, "Other");
    t.cw.w.h.run_as(other);
    ASSERT_EQ(t.a.send(20, 1, 0, 0, values, notify_status), static_cast<s32>(pending));
    t.cw.w.h.run_as(t.cw.w.client);
    const auto &requests = t.cw.svr->client_session(t.cw.ss->unique_id())->subsession(t.a.sub)->notify_requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].sts.requester.refers_to(other));
    t.cw.w.h.kern->destroy(other);
    EXPECT_EQ(t.b.set_int(1, 2), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), static_cast<s32>(pending));
    EXPECT_TRUE(requests.empty());
}

TEST(central_repo_subsession, a_state_load_keeps_the_notifications_it_held_and_forgets_those_made_since) {
    two_clients t;
    const s32 waiting = static_cast<s32>(pending);
    ASSERT_EQ(t.a.send(20, 1, 0, 0, values, notify_status), waiting);
    const auto snap = t.cw.save();
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(t.b.send(20, 1, 0, 0, values, other_status), waiting);
    ASSERT_EQ(t.cw.load(*snap), kernel::snapshot_error::none);

    // The restored guest keeps another value where b's status was.
    t.cw.w.put(other_status, 0x5EED);
    EXPECT_EQ(t.b.set_int(1, 2), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), 1);
    EXPECT_EQ(t.cw.w.word(other_status), 0x5EEDu);
    // b may ask again: nothing of the forgotten request stands in the way.
    ASSERT_EQ(t.b.send(20, 1, 0, 0, values, other_status), waiting);
    EXPECT_EQ(t.b.send(22, 0, 0, 0, values), 0);
    EXPECT_EQ(t.cw.w.status(other_status), -3);
}

// The subsessions themselves go with the state: one closed after the save
// is open again with its pending notification, and one opened after it is
// gone with its transaction (a later change finds no transaction of it).
TEST(central_repo_subsession, a_state_load_brings_back_the_subsessions_it_held_and_closes_those_made_since) {
    two_clients t;
    const s32 waiting = static_cast<s32>(pending);
    ASSERT_EQ(t.a.send(20, 1, 0, 0, values, notify_status), waiting);
    const u32 last_id = t.cw.svr->client_session(t.cw.ss->unique_id())->last_id();
    const auto snap = t.cw.save();
    ASSERT_NE(snap, nullptr);
    // After the save: a closed (its notification goes with it), a third
    // subsession opened in a transaction that would fail b's writes.
    ASSERT_EQ(t.cw.call(35, t.a.sub), 0);
    repo_client c{t.cw, t.cw.open(repo_uid).value_or(0)};
    ASSERT_NE(c.sub, 0u);
    ASSERT_EQ(c.start(1), 0);
    ASSERT_EQ(c.set_int(1, 7), 0);
    const u32 count_before_load = t.repo->access_count;
    ASSERT_EQ(t.cw.load(*snap), kernel::snapshot_error::none);

    central_repo_client_session *session = t.cw.svr->client_session(t.cw.ss->unique_id());
    ASSERT_NE(session->subsession(t.a.sub), nullptr);
    EXPECT_EQ(session->subsession(c.sub), nullptr);
    EXPECT_EQ(session->last_id(), last_id);
    EXPECT_EQ(t.repo->access_count, count_before_load) << "a back, c gone";
    EXPECT_EQ(t.repo->attached_subsessions.size(), 2u);
    // b's write passes (no transaction of c stands in the way) and a's
    // notification, pending at the save, is answered.
    EXPECT_EQ(t.b.set_int(1, 2), 0);
    EXPECT_EQ(t.cw.w.status(notify_status), 1);
    EXPECT_EQ(c.get_int(1).first, -6) << "no subsession c";
    // The next subsession takes the id after the restored ones.
    EXPECT_EQ(t.cw.open(repo_uid), last_id + 1);
}

// The settings go with the state: one changed after the save reads as
// saved after the load, and a repository first opened after the save is
// read from its file again at its next open, in the same object (other
// servers keep pointers to repositories).
TEST(central_repo_subsession, a_state_load_brings_back_the_settings_it_held) {
    two_clients t;
    t.add_second_repo();
    const auto snap = t.cw.save();
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(t.a.set_int(1, 7), 0);
    ASSERT_EQ(t.a.set_int(0x50, 8, true), 0);
    repo_client later{t.cw, t.cw.open(two_clients::second_uid).value_or(0)};
    ASSERT_NE(later.sub, 0u);
    central_repo *later_repo = t.cw.repo(later.sub);
    ASSERT_EQ(later.set_int(1, 6), 0);
    ASSERT_EQ(t.cw.load(*snap), kernel::snapshot_error::none);

    EXPECT_EQ(t.a.get_int(1), std::make_pair(0, 1));
    EXPECT_EQ(t.b.get_int(1), std::make_pair(0, 1));
    EXPECT_EQ(t.a.get_int(0x50).first, -1) << "a setting created after the save";
    EXPECT_EQ(t.repo->access_count, 2);
    const int loads = t.cw.hook_calls;
    repo_client again{t.cw, t.cw.open(two_clients::second_uid).value_or(0)};
    ASSERT_NE(again.sub, 0u);
    EXPECT_EQ(t.cw.repo(again.sub), later_repo);
    EXPECT_EQ(again.get_int(1), std::make_pair(0, 5));
    EXPECT_EQ(later_repo->access_count, 1);
    EXPECT_EQ(t.cw.hook_calls, loads + 1) << "the repository read again is a fresh load";
}

// Save A; open a subsession on another repository; save B; load A; open
// one on the first repository, which takes the same id; load B: the id is
// the other repository's again, and what is written through it goes there.
TEST(central_repo_subsession, a_second_load_gives_an_id_given_again_its_saved_repository) {
    two_clients t;
    t.add_second_repo();
    const auto before = t.cw.save();
    ASSERT_NE(before, nullptr);
    repo_client other{t.cw, t.cw.open(two_clients::second_uid).value_or(0)};
    ASSERT_NE(other.sub, 0u);
    central_repo *other_repo = t.cw.repo(other.sub);
    const auto with_other = t.cw.save();
    ASSERT_NE(with_other, nullptr);
    ASSERT_EQ(t.cw.load(*before), kernel::snapshot_error::none);
    ASSERT_EQ(t.cw.open(repo_uid), other.sub);
    ASSERT_EQ(t.cw.load(*with_other), kernel::snapshot_error::none);

    EXPECT_EQ(t.cw.repo(other.sub), other_repo);
    EXPECT_EQ(other.get_int(1), std::make_pair(0, 5));
    EXPECT_EQ(other.set_int(1, 9), 0);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 1);
    EXPECT_EQ(t.repo->access_count, 2);
    EXPECT_EQ(t.repo->attached_subsessions.size(), 2u);
    EXPECT_EQ(other_repo->access_count, 1);
    EXPECT_EQ(other_repo->attached_subsessions.size(), 1u);
    ASSERT_EQ(t.cw.call(35, other.sub), 0);
    central_repo stored;
    ASSERT_EQ(read_cre(read_bytes(t.cw.folder(c_device) / "10205000.cre"), stored), 0);
    ASSERT_NE(stored.find_entry(1), nullptr);
    EXPECT_EQ(stored.find_entry(1)->data.int_value, 9);
    EXPECT_FALSE(fs::exists(t.cw.cre(c_device)));
}

// A transaction open at the save is open again after the load and one begun
// since is gone. The file server takes the files back to the save as well,
// so a commit after the load writes its file although it holds what a
// commit wrote after the save.
TEST(central_repo_subsession, a_state_load_brings_back_the_transactions_it_held_and_writes_the_files_again) {
    two_clients t;
    t.cw.w.h.kern->create<fs_server>(&t.cw.io);
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(1, 40), 0);
    const auto snap = t.cw.save();
    ASSERT_NE(snap, nullptr);
    u32 info = 0;
    ASSERT_EQ(t.a.commit(info), 0);
    ASSERT_TRUE(fs::exists(t.cw.cre(c_device)));
    ASSERT_EQ(t.b.start(2), 0);
    ASSERT_EQ(t.b.set_int(0x60, 3), 0);
    ASSERT_EQ(t.cw.load(*snap), kernel::snapshot_error::none);
    ASSERT_FALSE(fs::exists(t.cw.cre(c_device))) << "the file as at the save";

    EXPECT_EQ(t.a.get_int(1), std::make_pair(0, 40)) << "a's change, in its transaction";
    EXPECT_EQ(t.b.get_int(1), std::make_pair(0, 1));
    EXPECT_EQ(t.b.commit(info), -18) << "b's transaction is gone";
    EXPECT_EQ(t.b.get_int(0x60).first, -1);
    EXPECT_EQ(t.b.set_int(1, 2), -22) << "a holds mode 3";
    EXPECT_EQ(t.a.commit(info), 0);
    EXPECT_EQ(info, 1u);
    central_repo stored;
    ASSERT_EQ(read_cre(read_bytes(t.cw.cre(c_device)), stored), 0);
    ASSERT_NE(stored.find_entry(1), nullptr);
    EXPECT_EQ(stored.find_entry(1)->data.int_value, 40);
}

// First-generation messages carry no argument types: a find reads its
// partial key and mask from the pair descriptor and writes its output, and
// a commit its key information, all the same.
TEST(central_repo_subsession, first_generation_finds_and_commits_need_no_argument_types) {
    two_clients t(static_cast<int>(epocver::epoc80));
    ASSERT_NE(t.repo, nullptr);
    t.repo->add_new_entry(0x01000002, central_repo_entry_variant::integer(2), 0);
    t.repo->add_new_entry(0x01000003, central_repo_entry_variant::integer(1), 0);
    t.repo->add_new_entry(0x02000001, central_repo_entry_variant::integer(1), 0);
    const u32 top_byte_1[2] = {0x01000000, 0xFF000000};
    EXPECT_EQ(t.a.send(11, t.a.constant(in_des, top_byte_1, 8), 0, t.a.buffer(out_des, 64), 0), 0);
    EXPECT_EQ(t.a.out_words(), (std::vector<u32>{2, 0x01000002, 0x01000003}));
    EXPECT_EQ(t.a.send(12, t.a.constant(in_des, top_byte_1, 8), 1, t.a.buffer(out_des, 64), 0), 0);
    EXPECT_EQ(t.a.out_words(), (std::vector<u32>{1, 0x01000003}));

    ASSERT_EQ(t.a.start(1), 0);
    ASSERT_EQ(t.a.set_int(1, 41), 0);
    EXPECT_EQ(t.a.send(28, t.a.buffer(out_des, 4), 0, 0, 0), 0);
    EXPECT_EQ(t.cw.w.word(out_des + 8), 1u);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 41);
}

TEST(central_repo_subsession, finds_and_their_overflow) {
    two_clients t;
    for (u32 low = 1; low <= 5; ++low) {
        t.repo->add_new_entry(0x01000000 | low, central_repo_entry_variant::integer(static_cast<s32>(low % 2)), 0);
    }
    t.repo->add_new_entry(0x01000010, central_repo_entry_variant::string("s"), 0);
    t.repo->add_new_entry(0x02000001, central_repo_entry_variant::integer(1), 0);
    const u32 top_byte_1[2] = {0x01000000, 0xFF000000};
    struct row {
        const char *what;
        int opcode;
        s32 value;
        u32 capacity;
        s32 status;
        std::vector<u32> out;
        std::vector<u32> rest;
    };
    const row rows[] = {
        {"every key, two fit, three left", 11, 0, 12, 0, {6, 0x01000001, 0x01000002},
            {0x01000003, 0x01000004, 0x01000005, 0x01000010}},
        {"integers equal to 1", 12, 1, 64, 0, {3, 0x01000001, 0x01000003, 0x01000005}, {}},
        {"integers not equal to 1, the string never kept", 15, 1, 64, 0, {2, 0x01000002, 0x01000004}, {}},
        {"no match", 12, 7, 64, -1, {0}, {}},
        {"a buffer too small", 11, 0, 3, -6, {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        t.cw.w.put(out_des, 0);
        const s32 status = t.a.send(r.opcode, t.a.constant(in_des, top_byte_1, 8), r.value,
            t.a.buffer(out_des, r.capacity), arg_flags(0, 0x6) | arg_flags(1, type_value) | des_at(2));
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(t.a.out_words(), r.out);
        EXPECT_EQ(t.a.send(18, t.a.buffer(out_des, 64), 0, 0, des_at(0)), 0);
        EXPECT_EQ(t.a.out_words(), r.rest);
    }
    // The rest cut to the buffer; a constant output or partial-key pair of another size is refused.
    ASSERT_EQ(t.a.send(11, t.a.constant(in_des, top_byte_1, 8), 0, t.a.buffer(out_des, 4),
                  arg_flags(0, 0x6) | des_at(2)),
        0);
    EXPECT_EQ(t.a.send(18, t.a.buffer(out_des, 8), 0, 0, des_at(0)), 0);
    EXPECT_EQ(t.a.out_words(), (std::vector<u32>{0x01000001, 0x01000002}));
    EXPECT_EQ(t.a.send(11, t.a.constant(in_des, top_byte_1, 8), 0, t.a.constant(out_des, top_byte_1, 8),
                  arg_flags(0, 0x6) | arg_flags(2, 0x6)),
        -6);
    EXPECT_EQ(t.a.send(11, t.a.constant(in_des, top_byte_1, 4), 0, t.a.buffer(out_des, 64),
                  arg_flags(0, 0x6) | des_at(2)),
        -6);
    // Inside a transaction its own changes take part, and a failed one refuses.
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(0x01000002, 1), 0);
    ASSERT_EQ(t.a.set_int(0x01000020, 1), 0);
    EXPECT_EQ(t.a.send(12, t.a.constant(in_des, top_byte_1, 8), 1, t.a.buffer(out_des, 64),
                  arg_flags(0, 0x6) | arg_flags(1, type_value) | des_at(2)),
        0);
    EXPECT_EQ(t.a.out_words(), (std::vector<u32>{5, 0x01000001, 0x01000003, 0x01000005, 0x01000002, 0x01000020}));
    ASSERT_EQ(t.a.set_int(0x01000010, 1), -6);
    EXPECT_EQ(t.a.send(11, t.a.constant(in_des, top_byte_1, 8), 0, t.a.buffer(out_des, 64),
                  arg_flags(0, 0x6) | des_at(2)),
        -39);
}

TEST(central_repo_subsession, resets_release_the_initial_copies_they_use) {
    cenrep_world cw;
    cw.connect();
    ASSERT_EQ(cw.open(0x1234), std::nullopt);
    // One more repository than the cache holds, each reset while its live copy stays open.
    constexpr u32 count = central_repos_cacher::max_entries + 1;
    std::vector<u32> subs;
    for (u32 i = 0; i < count; ++i) {
        const u32 uid = 0x10000000 + i;
        test::write_text((cw.folder(z_private) / fmt::format("{:08x}.txt", uid)).string(),
            marked_text(static_cast<s32>(i)));
        const auto sub = cw.open(uid);
        ASSERT_TRUE(sub.has_value()) << i;
        subs.push_back(*sub);
    }
    for (int round = 0; round < 2; ++round) {
        for (u32 i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            repo_client c{cw, subs[i]};
            ASSERT_EQ(c.set_int(1, 1000), 0);
            ASSERT_EQ(c.reset(1), 0);
            EXPECT_EQ(c.get_int(1), std::make_pair(0, static_cast<s32>(i)));
        }
    }
    repo_client c{cw, subs[0]};
    EXPECT_EQ(c.reset(0x999), -1);
    ASSERT_EQ(c.start(2), 0);
    EXPECT_EQ(c.reset(1), -5);
    // The reset wrote the repository.
    EXPECT_TRUE(fs::exists(cw.folder(c_device) / "10000000.cre"));
}

TEST(central_repo_subsession, policies_guard_reads_and_writes) {
    using epoc::capability;
    two_clients t;
    const epoc::security_policy write_dd({capability::write_device_data});
    const epoc::security_policy read_dd({capability::read_device_data});
    t.repo->default_policy_b = write_dd;
    // Keys 0x100 to 0x1FF: read guarded, writes free.
    central_repo_entry_access_policy range;
    range.low_key = 0x100;
    range.high_key = 0x1FF;
    range.policy_a = read_dd;
    t.repo->access_policies_a.push_back(range);
    t.repo->add_new_entry(0x150, central_repo_entry_variant::integer(3), 0);
    const u32 everything[2] = {0, 0};
    const auto find_all = [&] {
        return t.a.send(11, t.a.constant(in_des, everything, 8), 0, t.a.buffer(out_des, 64),
            arg_flags(0, 0x6) | des_at(2));
    };

    EXPECT_EQ(t.a.set_int(1, 5), -46);
    EXPECT_EQ(t.a.set_int(2, 5, true), -46);
    EXPECT_EQ(t.a.reset(1), -46);
    EXPECT_EQ(t.a.get_int(1), std::make_pair(0, 1));
    EXPECT_EQ(t.a.get_int(0x150).first, -46);
    EXPECT_EQ(t.a.set_int(0x150, 4), 0);
    EXPECT_EQ(find_all(), 0);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 1);

    // A transaction fails at its refused write, naming the key.
    ASSERT_EQ(t.a.start(3), 0);
    EXPECT_EQ(t.a.set_int(1, 6), -46);
    u32 info = 0;
    EXPECT_EQ(t.a.commit(info), -46);
    EXPECT_EQ(info, 1u);

    // Granted, the writes pass; taken away before the commit, it refuses.
    t.cw.w.client_pr->sec_info = epoc::security_info({capability::write_device_data});
    EXPECT_EQ(t.a.set_int(1, 6), 0);
    ASSERT_EQ(t.a.start(3), 0);
    ASSERT_EQ(t.a.set_int(1, 7), 0);
    t.cw.w.client_pr->sec_info = epoc::security_info();
    EXPECT_EQ(t.a.commit(info), -46);
    EXPECT_EQ(info, 1u);
    EXPECT_EQ(t.repo->find_entry(1)->data.int_value, 6);

    // The default read policy guards finds.
    t.repo->default_policy_a = read_dd;
    EXPECT_EQ(find_all(), -46);
}

TEST(central_repo_subsession, every_opcode_answers_descriptors_it_cannot_reach) {
    two_clients t;
    t.repo->add_new_entry(2, central_repo_entry_variant::string("abcdefghij"), 0);
    // Unmapped, and a header on the last mapped word with its maximum beyond.
    for (const address at : {unmapped_page, unmapped_page - 4}) {
        SCOPED_TRACE(at);
        t.cw.w.put(unmapped_page - 4, des_info(3, 0));
        for (int opcode = 1; opcode <= 29; ++opcode) {
            if (opcode == 4 || opcode == 13 || opcode == 16 || opcode == 17 || opcode == 26) {
                continue;
            }
            SCOPED_TRACE(opcode);
            // Key arguments as words where a handler needs one to get that far.
            const s32 first = opcode == 9 ? 2 : static_cast<s32>(at);
            const s32 status = t.a.send(opcode, first, static_cast<s32>(at), static_cast<s32>(at),
                (opcode == 9 ? arg_flags(0, type_value) : des_at(0)) | des_at(1) | des_at(2));
            if (opcode == 20 || opcode == 23) {
                EXPECT_EQ(status, static_cast<s32>(pending));
                EXPECT_EQ(t.a.send(22, 0, 0, 0, values, other_status), 0);
            } else {
                EXPECT_NE(status, static_cast<s32>(pending));
            }
            if (opcode == 27 && status == 0) {
                EXPECT_EQ(t.a.send(29, 0, 0, 0, values), 0);
            }
        }
    }
    EXPECT_EQ(t.repo->find_entry(2)->data.str_value, "abcdefghij");
}

TEST(central_repo_subsession, the_first_generation_passes_every_policy) {
    two_clients t(6);
    t.repo->default_policy_a = epoc::security_policy({epoc::capability::read_device_data});
    t.repo->default_policy_b = epoc::security_policy({epoc::capability::write_device_data});
    EXPECT_EQ(t.a.set_int(1, 5), 0);
    EXPECT_EQ(t.a.get_int(1), std::make_pair(0, 5));
    EXPECT_EQ(t.a.reset(1), 0);
    EXPECT_EQ(t.a.get_int(1), std::make_pair(0, 1));
}

} // namespace
} // namespace tavrin::framework_test
