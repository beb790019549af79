// The .cre codec and the repository write. OS thread only.
#include <services/centralrepo/repo.h>

#include <config/files.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/cardinality.h>
#include <utils/device.h>
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <common/chunkyseri.h>
#include <common/cvt.h>
#include <common/log.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tavrin {

namespace {

// Turns a repository into the bytes of a .cre file and back, and replaces the persisted file on
// the host. One routine, do_state_for_cre, walks the fields in file order for measuring, writing
// and reading alike, so the layout is laid down in a single place. It hands the fields to a
// cre_fields object whose failure flag, once set, turns later calls into no-ops, so errors need no
// test after every field. cre_bytes runs the routine twice, first to size a buffer and then to
// fill it, and write_changes stores the result at the path built by persist_path.
constexpr u32 cre_stream_position = 20;

// Setting type codes of the file, which differ from the in-memory types.
constexpr u8 cre_code_integer = 0;
constexpr u8 cre_code_real = 1;
constexpr u8 cre_code_string = 2;

// The fewest bytes one stored record can take, so that a count read from a
// damaged file is checked against the bytes left before anything is sized.
constexpr u64 min_policy_record = 3 * 4 + 2 * 1;
// Four words of 4 bytes: low key, high key, key mask and metadata.
constexpr u64 min_meta_range = 16;
// Key, metadata and type code take 4 + 4 + 1 bytes; the shortest value is an empty string, whose
// count takes the last byte.
constexpr u64 min_setting = 4 + 4 + 1 + 1;

// Absorbs the fields of one file; once a read runs past the data every
// later field is skipped and the file is refused.
class cre_fields {
    common::chunkyseri &seri_;
    bool failed_ = false;

public:
    explicit cre_fields(common::chunkyseri &seri)
        : seri_(seri) {}

    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    bool reading() const { return seri_.is_reading(); }
    common::chunkyseri &seri() { return seri_; }

    template <typename T>
    void field(T &value) {
        if (failed_) {
            return;
        }
        // Measuring has no buffer behind it, so the room left is tested only when reading or
        // writing.
        if (!seri_.is_measuring() && seri_.left() < sizeof(T)) {
            failed_ = true;
            return;
        }
        seri_.absorb(value);
    }

    // The count of a list, which reading resizes it to once the records
    // could fit in the bytes left.
    template <typename T>
    bool list(std::vector<T> &items, u64 min_record) {
        u32 count = static_cast<u32>(items.size());
        field(count);
        if (failed_) {
            return false;
        }
        if (reading()) {
            // With 100 bytes left and a smallest record of 10, a count of 11 is refused before
            // resize can allocate for it. A count that passes can still be too large for longer
            // records; then field() fails on the one that runs short.
            if (count > seri_.left() / min_record) {
                failed_ = true;
                return false;
            }
            items.resize(count);
        }
        return true;
    }

    void policy(epoc::security_policy &policy) {
        if (!failed_ && !epoc::absorb_des(&policy, seri_)) {
            failed_ = true;
        }
    }

