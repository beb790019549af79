#include <loader/rom.h>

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
    return 0;
}
