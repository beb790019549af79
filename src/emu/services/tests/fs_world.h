#pragma once

// The file server over the framework's bare kernel, with C:, D: and E: on
// temporary folders, a read-only Z: (media 4) and sentinel files outside the
// drives; messages are made by the host.

#include "framework_world.h"

#include <services/fs/fs.h>

#include <guestkit/device.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace tavrin::framework_test {
namespace fs_test {

namespace fs = std::filesystem;

constexpr address arg0_des = 0x11000;
constexpr address arg1_des = 0x11800;
constexpr address out_des = 0x12000;
constexpr address other_status = 0x10200;
constexpr u32 own_sid = 0x100039E3;
constexpr u32 paths_flags = arg_flags(0, type_des16) | arg_flags(1, type_des16);
constexpr u32 path_and_value = arg_flags(0, type_des16) | arg_flags(1, type_value);

inline void write_file(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every file and folder below a host folder with its content.
inline std::map<std::string, std::string> host_tree(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        std::string content = "<dir>";
        if (item.is_regular_file()) {
            std::ifstream in(item.path(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        tree[fs::relative(item.path(), root).string()] = content;
    }
    return tree;
}

// C:, D: and E: on folders below dir, and Z: as the read-only ROM drive.
inline void mount_test_drives(io_system &io, const test::data_dir &dir) {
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
}

// The kit's bare epoc94 device "XY-01" written below a temporary folder,
// its device list, and an io system with its physical and ROM file systems
// over the test drives: what a server reading the device's files stands on.
struct kit_drives {
    test::data_dir dir;
    config::state conf;
    std::unique_ptr<device_manager> devices;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> rom;

    kit_drives() {
        guestkit::device_spec preset = guestkit::bare_device_preset("epoc94");
        preset.firmware_code = "XY-01";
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
        mount_test_drives(io, dir);
    }
};

struct fs_world {
    world w;
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> rom;
    fs_server *svr = nullptr;
    service::session *ss = nullptr;

    explicit fs_world(int ver = 12, u64 caps = 0)
        : w(ver) {
        const auto v = static_cast<epocver>(ver);
        physical = create_physical_filesystem(v, "XY-01");
        io.add_filesystem(physical);
        rom = create_rom_filesystem(nullptr, nullptr, v, "XY-01");
        io.add_filesystem(rom);
        io.set_product_code("XY-01");
        mount_test_drives(io, dir);
        // Sentinels outside the drives and protected files inside C:.
        write_file(dir.file("sentinel.txt"), "outside");
        write_file(dir.file("drives/sentinel.txt"), "beside the drives");
        write_file(dir.file("drives/c/sys/bin/keep.exe"), "system binary");
        write_file(dir.file("drives/c/private/0badf00d/secret.txt"), "another SID's");
        write_file(dir.file("drives/c/private/100039e3/mine.txt"), "own");
        write_file(dir.file("drives/c/data/f.txt"), "data");
        w.client_pr->sec_info = epoc::security_info(own_sid, 0, caps);
        w.client_pr->set_uid_type({0x1000007A, 0, 0x10203040});
        svr = w.h.kern->create<fs_server>(&io);
        ss = w.open(svr);
        w.send(ss, -1, ipc_arg());
        EXPECT_EQ(w.status(), 0);
    }

    fs_server_client *client() { return svr->session<fs_server_client>(ss->unique_id()); }

    s32 call(int function, const ipc_arg &args, address status = client_status) {
        w.send(ss, function, args, status);
        return w.status(status);
    }
    s32 path_call(int function, const std::u16string &a, s32 a1 = 0) {
        w.put_des16(arg0_des, a);
        return call(function, ipc_arg(static_cast<s32>(arg0_des), a1, path_and_value));
    }
    s32 two_paths(int function, const std::u16string &a, const std::u16string &b) {
        w.put_des16(arg0_des, a);
        w.put_des16(arg1_des, b);
        return call(function, ipc_arg(static_cast<s32>(arg0_des), static_cast<s32>(arg1_des), paths_flags));
    }
    std::u16string text_call(int function, s32 a1 = 0) {
        w.put_buf(out_des, 256);
        EXPECT_EQ(call(function, ipc_arg(static_cast<s32>(out_des), a1, path_and_value)), 0);
        return w.buf16(out_des);
    }
    bool host_exists(const std::string &rel) { return fs::exists(dir.file(rel)); }
};

} // namespace fs_test
} // namespace tavrin::framework_test