    // Bytes counted as length * 2 + 1; reading ignores the low bit.
    void bytes(std::string &text) {
        if (failed_) {
            return;
        }
        utils::cardinality count;
        if (!reading()) {
            if (text.size() > utils::cardinality::max_count / 2) {
                failed_ = true;
                return;
            }
            // A text of 5 bytes is stored with the count 11, and 11 >> 1 gives the 5 back.
            count.count = static_cast<u32>(text.size() * 2 + 1);
        }
        if (!count.serialize(seri_)) {
            failed_ = true;
            return;
        }
        const u32 length = count.count >> 1;
        if (reading()) {
            if (length > seri_.left()) {
                failed_ = true;
                return;
            }
            // The copy has to come before absorb_impl, which with a null target only moves the
            // cursor past the text.
            text.assign(reinterpret_cast<const char *>(seri_.cursor()), length);
            seri_.absorb_impl(nullptr, length);
            return;
        }
        if (seri_.is_writing() && seri_.left() < length) {
            failed_ = true;
            return;
        }
        seri_.absorb_impl(reinterpret_cast<u8 *>(text.data()), length);
    }
};

void absorb_access_policies(cre_fields &f, std::vector<central_repo_entry_access_policy> &policies) {
    if (!f.list(policies, min_policy_record)) {
        return;
    }
    for (auto &p : policies) {
        f.field(p.low_key);
        f.field(p.high_key);
        f.field(p.key_mask);
        f.policy(p.policy_a);
        f.policy(p.policy_b);
    }
}

bool persisted(const central_repo_entry &e) {
    // A setting without a value has no file form; it is left out.
    return !e.skip_persist && e.data.type != central_repo_entry_type::none;
}

// Works in both directions: writing derives the type code from the entry, reading derives the
// entry's type from the code, and one switch then moves the value.
void absorb_setting(cre_fields &f, central_repo_entry &e) {
    f.field(e.key);
    f.field(e.metadata);
    u8 code = 0;
    if (!f.reading()) {
        switch (e.data.type) {
        case central_repo_entry_type::integer:
            code = cre_code_integer;
            break;
        case central_repo_entry_type::real:
            code = cre_code_real;
            break;
        // An entry of type none would end up here as a string, but absorb_settings filters those
        // out with persisted().
        default:
            code = cre_code_string;
            break;
        }
    }
    f.field(code);
    // A read that failed leaves code at 0, which the switch would take for an integer, so stop
    // before the entry's type is changed.
    if (f.failed()) {
        return;
    }
    if (f.reading()) {
        // A setting that came from the file has to be kept when the file is next written.
        e.skip_persist = 0;
    }
    switch (code) {
    case cre_code_integer:
        // When writing, this stores the type the entry already has. cre_bytes depends on that,
        // since it passes in a repository it received as const.
        e.data.type = central_repo_entry_type::integer;
        f.field(e.data.int_value);
        break;
    case cre_code_real:
        e.data.type = central_repo_entry_type::real;
        f.field(e.data.real_value);
        break;
    case cre_code_string:
        e.data.type = central_repo_entry_type::string;
        f.bytes(e.data.str_value);
        break;
    default:
        e.data.type = central_repo_entry_type::none;
        f.fail();
        break;
    }
}

void absorb_settings(cre_fields &f, std::vector<central_repo_entry> &entries) {
    if (f.reading()) {
        if (!f.list(entries, min_setting)) {
            return;
        }
        for (auto &e : entries) {
            absorb_setting(f, e);
        }
        return;
    }
    // The count goes out before the records, so it must come from the same test as the loop below.
    // Otherwise a reader would take later fields for settings, or settings for later fields.
    u32 count = static_cast<u32>(std::count_if(entries.begin(), entries.end(), persisted));
    f.field(count);
    for (auto &e : entries) {
        if (persisted(e)) {
            absorb_setting(f, e);
        }
    }
}

} // namespace

// The order of calls is the file format, so a field moved here changes every file. The version has
// to be absorbed before the fields that depend on it. A failure past the UID check can leave repo
// partly filled, so a caller should use it only when the result is none.
int do_state_for_cre(common::chunkyseri &seri, central_repo &repo) {
    cre_fields f(seri);
    u32 uid1 = cre_uid1;
    u32 uid2 = 0;
    u32 uid3 = cre_uid3;
    u32 checksum = cre_uid_checksum;
    // The five u32 fields of the header take 5 * 4 = 20 bytes, so the version byte starts at this
    // offset.
    u32 position = cre_stream_position;
    f.field(uid1);
    f.field(uid2);
    f.field(uid3);
    // The second UID may have any value. Nothing in repo has been touched yet when this refuses
    // the data.
    if (f.failed() || uid1 != cre_uid1 || uid3 != cre_uid3) {
        return epoc::error::not_found;
    }
    f.field(checksum);
    f.field(position);

    f.field(repo.version);
    f.field(repo.uid);
    // Reading an older version leaves is_protected as the caller set it.
    if (repo.version >= 3) {
        f.field(repo.is_protected);
    }
    f.field(repo.owner_uid);
    absorb_access_policies(f, repo.access_policies_a);
    absorb_access_policies(f, repo.access_policies_b);
    f.policy(repo.default_policy_a);
    f.policy(repo.default_policy_b);
    if (repo.version >= 2) {
        f.field(repo.v2_word_a);
        f.field(repo.v2_word_b);
    }
    f.field(repo.default_meta);
    if (f.list(repo.meta_ranges, min_meta_range)) {
        for (auto &m : repo.meta_ranges) {
            f.field(m.low_key);
            f.field(m.high_key);
            f.field(m.key_mask);
            f.field(m.meta);
        }
    }
    f.field(repo.timestamp);
    absorb_settings(f, repo.entries);
    // For version 0 the test stops before list(), so not even a count is absorbed.
    if (repo.version != 0 && f.list(repo.trailing_words, 4)) {
        for (auto &w : repo.trailing_words) {
            f.field(w);
        }
    }
    return f.failed() ? epoc::error::not_found : epoc::error::none;
}

