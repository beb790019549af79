// OpenGL ES 1.1 against Mesa's own: each scene script of data/scenes is
// replayed as guest calls through the dispatch table into a surface of the
// GL 3.3 backend on llvmpipe, and natively on libGLESv1_CM with a pbuffer;
// the two read-backs are compared per channel.

#include "gles_world.h"
#include "libmanager_world.h"

#include <dispatch/patch_tables.h>
#include <guestkit/built_programs.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

namespace fs = std::filesystem;
using test::gles_world;

// The GL names the scenes use.
const std::map<std::string, u32> &gl_names() {
    // Built once on the first call and shared by reference afterwards. Lookups go from name to
    // number alone, so names may share a number, as GL_COLOR_BUFFER_BIT and GL_LIGHT0 do. A script
    // cannot join names with an or: clearing colour and depth together is written as the number
    // 0x4100.
    static const std::map<std::string, u32> names = {
        {"GL_POINTS", 0}, {"GL_LINES", 1}, {"GL_LINE_LOOP", 2}, {"GL_LINE_STRIP", 3}, {"GL_TRIANGLES", 4},
        {"GL_TRIANGLE_STRIP", 5}, {"GL_TRIANGLE_FAN", 6}, {"GL_COLOR_BUFFER_BIT", 0x4000},
        {"GL_DEPTH_BUFFER_BIT", 0x0100}, {"GL_BYTE", 0x1400}, {"GL_UNSIGNED_BYTE", 0x1401}, {"GL_SHORT", 0x1402},
        {"GL_UNSIGNED_SHORT", 0x1403}, {"GL_FLOAT", 0x1406}, {"GL_FIXED", 0x140C}, {"GL_VERTEX_ARRAY", 0x8074},
        {"GL_NORMAL_ARRAY", 0x8075}, {"GL_COLOR_ARRAY", 0x8076}, {"GL_TEXTURE_COORD_ARRAY", 0x8078},
        {"GL_POINT_SIZE_ARRAY_OES", 0x8B9C}, {"GL_MATRIX_INDEX_ARRAY_OES", 0x8844}, {"GL_WEIGHT_ARRAY_OES", 0x86AD},
        {"GL_MODELVIEW", 0x1700}, {"GL_PROJECTION", 0x1701}, {"GL_TEXTURE", 0x1702},
        {"GL_MATRIX_PALETTE_OES", 0x8840}, {"GL_LIGHTING", 0x0B50}, {"GL_LIGHT0", 0x4000}, {"GL_LIGHT1", 0x4001},
        {"GL_LIGHT2", 0x4002}, {"GL_AMBIENT", 0x1200}, {"GL_DIFFUSE", 0x1201}, {"GL_SPECULAR", 0x1202},
        {"GL_POSITION", 0x1203}, {"GL_SPOT_DIRECTION", 0x1204}, {"GL_SPOT_EXPONENT", 0x1205},
        {"GL_SPOT_CUTOFF", 0x1206}, {"GL_CONSTANT_ATTENUATION", 0x1207}, {"GL_LINEAR_ATTENUATION", 0x1208},
        {"GL_QUADRATIC_ATTENUATION", 0x1209}, {"GL_EMISSION", 0x1600}, {"GL_SHININESS", 0x1601},
        {"GL_AMBIENT_AND_DIFFUSE", 0x1602}, {"GL_FRONT_AND_BACK", 0x0408}, {"GL_LIGHT_MODEL_TWO_SIDE", 0x0B52},
        {"GL_LIGHT_MODEL_AMBIENT", 0x0B53}, {"GL_COLOR_MATERIAL", 0x0B57}, {"GL_NORMALIZE", 0x0BA1},
        {"GL_RESCALE_NORMAL", 0x803A}, {"GL_FOG", 0x0B60}, {"GL_FOG_DENSITY", 0x0B62}, {"GL_FOG_START", 0x0B63},
        {"GL_FOG_END", 0x0B64}, {"GL_FOG_MODE", 0x0B65}, {"GL_FOG_COLOR", 0x0B66}, {"GL_EXP", 0x0800},
        {"GL_EXP2", 0x0801}, {"GL_LINEAR", 0x2601}, {"GL_NEAREST", 0x2600}, {"GL_ALPHA_TEST", 0x0BC0},
        {"GL_NEVER", 0x0200}, {"GL_LESS", 0x0201}, {"GL_EQUAL", 0x0202}, {"GL_LEQUAL", 0x0203},
        {"GL_GREATER", 0x0204}, {"GL_NOTEQUAL", 0x0205}, {"GL_GEQUAL", 0x0206}, {"GL_ALWAYS", 0x0207},
        {"GL_TEXTURE_2D", 0x0DE1}, {"GL_TEXTURE0", 0x84C0}, {"GL_TEXTURE1", 0x84C1}, {"GL_TEXTURE_ENV", 0x2300},
        {"GL_TEXTURE_ENV_MODE", 0x2200}, {"GL_TEXTURE_ENV_COLOR", 0x2201}, {"GL_ADD", 0x0104},
        {"GL_MODULATE", 0x2100}, {"GL_DECAL", 0x2101}, {"GL_BLEND", 0x0BE2}, {"GL_REPLACE", 0x1E01},
        {"GL_COMBINE", 0x8570}, {"GL_COMBINE_RGB", 0x8571}, {"GL_COMBINE_ALPHA", 0x8572}, {"GL_RGB_SCALE", 0x8573},
        {"GL_ALPHA_SCALE", 0x0D1C}, {"GL_ADD_SIGNED", 0x8574}, {"GL_INTERPOLATE", 0x8575}, {"GL_SUBTRACT", 0x84E7},
        {"GL_DOT3_RGB", 0x86AE}, {"GL_DOT3_RGBA", 0x86AF}, {"GL_CONSTANT", 0x8576}, {"GL_PRIMARY_COLOR", 0x8577},
        {"GL_PREVIOUS", 0x8578}, {"GL_SRC0_RGB", 0x8580}, {"GL_SRC1_RGB", 0x8581}, {"GL_SRC2_RGB", 0x8582},
        {"GL_SRC0_ALPHA", 0x8588}, {"GL_SRC1_ALPHA", 0x8589}, {"GL_SRC2_ALPHA", 0x858A},
        {"GL_OPERAND0_RGB", 0x8590}, {"GL_OPERAND1_RGB", 0x8591}, {"GL_OPERAND2_RGB", 0x8592},
        {"GL_OPERAND0_ALPHA", 0x8598}, {"GL_OPERAND1_ALPHA", 0x8599}, {"GL_OPERAND2_ALPHA", 0x859A},
        {"GL_SRC_COLOR", 0x0300}, {"GL_ONE_MINUS_SRC_COLOR", 0x0301}, {"GL_SRC_ALPHA", 0x0302},
        {"GL_ONE_MINUS_SRC_ALPHA", 0x0303}, {"GL_RGB", 0x1907}, {"GL_RGBA", 0x1908}, {"GL_ALPHA", 0x1906},
        {"GL_LUMINANCE", 0x1909}, {"GL_LUMINANCE_ALPHA", 0x190A}, {"GL_TEXTURE_MIN_FILTER", 0x2801},
        {"GL_TEXTURE_MAG_FILTER", 0x2800}, {"GL_TEXTURE_WRAP_S", 0x2802}, {"GL_TEXTURE_WRAP_T", 0x2803},
        {"GL_CLAMP_TO_EDGE", 0x812F}, {"GL_REPEAT", 0x2901}, {"GL_CLIP_PLANE0", 0x3000}, {"GL_CLIP_PLANE1", 0x3001},
        {"GL_POINT_SPRITE_OES", 0x8861}, {"GL_COORD_REPLACE_OES", 0x8862}, {"GL_POINT_SIZE_MIN", 0x8126},
        {"GL_POINT_SIZE_MAX", 0x8127}, {"GL_POINT_DISTANCE_ATTENUATION", 0x8129}, {"GL_COLOR_LOGIC_OP", 0x0BF2},
        {"GL_XOR", 0x1506}, {"GL_DEPTH_TEST", 0x0B71}, {"GL_CULL_FACE", 0x0B44}, {"GL_TRUE", 1}, {"GL_FALSE", 0},
        {"GL_ETC1_RGB8_OES", 0x8D64}, {"GL_UNPACK_ALIGNMENT", 0x0CF5}, {"GL_BLEND_FN", 0x0BE2},
        {"GL_ONE", 1}, {"GL_ZERO", 0}, {"GL_SMOOTH", 0x1D01},
    };
    return names;
}

