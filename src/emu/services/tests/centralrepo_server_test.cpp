// The repository server over the test kit's epoc94 device, renamed XY-01,
// with its drives mounted as the front end mounts them, answering messages
// on the framework's bare kernel.
#include "framework_world.h"

#include <services/centralrepo/centralrepo.h>

#include <config/config.h>
#include <guestkit/device.h>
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

struct cenrep_world {
    world w;
    test::data_dir dir;
    config::state conf;
    std::unique_ptr<device_manager> devices;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> rom;
    central_repo_server *svr = nullptr;
    service::session *ss = nullptr;
    int hook_calls = 0;

    explicit cenrep_world(int epocver = 12)
        : w(epocver) {
        guestkit::device_spec preset = guestkit::device_preset("epoc94");
        preset.firmware_code = "XY-01";
        preset.programs.clear();
        preset.shortcut_program.clear();
        guestkit::write_device(preset, dir.path(), "");
        conf.data_storage = host_path(dir.path());
        devices = std::make_unique<device_manager>(&conf);
        EXPECT_TRUE(devices->set_current("XY-01"));
        physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        // The ROM's folder alone: the kit's files lie there as on a real Z:.
        rom = create_rom_filesystem(nullptr, nullptr, epocver::epoc94, "XY-01");
        io.add_filesystem(rom);
        io.set_product_code("XY-01");
        struct mount_row {
            drive_number drive;
            drive_media media;
            u32 attributes;
            const char *folder;
        };
        const mount_row mounts[] = {
            {drive_c, drive_media::physical, drive_attr_internal, "drives/c"},
            {drive_d, drive_media::physical, drive_attr_internal, "drives/d"},
            {drive_e, drive_media::physical, drive_attr_removable, "drives/e"},
            {drive_z, drive_media::rom, drive_attr_internal | drive_attr_write_protected, "drives/z"},
        };
        for (const mount_row &m : mounts) {
            fs::create_directories(dir.file(m.folder));
            EXPECT_TRUE(io.mount_physical_path(m.drive, m.media, m.attributes, host_path(dir.file(m.folder))));
        }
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
    EXPECT_EQ(test::list_names(cw.dir.file("drives/z/xy-01")), std::vector<std::string>{"resource"});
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
        {5, 1, -5, "Repo 0x101F876D: operation 0x5 is not supported yet"},
        {28, 1, -5, "Repo 0x101F876D: operation 0x1C is not supported yet"},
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

} // namespace
} // namespace tavrin::framework_test
