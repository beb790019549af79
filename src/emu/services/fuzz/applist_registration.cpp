// Reads arbitrary bytes as every file the application list scan reads: a
// registration file with its localisable information, an AIF of either form
// with its icons, and an old caption file. Nothing may read outside the
// bytes, and a count may not size anything beyond them.
#include <services/applist/aif.h>
#include <services/applist/registration.h>

#include <common/buffer.h>
#include <loader/rsc.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        common::ro_buf_stream stream(data, size);
        loader::rsc_file rsc(&stream);
        std::vector<u8> one = rsc.read(1);
        common::ro_buf_stream res(one.data(), one.size());
        apa_app_registry reg;
        read_registeration_info(res, reg, drive_e, true);
        rsc.confirm_signature();
        std::vector<u8> info = rsc.read(2);
        common::ro_buf_stream loc(info.data(), info.size());
        read_localised_registration_info(loc, reg, drive_e);
    }
    {
        common::ro_buf_stream stream(data, size);
        apa_app_registry reg;
        aif_listing listing;
        read_registeration_info_aif(stream, reg, drive_c, 2, &listing);
        std::vector<apa_app_icon> icons;
        read_icon_data_aif(stream, nullptr, icons, 0x80000000);
    }
    {
        common::ro_buf_stream stream(data, size);
        apa_app_registry reg;
        read_caption_data_oldarch(stream, reg);
    }
    return 0;
}