// One argument as the parser read it. The kind says which field counts: value for integer, f for
// real, name for array. Fixed point is stored as an integer, because GLfixed is an integer type to
// both replays.
struct scene_arg {
    enum kind_t { integer, real, array } kind = integer;
    u32 value = 0;
    float f = 0.0f;
    // Key into scene::arrays, without the leading @. It is turned into an address at replay time,
    // since the guest and the native library see the array at different places.
    std::string name;
};

// The function name is looked up twice: in the guest's dispatch table and, through dlsym, in the
// native library. It must therefore be the exact exported name, suffix included.
struct scene_call {
    std::string function;
    std::vector<scene_arg> args;
};

// Elements packed back to back, exactly as GL reads client memory. The guest gets a copy; the
// native replay passes a pointer to these very bytes, and a getter called there writes its answer
// into them.
struct scene_array {
    std::vector<u8> bytes;
};

struct scene {
    std::string name;
    int width = 64;
    int height = 64;
    // The background that compare() measures coverage against. The zeros equal GL's initial clear
    // colour, so a scene that sets none still compares correctly.
    float clear[4] = {0, 0, 0, 0};
    std::map<std::string, scene_array> arrays;
    std::vector<scene_call> calls;
    // Drawn natively in place of this scene, for what Mesa's OpenGL ES 1.1
    // lacks; empty for the scene itself.
    std::string reference;
};

