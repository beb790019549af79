#pragma once

// The central repository's settings store: one repository per UID, its
// settings, the binary .cre form the phone ships and the system persists,
// and the cache of repositories as first loaded.
//
// Threads: everything here runs on the OS thread, inside the repository
// server's handlers or another server's; nothing takes a lock of its own.

#include <system/epoc/security.h>

#include <common/epocver.h>
#include <common/types.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin {

class io_system;
class device_manager;
class central_repo_client_subsession;

namespace common {
class chunkyseri;
}

// The folder every repository lives in, below a drive letter and colon.
inline constexpr const char16_t *central_repo_private_folder = u"\\Private\\10202BE9\\";
inline constexpr u32 cre_uid1 = 0x10000037;
inline constexpr u32 cre_uid3 = 0x10202BE9;
inline constexpr u32 cre_uid_checksum = 0xCC776985;

enum class central_repo_entry_type : s32 {
    none = 0,
    integer = 1,
    real = 2,
    string = 3
};

struct central_repo_entry_variant {
    central_repo_entry_type type = central_repo_entry_type::none;
    s32 int_value = 0;
    double real_value = 0.0;
    // 16-bit text is kept as its little-endian UTF-16 bytes.
    std::string str_value;

    static central_repo_entry_variant integer(s32 value) {
        central_repo_entry_variant v;
        v.type = central_repo_entry_type::integer;
        v.int_value = value;
        return v;
    }
    static central_repo_entry_variant real(double value) {
        central_repo_entry_variant v;
        v.type = central_repo_entry_type::real;
        v.real_value = value;
        return v;
    }
    static central_repo_entry_variant string(std::string bytes) {
        central_repo_entry_variant v;
        v.type = central_repo_entry_type::string;
        v.str_value = std::move(bytes);
        return v;
    }

    bool operator==(const central_repo_entry_variant &) const = default;
};

// Equal types and equal values of that type; no value never compares equal.
inline bool same_setting(const central_repo_entry_variant &a, const central_repo_entry_variant &b) {
    if (a.type != b.type) {
        return false;
    }
    switch (a.type) {
    case central_repo_entry_type::integer:
        return a.int_value == b.int_value;
    case central_repo_entry_type::real:
        return a.real_value == b.real_value;
    case central_repo_entry_type::string:
        return a.str_value == b.str_value;
    default:
        return false;
    }
}

struct central_repo_entry {
    u32 key = 0;
    central_repo_entry_variant data;
    u32 metadata = 0;
    // A marked setting is left out of written files; reading clears it.
    u8 skip_persist = 0;

    bool operator==(const central_repo_entry &) const = default;
};

// The key-range rule of metadata and access-policy records.
constexpr bool key_range_covers(u32 low_key, u32 high_key, u32 key_mask, u32 key) {
    return (low_key <= key && key <= high_key) || (key_mask && (key & key_mask) == low_key);
}

// Default metadata of new settings by key range: a key is covered when it
// lies in [low_key, high_key], or when key_mask is set and the masked key
// equals low_key.
struct central_repo_default_meta {
    u32 low_key = 0;
    u32 high_key = 0;
    u32 key_mask = 0;
    u32 meta = 0;

    bool covers(u32 key) const { return key_range_covers(low_key, high_key, key_mask, key); }
    bool operator==(const central_repo_default_meta &) const = default;
};

static_assert(sizeof(central_repo_default_meta) == 16);

struct central_repo_entry_access_policy {
    u32 low_key = 0;
    u32 high_key = 0;
    u32 key_mask = 0;
    // Read and write policy of the keys covered.
    epoc::security_policy policy_a;
    epoc::security_policy policy_b;

    bool covers(u32 key) const { return key_range_covers(low_key, high_key, key_mask, key); }
};

static_assert(sizeof(central_repo_entry_access_policy) == 28);

