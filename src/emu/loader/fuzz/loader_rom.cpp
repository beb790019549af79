// Reads arbitrary bytes as a ROM image, looks names up in it and
// defragments it into a counter: what comes out stays within the budget
// the input allows.
#include <loader/rom.h>
#include <loader/rom_defrag.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    const auto rom = tavrin::loader::load_rom(stream);
    if (rom) {
        rom->burn_tree_find_dir(tavrin::guest_path(u"Z:\\sys\\bin"));
        rom->burn_tree_find_entry(tavrin::guest_path(u"Z:\\sys\\bin\\euser.dll"));
    }
    tavrin::common::ro_buf_stream again(data, size);
    tavrin::common::wo_buf_stream count(nullptr, ~tavrin::u64{0});
    tavrin::loader::defrag_rom(again, count);
    if (count.tell() > tavrin::loader::output_budget(size).left()) {
        __builtin_trap();
    }
    return 0;
}