// Adds the value's raw bytes in host order. The width comes from T alone, so callers cast to the
// exact element type first.
template <typename T>
void append(std::vector<u8> &bytes, T v) {
    const u8 *p = reinterpret_cast<const u8 *>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// One scene script: "size W H", "array NAME TYPE values..." (TYPE f32, x32
// for fixed point written as reals, u8, u16, s8, s16, or "repeat N" to copy
// the values read so far N times), and calls "glName arg ..." whose
// arguments are integers, GL names, reals (with a point or an f suffix),
// fixed point ("x1.5") or arrays ("@NAME").
bool parse_scene_text(std::istream &in, const fs::path &path, scene &out, std::string &error) {
    out.name = path.stem().string();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts comment and blank lines too, so that the number in an error message is the line
        // an editor shows.
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string head;
        if (!(words >> head)) {
            continue;
        }
        if (head == "size") {
            words >> out.width >> out.height;
        } else if (head == "reference") {
            // A file name, which the scene test resolves against the directory of the scene that
            // names it.
            words >> out.reference;
        } else if (head == "array") {
            std::string name, type, token;
            words >> name >> type;
            // A second "array" line with the same name extends the first, so a long array may span
            // several lines. A later "repeat" then copies the elements of the earlier lines as
            // well.
            scene_array &a = out.arrays[name];
            while (words >> token) {
                if (token == "repeat") {
                    int n = 0;
                    words >> n;
                    // The copy is needed because a vector cannot insert a range of itself. N is
                    // the total number of copies, hence the loop from 1: "1 2 repeat 3" gives 1 2
                    // 1 2 1 2, and "repeat 1" changes nothing.
                    const std::vector<u8> once = a.bytes;
                    for (int i = 1; i < n; ++i) {
                        a.bytes.insert(a.bytes.end(), once.begin(), once.end());
                    }
                    continue;
                }
                // A double holds every 32-bit integer exactly, so one conversion serves integer
                // and real element types alike.
                const double v = std::stod(token, nullptr);
                if (type == "f32") {
                    append(a.bytes, static_cast<float>(v));
                } else if (type == "x32") {
                    // 16.16 fixed point, rounded to nearest: 1.5 becomes 98304, which is 0x18000.
                    append(a.bytes, static_cast<s32>(std::lround(v * 65536.0)));
                } else if (type == "u8" || type == "s8") {
                    // Goes through s32 because converting a negative double straight to an
                    // unsigned type is undefined. This way -1 wraps to 0xFF, the same byte for s8
                    // as for u8.
                    append(a.bytes, static_cast<u8>(static_cast<s32>(v)));
                } else if (type == "u32") {
                    // The step through s64 leaves room for values above 0x7FFFFFFF, which s32
                    // could not hold.
                    append(a.bytes, static_cast<u32>(static_cast<s64>(v)));
                } else if (type == "u16" || type == "s16") {
                    append(a.bytes, static_cast<u16>(static_cast<s32>(v)));
                } else {
                    error = path.string() + ":" + std::to_string(number) + ": unknown type " + type;
                    return false;
                }
            }
        } else {
            scene_call call;
            call.function = head;
            std::string token;
            while (words >> token) {
                scene_arg arg;
                // The order of these tests matters. The fixed-point prefix is a leading x, so
                // 0x0B70 is not caught by it, and the known GL names are tried before the number
                // forms.
                if (token[0] == '@') {
                    arg.kind = scene_arg::array;
                    arg.name = token.substr(1);
                    // An array has to be declared above the first call that uses it. Its contents
                    // at the time of the call are another matter: both replays see the arrays as
                    // they stand at the end of the script.
                    if (!out.arrays.contains(arg.name)) {
                        error = path.string() + ":" + std::to_string(number) + ": no array " + arg.name;
                        return false;
                    }
                } else if (token[0] == 'x') {
                    // The kind stays integer, so natively the value travels in an integer
                    // register. For example x-2.0 becomes -131072, stored as 0xFFFE0000.
                    arg.value = static_cast<u32>(static_cast<s32>(std::lround(std::stod(token.substr(1)) * 65536.0)));
                } else if (const auto it = gl_names().find(token); it != gl_names().end()) {
                    arg.value = it->second;
                } else if (token.find('.') != std::string::npos || token.back() == 'f') {
                    // The spelling alone makes an argument a float, as the parser knows no
                    // signatures. A float parameter must be written 1.0 or 1f; a plain 1 would
                    // reach the function as an integer. Any token ending in a lower-case f lands
                    // here, hexadecimal ones included.
                    arg.kind = scene_arg::real;
                    arg.f = std::stof(token);
                } else if (token.starts_with("GL_")) {
                    // Caught here so that a name absent from gl_names() gives a message with its
                    // line, rather than an exception from the integer conversion below.
                    error = path.string() + ":" + std::to_string(number) + ": unknown name " + token;
                    return false;
                } else {
                    // Base 0 accepts decimal, 0x and leading-zero octal. Negative numbers wrap to
                    // 32 bits, so -1 is stored as 0xFFFFFFFF.
                    arg.value = static_cast<u32>(std::stoll(token, nullptr, 0));
                }
                call.args.push_back(arg);
            }
            // Remembers the colour for compare() while the call itself is still replayed. The last
            // such call wins, and its arguments must be spelt as reals because f is what is read.
            if (call.function == "glClearColor" && call.args.size() == 4) {
                for (int i = 0; i < 4; ++i) {
                    out.clear[i] = call.args[i].f;
                }
            }
            out.calls.push_back(std::move(call));
        }
    }
    return true;
}

bool parse_scene(const fs::path &path, scene &out, std::string &error) {
    std::ifstream in(path);
    return parse_scene_text(in, path, out, error);
}

