#pragma once

#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::guestkit {

// What the loader's readers make of a file, for tests and people.
struct inspection {
    // 0: the reader took the file; 1: it refused it; 2: no kind known.
    int exit_code = 2;
    // One JSON object, without a trailing newline.
    std::string json;
};

// Every kind a reader is built for, in name order: what --kind takes.
std::vector<std::string> inspect_kinds();

// The kind the bytes show (UIDs, magic numbers, self-consistent tables), or
// empty for none.
std::string detect_kind(const std::vector<u8> &bytes);

// Runs the reader of `kind` (detected when empty) over the bytes. Only
// reads; log lines go to a capture of its own, never to the console.
// `folder` is the file's own: a VPL's files are looked up there. `name` is
// the file's name: a repository text is named after its UID.
inspection inspect_bytes(const std::vector<u8> &bytes, const std::string &kind = {}, const std::string &folder = {},
    const std::string &name = {});

// What the window server makes of a settings file (\system\data\wsini.ini)
// on a device given as "VER" or "VER:WxH" (an OS version's exact name and the
// screen size the defaults use); exit 2 for a device choice it cannot read.
inline constexpr const char *default_wsini_device = "epoc94";
inspection inspect_wsini(const std::vector<u8> &bytes, const std::string &device = default_wsini_device);

// Writes the picture of a vector icon to out_path as PNG: kind nvg drawn by
// rsvg-convert from the converted text fed on its standard input (so it has
// no base to resolve references against), kind svgb by the emulator's own
// SVG render layer at the document's size. Empty on success, else why.
std::string render_png(const std::vector<u8> &bytes, const std::string &kind, const std::string &out_path);

} // namespace tavrin::guestkit
