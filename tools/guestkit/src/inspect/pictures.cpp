// Pictures and glyphs: multi-bitmap files, GDR font stores, multi-icon files, binary SVG and NVG.
#include "readers.h"

#include <loader/gdr.h>
#include <loader/mbm.h>
#include <loader/mif.h>
#include <loader/nvg.h>
#include <loader/svgb.h>
#include <services/fbs/svg_render.h>
#include <png.h>
#include <unistd.h>
#include <sys/wait.h>
#include <spawn.h>
#include <csignal>

namespace tavrin::guestkit::readers {

namespace {

// FNV-1a over the decoded bytes: a check a decoder outside can repeat
// without printing the pixels.
std::string fnv1a64_hex(const std::vector<u8> &bytes) {
    // Starts from the standard 64-bit offset basis, which is also the result for no bytes. Each
    // step xors before it multiplies, as the 1a form requires, and the unsigned product wraps at
    // 64 bits by design.
    u64 h = 0xCBF29CE484222325ull;
    for (const u8 c : bytes) {
        h = (h ^ c) * 0x100000001B3ull;
    }
    // The text needs 19 bytes: "0x", sixteen digits and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// FNV-1a over the glyph words as little-endian bytes, one font at a time.
std::string glyphs_fnv1a64_hex(const loader::gdr::font_bitmap &font) {
    // Words are split by shifts, so the hash does not depend on the host's byte order: 0x11223344
    // adds 44 33 22 11. Sections, characters and words follow in stored order with nothing between
    // them.
    std::vector<u8> bytes;
    for (const auto &section : font.code_sections) {
        for (const auto &ch : section.chars) {
            for (const u32 w : ch.data) {
                for (int i = 0; i < 4; i++) {
                    bytes.push_back(static_cast<u8>(w >> (8 * i)));
                }
            }
        }
    }
    return fnv1a64_hex(bytes);
}

// What an icon's content is, from its type word and first bytes.
std::string mif_icon_kind(const std::vector<u8> &data) {
    if (data.empty()) {
        return "empty";
    }
    const u32 type = loader::mif_icon_type(data.data(), data.size());
    if (type == loader::mif_type_nvg) {
        return "nvg";
    }
    // Data no longer than the icon header has no content to look at, so even an SVG type word
    // gives "other" here.
    if (type != loader::mif_type_svg || data.size() <= loader::mif_icon_header_size) {
        return "other";
    }
    const u8 *c = data.data() + loader::mif_icon_header_size;
    const std::size_t n = data.size() - loader::mif_icon_header_size;
    // The gzip magic followed by method 8, deflate.
    if (n >= 3 && c[0] == 0x1F && c[1] == 0x8B && c[2] == 0x08) {
        return "svg_gzip";
    }
    if (n >= 4) {
        // The four signatures are tested as one range, both ends included. Content that matches
        // neither this nor gzip is called "svg" without a look at its text.
        const u32 sig = common::load_le<u32>(c);
        if (sig >= loader::svgb_signature_v0 && sig <= loader::svgb_signature_v3) {
            return "svgb";
        }
    }
    return "svg";
}

// A size of the root svg element as converted: a number when it is a whole
// one, its text otherwise ("100%", "2.50"), null when it is absent.
void svg_size(json_writer &j, const std::string &tag, const std::string &name) {
    j.key(name);
    // The leading space makes the match start at an attribute name: looking for width does not
    // stop at stroke-width="2".
    const std::string marker = " " + name + "=\"";
    const auto at = tag.find(marker);
    if (at == std::string::npos) {
        j.null();
        return;
    }
    const auto from = at + marker.size();
    // Without a closing quote find() gives npos, the length stays huge and substr() cuts it to the
    // end of the tag.
    const std::string value = tag.substr(from, tag.find('"', from) - from);
    // At most nine characters count as a number, which keeps stoll() well inside its range. The
    // added bool steps over a minus sign when something follows it: "-12" is a number, a lone "-"
    // stays text.
    const bool whole = !value.empty() && value.size() < 10 &&
        std::all_of(value.begin() + (value[0] == '-' && value.size() > 1), value.end(),
            [](char c) { return c >= '0' && c <= '9'; });
    if (whole) {
        j.number(std::stoll(value));
    } else {
        j.text(value);
    }
}

// A whole size as an integer, any other as the float's exact value.
void nvg_size(json_writer &j, const char *name, float value) {
    j.key(name);
    // The bound keeps the cast to s64 defined. Infinity equals its own truncation but fails the
    // bound, and NaN fails the comparison, so both go to real(). 240.0 is written as 240.
    if (value == std::trunc(value) && std::fabs(value) < 1e9f) {
        j.number(static_cast<s64>(value));
    } else {
        j.real(static_cast<double>(value));
    }
}

// Binary SVG through the emulator's own render layer, at the document's size.
std::string render_svgb_png(const std::vector<u8> &bytes, const std::string &out_path) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::svgb_convert_error_description> errors;
    if (!loader::convert_svgb_to_svg(in, out, errors)) {
        return "the SVGB converter refused the data";
    }
    const std::string svg = out.content();
    const auto size = epoc::svg_document_size(svg);
    if (!size) {
        return "the converted text has no size to draw at";
    }
    // One word per pixel. The width is widened before the multiplication so that the product is
    // not formed in a narrower type.
    std::vector<u32> argb(static_cast<std::size_t>(size->width) * size->height);
    if (!epoc::render_svg(svg, size->width, size->height, argb.data())) {
        return "the converted text could not be rendered";
    }
    std::vector<u8> rgba(argb.size() * 4);
    // PNG keeps colour that is not multiplied by alpha, so the renderer's pixels are converted
    // before libpng sees them.
    epoc::premultiplied_argb_to_rgba(argb.data(), argb.size(), rgba.data());
    // Zeroed first because libpng's simplified API expects its opaque pointer to be null and the
    // version to be set before the call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = size->width;
    image.height = size->height;
    image.format = PNG_FORMAT_RGBA;
    // The first 0 asks for no conversion to 8 bits, the second for rows packed without padding,
    // which is how rgba was filled.
    if (!png_image_write_to_file(&image, out_path.c_str(), 0, rgba.data(), 0, nullptr)) {
        return "cannot write " + out_path;
    }
    // An empty string reports success; the other returns carry the reason for the failure.
    return {};
}

} // namespace

// One word identifies the ROM form, while the file form needs its first two UIDs to match. Both
// are held to eight bytes.
bool looks_mbm(const std::vector<u8> &b) {
    return b.size() >= 8 && (le32(b, 0) == loader::mbm_rom_uid1 ||
                                (le32(b, 0) == loader::mbm_file_uid1 && le32(b, 4) == loader::mbm_file_uid2));
}

inspection inspect_mbm(const std::vector<u8> &bytes) {
    test::log_capture log;
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::mbm_file mbm(&stream);
    if (!mbm.do_read_headers()) {
        return refused("mbm", last_error(log, "the MBM reader refused the file"));
    }
    json_writer j;
    j.open('{').key("kind").text("mbm");
    j.key("rom_format").boolean(mbm.rom_format);
    j.uid("uid1", mbm.uid1);
    // The ROM form reports just its first UID, so uid2 and uid3 are left out of the object instead
    // of being written as null.
    if (!mbm.rom_format) {
        j.uid("uid2", mbm.uid2).uid("uid3", mbm.uid3);
    }
    j.key("trailer_offset").number(mbm.trailer_offset);
    j.key("bitmaps").open('[');
    for (u64 i = 0; i < mbm.bitmap_count; i++) {
        const loader::sbm_header &h = mbm.headers[i];
        j.open('{');
        j.key("offset").number(mbm.offsets[i]).key("data_offset").number(static_cast<s64>(mbm.bitmap_data_offset(i)));
        j.key("width").number(h.width).key("height").number(h.height);
        j.key("twips_width").number(h.twips_width).key("twips_height").number(h.twips_height);
        j.key("bpp").number(h.bit_per_pixels).key("color").boolean(h.color != 0);
        j.key("palette_size").number(h.palette_size).key("compression").number(h.compression);
        j.key("bitmap_size").number(h.bitmap_size).key("data_size").number(static_cast<s64>(h.data_size()));
        u64 size = 0;
        std::vector<u8> decoded;
        // A null destination makes this a measuring call that puts the decoded length in size. The
        // buffer is allocated after that length has been checked.
        bool ok = mbm.read_single_bitmap(i, nullptr, size);
        // A measure of a hostile file may claim far more than any bitmap.
        constexpr u64 decode_limit = 256ull << 20;
        // The limit is 268,435,456 bytes. A larger bitmap keeps its measured size and gets a null
        // hash, and its object is closed here because continue skips the close at the end of the
        // loop.
        if (ok && size > decode_limit) {
            j.key("decoded_bytes").number(static_cast<s64>(size)).key("decoded_fnv1a64").null();
            j.close('}');
            continue;
        }
        if (ok) {
            // The buffer is sized from the measuring call and then cut to what the second call
            // reports, so the hash covers the delivered bytes.
            decoded.resize(size);
            ok = mbm.read_single_bitmap(i, decoded.data(), size);
            decoded.resize(size);
        }
        if (ok) {
            j.key("decoded_bytes").number(static_cast<s64>(size)).key("decoded_fnv1a64").text(fnv1a64_hex(decoded));
        } else {
            // Both values are null when measuring or decoding failed, unlike the oversized case
            // above, which still gives a size.
            j.key("decoded_bytes").null().key("decoded_fnv1a64").null();
        }
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

bool looks_gdr(const std::vector<u8> &b) {
    return b.size() >= 8 && le32(b, 0) == loader::gdr::store_uid1 && le32(b, 4) == loader::gdr::store_uid2;
}

inspection inspect_gdr(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::gdr::file_store store;
    if (!loader::gdr::parse_store(&stream, store)) {
        return refused("gdr", "the GDR reader refused the store");
    }
    json_writer j;
    j.open('{').key("kind").text("gdr");
    j.uid("uid3", store.head.uid3).key("format").number(store.head.format());
    j.key("prefix").text(common::ucs2_to_utf8(store.common_prefix));
    j.key("typefaces").open('[');
    for (const auto &face : store.typefaces) {
        j.open('{').key("name").text(common::ucs2_to_utf8(face.name));
        j.key("flags").number(face.flags).key("style").number(face.style);
        j.key("fonts").open('[');
        for (const auto *font : face.font_bitmaps) {
            // glyphs counts every character slot in the font, the absent ones included.
            s64 glyphs = 0;
            s64 absent = 0;
            for (const auto &section : font->code_sections) {
                for (const auto &ch : section.chars) {
                    glyphs++;
                    // A slot is absent when its metric points to the font's own default object.
                    // The pointers are compared, so a glyph with equal numbers in a separate
                    // metric still counts as present.
                    absent += ch.metric == font->default_metric.get() ? 1 : 0;
                }
            }
            j.open('{').uid("uid", font->uid()).key("height").number(font->header.cell_height);
            j.key("ascent").number(font->header.ascent).key("bold").boolean(font->header.bold != 0);
            j.key("italic").boolean(font->header.italic != 0);
            j.key("sections").number(static_cast<s64>(font->code_sections.size()));
            j.key("glyphs").number(glyphs).key("absent").number(absent);
            j.key("coverage0").number(font->coverage[0]).key("coverage1").number(font->coverage[1]);
            j.key("glyphs_fnv1a64").text(glyphs_fnv1a64_hex(*font)).close('}');
        }
        j.close(']').close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

bool looks_mif(const std::vector<u8> &b) {
    return b.size() >= 8 && le32(b, 0) == loader::mif_file_uid;
}

inspection inspect_mif(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    loader::mif_file mif(&stream);
    if (!mif.do_parse()) {
        return refused("mif", "the MIF reader refused the file");
    }
    json_writer j;
    j.open('{').key("kind").text("mif");
    j.uid("uid", mif.header().uid).key("version").number(mif.header().version);
    // This is the header's own figure. The icon list below follows the entries the parser kept, so
    // the two can be compared.
    j.key("declared_count").number(mif.header().entry_count);
    j.key("icons").open('[');
    for (std::size_t i = 0; i < mif.entries().size(); i++) {
        // Starts at 0 so that a measuring call that sets nothing leaves the icon empty.
        int size = 0;
        mif.read_mif_entry(i, nullptr, size);
        // The size is a signed int; a negative one would turn into an enormous length when cast.
        std::vector<u8> data(static_cast<std::size_t>(std::max(size, 0)));
        if (size > 0) {
            mif.read_mif_entry(i, data.data(), size);
            // Cut to the size the second call reports. The icon's "read" is therefore what
            // arrived, while "length" is what its entry states.
            data.resize(static_cast<std::size_t>(size));
        }
        j.open('{').key("type").text(mif_icon_kind(data));
        j.key("offset").number(mif.entries()[i].offset).key("length").number(mif.entries()[i].length);
        j.key("read").number(static_cast<s64>(data.size())).close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

bool looks_svgb(const std::vector<u8> &b) {
    // Accepts the same inclusive signature range that mif_icon_kind() tests inside an icon.
    return b.size() >= 4 && le32(b, 0) >= loader::svgb_signature_v0 && le32(b, 0) <= loader::svgb_signature_v3;
}

inspection inspect_svgb(const std::vector<u8> &bytes) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::svgb_convert_error_description> errors;
    if (!loader::convert_svgb_to_svg(in, out, errors)) {
        if (errors.empty()) {
            return refused("svgb", "the SVGB document ends before its end item");
        }
        // The last record is taken as the one that stopped the conversion; earlier ones may be
        // values it went on past.
        const auto &e = errors.back();
        return refused("svgb", "SVGB error " + std::to_string(static_cast<int>(e.code)) + " at " +
            std::to_string(e.position) + (e.text.empty() ? std::string() : ": " + e.text));
    }
    const std::string svg = out.content();
    const auto open = svg.find("<svg");
    // Keeps the text from "<svg" up to its '>', so svg_size() cannot pick up the width of a child
    // element. Without an svg element the tag is empty and both sizes come out null.
    const std::string tag = open == std::string::npos ? std::string() : svg.substr(open, svg.find('>', open) - open);
    json_writer j;
    j.open('{').key("kind").text("svgb");
    // The distance from the first signature is the version: svgb_signature_v0 + 2 is reported as
    // 2.
    j.key("version").number(static_cast<s64>(le32(bytes, 0) - loader::svgb_signature_v0));
    svg_size(j, tag, "width");
    svg_size(j, tag, "height");
    // Records of values the conversion went on past (enumerations).
    j.key("errors").number(static_cast<s64>(errors.size()));
    j.close('}');
    return {0, j.str()};
}

bool looks_nvg(const std::vector<u8> &b) {
    return b.size() >= 3 && b[0] == 'n' && b[1] == 'v' && b[2] == 'g';
}

// The converted text is not used: the conversion runs to prove that the data can be read through,
// and the sizes come from the data's own declaration.
inspection inspect_nvg(const std::vector<u8> &bytes) {
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    if (!loader::convert_nvg_to_svg(in, out, errors, nullptr)) {
        if (errors.empty()) {
            return refused("nvg", "the NVG converter refused the data");
        }
        const auto &e = errors.back();
        return refused("nvg", "NVG error " + std::to_string(static_cast<u32>(e.reason)) + " at " +
            std::to_string(e.position));
    }
    // A fresh stream, because the conversion has already moved the first one and the size has to
    // be read from the start.
    common::ro_buf_stream again(bytes.data(), bytes.size());
    const auto size = loader::nvg_declared_size(again);
    if (!size) {
        return refused("nvg", "the NVG data declares no picture size");
    }
    json_writer j;
    j.open('{').key("kind").text("nvg");
    j.key("encoding").text(size->tlv ? "tlv" : "commands");
    nvg_size(j, "width", size->width);
    nvg_size(j, "height", size->height);
    j.close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers

namespace tavrin::guestkit {

using namespace readers;

// Binary SVG is drawn in this process, while NVG is converted to SVG text and piped to
// rsvg-convert. An empty string means success, anything else is the reason for the failure.
std::string render_png(const std::vector<u8> &bytes, const std::string &kind, const std::string &out_path) {
    const std::string k = kind.empty() ? detect_kind(bytes) : kind;
    if (k == "svgb") {
        return render_svgb_png(bytes, out_path);
    }
    if (k != "nvg") {
        return "no picture for kind '" + k + "'";
    }
    common::ro_buf_stream in(bytes.data(), bytes.size());
    common::wo_growable_buf_stream out;
    std::vector<loader::nvg_convert_error_description> errors;
    // Converted before the pipe and the child exist, so a refusal here has nothing to clean up.
    if (!loader::convert_nvg_to_svg(in, out, errors, nullptr)) {
        return "the NVG converter refused the data";
    }
    const std::string svg = out.content();
    int fds[2];
    if (::pipe(fds) != 0) {
        return "cannot make a pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the SVG from its standard input, which becomes the read end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // A child that kept its own copy of the write end would never see the end of its input.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The argument array wants mutable char pointers, which these strings provide, and they must
    // outlive the spawn call.
    std::string program = "rsvg-convert", format = "-f", png = "png", output = "-o", target = out_path;
    char *args[] = {program.data(), format.data(), png.data(), output.data(), target.data(), nullptr};
    pid_t pid = 0;
    // The program is looked up on PATH and started without a shell, so spaces or quotes in
    // out_path reach it as one unchanged argument. Failure comes back as the return value, not in
    // errno.
    const int spawned = posix_spawnp(&pid, "rsvg-convert", &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The parent has given up its read end by now. Once the child is gone no reader is left, so a
    // write fails instead of blocking on a full pipe.
    if (spawned != 0) {
        ::close(fds[1]);
        return "cannot run rsvg-convert";
    }
    // A renderer that stops reading early must not end the inspector.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    // A pipe may take less than it is offered, so each round goes on from what was accepted. A
    // failed write just ends the loop; the verdict comes from the exit status below.
    while (done < svg.size()) {
        const ssize_t n = ::write(fds[1], svg.data() + done, svg.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    // The write end has to be closed before this wait: the child reads until end of input, and
    // each side would otherwise wait for the other.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit, so that is tested first; a child
    // killed by a signal counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "rsvg-convert could not render the converted text";
    }
    return {};
}

} // namespace tavrin::guestkit