// The guest's replay: each call through its dispatch row.
// The bytes of the array "out" after a replay, for the state queries.
std::vector<u8> replay_as_guest(const scene &s, drivers::graphics_driver *driver, std::string &error,
                                std::vector<u8> *out = nullptr) {
    const u64 bitmap = drivers::create_bitmap(driver, vec2(s.width, s.height), 32, 24);
    gles_world w(driver, vec2(s.width, s.height), bitmap);
    // The table runs from row number to entry; this turns it round so that a script's function
    // name finds its row. Entries without a name are left out.
    std::map<std::string, u32> rows;
    for (const auto &[number, entry] : w.table) {
        if (entry.name) {
            rows[entry.name] = number;
        }
    }
    std::map<std::string, address> placed;
    u32 at = 0;
    // Places all arrays in guest memory before the first call, each at a multiple of 16 so that
    // every element type is aligned. After an array of 20 bytes the next starts at 32.
    for (const auto &[name, a] : s.arrays) {
        placed[name] = w.put<u8>(at, a.bytes);
        at += (static_cast<u32>(a.bytes.size()) + 15) & ~15u;
    }
    for (const scene_call &call : s.calls) {
        const auto row = rows.find(call.function);
        if (row == rows.end()) {
            error = "no row for " + call.function;
            return {};
        }
        std::vector<u32> words;
        for (const scene_arg &arg : call.args) {
            // Each argument becomes one 32-bit word in the script's order, with no separate float
            // registers as in the native replay. A real passes as its bits, 1.0 as 0x3F800000, and
            // an array as its guest address. The parser has already made sure that the array
            // exists.
            words.push_back(arg.kind == scene_arg::real    ? test::fbits(arg.f)
                            : arg.kind == scene_arg::array ? placed[arg.name]
                                                           : arg.value);
        }
        w.call(row->second, words);
        // Asked after each call, so that the message names the call that raised the error and not
        // a later one.
        if (const u32 e = w.error()) {
            error = call.function + " reported " + std::to_string(e);
            return {};
        }
    }
    // The scene is const and the guest wrote to its own copy, so the answer has to be fetched from
    // guest memory. The length is that of the array as the script declared it.
    if (out && s.arrays.contains("out")) {
        out->resize(s.arrays.at("out").bytes.size());
        hle::read_guest(w.pr, placed["out"], out->data(), out->size());
    }
    // Sends on the drawing that the context still holds; the read-back below goes straight to the
    // driver and would miss it.
    w.call(rows["glFlush"]);
    std::vector<u8> pixels(static_cast<std::size_t>(s.width) * s.height * 4);
    // A failed read still goes on to destroy the bitmap and returns a zeroed picture. Callers must
    // therefore judge success by the error text, not by the returned vector.
    if (!drivers::read_bitmap(driver, bitmap, vec2(0, 0), vec2(s.width, s.height), 32, pixels.data())) {
        error = "the surface did not read back";
    }
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(bitmap);
    drivers::command_list list = cleanup.take_command_list();
    driver->submit_command_list(list);
    return pixels;
}

// The few native calls the replay makes itself, found as the scene's are
// (this file sees the driver's GL table, whose names would clash).
void *native_library() {
    // Opened once per process and kept open, so function pointers taken from it stay valid. The
    // handle is null if the library is not installed, and native_function() then returns null as
    // well.
    static void *handle = dlopen("libGLESv1_CM.so.1", RTLD_NOW | RTLD_GLOBAL);
    return handle;
}

// F is trusted as the symbol's real type; nothing checks it. Null means that the library or the
// symbol is absent. The replay tests this for the scene's functions, and reaches its own
// glGetError only once one of those was found.
template <typename F>
F native_function(const char *name) {
    return native_library() ? reinterpret_cast<F>(dlsym(native_library(), name)) : nullptr;
}

// Calls a GL ES 1 function with integer and float arguments: on x86-64 the
// first six integers and eight floats travel in registers of their own and
// further integers on the stack, so one shape fits every entry point.
using any_gl_call = u64 (*)(u64, u64, u64, u64, u64, u64, float, float, float, float, float, float, float, float,
                            u64, u64, u64, u64);

// Takes the scene by non-const reference because getters write their results into its arrays,
// where the query test then reads them. A return inside the lambda leaves only the lambda: the
// function still returns a picture, zeroed, with the error set.
std::vector<u8> replay_natively(scene &s, drivers::test::gl_executor &gl, std::string &error) {
    std::vector<u8> pixels(static_cast<std::size_t>(s.width) * s.height * 4);
    gl.run([&] {
        for (const scene_call &call : s.calls) {
            void *fn = native_function<void *>(call.function.c_str());
            if (!fn) {
                error = "libGLESv1_CM has no " + call.function;
                return;
            }
            // Six integer registers plus the four stack slots of any_gl_call, and the eight float
            // registers. Slots a function does not take are passed as zero and ignored by it.
            u64 ints[10] = {};
            float floats[8] = {};
            // Integers and floats are counted apart, as the calling convention does, whatever
            // their order in the script. "glMultiTexCoord4f GL_TEXTURE1 0.5 0.25 0.0 2.0" fills
            // ints[0] with 0x84C1 and floats[0] to floats[3].
            int ni = 0, nf = 0;
            for (const scene_arg &arg : call.args) {
                if (arg.kind == scene_arg::real) {
                    floats[nf++] = arg.f;
                } else if (arg.kind == scene_arg::array) {
                    // GL keeps a client array's pointer and reads through it at the draw call, so
                    // the vectors must not be resized or freed while the replay runs.
                    ints[ni++] = reinterpret_cast<u64>(s.arrays.at(arg.name).bytes.data());
                } else if (arg.kind == scene_arg::integer && ni >= 10) {
                    error = call.function + " has too many arguments";
                    return;
                } else {
                    // Widening fills the upper half with zeros, also for a negative number. That
                    // does no harm to 32-bit parameters, since the callee reads only the lower
                    // half.
                    ints[ni++] = arg.value;
                }
            }
            reinterpret_cast<any_gl_call>(fn)(ints[0], ints[1], ints[2], ints[3], ints[4], ints[5], floats[0],
                                              floats[1], floats[2], floats[3], floats[4], floats[5], floats[6],
                                              floats[7], ints[6], ints[7], ints[8], ints[9]);
            if (const u32 e = native_function<u32 (*)()>("glGetError")()) {
                error = call.function + " reported " + std::to_string(e) + " natively";
                return;
            }
        }
        native_function<void (*)()>("glFinish")();
        // The two numbers are GL_RGBA and GL_UNSIGNED_BYTE. Four bytes a pixel meet GL's default
        // pack alignment at any width, so the rows arrive without padding, bottom row first.
        native_function<void (*)(s32, s32, s32, s32, u32, u32, void *)>("glReadPixels")(
            0, 0, s.width, s.height, 0x1908, 0x1401, pixels.data());
    });
    return pixels;
}

