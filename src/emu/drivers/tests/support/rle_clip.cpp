/*
 * Builds an AVI file in memory, byte by byte, and optionally saves it. One RLE8 picture is encoded
 * once and repeated in each video chunk, so the clip is a still image. The writer opens chunks
 * with a blank size word and patches it when they close, which lets lists nest as long as the
 * inner ones are closed first. Chunk offsets noted while the pictures are written become the index
 * at the end.
 */
#include "rle_clip.h"

#include <algorithm>
#include <fstream>

namespace tavrin::drivers::test {

namespace {

class riff_writer {
public:
    std::vector<u8> bytes;

    // Takes exactly four characters; the terminating zero of a literal is not written.
    void tag(const char *four) { bytes.insert(bytes.end(), four, four + 4); }
    void u16le(u32 v) {
        bytes.push_back(static_cast<u8>(v));
        bytes.push_back(static_cast<u8>(v >> 8));
    }
    void u32le(u32 v) {
        u16le(v & 0xFFFF);
        u16le(v >> 16);
    }
    // A chunk or list whose size is filled in by `end`; the offset of its
    // size word.
    std::size_t begin(const char *four) {
        tag(four);
        const std::size_t at = bytes.size();
        u32le(0);
        return at;
    }
    void end(std::size_t size_at) {
        // The size leaves out the tag and the size word itself, hence the 4. It is taken from the
        // current end of the buffer, so this has to be called before anything that follows the
        // chunk is written.
        const u32 size = static_cast<u32>(bytes.size() - size_at - 4);
        for (int i = 0; i < 4; i++) {
            bytes[size_at + i] = static_cast<u8>(size >> (8 * i));
        }
        // Chunks start on even offsets. A 5-byte body gets a size of 5 and one zero after it,
        // which the enclosing list does count.
        if (size & 1) {
            bytes.push_back(0);
        }
    }
};

// One picture in RLE8: runs of the colour, rows from the bottom.
std::vector<u8> rle_picture(const rle_clip &clip) {
    std::vector<u8> out;
    if (clip.filled) {
        for (s32 y = 0; y < clip.size.y; y++) {
            for (s32 left = clip.size.x; left > 0;) {
                // A run length is one byte, so a row 600 wide becomes runs of 255, 255 and 90.
                const s32 run = std::min(left, 255);
                out.push_back(static_cast<u8>(run));
                out.push_back(clip.colour);
                left -= run;
            }
            // The pair 0, 0 ends a row and 0, 1 ends the picture. A filled 16 by 2 picture is
            // therefore 4 + 4 + 2 = 10 bytes, and an unfilled one is 2 whatever its size.
            out.push_back(0);
            out.push_back(0);
        }
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

} // namespace

std::vector<u8> make_rle_avi(const rle_clip &clip) {
    const std::vector<u8> picture = rle_picture(clip);
    const u32 w = static_cast<u32>(clip.size.x);
    const u32 h = static_cast<u32>(clip.size.y);
    const u32 count = static_cast<u32>(clip.pictures);
    riff_writer r;
    const std::size_t riff = r.begin("RIFF");
    r.tag("AVI ");
    const std::size_t hdrl = r.begin("LIST");
    r.tag("hdrl");
    const std::size_t avih = r.begin("avih");
    // The first field is microseconds per picture, 40000 at 25 a second, so the rate must not be
    // zero. The division drops the fraction; the stream header below holds the rate exactly, as
    // rate over 1.
    for (const u32 v : {1000000u / static_cast<u32>(clip.rate), 0u, 0u, 0x10u, count, 0u, 1u, 0u, w, h, 0u, 0u, 0u, 0u}) {
        r.u32le(v);
    }
    r.end(avih);
    const std::size_t strl = r.begin("LIST");
    r.tag("strl");
    const std::size_t strh = r.begin("strh");
    r.tag("vids");
    r.tag("mrle");
    for (const u32 v : {0u, 0u, 0u, 1u, static_cast<u32>(clip.rate), 0u, count, 0u, 0xFFFFFFFFu, 0u}) {
        r.u32le(v);
    }
    for (const u32 v : {0u, 0u, w, h}) {
        r.u16le(v);
    }
    r.end(strh);
    const std::size_t strf = r.begin("strf");
    // BITMAPINFOHEADER: 8 bits, compression 1 (RLE8), 256 colours.
    r.u32le(40);
    r.u32le(w);
    r.u32le(h);
    r.u16le(1);
    r.u16le(8);
    for (const u32 v : {1u, 0u, 0u, 0u, 256u, 0u}) {
        r.u32le(v);
    }
    for (std::size_t i = 0; i < 256; i++) {
        // The file stores blue, green, red and a zero, so 0x20, 0x90, 0xE0 is written as E0 90 20
        // 00. Palette entries past 256 are ignored.
        const std::array<u8, 3> c = i < clip.palette.size() ? clip.palette[i] : std::array<u8, 3>{0, 0, 0};
        r.bytes.insert(r.bytes.end(), {c[2], c[1], c[0], 0});
    }
    r.end(strf);
    r.end(strl);
    r.end(hdrl);
    const std::size_t movi = r.begin("LIST");
    // Index offsets count from the "movi" tag, so the first chunk is at 4. With 10-byte pictures
    // each chunk takes 18 bytes and the second is at 22.
    const std::size_t movi_start = r.bytes.size();
    r.tag("movi");
    std::vector<u32> offsets;
    for (u32 i = 0; i < count; i++) {
        offsets.push_back(static_cast<u32>(r.bytes.size() - movi_start));
        const std::size_t chunk = r.begin("00dc");
        r.bytes.insert(r.bytes.end(), picture.begin(), picture.end());
        r.end(chunk);
    }
    r.end(movi);
    const std::size_t idx1 = r.begin("idx1");
    for (const u32 offset : offsets) {
        r.tag("00dc");
        r.u32le(0x10);
        r.u32le(offset);
        r.u32le(static_cast<u32>(picture.size()));
    }
    r.end(idx1);
    r.end(riff);
    return r.bytes;
}

bool write_rle_avi(const std::string &path, const rle_clip &clip) {
    const std::vector<u8> bytes = make_rle_avi(clip);
    std::ofstream out(path, std::ios::binary);
    // If the open failed, the stream is already in a failed state, the write does nothing and the
    // result is false.
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace tavrin::drivers::test
