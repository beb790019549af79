#pragma once

// The records of the installed-package registry. One do_state per record
// reads, writes or measures it; a registry entry's serialisation is both its
// registration file and the form in which guest installers pass entries.
//
// Threads: plain data; whoever holds a record guards it.

#include <common/path.h>
#include <common/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tavrin::common {
class chunkyseri;
}

namespace tavrin::package {

// major in bits 0-7, minor in bits 8-15, build in bits 16-31.
struct packed_version {
    u8 major = 0;
    u8 minor = 0;
    u16 build = 0;

    u32 word() const { return major | (u32{minor} << 8) | (u32{build} << 16); }
    void set_word(u32 w) {
        major = static_cast<u8>(w);
        minor = static_cast<u8>(w >> 8);
        build = static_cast<u16>(w >> 16);
    }
    bool operator==(const packed_version &) const = default;
};

enum install_type : u32 {
    install_type_normal = 0,
    install_type_augmentation = 1,
    install_type_partial_upgrade = 2,
    install_type_preinstalled_app = 3,
    install_type_preinstalled_patch = 4,
};

struct hash_container {
    u32 algorithm = 0;
    std::string data;

    void do_state(common::chunkyseri &seri);
    bool operator==(const hash_container &) const = default;
};

struct package {
    u32 uid = 0;
    std::u16string package_name;
    std::u16string vendor_name;
    s32 index = 0;

    void do_state(common::chunkyseri &seri);
    bool operator==(const package &) const = default;
};

struct controller_info {
    packed_version version;
    s32 offset = 0;
    hash_container hash;

    void do_state(common::chunkyseri &seri);
    bool operator==(const controller_info &) const = default;
};

struct token : package {
    std::vector<u32> sids;
    u32 drives = 0;
    u32 reserved_1 = 0;
    // Not stored in the registration file.
    u32 current_drives = 0;
    std::vector<controller_info> controller_infos;
    packed_version version;
    u32 language = 0;
    u32 selected_drive = 0;
    u32 reserved_2 = 0;
    u32 reserved_3 = 0;

    void do_state(common::chunkyseri &seri);
    bool operator==(const token &) const = default;
};

struct dependency {
    u32 uid = 0;
    packed_version from_version;
    packed_version to_version;

    void do_state(common::chunkyseri &seri);
    bool operator==(const dependency &) const = default;
};

struct property {
    s32 key = 0;
    s32 value = 0;

    void do_state(common::chunkyseri &seri);
    bool operator==(const property &) const = default;
};

struct file_description {
    guest_path target;
    std::u16string mime_type;
    hash_container hash;
    u32 operation = 0;
    u32 operation_options = 0;
    u64 length = 0;
    u32 index = 0;
    u32 sid = 0;

    void do_state(common::chunkyseri &seri);
    bool operator==(const file_description &o) const;
};

// Copied to guest programs as it lies in memory.
struct trust_status {
    u32 validation_status = 0;
    u32 revocation_status = 0;
    u64 extra_1 = 0;
    u64 extra_2 = 0;
    u32 extra_3 = 0;
    u64 extra_4 = 0;

    void do_state(common::chunkyseri &seri);
    bool operator==(const trust_status &) const = default;
};
static_assert(sizeof(trust_status) == 40);
static_assert(offsetof(trust_status, extra_3) == 24 && offsetof(trust_status, extra_4) == 32);

struct object : token {
    std::u16string vendor_localized_name;
    u32 install_type = install_type_normal;
    std::vector<dependency> dependencies;
    std::vector<package> embedded_packages;
    std::vector<property> properties;
    std::vector<file_description> file_descriptions;
    u32 in_rom = 0;
    u32 reserved_flag = 0;
    u32 signed_by_sucert = 0;
    u32 deletable_preinstalled = 0;
    u16 format_major = 5;
    u16 format_minor = 3;
    u32 trust = 0;
    u32 reserved_4 = 0;
    u64 trust_timestamp = 0;
    tavrin::package::trust_status trust_status;
    std::vector<u32> reserved_list;
    std::vector<u32> languages;
    std::vector<std::u16string> reserved_names;
    std::vector<std::u16string> localized_vendor_names;
    u32 removable = 0;

    void do_state(common::chunkyseri &seri);
    // Sum of the file lengths.
    u64 total_size() const;
    bool operator==(const object &) const = default;
};

// Reads a registration file's bytes into obj; false when a list count was
// larger than the bytes left could hold (obj is then not to be used).
bool read_object(const std::vector<u8> &bytes, object &obj);
// The registration file's bytes: measured, then written.
std::vector<u8> write_object(object &obj);

// The four identity fields of an entry, as the registry hands them out.
package identity_of(const object &obj);

} // namespace tavrin::package