// Mismatches are split because two rasterisers may disagree about an outline but not about the
// inside of a shape: the tests allow a few of the first kind and none of the second.
struct comparison {
    // Pixels of the reference picture that differ from the clear colour. Ours is not consulted, so
    // a blank picture of ours cannot lower the count.
    int covered = 0;
    int edge_mismatches = 0;
    int inner_mismatches = 0;
    std::string first_inner;
};

// Both buffers must hold s.width by s.height RGBA pixels with the same row order, since they are
// indexed without a check. A scene that names a reference therefore needs that file to declare the
// same size.
comparison compare(const scene &s, const std::vector<u8> &ours, const std::vector<u8> &reference) {
    comparison c;
    const int w = s.width;
    const int h = s.height;
    const auto px = [&](const std::vector<u8> &img, int x, int y) { return &img[(static_cast<std::size_t>(y) * w + x) * 4]; };
    // One channel out of tolerance is enough, alpha included. The limit is inclusive: with a
    // tolerance of 2, 100 and 102 agree while 100 and 103 differ.
    const auto differs = [](const u8 *a, const u8 *b, int tolerance) {
        for (int i = 0; i < 4; ++i) {
            if (std::abs(int(a[i]) - int(b[i])) > tolerance) {
                return true;
            }
        }
        return false;
    };
    // Clamped and scaled as GL does for an 8-bit surface. 0.5 gives 127.5 and rounds to 128; a
    // surface that stored 127 is still within the tolerance used below.
    u8 background[4];
    for (int i = 0; i < 4; ++i) {
        background[i] = static_cast<u8>(std::lround(std::clamp(s.clear[i], 0.0f, 1.0f) * 255.0f));
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const u8 *r = px(reference, x, y);
            // Counted before the match test, so agreeing and disagreeing pixels both enter the
            // total that the 1% limit is taken from.
            if (differs(r, background, 2)) {
                ++c.covered;
            }
            if (!differs(px(ours, x, y), r, 2)) {
                continue;
            }
            // Within one pixel of an edge: a neighbour of either picture
            // differs from this pixel.
            bool edge = false;
            for (int dy = -1; dy <= 1 && !edge; ++dy) {
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
                        continue;
                    }
                    // Each picture is compared with its own centre pixel. If an outline is one
                    // pixel off, some neighbour shows the other colour, so it counts as an edge; a
                    // wrong flat colour has equal neighbours in both pictures and counts as inner.
                    // Where a gradient changes by more than 2 per pixel, mismatches count as edge
                    // too, and only the 1% limit holds them.
                    edge = differs(px(reference, nx, ny), r, 2) || differs(px(ours, nx, ny), px(ours, x, y), 2);
                }
            }
            if (edge) {
                ++c.edge_mismatches;
            } else {
                // Only the first inner mismatch is described, to keep the failure message short;
                // the others are just counted.
                if (c.inner_mismatches++ == 0) {
                    const u8 *o = px(ours, x, y);
                    char text[160];
                    std::snprintf(text, sizeof(text), "(%d, %d): ours %d %d %d %d, Mesa %d %d %d %d", x, y, o[0], o[1],
                                  o[2], o[3], r[0], r[1], r[2], r[3]);
                    c.first_inner = text;
                }
            }
        }
    }
    return c;
}

// Every .scene file here becomes a test scene of its own, so a file meant only as a reference
// needs another extension. The sort is there because directory iteration has no defined order.
std::vector<fs::path> scene_files() {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(fs::path(TAVRIN_TEST_DATA_DIR) / "scenes")) {
        if (entry.path().extension() == ".scene") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Writes a picture as a PPM beside the test's temporary files, for a look.
void write_ppm(const fs::path &path, const std::vector<u8> &rgba, int w, int h) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    // PPM stores the top row first while the read-back starts at the bottom, hence the downward
    // loop. Three of the four bytes are written, which drops alpha.
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            out.write(reinterpret_cast<const char *>(&rgba[(static_cast<std::size_t>(y) * w + x) * 4]), 3);
        }
    }
}

class gles1_render_test : public ::testing::Test {
protected:
    std::unique_ptr<drivers::test::ogl_driver_harness> gl;

    void SetUp() override {
        gl = std::make_unique<drivers::test::ogl_driver_harness>();
        TAVRIN_REQUIRE_GL(gl->gl());
    }
};

