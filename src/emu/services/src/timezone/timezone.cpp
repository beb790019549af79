/*
 * Answers the guest's time zone requests with offsets taken from the host, while the guest's own
 * zone database supplies the zone ids. The server matches the host's zone name against that
 * database when a client connects, and sessions read the id and name from it to reply or to refuse
 * a foreign zone. Single instants are converted directly; for a range of years the host offset is
 * sampled, its changes are located and packed as fixed-size little-endian records. Those rules
 * take two calls: the size request builds them and keeps them in the session, and the next request
 * copies out the same bytes.
 */
#include <services/timezone/timezone.h>

#include <common/byte_reader.h>
#include <common/log.h>
#include <common/path.h>
#include <common/time.h>
#include <kernel/ipc.h>
#include <kernel/svc/call_support.h>
#include <system/system.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::epoc::tz {

namespace {

constexpr s64 seconds_per_day = 86'400;
constexpr s64 seconds_per_week = 7 * seconds_per_day;
// Offset changes are searched for in these years only. A wider request still gets its own years in
// the header, but no records outside this span.
constexpr int scan_first_year = 1900;
constexpr int scan_last_year = 2100;
// The rules header stores the record count as a signed 16-bit number, and this is the largest it
// can hold.
constexpr std::size_t max_transitions = 32'767;

struct civil_date {
    s64 year;
    int month; // 1 to 12
    int day;   // 1 to 31
};

// C++ division rounds toward zero, which would put the last second of 1969 in day 0. Here
// floor_div(-1, 86400) takes the quotient 0 and subtracts 1, giving day -1. The divisor must not
// be zero.
s64 floor_div(s64 a, s64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
s64 days_from_civil(s64 y, int m, int d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369, day
    // of year 306 and day of era 135,080, and the return line then comes to exactly 0.
    y -= m <= 2;
    // The calendar repeats every 400 years, or 146,097 days. Rounding down keeps the year of the
    // era within 0 to 399 for negative years too.
    const s64 era = floor_div(y, 400);
    const s64 yoe = y - era * 400;
    // The fraction yields the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May.
    const s64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

// The inverse of days_from_civil, with the same years starting in March.
civil_date civil_from_days(s64 z) {
    z += 719'468;
    const s64 era = floor_div(z, 146'097);
    const s64 doe = z - era * 146'097;
    // Takes the leap days out so that dividing by 365 gives the year. The last term matters on the
    // final day of an era: 146,096 - 100 + 4 - 1 is 145,999, which gives year 399, where leaving
    // it out would give 400.
    const s64 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const s64 mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Month 0 is March and 9 is December, so 10 and 11 turn into January and February, for which
    // the return line adds back the year.
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Takes a UTC instant and gives the seconds to add to it for local time.
s32 host_offset(s64 seconds) { return common::get_local_time_zone_info(seconds).first; }

// Odd seconds are dropped toward zero, so an offset of 1172 seconds becomes 19 minutes.
s16 offset_minutes(s32 seconds) { return static_cast<s16>(seconds / 60); }

// Writes byte by byte, so the result doesn't depend on the host's byte order. A signed value goes
// through its unsigned form: -60 as s16 is 0xFFC4 and is written as C4, FF.
template <typename T>
void append_little_endian(std::vector<u8> &out, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); i++) {
        out.push_back(static_cast<u8>(bits & 0xFF));
        bits = static_cast<decltype(bits)>(bits >> 8);
    }
}

// The change takes effect at the second `at`, in UTC; both offsets are in seconds.
struct transition {
    s64 at;
    s32 before;
    s32 after;
};

// Weekly samples, bisecting a week whose last second differs: a change at
// a week's first second is still found, since f holds just before it.
std::vector<transition> scan_transitions(s64 from, s64 to) {
    std::vector<transition> found;
    if (from >= to) {
        return found;
    }
    s32 f = host_offset(from);
    for (s64 step = from; step < to && found.size() < max_transitions;) {
        const s64 next = std::min(step + seconds_per_week, to);
        const s32 at_end = host_offset(next - 1);
        if (at_end != f) {
            // The offset at lo is f (or lo precedes the step), at hi it differs.
            s64 lo = step - 1;
            s64 hi = next - 1;
            // The loop keeps the old offset at lo and a different one at hi, and ends when they
            // are neighbours, so hi is the first second of the new offset. A full week of 604,800
            // seconds takes at most 20 rounds.
            while (hi - lo > 1) {
                const s64 mid = lo + (hi - lo) / 2;
                if (host_offset(mid) == f) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            // Read at the change itself and not at the week's end, where the offset may have
            // changed once more.
            const s32 o = host_offset(hi);
            found.push_back({hi, f, o});
            f = o;
        }
        step = next;
    }
    return found;
}

// Reads stop short of the end of the database: every field is bounds-checked.
struct zone_db {
    // Held by reference, so the reader must not outlive the vector. The two bases below count from
    // the start of the database and are 64-bit, so adding a record's 16-bit offset to a 32-bit
    // base can't wrap.
    const std::vector<u8> &bytes;
    u64 strings = 0;
    u64 zones = 0;

    // The position is tested first so that the subtraction can't wrap, and position plus size is
    // never computed. In a 10-byte database two bytes fit at 8, while position 11 already fails
    // the first test.
    bool fits(u64 at, u64 size) const { return at <= bytes.size() && bytes.size() - at >= size; }

    // A string is one length byte followed by that many characters, without a terminator. Length 0
    // gives an empty string, which differs from the nullopt of a string that runs past the end.
    std::optional<std::string> string_at(u64 offset) const {
        const u64 at = strings + offset;
        if (!fits(at, 1)) {
            return std::nullopt;
        }
        const u8 length = bytes[at];
        if (!fits(at + 1, length)) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char *>(bytes.data() + at + 1), length);
    }

    struct zone_record {
        u32 id;
        std::string name;
    };

    // A record is six bytes: the id, then the offsets of the city and region strings in the string
    // table. If either string can't be read, the whole record is rejected.
    std::optional<zone_record> read_zone_record(u64 record_offset) const {
        const u64 at = zones + record_offset;
        if (!fits(at, 6)) {
            return std::nullopt;
        }
        const u16 id = common::load_le<u16>(bytes.data() + at);
        const auto city = string_at(common::load_le<u16>(bytes.data() + at + 2));
        const auto region = string_at(common::load_le<u16>(bytes.data() + at + 4));
        if (!city || !region) {
            return std::nullopt;
        }
        // Joined as in "Europe/Paris", the form in which host zone names are compared with it; a
        // zone without a region keeps its bare city name.
        return zone_record{id, region->empty() ? *city : *region + "/" + *city};
    }
};

} // namespace

s64 unix_seconds_of_year_start(int year) { return days_from_civil(year, 1, 1) * seconds_per_day; }

// Rounding down matters before 1970: second -1 falls in day -1, and so in 1969.
int utc_year_of(s64 seconds) {
    return static_cast<int>(civil_from_days(floor_div(seconds, seconds_per_day)).year);
}

// Builds an 8-byte header, holding the first year, last year, starting offset in minutes and
// record count, followed by one record per offset change. Years out of range or in the wrong order
// are adjusted, not refused.
std::vector<u8> make_rules(int start_year, int end_year) {
    start_year = std::clamp(start_year, 0, 9998);
    // Uses the start year after clamping, so a range of 2020 to 2010 becomes 2020 alone, and the
    // end can't fall below the start.
    end_year = std::max(end_year, start_year);
    const int header_end = std::min(end_year, 9998);
    const int scan_end = std::min(end_year, scan_last_year);
    const int scan_start = std::max(start_year, scan_first_year);

    std::vector<transition> found;
    // A request for 1800 to 1950 scans 1900 to 1950. One for 2150 to 2160 has its start above the
    // scan's end, so nothing is scanned and the result is a bare header.
    if (scan_end >= scan_start) {
        found = scan_transitions(unix_seconds_of_year_start(scan_start), unix_seconds_of_year_start(scan_end + 1));
    }

    std::vector<u8> out;
    out.reserve(rules_header_size + found.size() * rules_record_size);
    append_little_endian<s16>(out, static_cast<s16>(start_year));
    append_little_endian<s16>(out, static_cast<s16>(header_end));
    // The offset in force when the requested range begins, even where the scan starts in a later
    // year.
    append_little_endian<s16>(out, offset_minutes(host_offset(unix_seconds_of_year_start(start_year))));
    append_little_endian<s16>(out, static_cast<s16>(found.size()));
    // A record is 44 bytes as written here and applies to a single year. A change at 01:00 UTC on
    // 28 March 2021 is stored as valid from the first to the last second of 2021, month 2, day 27
    // and minute 60.
    for (const transition &t : found) {
        const s64 day = floor_div(t.at, seconds_per_day);
        const civil_date date = civil_from_days(day);
        const int year = static_cast<int>(date.year);
        append_little_endian<s64>(out, unix_seconds_to_symbian_time(unix_seconds_of_year_start(year)));
        append_little_endian<s32>(out, 0);
        append_little_endian<s64>(out, unix_seconds_to_symbian_time(unix_seconds_of_year_start(year + 1) - 1));
        append_little_endian<s32>(out, 0);
        append_little_endian<s16>(out, offset_minutes(t.before));
        append_little_endian<s16>(out, offset_minutes(t.after));
        // Month and day are both stored counting from zero.
        append_little_endian<s32>(out, date.month - 1);
        append_little_endian<s32>(out, 0);
        append_little_endian<u8>(out, static_cast<u8>(date.day - 1));
        append_little_endian<u8>(out, 0);
        append_little_endian<s32>(out, 0);
        // Minutes since UTC midnight, 0 to 1439. As the day was rounded down, the difference isn't
        // negative for changes before 1970 either.
        append_little_endian<u16>(out, static_cast<u16>((t.at - day * seconds_per_day) / 60));
    }
    return out;
}

// Direction 0 turns UTC into local time; other values turn local time into UTC.
s64 convert_time(s64 time, int direction) {
    const s64 s = symbian_time_to_unix_seconds(time);
    // For a local time this is only a first guess, since the lookup treats it as if it were UTC.
    const s64 c = host_offset(s);
    if (direction == 0) {
        return unix_seconds_to_symbian_time(s + c);
    }
    // The offset of the UTC instant a local time names, found as a fixed
    // point: a few rounds settle any real transition.
    const s64 d = host_offset(s - c);
    if (d == c) {
        return unix_seconds_to_symbian_time(s - c);
    }
    // Take a zone going from +1 h to +2 h at 01:00 UTC, and local time 01:30. The first guess is
    // +2 h, 23:30 the day before gives +1 h, and 00:30 gives +1 h again, so the answer is 00:30
    // UTC.
    const s64 e = host_offset(s - d);
    if (e == d) {
        return unix_seconds_to_symbian_time(s - d);
    }
    const s64 f = host_offset(s - e);
    if (f == e) {
        return unix_seconds_to_symbian_time(s - e);
    }
    // A local time skipped by a change never settles. In the same zone 02:30 alternates between +2
    // h and +1 h; stopping here gives 00:30 UTC, so such input still gets one fixed answer.
    return unix_seconds_to_symbian_time(s - host_offset(s - f));
}

// Fails, with the reason in `why`, only for a database shorter than its header. Damage further in
// costs just the entries it touches, as each is read with bounds checks.
std::optional<zone_listing> list_guest_zones(const std::vector<u8> &db, std::string &why) {
    // The fixed header fields below, the last of them at byte 48, are loaded without a check of
    // their own and rely on this one.
    if (db.size() < zone_db_header_size) {
        why = "the zone database is shorter than its " + std::to_string(zone_db_header_size) + "-byte header";
        return std::nullopt;
    }
    zone_listing listing;
    const zone_db reader{db, common::load_le<u32>(db, 8), common::load_le<u32>(db, 20)};
    if (const auto fallback = reader.read_zone_record(common::load_le<u16>(db, 48))) {
        listing.default_zone = zone_entry{fallback->id, fallback->name};
    }

    // The list is a 16-bit count followed by that many 16-bit record offsets.
    const u64 index_list = common::load_le<u32>(db, 24);
    if (reader.fits(index_list, 2)) {
        listing.stated_zones = common::load_le<u16>(db, index_list);
        // The stated count is not trusted: the loop also ends where the bytes do, and unreadable
        // records are skipped. `zones` may therefore be shorter than `stated_zones`.
        for (u64 i = 0; i < listing.stated_zones && reader.fits(index_list + 2 + i * 2, 2); i++) {
            if (const auto record = reader.read_zone_record(common::load_le<u16>(db, index_list + 2 + i * 2))) {
                listing.zones.push_back({record->id, record->name});
            }
        }
    }

    const u64 links = common::load_le<u32>(db, 28);
    if (reader.fits(links, 2)) {
        listing.stated_links = common::load_le<u16>(db, links);
        // A link takes four bytes: the offset of the alias in the string table, then the offset of
        // the zone record it stands for.
        for (u64 i = 0; i < listing.stated_links && reader.fits(links + 2 + i * 4, 4); i++) {
            const u64 at = links + 2 + i * 4;
            const auto alias = reader.string_at(common::load_le<u16>(db, at));
            const auto record = alias ? reader.read_zone_record(common::load_le<u16>(db, at + 2)) : std::nullopt;
            if (record) {
                listing.links.push_back({*alias, {record->id, record->name}});
            }
        }
    }
    return listing;
}

// Reports the database's default zone beside the match and leaves the choice to the caller. When
// the database can't be listed, the result carries just the host's name, unmatched.
zone_resolution find_guest_zone(const std::vector<u8> &db, const std::string &host_name) {
    zone_resolution result;
    result.name = host_name;
    std::string why;
    const auto listing = list_guest_zones(db, why);
    if (!listing) {
        return result;
    }
    if (listing->default_zone) {
        result.default_id = listing->default_zone->id;
        result.default_name = listing->default_zone->name;
    }
    // Names must agree exactly, letter case included. Real zones are tried before links, so a zone
    // wins over an alias of the same name.
    for (const zone_entry &zone : listing->zones) {
        if (zone.name == host_name) {
            result.id = zone.id;
            result.matched = true;
            return result;
        }
    }
    // A link keeps the host's name: the guest is told the alias it asked for.
    for (const zone_link &link : listing->links) {
        if (link.alias == host_name) {
            result.id = link.zone.id;
            result.matched = true;
            return result;
        }
    }
    return result;
}

} // namespace tavrin::epoc::tz

namespace tavrin {

namespace {

enum timezone_function : s32 {
    get_local_id_function = 0,
    convert_local_function = 1,
    convert_foreign_function = 2,
    get_local_rules_size_function = 3,
    get_foreign_rules_size_function = 5,
    get_local_rules_function = 6,
    get_foreign_rules_function = 8,
    register_change_notifier_function = 10,
    cancel_change_notifier_function = 11,
    get_offsets_function = 14,
    is_daylight_saving_function = 15,
    server_ready_function = 16,
    test_function = 1001,
};

constexpr const char *database_path = "z:\\private\\1020383e\\tzdb.dbz";

// Every failure, from a missing file to a short read, gives the same empty result, and the server
// then goes on without a database.
std::optional<std::vector<u8>> read_database(io_system *io) {
    if (!io) {
        return std::nullopt;
    }
    auto file = io->open_file(guest_path::from_utf8(database_path), open_mode_read | open_mode_binary);
    if (!file || !file->valid()) {
        return std::nullopt;
    }
    const u64 size = file->size();
    // The upper bound keeps the size within 32 bits, which the cast in the read below depends on.
    if (size < 52 || size >= (u64{1} << 32)) {
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size));
    if (file->read_file(bytes.data(), 1, static_cast<u32>(size)) != static_cast<s64>(size)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

timezone_session::timezone_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

timezone_session::~timezone_session() { drop_change_notifier(); }

timezone_server *timezone_session::tz_server() { return static_cast<timezone_server *>(server); }

void timezone_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case get_local_id_function:
        get_local_id(ctx);
        break;
    case convert_local_function:
        convert(ctx, false);
        break;
    case convert_foreign_function:
        convert(ctx, true);
        break;
    case get_local_rules_size_function:
        get_rules_size(ctx, false);
        break;
    case get_foreign_rules_size_function:
        get_rules_size(ctx, true);
        break;
    // Local and foreign rules share a handler, because the preceding size request has already
    // checked the zone and built the bytes.
    case get_local_rules_function:
    case get_foreign_rules_function:
        get_rules(ctx);
        break;
    case register_change_notifier_function:
        register_change_notifier(ctx);
        break;
    case cancel_change_notifier_function:
        cancel_change_notifier(ctx);
        break;
    case get_offsets_function:
        get_offsets(ctx);
        break;
    case is_daylight_saving_function:
        is_daylight_saving(ctx);
        break;
    case server_ready_function: {
        const u32 ready = 1;
        write_or_fail(ctx, 0, reinterpret_cast<const u8 *>(&ready), sizeof(ready));
        break;
    }
    case test_function:
        ctx->complete(epoc::error::none);
        break;
    default:
        LOG_WARN(service_timezone, "Unimplemented TZSERVER opcode {}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

// Completes the message whether or not the write succeeds, so a caller must not complete it again.
void timezone_session::write_or_fail(service::ipc_context *ctx, int index, const u8 *data, u32 size) {
    ctx->complete(ctx->write_data_to_descriptor_argument(index, data, size) ? epoc::error::none
                                                                            : epoc::error::bad_descriptor);
}

// Only the leading 32-bit id is used. The minimum size lets a caller insist on the longer form of
// the argument even though the rest isn't read.
std::optional<u32> timezone_session::zone_identity(service::ipc_context *ctx, int index, std::size_t min_size) {
    if (ctx->get_argument_data_size(index) < min_size) {
        return std::nullopt;
    }
    return ctx->get_argument_data_from_descriptor<u32>(index, true);
}

void timezone_session::get_local_id(service::ipc_context *ctx) {
    const timezone_server *svr = tz_server();
    const std::string &name = svr->get_zone_name();
    std::vector<u8> record;
    // The reply is the id, the name's length and the name without a terminator: "Europe/Paris"
    // takes 8 + 12 = 20 bytes.
    record.resize(8 + name.size());
    const s32 id = static_cast<s32>(svr->get_guest_zone_id());
    const s32 length = static_cast<s32>(name.size());
    std::memcpy(record.data(), &id, 4);
    std::memcpy(record.data() + 4, &length, 4);
    std::memcpy(record.data() + 8, name.data(), name.size());
    write_or_fail(ctx, 0, record.data(), static_cast<u32>(record.size()));
}

void timezone_session::convert(service::ipc_context *ctx, bool foreign) {
    const auto time = ctx->get_argument_data_from_descriptor<s64>(0);
    const auto direction = ctx->get_argument_data_from_descriptor<s32>(1);
    if (!time || !direction || *direction < 0 || *direction > 2) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    if (foreign) {
        const auto zone = zone_identity(ctx, 2, 4);
        if (!zone) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        // Offsets are known only for the host's zone, so a foreign request can be served just when
        // it names that same zone.
        if (*zone != tz_server()->get_guest_zone_id()) {
            ctx->complete(epoc::error::not_supported);
            return;
        }
    }
    const s64 result = epoc::tz::convert_time(*time, *direction);
    // The foreign form carries the zone in argument 2, which moves its result to argument 3.
    write_or_fail(ctx, foreign ? 3 : 2, reinterpret_cast<const u8 *>(&result), sizeof(result));
}

void timezone_session::get_rules_size(service::ipc_context *ctx, bool foreign) {
    const auto start = ctx->get_argument_data_from_descriptor<s64>(0);
    const auto end = ctx->get_argument_data_from_descriptor<s64>(1);
    if (!start || !end) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    if (foreign) {
        const auto zone = zone_identity(ctx, 2, 9);
        if (!zone) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        if (*zone != tz_server()->get_guest_zone_id()) {
            ctx->complete(epoc::error::not_supported);
            return;
        }
    } else {
        const auto kind = ctx->get_argument_data_from_descriptor<s32>(2);
        if (!kind || *kind < 0 || *kind > 2) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
    }
    // Replaces the rules of an earlier size request, so a client that asks for two sizes can fetch
    // only the second set.
    rules = epoc::tz::make_rules(epoc::tz::utc_year_of(epoc::tz::symbian_time_to_unix_seconds(*start)),
        epoc::tz::utc_year_of(epoc::tz::symbian_time_to_unix_seconds(*end)));
    const u32 size = static_cast<u32>(rules.size());
    write_or_fail(ctx, 3, reinterpret_cast<const u8 *>(&size), sizeof(size));
}

void timezone_session::get_rules(service::ipc_context *ctx) {
    const auto size = ctx->get_argument_data_from_descriptor<s32>(0);
    // The client must pass exactly the size it was told. Before a size request there are no rules
    // and the call is refused; afterwards they stay, so fetching them again works.
    if (!size || *size <= 0 || rules.empty() || static_cast<std::size_t>(*size) != rules.size()) {
        ctx->complete(epoc::error::argument);
        return;
    }
    write_or_fail(ctx, 1, rules.data(), static_cast<u32>(rules.size()));
}

void timezone_session::register_change_notifier(service::ipc_context *ctx) {
    if (change_notifier) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // Nothing in the system changes zones: only a cancel answers it.
    change_notifier = std::make_unique<service::ipc_context>(*ctx);
    // The stored copy shares this message and still has to answer it, so the incoming context must
    // not release it when the call ends.
    ctx->auto_release = false;
}

void timezone_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    // The context object itself isn't saved, just its message and flag, from which it can be built
    // again on load.
    ipc_msg *held = change_notifier ? change_notifier->msg : nullptr;
    bool signalled = change_notifier && change_notifier->signalled;
    archive(held, signalled);
    if (!archive.is_loading()) {
        return;
    }
    // The pool came back with the state: a notifier made since then is
    // forgotten unanswered, its message now someone else's; the one the
    // state held takes back the reference the pool counts for it.
    if (change_notifier && change_notifier->msg != held) {
        // Must come before the reset, or destroying the context would release a message that no
        // longer belongs to it.
        change_notifier->auto_release = false;
        change_notifier.reset();
    }
    // Also reached after the reset above, when the restored state held a different message. A
    // notifier whose message is unchanged is kept as it is.
    if (held && !change_notifier) {
        change_notifier = std::make_unique<service::ipc_context>(server->get_system(), held);
    }
    if (change_notifier) {
        change_notifier->signalled = signalled;
    }
}

// The client is still waiting on the held message, so it is answered before the context goes. With
// nothing held this does nothing, which lets the destructor and a cancel both call it freely.
void timezone_session::drop_change_notifier() {
    if (change_notifier) {
        change_notifier->complete(epoc::error::cancelled);
        change_notifier.reset();
    }
}

void timezone_session::cancel_change_notifier(service::ipc_context *ctx) {
    drop_change_notifier();
    ctx->complete(epoc::error::none);
}

// Argument 1 is both input and output: a 32-bit count and that many zone ids come in, and each id
// is overwritten with an offset in minutes. The host's zone gets its current offset, other ids get
// 0.
void timezone_session::get_offsets(service::ipc_context *ctx) {
    const auto byte_size = ctx->get_argument_value<s32>(0);
    const std::size_t length = ctx->get_argument_data_size(1);
    const auto data = ctx->get_argument_value<std::string>(1);
    if (!byte_size || *byte_size < 4 || static_cast<std::size_t>(*byte_size) > length || length < 4 || !data ||
        data->size() < length) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    std::vector<u8> ids(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(length));
    const s32 count = common::load_le<s32>(ids.data());
    // The count is checked for sign before the cast and against the room after its own four bytes:
    // 12 bytes hold at most two ids, so a count of 3 is refused.
    if (count < 0 || static_cast<std::size_t>(count) > (length - 4) / 4) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const u32 own_id = tz_server()->get_guest_zone_id();
    const s32 own_offset = common::get_current_utc_offset() / 60;
    for (s32 i = 0; i < count; i++) {
        u8 *slot = ids.data() + 4 + static_cast<std::size_t>(i) * 4;
        const s32 value = common::load_le<u32>(slot) == own_id ? own_offset : 0;
        std::memcpy(slot, &value, 4);
    }
    write_or_fail(ctx, 1, ids.data(), static_cast<u32>(ids.size()));
}

void timezone_session::is_daylight_saving(service::ipc_context *ctx) {
    const auto time = ctx->get_argument_data_from_descriptor<s64>(1, true);
    // A missing or zero time means now. Both sources must use the guest's time scale, because the
    // next line converts either one to Unix seconds.
    const s64 when = time && *time != 0 ? *time
                                        : static_cast<s64>(common::get_current_utc_time_in_microseconds_since_0ad());
    const u32 dst = common::get_local_time_zone_info(epoc::tz::symbian_time_to_unix_seconds(when)).second ? 1 : 0;
    write_or_fail(ctx, 2, reinterpret_cast<const u8 *>(&dst), sizeof(dst));
}

timezone_server::timezone_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!TzServer")
    , zone_name(common::get_current_time_zone_name()) {}

void timezone_server::resolve_guest_zone() { resolve_guest_zone(sys ? sys->get_io_system() : nullptr); }

void timezone_server::resolve_guest_zone(io_system *io) {
    const std::string host = common::get_current_time_zone_name();
    epoc::tz::zone_resolution found;
    found.name = host;
    if (const auto db = read_database(io)) {
        found = epoc::tz::find_guest_zone(*db, host);
    }
    // Without a match the guest gets its database's default id, so that it is still given a zone
    // it knows.
    if (!found.matched && found.default_id != 0) {
        LOG_WARN(service_timezone,
            "Host time zone '{}' is absent from the guest database; using guest default '{}' ({})", host,
            found.default_name, found.default_id);
        found.id = found.default_id;
    }
    guest_zone_id = found.id;
    // This stays the host's name even when the id is the fallback. connect compares it with the
    // host's current name, and storing the default's name would make it resolve the zone again on
    // every connection.
    zone_name = found.name;
    LOG_INFO(service_timezone, "Using host time zone '{}' (guest ID {}, current UTC offset {:+d} minutes)", zone_name,
        guest_zone_id, common::get_current_utc_offset() / 60);
}

void timezone_server::connect(service::ipc_context &ctx) {
    // Resolves on the first connection and again once the host's zone has changed. Open sessions
    // follow along, since they ask the server for the id on each request.
    if (guest_zone_id == 0 || common::get_current_time_zone_name() != zone_name) {
        resolve_guest_zone();
    }
    service::connect_typical_session<timezone_session>(*this, ctx);
}

} // namespace tavrin
