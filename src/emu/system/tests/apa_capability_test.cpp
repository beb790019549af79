// The capability block's serialised form: version 4, four integers, the
// group name as a compressed descriptor, the flags.
#include <system/epoc/apa_registry.h>

#include <common/chunkyseri.h>

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

apa_capability sample() {
    apa_capability caps;
    caps.embeddability = 2;
    caps.supports_new_file = 1;
    caps.is_hidden = 0;
    caps.launch_in_background = 1;
    caps.group_name = u"Games";
    caps.flags = 0x0C;
    return caps;
}

std::vector<u8> written(apa_capability caps) {
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    caps.do_it(measure);
    std::vector<u8> out(static_cast<std::size_t>(measure.size()));
    common::chunkyseri write(out.data(), out.size(), common::seri_mode::write);
    caps.do_it(write);
    EXPECT_EQ(write.size(), out.size());
    return out;
}

TEST(apa_capability, writes_the_version_4_stream_form) {
    const std::vector<u8> expected{4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
        // five characters, count 10 in its one-byte compact form, then the
        // compressed text: ASCII stays one byte a character
        20, 'G', 'a', 'm', 'e', 's', 0x0C, 0, 0, 0};
    EXPECT_EQ(written(sample()), expected);
}

TEST(apa_capability, reads_back_what_it_wrote) {
    std::vector<u8> bytes = written(sample());
    apa_capability back;
    back.flags = 0xFFFF;
    common::chunkyseri read(bytes.data(), bytes.size(), common::seri_mode::read);
    back.do_it(read);
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_EQ(back.embeddability, 2);
    EXPECT_EQ(back.supports_new_file, 1);
    EXPECT_EQ(back.is_hidden, 0);
    EXPECT_EQ(back.launch_in_background, 1);
    EXPECT_EQ(back.group_name, u"Games");
    EXPECT_EQ(back.flags, 0x0Cu);
}

TEST(apa_capability, a_group_name_longer_than_its_descriptor_is_not_taken) {
    apa_capability wide = sample();
    wide.group_name = u"ABCDEFGHIJKLMNOPQ"; // 17 characters
    std::vector<u8> bytes = written(wide);
    apa_capability back;
    back.group_name = u"Kept";
    common::chunkyseri read(bytes.data(), bytes.size(), common::seri_mode::read);
    back.do_it(read);
    EXPECT_EQ(back.group_name, u"Kept");
    EXPECT_EQ(back.flags, 0x0Cu);
    EXPECT_EQ(read.size(), bytes.size());
}

} // namespace
} // namespace tavrin