// An ASSERT ends the whole test, so a scene that fails to parse or replay stops the ones after it.
// The EXPECTs at the end of the loop let the remaining scenes run after a mismatch.
TEST_F(gles1_render_test, every_scene_matches_mesa_opengl_es_1_1) {
    const std::vector<fs::path> files = scene_files();
    ASSERT_FALSE(files.empty());
    // Names an existing directory for the pictures; without the variable none are written.
    const char *keep = std::getenv("TAVRIN_KEEP_SCENES");
    for (const fs::path &file : files) {
        scene s;
        std::string error;
        ASSERT_TRUE(parse_scene(file, s, error)) << error;
        SCOPED_TRACE(s.name);
        const std::vector<u8> ours = replay_as_guest(s, gl->driver(), error);
        ASSERT_TRUE(error.empty()) << error;
        scene native_scene;
        if (!s.reference.empty()) {
            ASSERT_TRUE(parse_scene(file.parent_path() / s.reference, native_scene, error)) << error;
        }
        // A new native context for each scene, so that Mesa starts from GL's initial state, just
        // as the guest's replay starts with a new gles_world.
        drivers::test::gl_executor native(drivers::test::gl_flavour::es_1, s.width, s.height);
        TAVRIN_REQUIRE_GL(native);
        if (s.reference.empty()) {
            native_scene = s;
        }
        const std::vector<u8> reference = replay_natively(native_scene, native, error);
        ASSERT_TRUE(error.empty()) << error;
        // Written ahead of the checks, so that the pictures of a failing scene are there to look
        // at.
        if (keep) {
            write_ppm(fs::path(keep) / (s.name + "_ours.ppm"), ours, s.width, s.height);
            write_ppm(fs::path(keep) / (s.name + "_mesa.ppm"), reference, s.width, s.height);
        }
        const comparison c = compare(s, ours, reference);
        std::printf("%-28s covered %5d, edge pixels off %3d\n", s.name.c_str(), c.covered, c.edge_mismatches);
        // Two blank pictures would agree perfectly; this makes sure that something was drawn.
        EXPECT_GT(c.covered, 0) << "the scene draws nothing";
        EXPECT_EQ(c.inner_mismatches, 0) << c.first_inner;
        // Multiplied out to stay in integers. With 850 pixels covered, 8 edge mismatches pass and
        // 9 do not; below 100 covered pixels none are allowed.
        EXPECT_LE(c.edge_mismatches * 100, c.covered) << "more than 1% of the covered pixels";
    }
}

// Two contexts of two threads draw with one program; each list sets the
// uniforms it relies on, whatever the other context's lists left in it.
TEST_F(gles1_render_test, contexts_sharing_a_program_each_give_it_their_colour) {
    const vec2 size(32, 16);
    const u64 bitmap = drivers::create_bitmap(gl->driver(), size, 32, 24);
    {
        gles_world w(gl->driver(), size, bitmap);
        kernel::thread *other = w.h.make_thread(w.pr, "other");
        const u32 second = w.add_context();
        w.controller->make_current(other->unique_id(), second);
        auto *b = static_cast<egl_context_es1 *>(w.controller->get_context(second));
        // The second context draws into the first one's surface, so the lists of both land in a
        // single picture. The surfaces must be set before on_surface_changed() is told of them.
        b->draw_surface = b->read_surface = w.surface;
        b->on_surface_changed(gl->driver(), nullptr, nullptr);
        // Two triangles that fill the left half of the surface, from x = -1 to 0. No matrix is
        // set, so these are clip coordinates already. The twelve floats take 48 bytes, and the
        // other quad starts clear of them at 64.
        const address left = w.put<float>(0, {-1, -1, 0, -1, 0, 1, -1, -1, 0, 1, -1, 1});
        const address right = w.put<float>(64, {0, -1, 1, -1, 1, 1, 0, -1, 1, 1, 0, 1});
        // The calling thread selects the context. Without colour, the draw relies on what that
        // context was given earlier. The arguments describe two GL_FLOAT values per vertex,
        // tightly packed, then GL_VERTEX_ARRAY, then six vertices as GL_TRIANGLES; the last call
        // ends the list.
        const auto draw = [&](kernel::thread *t, address quad, float r, float g, bool colour) {
            w.h.run_as(t);
            if (colour) {
                w.call(0x1125, {test::fbits(r), test::fbits(g), 0, test::fbits(1.0f)});
            }
            w.call(0x1182, {2, 0x1406, 0, quad});
            w.call(0x1138, {0x8074});
            w.call(0x1135, {4, 0, 6});
            w.call(0x113A);
        };
        draw(w.thr, left, 1, 0, true);        // red, then the list goes
        draw(other, left, 0, 1, true);        // green over it from the other context
        draw(w.thr, right, 1, 0, false);      // red again, in a new list
        std::vector<u8> pixels(static_cast<std::size_t>(size.x) * size.y * 4);
        ASSERT_TRUE(drivers::read_bitmap(gl->driver(), bitmap, vec2(0, 0), size, 32, pixels.data()));
        // Row 8, columns 8 and 24: the middle of each half of the 32 by 16 surface, well away from
        // the quads' borders. The right one would come out green if the third list took over the
        // colour left in the program by the second.
        const u8 *l = &pixels[(8 * 32 + 8) * 4];
        const u8 *r = &pixels[(8 * 32 + 24) * 4];
        EXPECT_EQ((std::vector<int>{l[0], l[1], l[2]}), (std::vector<int>{0, 255, 0}));
        EXPECT_EQ((std::vector<int>{r[0], r[1], r[2]}), (std::vector<int>{255, 0, 0}));
        w.controller->clear_current(other->unique_id());
    }
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(bitmap);
    gl->submit_and_wait(cleanup);
}

