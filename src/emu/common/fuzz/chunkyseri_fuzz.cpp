// Reads a nested record from arbitrary bytes, then checks that what was read
// measures, writes and reads back the same.
#include <common/chunkyseri.h>
#include <common/path.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin;
using common::chunkyseri;
using common::seri_mode;

namespace {

// do_state serves reading, measuring and writing alike, so the order of its calls is the layout of
// the record.
struct leaf {
    u16 kind = 0;
    std::u16string label;
    std::vector<u32> words;

    void do_state(chunkyseri &s) {
        s.absorb(kind);
        s.absorb(label);
        s.absorb_container(words);
    }
    bool operator==(const leaf &) const = default;
};

struct node {
    s32 id = 0;
    std::string name;
    guest_path path;
    std::vector<leaf> leaves;
    std::vector<std::vector<std::string>> table;

    void do_state(chunkyseri &s) {
        auto sec = s.section("Node", 1, 2);
        // The node keeps its defaults and neither fields nor end marker are touched.
        if (sec.version <= 0) {
            return;
        }
        s.absorb(id);
        s.absorb(name);
        // A version 1 record has no path, so the field stays empty and the fields after it are
        // read from where the path would have been.
        if (sec.version >= 2) {
            s.absorb(path);
        }
        s.absorb_container(leaves);
        s.absorb_container(table);
        s.do_marker("node end", 0x4E44);
    }
    bool operator==(const node &o) const {
        return id == o.id && name == o.name && path.text() == o.path.text() && leaves == o.leaves &&
               table == o.table;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<u8> input(data, data + size);
    std::vector<node> nodes;
    chunkyseri reader(input.data(), input.size(), seri_mode::read);
    // Damaged input may leave nodes partly filled. Whatever was read is taken as the value that
    // must survive the round trip below.
    reader.absorb_container(nodes);
    if (reader.size() > input.size()) {
        std::abort();
    }

    // With no buffer this pass only adds up sizes. The output is then allocated to exactly that
    // size, so the writer has to arrive at the same count.
    chunkyseri measure(nullptr, 0, seri_mode::measure);
    measure.absorb_container(nodes);
    std::vector<u8> out(measure.size());
    chunkyseri writer(out.data(), out.size(), seri_mode::write);
    writer.absorb_container(nodes);
    if (writer.size() != out.size()) {
        std::abort();
    }

    std::vector<node> again;
    chunkyseri reread(out.data(), out.size(), seri_mode::read);
    reread.absorb_container(again);
    if (reread.size() != out.size() || !(again == nodes)) {
        std::abort();
    }
    return 0;
}
