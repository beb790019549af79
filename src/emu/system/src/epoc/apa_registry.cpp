// Runs on the thread that reads a registration; touches only the record.
#include <system/epoc/apa_registry.h>

#include <system/epoc/apa_command_line.h>
#include <system/epoc/des_string.h>

#include <common/byte_reader.h>
#include <common/chunkyseri.h>

namespace tavrin {

bool assign_des_text(std::u16string &field, const std::u16string &text, std::size_t max) {
    if (text.size() > max) {
        return false;
    }
    field = text;
    return true;
}

bool apa_capability::internalize(common::ro_stream &stream) {
    common::byte_reader in(stream);
    flags |= built_as_dll;
    u32 version = 0;
    u32 value = 0;
    if (!in.read(version) || !in.read(value)) {
        return false;
    }
    embeddability = static_cast<s32>(value);
    if (!in.read(value)) {
        return false;
    }
    supports_new_file = value != 0;
    if (!in.read(value)) {
        return false;
    }
    is_hidden = value != 0;
    launch_in_background = 0;
    if (version == 1) {
        return true;
    }
    if (!in.read(value)) {
        return false;
    }
    launch_in_background = value != 0;
    if (version == 2) {
        return true;
    }
    std::u16string group;
    if (!epoc::read_des_string(group, stream, true)) {
        return false;
    }
    assign_des_text(group_name, group, apa_max_group_name_length);
    if (version == 3) {
        return true;
    }
    flags = 0;
    return in.read(flags);
}

void apa_capability::do_it(common::chunkyseri &seri) {
    u32 version = 4;
    seri.absorb(version);
    seri.absorb(embeddability);
    seri.absorb(supports_new_file);
    seri.absorb(is_hidden);
    seri.absorb(launch_in_background);
    std::u16string group = group_name;
    if (epoc::absorb_des_string(group, seri, true) && seri.is_reading()) {
        assign_des_text(group_name, group, apa_max_group_name_length);
    }
    seri.absorb(flags);
}

void apa_app_registry::get_launch_parameter(guest_path &exe, epoc::apa::command_line &cmd) const {
    const guest_path app_path = guest_path::try_from_utf16(full_name).value_or(guest_path());
    exe = (caps.flags & apa_capability::built_as_dll) ? guest_path(std::u16string(u"apprun.exe")) : app_path;
    cmd.executable_path = app_path;
    cmd.document_name = app_path.filename().with_extension(u"").text();
    cmd.extra_values[1] = default_screen_number;
}

} // namespace tavrin
