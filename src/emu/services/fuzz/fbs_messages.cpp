// Messages to the font and bitmap server from a hostile client: bitmaps and
// fonts made, duplicated, resized, compressed and released over sessions
// that close, reset and load saved states between them.
#include "host_drives.h"
#include "message_world.h"

#include <services/fbs/fbs.h>

using namespace tavrin;

namespace {

// Z: holds a font; the server reaches no other file.
msg_fuzz::drives host;

msg_fuzz::family fbs_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 13};
    f.prepare = [](msg_fuzz::world &w) {
        host.rom_files = msg_fuzz::add_rom_font;
        host.prepare(w.kern.get());
    };
    f.start = [](msg_fuzz::world &w, u8) {
        host.lay_out();
        w.add_server<fbs_server>(nullptr);
    };
    return f;
}

const msg_fuzz::family family = fbs_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