// One repository. The security policies are kept as read so that the
// checks of the client operations can use them.
struct central_repo {
    drive_number persist_drive = drive_c;
    s32 access_count = 0;
    u8 version = 0;
    u8 is_protected = 0;
    u32 uid = 0;
    u32 owner_uid = 0;
    std::vector<central_repo_entry> entries;
    // Not owned: the client sessions own their subsessions.
    std::vector<central_repo_client_subsession *> attached_subsessions;
    // Stored from version 2 on; nothing reads them.
    u32 v2_word_a = 0;
    u32 v2_word_b = 0;
    epoc::security_policy default_policy_a;
    epoc::security_policy default_policy_b;
    std::vector<central_repo_entry_access_policy> access_policies_a;
    std::vector<central_repo_entry_access_policy> access_policies_b;
    u32 default_meta = 0;
    std::vector<central_repo_default_meta> meta_ranges;
    u64 timestamp = 0;
    // Stored from version 1 on; nothing reads them.
    std::vector<u32> trailing_words;

    central_repo_entry *find_entry(u32 key);
    const central_repo_entry *find_entry(u32 key) const;

    // From the first access-policy record covering the key (list A, then
    // B), else the repository's defaults.
    const epoc::security_policy &read_policy(u32 key) const;
    const epoc::security_policy &write_policy(u32 key) const;

    // The meta of the first range covering the key, else default_meta.
    u32 get_default_meta_for_new_key(u32 key) const;

    // False when the key exists already; the setting keeps its value then.
    bool add_new_entry(u32 key, const central_repo_entry_variant &value);
    bool add_new_entry(u32 key, const central_repo_entry_variant &value, u32 meta);

    // Appends, in settings order, every setting of that type whose key
    // matches partial_key on the bits of mask.
    void query_entries(u32 partial_key, u32 mask, std::vector<central_repo_entry *> &out,
        central_repo_entry_type type);

    // The guest path the repository persists to:
    // <drive>:\Private\10202BE9\persists\<firmware code>\<uid>.cre.
    std::optional<std::u16string> persist_path(device_manager *devices) const;

    // Stores the repository as a .cre file on its persist drive. The bytes go
    // to a fresh temporary file in the same folder that is renamed over the
    // target, so a failure (logged) keeps the old file and leaves no
    // temporary one. Creates no folder: the first repository search does.
    bool write_changes(io_system *io, device_manager *devices) const;
};

// Reads, writes or measures the repository in the .cre layout by the
// serializer's mode. 0, or -1 for a file of other UIDs, one that ends before
// its last field, or one that holds an unknown setting type code (the
// repository may then hold part of the file); also -1 when writing into a
// buffer too small or a string too long to count.
int do_state_for_cre(common::chunkyseri &seri, central_repo &repo);

// The whole repository as .cre bytes; empty when it cannot be written.
std::vector<u8> cre_bytes(const central_repo &repo);
// Reads a whole .cre file into repo: 0 or -1 as do_state_for_cre.
int read_cre(const std::vector<u8> &bytes, central_repo &repo);

// The repositories in their state as loaded, for the reset operation.
class central_repos_cacher {
public:
    static constexpr std::size_t max_entries = 35;

    struct cache_entry {
        u64 last_access = 0; // host clock, milliseconds
        central_repo repo;
    };

private:
    std::unordered_map<u32, cache_entry> entries_;
    // Tests set the clock; 0 means the host's.
    u64 (*clock_)() = nullptr;

    u64 now() const;

public:
    central_repos_cacher() = default;
    explicit central_repos_cacher(u64 (*clock)())
        : clock_(clock) {}

    // On a hit: stamps the entry, raises its access count and returns it.
    central_repo *get_cached_repo(u32 uid);
    // Stores the repository with access count 1; null when the UID is held
    // already, or when the cache is full and nothing may be evicted.
    central_repo *add_repo(u32 uid, central_repo &&repo);
    // Drops the least recently used entry nobody holds (access count 0);
    // false when there is none.
    bool free_oldest();
    bool remove_repo(u32 uid);

    std::size_t size() const { return entries_.size(); }
};

} // namespace tavrin

namespace tavrin::epoc {

// One policy in its stored form: an 8-byte string (count byte 0x22, then the
// bytes). Reading copies up to 8 bytes of a string of any length; false for
// a string that runs past the data or, writing, one that does not fit.
bool absorb_des(security_policy *policy, common::chunkyseri &seri);

} // namespace tavrin::epoc
