// Serialisation of the registry records, field by field in file order.
//
// Threads: any; the records are plain data.
#include <package/registry.h>

#include <common/chunkyseri.h>
#include <system/epoc/des_string.h>

namespace tavrin::package {

namespace {

// Set when a list count could not be backed by the bytes left, so that a
// loader can skip the record.
thread_local bool count_refused = false;

// Like the other helpers here, it serves both directions: the mode of the seri decides whether the
// text is read, written or just measured.
void absorb_ustr(std::u16string &text, common::chunkyseri &seri) {
    epoc::absorb_des_string(text, seri, true);
}

void absorb_bstr(std::string &text, common::chunkyseri &seri) {
    epoc::absorb_des_string(text, seri, false);
}

// The packed word three times in a row; reading keeps the last copy.
void absorb_triple_version(packed_version &version, common::chunkyseri &seri) {
    // On writing, the three words are equal, as set_word puts back what word() gave.
    for (int i = 0; i < 3; i++) {
        u32 word = version.word();
        seri.absorb(word);
        version.set_word(word);
    }
}

// The hash algorithm is always written as 1; reading replaces it.
void absorb_hash(hash_container &hash, common::chunkyseri &seri) {
    hash.algorithm = 1;
    seri.absorb(hash.algorithm);
    absorb_bstr(hash.data, seri);
}

// 5.3 fails, while 5.4 and 6.0 pass.
bool at_least_5_4(u16 major, u16 minor) { return major > 5 || (major == 5 && minor >= 4); }

// Handles a count followed by the elements, in all modes. min_size is the fewest bytes one element
// can take in the file. It must not be set higher than that, or valid records would be refused;
// growing an element's do_state allows a higher value but does not require one.
template <typename T, typename F>
void absorb_list(std::vector<T> &items, common::chunkyseri &seri, u64 min_size, F &&element) {
    u32 count = static_cast<u32>(items.size());
    if (seri.is_reading()) {
        // A count the bytes left cannot hold is refused before any resize.
        const u64 left = seri.left();
        if (left < 4) {
            return;
        }
        seri.absorb(count);
        // Dividing the bytes left avoids the overflow that multiplying the count could cause. With
        // 44 bytes left and elements of at least 8, (44 - 4) / 8 allows 5, so a count of 6 is
        // refused.
        if (u64{count} > (left - 4) / min_size) {
            // The element loop is skipped, but the caller goes on with its next field, so what
            // follows is read from the wrong place. The flag lets read_object reject the whole
            // record.
            count_refused = true;
            items.clear();
            return;
        }
        items.resize(count);
    } else {
        seri.absorb(count);
    }
    for (auto &item : items) {
        element(item);
    }
}

template <typename T>
void absorb_records(std::vector<T> &items, common::chunkyseri &seri, u64 min_size) {
    absorb_list(items, seri, min_size, [&](T &item) { item.do_state(seri); });
}

void absorb_words(std::vector<u32> &items, common::chunkyseri &seri) {
    absorb_list(items, seri, 4, [&](u32 &item) { seri.absorb(item); });
}

void absorb_ustrs(std::vector<std::u16string> &items, common::chunkyseri &seri) {
    // An empty string still takes one byte for its length, hence the minimum of 1.
    absorb_list(items, seri, 1, [&](std::u16string &item) { absorb_ustr(item, seri); });
}

} // namespace

void hash_container::do_state(common::chunkyseri &seri) { absorb_hash(*this, seri); }

void package::do_state(common::chunkyseri &seri) {
    seri.absorb(uid);
    absorb_ustr(package_name, seri);
    absorb_ustr(vendor_name, seri);
    seri.absorb(index);
}

void controller_info::do_state(common::chunkyseri &seri) {
    absorb_triple_version(version, seri);
    seri.absorb(offset);
    absorb_hash(hash, seri);
}

// The base fields come first. The order of calls is the file layout, so moving a line makes
// existing records unreadable.
void token::do_state(common::chunkyseri &seri) {
    package::do_state(seri);
    seri.absorb(drives);
    seri.absorb(reserved_1);
    absorb_words(sids, seri);
    // Three packed words, one word per entry, and a hash count byte.
    absorb_records(controller_infos, seri, 12 + 4 + 4 + 1);
    // The version parts take a full word each in the file but are narrower in memory, so they pass
    // through locals. Reading keeps the low bits: a stored major of 0x105 becomes 5.
    u32 major = version.major;
    u32 minor = version.minor;
    u32 build = version.build;
    seri.absorb(major);
    seri.absorb(minor);
    seri.absorb(build);
    version.major = static_cast<u8>(major);
    version.minor = static_cast<u8>(minor);
    version.build = static_cast<u16>(build);
    seri.absorb(language);
    seri.absorb(selected_drive);
    seri.absorb(reserved_2);
    seri.absorb(reserved_3);
}

// One word and two triple versions make 4 + 12 + 12 = 28 bytes, the minimum that object::do_state
// passes for this list.
void dependency::do_state(common::chunkyseri &seri) {
    seri.absorb(uid);
    absorb_triple_version(from_version, seri);
    absorb_triple_version(to_version, seri);
}

void property::do_state(common::chunkyseri &seri) {
    seri.absorb(key);
    seri.absorb(value);
}

void file_description::do_state(common::chunkyseri &seri) {
    // The path goes through a text copy because a guest_path has to be built by conversion. Text
    // that does not convert leaves the target as it was, and the reading goes on.
    std::u16string text = target.text();
    absorb_ustr(text, seri);
    if (seri.is_reading()) {
        if (auto path = guest_path::try_from_utf16(text)) {
            target = std::move(*path);
        }
    }
    absorb_ustr(mime_type, seri);
    seri.absorb(operation);
    seri.absorb(operation_options);
    absorb_hash(hash, seri);
    seri.absorb(length);
    seri.absorb(index);
    seri.absorb(sid);
}

bool file_description::operator==(const file_description &o) const {
    return target.text() == o.target.text() && mime_type == o.mime_type && hash == o.hash &&
           operation == o.operation && operation_options == o.operation_options && length == o.length &&
           index == o.index && sid == o.sid;
}

void trust_status::do_state(common::chunkyseri &seri) {
    seri.absorb(validation_status);
    seri.absorb(revocation_status);
    seri.absorb(extra_1);
    seri.absorb(extra_2);
    seri.absorb(extra_3);
    seri.absorb(extra_4);
}

// The format version has to be absorbed before the tail, because it decides whether the last three
// lists exist. A new field in any element type also calls for a look at the minimum sizes given
// here.
void object::do_state(common::chunkyseri &seri) {
    token::do_state(seri);
    seri.absorb(format_major);
    seri.absorb(format_minor);
    absorb_ustr(vendor_localized_name, seri);
    seri.absorb(install_type);
    seri.absorb(in_rom);
    // Any stored value other than 1 reads as 0, so a 2 in the file does not count as in ROM.
    if (seri.is_reading()) {
        in_rom = in_rom == 1 ? 1 : 0;
    }
    seri.absorb(deletable_preinstalled);
    seri.absorb(reserved_flag);
    seri.absorb(trust);
    seri.absorb(reserved_4);
    seri.absorb(trust_timestamp);
    absorb_records(dependencies, seri, 28);
    // A UID, two empty strings and an index.
    absorb_records(embedded_packages, seri, 4 + 1 + 1 + 4);
    absorb_records(properties, seri, 8);
    // Two empty strings, six words, an empty hash and a 64-bit length.
    absorb_records(file_descriptions, seri, 1 + 1 + 4 + 4 + 4 + 1 + 8 + 4 + 4);
    trust_status.do_state(seri);
    absorb_words(reserved_list, seri);
    seri.absorb(removable);
    seri.absorb(signed_by_sucert);
    // Older records end before these lists. Reading one leaves the three lists as they were in the
    // object.
    if (at_least_5_4(format_major, format_minor)) {
        absorb_words(languages, seri);
        absorb_ustrs(reserved_names, seri);
        absorb_ustrs(localized_vendor_names, seri);
    }
}

// Adds up this object's own files; the embedded packages contribute nothing.
u64 object::total_size() const {
    u64 total = 0;
    for (const auto &file : file_descriptions) {
        total += file.length;
    }
    return total;
}

// Fills obj from the bytes and returns false if a list count was refused, in which case obj is
// partly filled and should be dropped. The flag is cleared before and after, so that one record's
// result does not leak into the next on the same thread.
bool read_object(const std::vector<u8> &bytes, object &obj) {
    count_refused = false;
    // The reader is given a mutable pointer, so it works on a copy and the caller's bytes stay
    // const.
    std::vector<u8> copy = bytes;
    common::chunkyseri reader(copy.data(), copy.size(), common::seri_mode::read);
    obj.do_state(reader);
    const bool sound = !count_refused;
    count_refused = false;
    return sound;
}

// Runs do_state twice, first to measure and then to write into a buffer of just that size. Both
// passes must therefore produce the same bytes. The object is not const because do_state also
// reads, and because writing sets each hash algorithm to 1 in the object itself.
std::vector<u8> write_object(object &obj) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    obj.do_state(measure);
    std::vector<u8> out(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(out.data(), out.size(), common::seri_mode::write);
    obj.do_state(writer);
    return out;
}

package identity_of(const object &obj) {
    return package{obj.uid, obj.package_name, obj.vendor_name, obj.index};
}

} // namespace tavrin::package