// A file that cannot be opened gives an empty vector and no error, so the caller first makes sure
// that the programs were built.
std::vector<u8> read_guest_file(const std::string &name) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A test-kit program calls the exports of a stand-in libgles_cm.dll, which
// the patching has redirected to trampolines: its calls reach the dispatch
// rows through the executive call, on the Dynarmic backend.
TEST_F(gles1_render_test, a_guest_program_draws_through_the_patched_library_as_mesa_does) {
    const auto check = guestkit::check_built_programs(TAVRIN_GUEST_DIR, {"gles_triangle_v94.e32", "libgles_cm_v94.e32"});
    if (check.tool_absent) {
        GTEST_SKIP() << "no ARM cross compiler: the guest kit built nothing";
    }
    ASSERT_TRUE(check.problem.empty()) << check.problem;
    kernel::test::lm_world w(12, true);
    ASSERT_TRUE(w.is_dynarmic()) << "the Dynarmic backend could not be made";
    // Both files have to be mounted before the library is patched and the program is spawned, as
    // each of those steps finds its file through the Z: path.
    w.mount_rom({kernel::test::file_item("\\sys\\bin\\libgles_cm.dll", read_guest_file("libgles_cm_v94.e32")),
                 kernel::test::file_item("\\sys\\bin\\gles_triangle.exe", read_guest_file("gles_triangle_v94.e32"))});
    auto disp = std::make_unique<host_dispatcher>(w.kern.get(), &w.timing);
    disp->set_graphics_driver(gl->driver());
    // This kernel belongs to no system: the rows find the dispatcher here.
    set_gles_dispatcher_without_system(disp.get());
    ASSERT_TRUE(disp->patch_libraries(u"Z:\\Sys\\Bin\\libgles_cm.dll", LIBGLES_CM_PATCH_INFOS.data(),
                                      LIBGLES_CM_PATCH_INFOS.size()));
    kernel::process *pr =
        w.kern->spawn_new_process(guest_path::from_utf8("Z:\\sys\\bin\\gles_triangle.exe"), u"", 0, 0);
    ASSERT_NE(pr, nullptr);
    // Holds the process, as its exit reason is read after the program has ended.
    pr->increase_access_count();
    ASSERT_NE(pr->primary_thread, nullptr);
    // As eglMakeCurrent will: a context current on the program's thread.
    const vec2 size(64, 48);
    const u64 bitmap = drivers::create_bitmap(gl->driver(), size, 32, 24);
    egl_controller *controller = disp->get_egl_controller();
    std::unique_ptr<egl_context> context = std::make_unique<egl_context_es1>();
    const u32 handle = controller->add_context(context);
    auto surface = std::make_unique<egl_surface>(nullptr, nullptr, size, bitmap, egl_config{3u << 1});
    // Taken before the hand-over, because the unique_ptr is not to be relied on once the
    // controller manages the surface.
    egl_surface *drawn = surface.get();
    controller->add_managed_surface(surface);
    controller->make_current(pr->primary_thread->unique_id(), handle);
    auto *ctx = static_cast<egl_context_es1 *>(controller->get_context(handle));
    ctx->draw_surface = ctx->read_surface = drawn;
    ctx->on_surface_changed(gl->driver(), nullptr, nullptr);
    pr->run();
    {
        // The kernel lock is held while the scheduler is used and released while guest code runs.
        // Each pass takes it again before the loop can end, so the guard always has a locked mutex
        // to release.
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.kern->get_thread_scheduler()->reschedule();
        // Ends when no thread is left to run. The limit of 100 slices keeps a guest that never
        // exits from hanging the test.
        for (int step = 0; step < 100 && w.kern->crr_thread(); ++step) {
            w.kern->kern_lock.unlock();
            w.cpu->run(100000);
            w.kern->kern_lock.lock();
            w.kern->get_thread_scheduler()->reschedule();
        }
    }
    EXPECT_EQ(pr->exit_reason, 0) << "the program's last glGetError";
    // The program has stopped, but its context may still hold drawing that the driver has not
    // seen; it has to go before the read-back.
    ctx->flush_to_driver(*controller, gl->driver(), false);
    std::vector<u8> ours(static_cast<std::size_t>(size.x) * size.y * 4);
    ASSERT_TRUE(drivers::read_bitmap(gl->driver(), bitmap, vec2(0, 0), size, 32, ours.data()));
    controller->shutdown();

    // The scene of the same calls, on Mesa.
    scene s;
    std::string error;
    // This script must mirror the program's own calls and declare 64 by 48, since compare()
    // indexes our picture by the size given there.
    ASSERT_TRUE(parse_scene(fs::path(TAVRIN_TEST_DATA_DIR) / "guest_triangle.reference", s, error)) << error;
    drivers::test::gl_executor native(drivers::test::gl_flavour::es_1, s.width, s.height);
    TAVRIN_REQUIRE_GL(native);
    const std::vector<u8> reference = replay_natively(s, native, error);
    ASSERT_TRUE(error.empty()) << error;
    const comparison c = compare(s, ours, reference);
    EXPECT_GT(c.covered, 0);
    EXPECT_EQ(c.inner_mismatches, 0) << c.first_inner;
    EXPECT_LE(c.edge_mismatches * 100, c.covered);
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(bitmap);
    gl->submit_and_wait(cleanup);
    // Cleared before the dispatcher is destroyed, so that the global pointer does not outlive it.
    set_gles_dispatcher_without_system(nullptr);
    disp.reset();
}

// One state query: setup holds scene lines run first, and pname is pasted in as script text, so it
// may carry two arguments, as the glGetTexEnviv case does. At most 16 values fit the "out" array.
struct query_case {
    const char *setup; // scene lines
    const char *getter;
    const char *pname;
    int count;
    // Integer colours: ours are x 255 where Mesa's are normalised; they are
    // compared with Mesa's floats x 255, truncated.
    bool colour = false;
};

