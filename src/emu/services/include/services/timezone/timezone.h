#pragma once

// The time zone server: the guest lives in the host's zone. The server names
// that zone by the guest database's id, converts times with the host's
// rules and describes the host's offset changes as a rules buffer.
//
// Threads: the OS thread under the kernel lock; nothing here locks.

#include <services/framework.h>

#include <common/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
}

namespace tavrin::epoc::tz {

constexpr s64 symbian_time_of_unix_epoch = 62'168'256'000'000'000LL;

// Wraps rather than overflows: the seconds come from guest times.
constexpr s64 unix_seconds_to_symbian_time(s64 seconds) {
    return static_cast<s64>(static_cast<u64>(seconds) * 1'000'000u + static_cast<u64>(symbian_time_of_unix_epoch));
}
// Truncates toward zero, as the guest's own conversion does; any guest time fits.
constexpr s64 symbian_time_to_unix_seconds(s64 time) {
    return static_cast<s64>((static_cast<__int128>(time) - symbian_time_of_unix_epoch) / 1'000'000);
}

// Seconds since 1970 of 1 January 00:00 UTC of a year (proleptic Gregorian).
s64 unix_seconds_of_year_start(int year);
// UTC calendar year of an instant in seconds since 1970.
int utc_year_of(s64 seconds);

constexpr std::size_t rules_header_size = 8;
constexpr std::size_t rules_record_size = 44;

// The host's offset changes from start_year to end_year in the guest's
// serialised rules layout.
std::vector<u8> make_rules(int start_year, int end_year);

// Direction 0: UTC to local; otherwise local to UTC. Symbian times, whole
// seconds kept.
s64 convert_time(s64 time, int direction);

// The answer of a zone database for one host zone name.
struct zone_resolution {
    u32 id = 0;
    std::string name;
    // The database's default zone: id 0 when its record cannot be read.
    u32 default_id = 0;
    std::string default_name;
    // The host name was found in the index list or the link table.
    bool matched = false;
};

// The bytes before the string, record, index and link tables.
constexpr std::size_t zone_db_header_size = 52;

struct zone_entry {
    u32 id = 0;
    std::string name;
};

struct zone_link {
    std::string alias;
    zone_entry zone;
};

// What a tzdb.dbz holds as the look-up reads it: entries whose strings or
// record lie outside the bytes are left out, so the counts the lists state
// may exceed what is listed.
struct zone_listing {
    // None when its record cannot be read.
    std::optional<zone_entry> default_zone;
    u32 stated_zones = 0;
    u32 stated_links = 0;
    std::vector<zone_entry> zones;
    std::vector<zone_link> links;
};

// Reads the whole database; nothing outside the bytes is read. None, with
// why set, for bytes shorter than the header.
std::optional<zone_listing> list_guest_zones(const std::vector<u8> &db, std::string &why);

// Looks the host zone up in the bytes of a tzdb.dbz: the index list first,
// then the link table. Without a match, the id is 0 and the caller decides.
zone_resolution find_guest_zone(const std::vector<u8> &db, const std::string &host_name);

} // namespace tavrin::epoc::tz

namespace tavrin {

class timezone_server;

class timezone_session : public service::typical_session {
    std::vector<u8> rules;
    // Owns its message reference: its auto_release stays set.
    std::unique_ptr<service::ipc_context> change_notifier;

    timezone_server *tz_server();
    // The guest zone id of a zone identity argument, none when shorter than min_size.
    std::optional<u32> zone_identity(service::ipc_context *ctx, int index, std::size_t min_size);
    void write_or_fail(service::ipc_context *ctx, int index, const u8 *data, u32 size);

    void get_local_id(service::ipc_context *ctx);
    void convert(service::ipc_context *ctx, bool foreign);
    void get_rules_size(service::ipc_context *ctx, bool foreign);
    void get_rules(service::ipc_context *ctx);
    void register_change_notifier(service::ipc_context *ctx);
    void cancel_change_notifier(service::ipc_context *ctx);
    void get_offsets(service::ipc_context *ctx);
    void is_daylight_saving(service::ipc_context *ctx);
    void drop_change_notifier();

public:
    timezone_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~timezone_session() override;
    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    const std::vector<u8> &cached_rules() const { return rules; }
    bool holds_change_notifier() const { return change_notifier != nullptr; }
};

class timezone_server : public service::typical_server {
    std::string zone_name;
    u32 guest_zone_id = 0;

public:
    // As the kernel makes it: kern->create<timezone_server>(sys).
    timezone_server(kernel_system *kern, system *sys);

    // Against z:\private\1020383e\tzdb.dbz on the system's drives.
    void resolve_guest_zone();
    // The same over the drives of io (none: no database).
    void resolve_guest_zone(io_system *io);
    void connect(service::ipc_context &ctx) override;

    const std::string &get_zone_name() const { return zone_name; }
    u32 get_guest_zone_id() const { return guest_zone_id; }
};

} // namespace tavrin