std::vector<u8> cre_bytes(const central_repo &repo) {
    // Writing and measuring only read the repository.
    auto &source = const_cast<central_repo &>(repo);
    // The measuring pass runs the same code as the writing pass, so the buffer gets its exact
    // size.
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    if (do_state_for_cre(measure, source) != epoc::error::none) {
        return {};
    }
    std::vector<u8> bytes(static_cast<std::size_t>(measure.size()));
    common::chunkyseri write(bytes.data(), bytes.size(), common::seri_mode::write);
    // Both passes must agree on the size. An empty result stands for failure, which is unambiguous
    // because the header alone makes a good file longer than that.
    if (do_state_for_cre(write, source) != epoc::error::none || write.size() != bytes.size()) {
        return {};
    }
    return bytes;
}

int read_cre(const std::vector<u8> &bytes, central_repo &repo) {
    // Reading only copies out of the buffer.
    common::chunkyseri read(const_cast<u8 *>(bytes.data()), bytes.size(), common::seri_mode::read);
    return do_state_for_cre(read, repo);
}

std::optional<std::u16string> central_repo::persist_path(device_manager *devices) const {
    device *current = devices ? devices->get_current() : nullptr;
    if (!current || persist_drive < drive_a || persist_drive >= drive_count) {
        return std::nullopt;
    }
    std::string code = current->firmware_code;
    // The code is lowered before it is validated and used as a folder name. Taking unsigned char
    // matters, as tolower is undefined for negative values.
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!is_valid_firmware_code(code)) {
        return std::nullopt;
    }
    std::u16string path(1, drive_to_char16(persist_drive));
    path += u':';
    path += central_repo_private_folder;
    path += u"persists\\";
    path += common::utf8_to_ucs2(code);
    path += u'\\';
    // The UID is written in lower case hex without padding: 0x1A2B gives "1a2b.cre".
    path += common::utf8_to_ucs2(fmt::format("{:x}.cre", uid));
    return path;
}

bool central_repo::write_changes(io_system *io, device_manager *devices) const {
    const auto target = persist_path(devices);
    if (!io || !target) {
        LOG_ERROR(service_cenrep, "Can't write CRE changes of repo 0x{:X}: no current device", uid);
        return false;
    }
    const guest_path guest(*target);
    const auto drive = io->get_drive_entry(persist_drive);
    if (!drive || (drive->flags & drive_attr_write_protected)) {
        LOG_ERROR(service_cenrep, "Can't write CRE changes, {} is on a drive that can't be written", guest);
        return false;
    }
    const auto host = io->get_raw_path(guest);
    if (!host) {
        LOG_ERROR(service_cenrep, "Can't write CRE changes, {} has no host path", guest);
        return false;
    }
    // The whole file is built in memory first, so a repository that can't be serialized leaves the
    // existing file alone.
    const std::vector<u8> bytes = cre_bytes(*this);
    if (bytes.empty()) {
        LOG_ERROR(service_cenrep, "Can't write CRE changes, repo 0x{:X} has no file form", uid);
        return false;
    }
    // A saved state taken before keeps the file as it was.
    io->journal().touch(guest);
    if (!config::write_file_replacing(*host,
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), 0644)) {
        LOG_ERROR(service_cenrep, "Can't write CRE changes, writing {} failed", guest);
        return false;
    }
    return true;
}

} // namespace tavrin

namespace tavrin::epoc {

bool absorb_des(security_policy *policy, common::chunkyseri &seri) {
    // The policy is copied as raw bytes below, with 8 written out as a literal, so its size must
    // not change.
    static_assert(sizeof(security_policy) == 8);
    auto *raw = reinterpret_cast<u8 *>(policy);
    utils::cardinality count(8 * 2 + 1);
    if (!count.serialize(seri)) {
        return false;
    }
    if (!seri.is_reading()) {
        if (seri.is_writing() && seri.left() < 8) {
            return false;
        }
        seri.absorb_impl(raw, 8);
        return true;
    }
    const u32 length = count.count >> 1;
    if (length > seri.left()) {
        return false;
    }
    // A stored length of 10 copies 8 bytes and drops 2; a length of 6 leaves the last 2 bytes of
    // the policy as they were.
    std::copy_n(seri.cursor(), std::min<u32>(length, 8), raw);
    // Moves by the stored length, not by the bytes copied, so that the next field starts in the
    // right place.
    seri.absorb_impl(nullptr, length);
    return true;
}

} // namespace tavrin::epoc