TEST_F(gles1_render_test, queries_answer_as_mesa_does_after_the_same_calls) {
    // The cases with an empty setup check the initial state; the others check that a setter's
    // value comes back, also through a getter of another type.
    const query_case cases[] = {
        {"", "glGetIntegerv", "0x0BA0", 1},                    // matrix mode
        {"", "glGetIntegerv", "0x0BA3", 1},                    // model-view depth
        {"", "glGetFloatv", "0x0B00", 4},                      // current colour
        {"", "glGetFixedv", "0x0B02", 3},                      // current normal
        {"", "glGetFloatv", "0x8129", 3},                      // point attenuation
        {"", "glGetIntegerv", "0x0BE1", 1},                    // blend source
        {"", "glGetIntegerv", "0x0BE0", 1},                    // blend destination
        {"", "glGetIntegerv", "0x0BC1", 1},                    // alpha function
        {"", "glGetIntegerv", "0x0B54", 1},                    // shade model
        {"", "glGetIntegerv", "0x0B45", 1},                    // cull face mode
        {"", "glGetIntegerv", "0x0B46", 1},                    // front face
        {"", "glGetIntegerv", "0x0B74", 1},                    // depth function
        {"", "glGetIntegerv", "0x84E0", 1},                    // active texture
        {"", "glGetIntegerv", "0x84E1", 1},                    // client active texture
        {"", "glGetFixedv", "0x0BA6", 16},                     // model-view as fixed point
        {"", "glGetFixedv", "0x0B70", 2},                      // depth range
        {"", "glGetIntegerv", "0x0B70", 2},
        {"", "glGetIntegerv", "0x0BA2", 4},                    // viewport after the surface change
        {"", "glGetBooleanv", "0x0C23", 4},                    // colour write mask
        {"glDepthRangef 0.25 0.75", "glGetFixedv", "0x0B70", 2},
        {"glDepthRangef 0.25 0.75", "glGetIntegerv", "0x0B70", 2},
        {"glClearColor 1.0 0.5 0.0 1.0", "glGetFloatv", "0x0C22", 4},
        {"glClearColor 1.0 0.5 0.0 1.0", "glGetIntegerv", "0x0C22", 4, true},
        {"glBlendFunc GL_SRC_ALPHA GL_ONE_MINUS_SRC_ALPHA", "glGetIntegerv", "0x0BE1", 1},
        {"glBlendFunc GL_SRC_ALPHA GL_ONE_MINUS_SRC_ALPHA", "glGetIntegerv", "0x0BE0", 1},
        {"glMatrixMode GL_PROJECTION\nglOrthof -2.0 2.0 -1.0 1.0 1.0 5.0\nglRotatef 30.0 0.0 0.0 1.0", "glGetFixedv",
         "0x0BA7", 16},
        {"glTranslatex x1.5 x-2.0 x0.25\nglScalef 2.0 3.0 4.0", "glGetFixedv", "0x0BA6", 16},
        {"glPushMatrix\nglPushMatrix", "glGetIntegerv", "0x0BA3", 1},
        {"glColor4ub 255 0 51 255", "glGetFloatv", "0x0B00", 4},
        {"glNormal3x x0.5 x0.25 x-1.0", "glGetFloatv", "0x0B02", 3},
        {"glAlphaFunc GL_GEQUAL 0.25", "glGetFixedv", "0x0BC2", 1},
        {"glMultiTexCoord4f GL_TEXTURE1 0.5 0.25 0.0 2.0\nglActiveTexture GL_TEXTURE1", "glGetFloatv", "0x0B03", 4},
        {"glViewport 3 4 50 60", "glGetIntegerv", "0x0BA2", 4},
        {"glPointSize 3.5", "glGetFixedv", "0x0B11", 1},
        {"glFrontFace 0x0900\nglCullFace 0x0404", "glGetIntegerv", "0x0B46", 1},
        {"glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_DECAL", "glGetTexEnviv", "GL_TEXTURE_ENV 0x2200", 1},
    };
    for (const query_case &q : cases) {
        // The sixteen zeroed words hold the largest answer, a 4 by 4 matrix. The getter goes last,
        // which the colour case below relies on when it renames the final call. The size matters
        // too: the untouched viewport is one of the answers compared.
        std::string text = std::string("size 240 320\narray out u32 0 repeat 16\n") + q.setup + "\n" + q.getter +
                           " " + q.pname + " @out\n";
        SCOPED_TRACE(text);
        std::istringstream in(text);
        scene s;
        std::string error;
        ASSERT_TRUE(parse_scene_text(in, "query", s, error)) << error;
        std::vector<u8> ours;
        // The guest must go first. The native replay writes into the scene's own "out", and a
        // guest copy made after that would start out with Mesa's answers and hide a getter that
        // wrote nothing.
        replay_as_guest(s, gl->driver(), error, &ours);
        ASSERT_TRUE(error.empty()) << error;
        drivers::test::gl_executor native(drivers::test::gl_flavour::es_1, s.width, s.height);
        TAVRIN_REQUIRE_GL(native);
        if (q.colour) {
            // Changes the native side only, as the guest has already answered the integer query.
            // Four floats fit the same array.
            s.calls.back().function = "glGetFloatv";
        }
        replay_natively(s, native, error);
        ASSERT_TRUE(error.empty()) << error;
        const std::vector<u8> &theirs = s.arrays.at("out").bytes;
        // GLboolean results are one byte each, so they are compared byte by byte and not as 32-bit
        // words.
        const bool boolean = std::string(q.getter) == "glGetBooleanv";
        for (int i = 0; i < q.count; ++i) {
            if (boolean) {
                EXPECT_EQ(ours[i], theirs[i]) << i;
                continue;
            }
            u32 a, b;
            // Compared as bits whatever the getter's type, so floats must match exactly; even 0.0
            // and -0.0 would count as different.
            std::memcpy(&a, &ours[4 * i], 4);
            std::memcpy(&b, &theirs[4 * i], 4);
            if (q.colour) {
                float f;
                std::memcpy(&f, &b, 4);
                // Truncation makes 0.5 into 127, from 127.5, and 1.0 into 255.
                b = static_cast<u32>(f * 255.0f);
            }
            EXPECT_EQ(a, b) << "value " << i;
        }
    }
}

} // namespace
} // namespace tavrin::dispatch
