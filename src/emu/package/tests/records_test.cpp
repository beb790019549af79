// Registry records through their serialisation.
#include <package/registry.h>

#include <common/chunkyseri.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tavrin;

namespace {

// Runs do_state twice over the same record: a measuring pass with no buffer to learn the size,
// then a writing pass into a vector of exactly that size. The check on writer.size() catches a
// record whose two passes disagree. The record is taken by non-const reference because the same
// do_state also fills it when reading.
template <typename T>
std::vector<u8> bytes_of(T &record) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    record.do_state(measure);
    std::vector<u8> out(static_cast<std::size_t>(measure.size()));
    common::chunkyseri writer(out.data(), out.size(), common::seri_mode::write);
    record.do_state(writer);
    EXPECT_EQ(writer.size(), out.size());
    return out;
}

// The bytes are taken by value, so the reader gets a private buffer and the caller's vector stays
// as it was. Reading starts from a default-constructed record.
template <typename T>
T read_back(std::vector<u8> bytes) {
    T record;
    common::chunkyseri reader(bytes.data(), bytes.size(), common::seri_mode::read);
    record.do_state(reader);
    return record;
}

// Copies the word out with memcpy because the offset need not be aligned for a u32. The caller
// must make sure that at + 4 does not exceed the vector's size; nothing here checks it.
u32 word_at(const std::vector<u8> &b, std::size_t at) {
    u32 v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

package::file_description file(const char16_t *target, u64 length, u32 sid = 0) {
    package::file_description f;
    f.target = guest_path(target);
    f.mime_type = u"x-epoc/x-app";
    f.hash.algorithm = 1;
    // The explicit length makes this three raw bytes, which would hold even if one of them were
    // zero.
    f.hash.data = std::string("\x01\x02\x03", 3);
    f.operation = 1;
    f.length = length;
    f.sid = sid;
    return f;
}

package::object full_record() {
    package::object obj;
    obj.uid = 0xE0001001;
    obj.package_name = u"Racer Ü";
    obj.vendor_name = u"Nokia";
    obj.index = 2;
    obj.sids = {0xE0001001, 0xE0001002};
    obj.drives = 1u << 4;
    obj.controller_infos.push_back({{1, 2, 3}, 1, {1, "abc"}});
    obj.version = {2, 5, 300};
    obj.language = 1;
    obj.selected_drive = 1u << 4;
    // Needed for languages, reserved_names and localized_vendor_names below to be stored at all;
    // with the default minor format they would be dropped and the equality check would fail.
    obj.format_minor = 4;
    obj.vendor_localized_name = u"Nokia Oyj";
    obj.install_type = package::install_type_augmentation;
    obj.dependencies.push_back({0x101F7961, {1, 2, 3}, {4, 5, 6}});
    obj.embedded_packages.push_back({0xA0000001, u"Inner", u"V", 0});
    obj.properties.push_back({7, -8});
    obj.file_descriptions = {file(u"E:\\sys\\bin\\racer.exe", 10, 0xE0001001), file(u"E:\\data\\x.dat", 5000000000)};
    obj.in_rom = 1;
    obj.trust = 400;
    obj.trust_timestamp = 0x00E0000012345678ull;
    obj.trust_status = {40, 50, 1, 2, 3, 4};
    obj.reserved_list = {9};
    obj.languages = {1, 2};
    obj.reserved_names = {u"r"};
    obj.localized_vendor_names = {u"Nokia", u"Nokia FR"};
    obj.removable = 1;
    return obj;
}

} // namespace

TEST(package_records, a_full_record_reads_back_equal) {
    package::object obj = full_record();
    const auto bytes = bytes_of(obj);
    EXPECT_EQ(read_back<package::object>(bytes), obj);
    // 10 + 5000000000 bytes; the second length does not fit in 32 bits, so a sum or a stored
    // length cut to a u32 would show here.
    EXPECT_EQ(obj.total_size(), 5000000010ull);

    // A record with nothing in it: identity, fixed fields, zero counts.
    package::object empty;
    empty.uid = 5;
    EXPECT_EQ(read_back<package::object>(bytes_of(empty)), empty);
}

TEST(package_records, versions_hashes_and_the_rom_flag_take_their_stored_forms) {
    package::dependency dep{0x101F7961, {1, 2, 3}, {4, 5, 6}};
    const auto d = bytes_of(dep);
    // One word for the uid and three for each of the two versions: 4 + 12 + 12 = 28 bytes.
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(word_at(d, 0), 0x101F7961u);
    // Each version is stored three times in a row, at offsets 4, 8, 12 and 16, 20, 24. It is
    // packed with the first number in the low byte, the second in the next and the third from bit
    // 16: {1, 2, 3} gives 1 + (2 << 8) + (3 << 16) = 0x00030201.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(word_at(d, 4 + 4 * i), 0x00030201u);
        EXPECT_EQ(word_at(d, 16 + 4 * i), 0x00060504u);
    }

    package::hash_container hash{3, "xy"};
    const auto h = bytes_of(hash);
    // The container holds 3, yet the first stored word is 1: the value set in the record is not
    // what gets written.
    EXPECT_EQ(word_at(h, 0), 1u);

    package::object obj;
    // A value other than 1, to show that it comes back as 0, while the full record above shows
    // that 1 survives.
    obj.in_rom = 2;
    obj.languages = {1};
    // Taken before format_minor is raised, so these bytes are in the default format; the read
    // further down uses them and not the longer form.
    auto raw = bytes_of(obj);
    // Format 5.3 leaves the last three lists out, so they read back empty.
    obj.format_minor = 4;
    // The extra bytes are the languages list with its count and one entry (4 + 4), then a bare
    // zero count for each of the other two lists.
    EXPECT_EQ(bytes_of(obj).size(), raw.size() + 8 + 4 + 4);
    const auto back = read_back<package::object>(raw);
    EXPECT_EQ(back.in_rom, 0u);
    EXPECT_TRUE(back.languages.empty());
}

TEST(package_records, short_or_lying_input_reads_without_running_past_it) {
    package::object obj = full_record();
    const auto bytes = bytes_of(obj);
    // Cuts the record at every length from 0 to one byte short, so the end falls inside each field
    // in turn. The record holds two files, so a reader that went on past the end or misread a
    // count could show up as more.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<u8> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto back = read_back<package::object>(part);
        EXPECT_LE(back.file_descriptions.size(), 2u);
    }
    // Every list count set to 0xFFFFFFFF in turn: nothing is allocated for it.
    package::object plain;
    plain.format_minor = 4;
    auto words = bytes_of(plain);
    // Moves one byte at a time, not one word, so every count is hit wherever it lies, and so are
    // spans that straddle two fields.
    for (std::size_t at = 0; at + 4 <= words.size(); at += 1) {
        auto bad = words;
        std::memset(bad.data() + at, 0xFF, 4);
        const auto back = read_back<package::object>(bad);
        // The lists together must hold fewer entries than the input has bytes, which a believed
        // count of 0xFFFFFFFF would break at once.
        EXPECT_LT(back.sids.size() + back.file_descriptions.size() + back.dependencies.size() +
                      back.reserved_list.size() + back.languages.size(),
            bad.size());
    }
}
