#pragma once

// The command line a launched application gets: a text line on the first
// kernel generation, a byte buffer on later ones.

#include <common/path.h>
#include <common/types.h>

#include <array>
#include <string>

namespace tavrin::common {
class chunkyseri;
}

namespace tavrin::epoc::apa {

enum launch_command : s32 {
    launch_open = 0,
    launch_create = 1,
    launch_run = 2,
    launch_background = 3,
    launch_view_activate = 4,
    launch_run_without_views = 5
};

struct command_line {
    s32 launch_command = launch_run;
    // Carried through the buffer form only.
    std::array<s32, 6> extra_values{0, -1, 0, 0, 0, -1};
    guest_path executable_path;
    std::u16string document_name;
    std::string opaque_data;
    // Appended after the document in the text form.
    std::string tail;

    // Reads, writes or measures the buffer form: document and executable
    // compressed, opaque data and tail raw, then the launch command and the
    // extra values. False when a field cannot be read or written whole; an
    // executable text holding a NUL is refused.
    bool do_it_newarch(common::chunkyseri &seri);

    std::string to_buffer() const;

    // The text form, or the buffer form packed two bytes to a unit (an odd
    // last byte paired with a zero).
    std::u16string to_string(bool text_form) const;

    friend bool operator==(const command_line &a, const command_line &b) = default;
};

} // namespace tavrin::epoc::apa
