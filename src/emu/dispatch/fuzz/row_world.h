#pragma once

// The world of the dispatch-row fuzzers: a whole system on a bare device of
// the test kit with the real dispatcher and every HLE server, the recording
// graphics driver of the rows' tests, the test audio driver and two test
// cameras. Two guest processes, three threads (two in the first), and guest
// memory of buffer slots laid against unmapped guard pages, beside a
// read-only chunk. The first process holds a window-server session with a
// window, and the font and bitmap server a bitmap, for window and pixmap
// surfaces, swaps and video windows (see world_object). The graphics driver
// reports the attributes and uniforms the programs' shaders declare. A
// family names the rows its target calls (its own registration functions'
// table) and what it builds before the start.
//
// Each input runs from the start the family built, and goes back to it when
// it ends: the dispatcher's host state and EGL state saved there come back
// (the rows change nothing else of the kernel; the video players and
// cameras, which no saved state holds, go). An input that changed the
// kernel's objects loads the system state saved at the start instead, and
// a start that can no longer be loaded is built again from a device reset.
//
// The input, little-endian:
//   world  u8      the thread that calls first (% 3)
//   op*    u8 tag  (tag % op_count), then its body:
//     call    row u16 (the dispatch number of one of the family's rows, or
//             else the index of one in number order, modulo their count),
//             then one argument per word the row's bridge reads (a 64-bit
//             value takes two):
//       sel u8, then by sel % 8:
//         0 u32 value   1 u8 value   2 u8 n: result n   6 zero
//         3 buffer: placement u8 (bit 0: at the slot's start, else against
//           its guard page), size u16 (at most a slot), count u16, then
//           count bytes repeated over the buffer
//         4 u8 offset into a guard page (unmapped)
//         5 u16 offset into the read-only chunk (see read_only_at)
//         7 u8 index into a table of edge values (limits, floats, NaN)
//     switch  u8 thread            (that thread calls from now)
//     exit    u8 process           (the dispatcher's process exit, then the
//                                   next loop step's teardown)
//     save, load                   (system saved states; two of them
//                                   per input)
//     time    u8 milliseconds      (the audio driver pulls that much, at
//                                   most a second an input in all; the
//                                   loop step's teardown runs)
//     record  u8 milliseconds, u8 n, then n 16-bit samples
//                                  (the input streams record that much of
//                                   the samples repeated, from the same
//                                   second; the teardown runs)
//   results  numbered from 0: each call's r0, then the first four words of
//            each buffer argument after the row answered (handles the rows
//            write out); from 248 the world's objects (world_object: the
//            native window, the window's and the window-server session's
//            handles, the native pixmap, the bitmap's handle, the group).
//   In buffer bytes, an aligned word 0xA5ss0ooo becomes the guest address
//   of offset ooo in buffer slot ss (of this call when ss < 8), 0xA60000nn
//   result nn.
//
// Threads: the fuzzer's own, standing in for the OS thread; the rows run
// under the kernel lock, as the dispatcher's executive call runs them. The
// test drivers' threads (camera frames, and the audio driver's pulls in the
// families that ask for them) run beside it.
//
// Findings: besides what the sanitizers catch, an exception that reaches a
// row's guard or the dispatcher's last resort (a guest value that sized an
// allocation past every bound) ends the run. The ledger's budgets are set
// low (budget_per_process_mib, budget_total_mib), and each target runs
// with the malloc and RSS limits of its .options file beside it, which
// scripts/run-fuzz.sh passes: an allocation past them is a finding too.

#include "fuzz_input.h"
#include "libraries/egl/egl_context.h"
#include "libraries/egl/egl_controller.h"
#include "recording_graphics.h"
#include "row_escape.h"

#include "support/test_audio.h"
#include "support/test_camera.h"

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>
#include <drivers/graphics/immediate.h>
#include <drivers/graphics/objects.h>

#include <common/log.h>
#include <common/virtualmem.h>
#include <config/config.h>
#include <cpu/arm.h>
#include <guestkit/device.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/session.h>
#include <kernel/snapshot.h>
#include <kernel/thread.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/init.h>
#include <services/window/classes/winuser.h>
#include <services/window/window.h>
#include <support/config_test_support.h>
#include <system/neighbours.h>
#include <system/system.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::row_fuzz {

using fuzz::input;

enum op_tag : u8 {
    op_call = 0,
    op_switch = 1,
    op_exit = 2,
    op_save = 3,
    op_load = 4,
    op_time = 5,
    op_record = 6,
    op_count = 7,
};

// TAVRIN_ROW_FUZZ_TRACE set: each call and its answer go to stderr, with the
// log at that level (trace, debug, info, warn...); the runs log nothing.
inline bool tracing() {
    static const bool on = fuzz::trace_switch("TAVRIN_ROW_FUZZ_TRACE");
    return on;
}

[[noreturn]] inline void setup_failed(const char *what) { fuzz::setup_failed("row fuzzer", what); }

// The variables a shader's source declares, as a host driver reflects them
// after a link: attributes (of the vertex shader) and uniforms, each with its
// type and array size, in the order declared. A statement is read as
// "[layout(...)] qualifier [precision] type name[N], name...;"; what it does
// not know is skipped.
struct declared_variables {
    static constexpr std::size_t max_variables = 64;
    static constexpr std::size_t max_name = 64;
    static constexpr s32 max_array = 256;

    std::vector<drivers::shader_variable_info> attributes;
    std::vector<drivers::shader_variable_info> uniforms;

    static drivers::shader_var_type type_named(const std::string &word) {
        using t = drivers::shader_var_type;
        static const std::pair<const char *, t> types[] = {
            {"float", t::real},        {"vec2", t::real_vec2},    {"vec3", t::real_vec3},
            {"vec4", t::real_vec4},    {"int", t::integer},       {"ivec2", t::integer_vec2},
            {"ivec3", t::integer_vec3}, {"ivec4", t::integer_vec4}, {"bool", t::boolean},
            {"bvec2", t::boolean_vec2}, {"bvec3", t::boolean_vec3}, {"bvec4", t::boolean_vec4},
            {"mat2", t::mat2},         {"mat3", t::mat3},         {"mat4", t::mat4},
            {"sampler2D", t::sampler2d}, {"samplerCube", t::sampler_cube}};
        for (const auto &[name, type] : types) {
            if (word == name) {
                return type;
            }
        }
        return t::none;
    }

    void read(const std::string &source, bool vertex) {
        std::vector<std::string> tokens;
        auto statement_done = [&] {
            take(tokens, vertex);
            tokens.clear();
        };
        for (std::size_t i = 0; i < source.size();) {
            const char c = source[i];
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t end = i;
                while (end < source.size() && (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
                    ++end;
                }
                tokens.push_back(source.substr(i, end - i));
                i = end;
            } else if (c == '#') {
                // A preprocessor line ends at its line feed, not at a ';'.
                const std::size_t feed = source.find('\n', i);
                i = feed == std::string::npos ? source.size() : feed + 1;
            } else if (c == ';' || c == '{' || c == '}') {
                statement_done();
                ++i;
            } else if (c == '[' || c == ']' || c == ',' || c == '(' || c == ')') {
                tokens.emplace_back(1, c);
                ++i;
            } else {
                ++i;
            }
        }
    }

    void take(const std::vector<std::string> &tokens, bool vertex) {
        std::size_t at = 0;
        if (at < tokens.size() && tokens[at] == "layout") {
            while (at < tokens.size() && tokens[at] != ")") {
                ++at;
            }
            ++at;
        }
        if (at >= tokens.size()) {
            return;
        }
        const bool uniform = tokens[at] == "uniform";
        const bool attribute = vertex && (tokens[at] == "attribute" || tokens[at] == "in");
        if (!uniform && !attribute) {
            return;
        }
        ++at;
        while (at < tokens.size() && (tokens[at] == "lowp" || tokens[at] == "mediump" || tokens[at] == "highp")) {
            ++at;
        }
        if (at >= tokens.size()) {
            return;
        }
        const drivers::shader_var_type type = type_named(tokens[at++]);
        if (type == drivers::shader_var_type::none) {
            return;
        }
        auto &into = uniform ? uniforms : attributes;
        while (at < tokens.size() && into.size() < max_variables) {
            const std::string &name = tokens[at++];
            if (name.empty() || name.size() > max_name || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
                return;
            }
            s32 array_size = 1;
            if (at + 2 < tokens.size() && tokens[at] == "[" && tokens[at + 2] == "]") {
                const std::string &n = tokens[at + 1];
                array_size = 0;
                for (const char d : n) {
                    if (!std::isdigit(static_cast<unsigned char>(d)) || array_size > max_array) {
                        array_size = 0;
                        break;
                    }
                    array_size = array_size * 10 + (d - '0');
                }
                if (array_size < 1 || array_size > max_array) {
                    return;
                }
                at += 3;
            }
            // A name seen before (in the other shader) is one variable.
            const bool seen = std::any_of(into.begin(), into.end(), [&](const auto &v) { return v.name == name; });
            if (!seen) {
                into.push_back({name, 0, type, array_size});
            }
            if (at >= tokens.size() || tokens[at] != ",") {
                return;
            }
            ++at;
        }
    }

    // Attribute locations one each, uniform locations one an element.
    drivers::shader_program_reflection reflection() const {
        drivers::shader_program_reflection out;
        s32 next = 0;
        for (drivers::shader_variable_info v : attributes) {
            v.location = next++;
            out.max_attribute_name_length = std::max<u16>(out.max_attribute_name_length, static_cast<u16>(v.name.size() + 1));
            out.attributes.push_back(std::move(v));
        }
        next = 0;
        for (drivers::shader_variable_info v : uniforms) {
            v.location = next;
            next += v.array_size;
            out.max_uniform_name_length = std::max<u16>(out.max_uniform_name_length, static_cast<u16>(v.name.size() + 1));
            out.uniforms.push_back(std::move(v));
        }
        return out;
    }
};

// The recording driver of the rows' tests: creations get new handles (where
// the caller asked for one), programs the variables their shaders' sources
// declare (kept until the program is destroyed, as a driver keeps its
// metadata), read-backs zeros, every other synchronous command its
// completion; buffer uploads are read whole, as a driver copies them.
class fuzz_graphics : public dispatch::test::recording_graphics {
    // Lists come from the fuzzer's thread and the window server's redraw
    // on the timing thread.
    std::atomic<u64> next_handle_{0x100};
    std::atomic<u64> read_sum_{0};

    // Sources and metadata live in rings made with the world, so that an
    // input that makes shaders and programs (whose deletes may come with a
    // later input's flush) leaves the heap as it found it: the fuzzer scans
    // the heap for leaks after every input whose allocations do not
    // balance. A slot taken again gives a live program another's variables,
    // never freed memory.
    static constexpr std::size_t ring = 32;
    static constexpr std::size_t max_source = 4096;
    static constexpr std::size_t max_blob = 2048;
    struct module_slot {
        u64 handle = 0;
        bool vertex = false;
        std::size_t size = 0;
        std::array<char, max_source> text{};
    };
    struct program_slot {
        u64 handle = 0;
        std::array<u8, max_blob> blob{};
    };
    std::mutex reflect_lock_;
    std::array<module_slot, ring> modules_{};
    std::array<program_slot, ring> programs_{};
    std::size_t next_module_ = 0;
    std::size_t next_program_ = 0;

    u64 answer(drivers::command &cmd, int at) { return answer_with(cmd, at, next_handle_++, nullptr); }
    u64 answer_with(drivers::command &cmd, int at, u64 handle, const u8 *metadata) {
        auto *result = reinterpret_cast<u64 *>(cmd.data_[at]);
        auto **metadata_out = metadata ? reinterpret_cast<const u8 **>(cmd.data_[2]) : nullptr;
        auto publish = [result, handle, metadata, metadata_out] {
            if (result) {
                *result = handle;
            }
            if (metadata_out) {
                *metadata_out = metadata;
            }
        };
        if (cmd.status_) {
            complete_status(cmd.status_, 0, publish);
        } else {
            publish();
        }
        return handle;
    }

    void create_module(drivers::command &cmd) {
        const auto *text = reinterpret_cast<const char *>(cmd.data_[0]);
        const std::lock_guard<std::mutex> guard(reflect_lock_);
        module_slot &slot = modules_[next_module_++ % ring];
        slot.size = text ? static_cast<std::size_t>(std::min<u64>(cmd.data_[1], max_source)) : 0;
        if (slot.size) {
            std::memcpy(slot.text.data(), text, slot.size);
        }
        slot.vertex = static_cast<drivers::shader_module_type>(cmd.data_[2] & 0xFFFFFFFF) ==
                      drivers::shader_module_type::vertex;
        slot.handle = answer(cmd, 3);
    }

    void create_program(drivers::command &cmd) {
        const std::lock_guard<std::mutex> guard(reflect_lock_);
        declared_variables declared;
        for (int i = 0; i < 2; ++i) {
            for (const module_slot &m : modules_) {
                if (m.handle && m.handle == cmd.data_[i]) {
                    declared.read(std::string(m.text.data(), m.size), m.vertex);
                    break;
                }
            }
        }
        const std::vector<u8> blob = drivers::build_shader_program_metadata(declared.reflection());
        const u64 handle = next_handle_++;
        const u8 *at = nullptr;
        if (!blob.empty() && blob.size() <= max_blob) {
            program_slot &slot = programs_[next_program_++ % ring];
            slot.handle = handle;
            std::memcpy(slot.blob.data(), blob.data(), blob.size());
            at = slot.blob.data();
        }
        answer_with(cmd, 3, handle, cmd.data_[2] ? at : nullptr);
    }

public:
    static constexpr u64 max_read_back = 128 * 128;

    void submit_command_list(drivers::command_list &list) override {
        drivers::run_immediately(*this, list);
    }

    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_buffer:
            answer(cmd, 4);
            return;
        case drivers::graphics_driver_create_bitmap:
            answer(cmd, 2);
            return;
        case drivers::graphics_driver_create_shader_module:
            create_module(cmd);
            return;
        case drivers::graphics_driver_create_input_descriptor:
            answer(cmd, 3);
            return;
        case drivers::graphics_driver_create_shader_program:
            create_program(cmd);
            return;
        case drivers::graphics_driver_destroy_object: {
            const std::lock_guard<std::mutex> guard(reflect_lock_);
            for (module_slot &m : modules_) {
                m.handle = m.handle == cmd.data_[0] ? 0 : m.handle;
            }
            for (program_slot &p : programs_) {
                p.handle = p.handle == cmd.data_[0] ? 0 : p.handle;
            }
            if (cmd.status_) {
                complete_status(cmd.status_, 0);
            }
            return;
        }
        case drivers::graphics_driver_create_texture:
            if (cmd.status_) {
                answer(cmd, 8);
            }
            return;
        case drivers::graphics_driver_update_buffer: {
            // Copied a chunk at a time and summed a word at a time: a loop
            // over each byte cost a compare hook per byte, some twelfth of an
            // input's time, for no more of the buffer read.
            const auto *data = reinterpret_cast<const u8 *>(cmd.data_[1]);
            const u64 size = data ? cmd.data_[3] : 0;
            u64 chunk[512];
            u64 sum = 0;
            for (u64 done = 0; done < size;) {
                const u64 n = std::min<u64>(size - done, sizeof(chunk));
                chunk[(n - 1) / 8] = 0;
                std::memcpy(chunk, data + done, static_cast<std::size_t>(n));
                for (u64 w = 0; w < (n + 7) / 8; ++w) {
                    sum += chunk[w];
                }
                done += n;
            }
            read_sum_.fetch_add(sum, std::memory_order_relaxed);
            return;
        }
        case drivers::graphics_driver_read_bitmap: {
            const u64 size = cmd.data_[2];
            const u64 width = size & 0xFFFFFFFF;
            const u64 height = size >> 32;
            const u64 unit = (cmd.data_[3] + 7) / 8;
            auto *out = reinterpret_cast<u8 *>(cmd.data_[4]);
            // The screen (a saved state's thumbnail) and larger surfaces
            // are not read back: they only cost time.
            const bool read = out && width * height <= max_read_back && unit <= 4;
            if (read) {
                std::memset(out, 0, static_cast<std::size_t>(width * height * unit));
            }
            complete_status(cmd.status_, read ? 1 : 0);
            return;
        }
        default:
            if (cmd.status_) {
                complete_status(cmd.status_, 0);
            }
            return;
        }
    }
};

struct world;

// What a target fuzzes: the rows (by number, in the family's own table),
// what it builds before the start is saved, and its files on C:.
struct family {
    std::function<void(dispatch::table_builder &)> register_rows;
    std::function<void(world &)> files;
    std::function<void(world &)> build;
    // Rows not called while a fault they reach is known and being mended
    // elsewhere, so that the rest of the family stays fuzzed.
    std::vector<u32> held_back;
    // The audio driver's own thread pulls and records beside the rows while
    // an input runs, as a sound card's callbacks come.
    bool audio_beside = false;
};

// TAVRIN_ROW_FUZZ_ALL set: nothing is held back, to check the mends with the
// inputs that found them.
inline bool holding_nothing_back() {
    static const bool on = std::getenv("TAVRIN_ROW_FUZZ_ALL") != nullptr;
    return on;
}

struct world {
    static constexpr u32 page = 0x1000;
    static constexpr u32 slot_size = 0x4000;     // a buffer slot, then its guard page
    static constexpr u32 slot_span = slot_size + page;
    static constexpr u32 slots = 16;
    static constexpr u32 stack_slot = slots - 1; // the stack words of the calls
    // Call arguments take the slots below 14 (see call_slot).
    static constexpr u32 read_only_size = 0x2000;
    static constexpr u32 max_ops = 64;
    // A save and a load reach what saved states do to the rows; each costs a
    // kernel snapshot, so more only slow the run down.
    static constexpr u32 max_heavy = 2;
    // A second of sound an input is past every tone's ramp and a clip's
    // first packets; more only makes the generators and mixers run longer.
    static constexpr u32 max_heard_ms = 1000;
    // Results from here on name the world's own objects (world_object).
    static constexpr std::size_t max_results = 248;
    static constexpr u32 objects_slot = 14; // the world's objects' guest records
    // The ledger's budgets: small, so that a fuzz run's malloc limit (the
    // targets' .options) sits just above what guests may hold in all.
    static constexpr u32 budget_per_process_mib = 48;
    static constexpr u32 budget_total_mib = 64;
    static constexpr u32 answered_words = 4;

    family fam;
    test::data_dir dir;
    config::state conf;
    system_neighbours neighbours;
    fuzz_graphics graphics;
    drivers::test::test_audio_driver audio{44100};
    drivers::test::test_camera_collection cams{2};
    std::unique_ptr<drivers::test::installed_cameras> installed;
    std::unique_ptr<tavrin::system> sys;
    dispatch::dispatch_table table;
    std::vector<u32> rows;

    kernel_system *kern = nullptr;
    dispatch::host_dispatcher *disp = nullptr;
    std::array<kernel::process *, 2> procs{};
    std::array<kernel::thread *, 3> threads{};
    kernel::chunk *data = nullptr;
    kernel::chunk *read_only = nullptr;
    u8 *host = nullptr;
    address base = 0;
    address read_only_base = 0;
    u32 current = 0;
    u64 start_id = 0;
    dispatch::host_state start_host;
    std::shared_ptr<dispatch::egl_snapshot> start_graphics;
    std::size_t start_objects = 0;
    std::vector<ntimer::event> start_events; // the timer's saved queue at the start
    std::vector<u64> start_shape; // the EGL contexts and surfaces of the start
    u64 saved_id = 0;
    std::vector<u32> results;
    u32 calls = 0;
    u32 captures = 0; // the states captured since the start was restored

    // What the start made for the rows to reach, as results from
    // max_results: a window-server session of the first process (its
    // handle), a window group and a redraw window of 32 x 24 at (8, 8) in it,
    // the window as a native window (the guest address of its handle and
    // the session's holder), a bitmap of the font and bitmap server (its
    // handle) and a native pixmap naming it.
    enum world_object : u32 {
        object_native_window,
        object_window,
        object_session,
        object_native_pixmap,
        object_bitmap,
        object_group,
        object_count,
    };
    std::array<u32, object_count> objects{};
    std::vector<u8> objects_image; // the objects' slot as the start left it

    explicit world(family f)
        : fam(std::move(f)) {
        tracing();
        guestkit::write_device(guestkit::bare_device_preset("epoc94"), dir.path(), "");
        conf.data_storage = host_path(dir.path());
        conf.cpu_load_save = false;
        conf.host_memory_per_process_mib = budget_per_process_mib;
        conf.host_memory_total_mib = budget_total_mib;
        // An exception past a row's own answers is a finding here.
        dispatch::set_row_escapes_abort(true);
        neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return dispatch::make_dispatcher(k, t); };
        neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
        // Still images of two small sizes in two formats, as a phone's camera
        // offers them: a capture reaches the frame copy and its read-back.
        for (const auto &cam : cams.cameras) {
            cam->description.still_image_formats = drivers::camera::frame_format_bitmap_16m |
                                                   drivers::camera::frame_format_bitmap_4k;
            cam->still_sizes[drivers::camera::frame_format_bitmap_16m] = {vec2(32, 24), vec2(16, 12)};
            cam->still_sizes[drivers::camera::frame_format_bitmap_4k] = {vec2(16, 12)};
        }
        installed = std::make_unique<drivers::test::installed_cameras>(&cams);
        system_create_components comps;
        comps.conf = &conf;
        comps.cache_folder = dir.path() + "/cache/";
        comps.neighbours = &neighbours;
        comps.graphics_driver = &graphics;
        comps.audio_driver = &audio;
        sys = std::make_unique<tavrin::system>(comps);
        sys->startup();
        dispatch::table_builder builder;
        fam.register_rows(builder);
        table = builder.take();
        if (!holding_nothing_back()) {
            for (const u32 number : fam.held_back) {
                table.erase(number);
            }
        }
        for (const auto &[number, row] : table) {
            rows.push_back(number);
        }
        std::sort(rows.begin(), rows.end());
        // The files go where the device's C: is.
        if (!sys->set_device(0)) {
            setup_failed("the kit's device did not reset");
        }
        sys->mount_device_drives();
        if (fam.files) {
            fam.files(*this);
        }
        build_start();
    }
    ~world() {
        sys.reset();
        installed.reset();
    }
    world(const world &) = delete;
    world &operator=(const world &) = delete;

    // The host folder of the device's C: drive.
    std::string c_folder() const {
        const std::optional<drive> c = sys->get_io_system()->get_drive_entry(drive_c);
        if (!c) {
            setup_failed("no C: drive");
        }
        return c->real_path.string();
    }

    // A C: file of the device.
    void write_c(const std::string &rel, const std::vector<u8> &bytes) const {
        const std::filesystem::path p = std::filesystem::path(c_folder()) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // A device reset, the processes, threads and memory, the family's
    // start, and the state every input begins from.
    void build_start() {
        if (!sys->set_device(0)) {
            setup_failed("the kit's device did not reset");
        }
        // As the frontend does after a reset: the clips and files the rows
        // open are on C:.
        sys->mount_device_drives();
        // The start and what the inputs saved since it was last loaded.
        sys->set_state_capacity(8);
        kern = sys->get_kernel_system();
        disp = dispatch::get_host_dispatcher(sys.get());
        if (!kern || !disp || !disp->get_egl_controller()) {
            setup_failed("no dispatcher");
        }
        memory_system *mem = kern->get_memory_system();
        for (u32 i = 0; i < 2; ++i) {
            procs[i] = kern->create<kernel::process>(mem, i ? "RowsB" : "RowsA", u"", u"");
            if (!procs[i]) {
                setup_failed("no guest process");
            }
            procs[i]->increase_access_count();
        }
        for (u32 i = 0; i < 3; ++i) {
            threads[i] = kern->create<kernel::thread>(mem, sys->get_ntimer(), procs[i / 2],
                                                      kernel::access_type::local_access, "Rows", 0, 0x1000,
                                                      0x1000, 0x100000, false, 0, 0, kernel::thread_priority(0));
            if (!threads[i]) {
                setup_failed("no guest thread");
            }
            threads[i]->increase_access_count();
        }
        // Global, so that both processes see the buffers at one address.
        data = kern->create<kernel::chunk>(mem, nullptr, "RowsData", 0, 0, slots * slot_span, prot::read_write,
                                           kernel::chunk_type::disconnected, kernel::chunk_access::global,
                                           kernel::chunk_attrib::none);
        // Made empty: a read-only chunk made committed is cleared through
        // its read-only host pages.
        read_only = kern->create<kernel::chunk>(mem, nullptr, "RowsReadOnly", 0, 0, read_only_size, prot::read,
                                                kernel::chunk_type::disconnected, kernel::chunk_access::global,
                                                kernel::chunk_attrib::none);
        if (!data || !read_only) {
            setup_failed("no guest memory");
        }
        if (!read_only->commit(0, read_only_size)) {
            setup_failed("the read-only chunk not committed");
        }
        for (u32 s = 0; s < slots; ++s) {
            if (!data->commit(s * slot_span, slot_size)) {
                setup_failed("buffer slots not committed");
            }
        }
        host = static_cast<u8 *>(data->host_base());
        base = data->base(procs[0]);
        read_only_base = read_only->base(procs[0]);
        auto *ro = static_cast<u8 *>(read_only->host_base());
        if (!host || !base || !ro || !read_only_base) {
            setup_failed("guest memory not mapped");
        }
        // Small words, as lists and attribute arrays hold, and a terminator.
        if (!common::change_protection(ro, read_only_size, prot::read_write)) {
            setup_failed("the read-only chunk cannot be filled");
        }
        for (u32 i = 0; i < read_only_size / 4; ++i) {
            const u32 v = (i % 16 == 15) ? 0x3038 : i % 16;
            std::memcpy(ro + i * 4, &v, 4);
        }
        common::change_protection(ro, read_only_size, prot::read);
        current = 0;
        run_thread(threads[0]);
        make_window_objects();
        if (fam.build) {
            fam.build(*this);
        }
        objects_image.assign(slot_host(objects_slot), slot_host(objects_slot) + slot_size);
        if (sys->save_state() != kernel::snapshot_error::none) {
            setup_failed("the start could not be saved");
        }
        start_id = sys->list_states().back().id;
        start_host = disp->save_host_state();
        start_graphics = disp->save_graphics();
        start_objects = kernel_objects();
        start_events = sys->get_ntimer()->snapshot_events();
        start_shape = disp->get_egl_controller()->snapshot_shape();
        if (tracing()) {
            for (const auto &obj : kern->list(kernel::object_type::chunk)) {
                auto *c = static_cast<kernel::chunk *>(obj.get());
                std::fprintf(stderr, "chunk %s: at most 0x%llx bytes\n", c->name().c_str(),
                             static_cast<unsigned long long>(c->max_size()));
            }
        }
    }

    // One message to a server as the executive call sends it, taken at once;
    // its completion code.
    s32 send_message(service::session *ss, int function, const ipc_arg &args) {
        const address status = slot_guest(objects_slot) + slot_size - 4;
        u8 *status_host = slot_host(objects_slot) + slot_size - 4;
        const u32 pending = 0x80000001u;
        std::memcpy(status_host, &pending, 4);
        if (ss->send_receive(function, args, status) == 0 && ss->get_server()) {
            ss->get_server()->process_accepted_msg();
        }
        s32 code = 0;
        std::memcpy(&code, status_host, 4);
        return code;
    }

    // One window-server command to the object `handle`, in a command buffer
    // of its own; the command's answer.
    s32 window_command(service::session *ss, u32 handle, u16 opcode, const std::vector<u32> &data) {
        std::vector<u32> buffer{opcode | 0x8000u | (static_cast<u32>(data.size() * 4) << 16), handle};
        buffer.insert(buffer.end(), data.begin(), data.end());
        // A constant 8-bit descriptor with the bytes after its length word.
        const u32 at = slot_size / 2;
        const u32 length = static_cast<u32>(buffer.size() * 4);
        std::memcpy(slot_host(objects_slot) + at, &length, 4);
        std::memcpy(slot_host(objects_slot) + at + 4, buffer.data(), length);
        constexpr u32 constant_des8 = 6;
        return send_message(ss, window_server::function_command_buffer,
                            ipc_arg(static_cast<s32>(slot_guest(objects_slot) + at), constant_des8));
    }

    // The window-server session, window and bitmap of the start (see
    // world_object), made on the first thread as its program would make
    // them, with their guest records at the start of the objects' slot.
    void make_window_objects() {
        window_server *ws = disp->get_window_server();
        auto *fbs = ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
        if (!ws || !fbs || !fbs->initialize_server()) {
            setup_failed("no window server or font and bitmap server");
        }
        auto *ss = kern->create<service::session>(ws, 0);
        if (!ss || !ss->made()) {
            setup_failed("no window-server session");
        }
        const u32 session_handle = kern->open_handle(ss, kernel::owner_type::process);
        if (session_handle == kernel::invalid_handle) {
            setup_failed("no handle of the window-server session");
        }
        ss->set_handle(session_handle);
        const epoc::version version{1, 0, 152};
        if (send_message(ss, -1, ipc_arg(static_cast<s32>(std::bit_cast<u32>(version)), 0)) != 0) {
            setup_failed("the window server refused the session");
        }
        const u32 session_id = static_cast<u32>(ss->unique_id());
        constexpr u16 create_window_group = 21, create_window = 22;
        constexpr u16 set_extent = 1, activate = 14;
        const s32 group = window_command(ss, session_id, create_window_group, {0x6A, 1});
        const s32 window = group > 0 ? window_command(ss, session_id, create_window,
                                                      {static_cast<u32>(group), 0x100, epoc::window_type_redraw, 0})
                                     : 0;
        if (window <= 0 || window_command(ss, static_cast<u32>(window), set_extent, {8, 8, 32, 24}) != 0 ||
            window_command(ss, static_cast<u32>(window), activate, {}) != 0) {
            setup_failed("no window");
        }
        // The native window: the window's handle, then the session's holder,
        // which points at a session object whose third word is its handle.
        u8 *records = slot_host(objects_slot);
        const address at = slot_guest(objects_slot);
        const u32 native_window[] = {static_cast<u32>(window), at + 0x10, 0, 0, at + 0x20, 0, 0, 0,
                                     0, 0, session_handle};
        std::memcpy(records, native_window, sizeof(native_window));
        const u32 bitmap_record = make_bitmap(*fbs, vec2(16, 16), epoc::display_mode_color16mu);
        // The native pixmap: its third word names the bitmap's record.
        const u32 native_pixmap[] = {0, 0, bitmap_record, 0};
        std::memcpy(records + 0x40, native_pixmap, sizeof(native_pixmap));
        objects[object_native_window] = at;
        objects[object_window] = static_cast<u32>(window);
        objects[object_session] = session_handle;
        objects[object_native_pixmap] = at + 0x40;
        objects[object_group] = static_cast<u32>(group);
    }

    // A bitmap in the font and bitmap server's heaps as the server makes
    // one; the guest address of its record (its handle goes to objects).
    u32 make_bitmap(fbs_server &fbs, vec2 size, epoc::display_mode mode) {
        const int bpp = epoc::get_bpp_from_display_mode(mode);
        const u32 data_size = static_cast<u32>(epoc::get_byte_width(size.x, bpp)) * static_cast<u32>(size.y);
        const std::lock_guard<std::recursive_mutex> guard(fbs.heap_lock);
        auto *record = static_cast<epoc::bitwise_bitmap *>(fbs.allocate_general_data_impl(sizeof(epoc::bitwise_bitmap)));
        auto *block = record ? static_cast<u8 *>(fbs.allocate_general_data_impl(data_size)) : nullptr;
        if (!block) {
            setup_failed("the bitmap server's heap refused a bitmap");
        }
        const loader::sbm_header h = loader::sbm_header::of_pixels(
            static_cast<u32>(size.x), static_cast<u32>(size.y), static_cast<u32>(bpp), data_size);
        record->construct(h, mode, block, record, true, false, 0);
        record->data_offset = static_cast<s32>(block - reinterpret_cast<const u8 *>(record));
        record->in_shared_heap = 1;
        record->post_construct(fbs.legacy_level());
        fbsbitmap *bitmap = fbs.object_container().make_new<fbsbitmap>(&fbs, fbs.locate_shared(record), false, false);
        if (!bitmap) {
            setup_failed("no bitmap object");
        }
        objects[object_bitmap] = bitmap->id;
        return fbs.shared_guest_address(record);
    }

    // Every kernel object there is: the rows make none, so a count that
    // moved means the input reached something a start must be built for.
    std::size_t kernel_objects() const {
        std::size_t n = 0;
        for (int t = 0; t < kernel::object_type_count; ++t) {
            n += kern->list(static_cast<kernel::object_type>(t)).size();
        }
        return n;
    }

    // A load puts the timer's saved queue back; the light way back takes off
    // what the input left there (a tone's end, due long after it), which
    // would otherwise pile up and could end a later input's tone. False
    // when the queue is still not the start's: only a load brings it back.
    bool timer_back_at_start() {
        ntimer *timing = sys->get_ntimer();
        for (const ntimer::event &e : timing->snapshot_events()) {
            if (std::find(start_events.begin(), start_events.end(), e) == start_events.end()) {
                timing->unschedule_event(e.event_type, e.event_user_data);
            }
        }
        return timing->snapshot_events() == start_events;
    }

    // Back to the start: the dispatcher's host state and EGL state as the
    // start left them (its media retired, its video players and cameras
    // gone), the guest threads and memory as they are. Should the kernel
    // have moved, the saved start is loaded (or, failing that, built again).
    void restart() {
        std::memcpy(slot_host(objects_slot), objects_image.data(), slot_size);
        disp->video_players.clear();
        disp->cameras.clear();
        disp->restore_host_state(start_host, &audio);
        disp->flush_pending_teardown();
        // The contexts and surfaces the input made go first: the start's
        // graphics apply only to the start's objects.
        const bool light = kernel_objects() == start_objects && timer_back_at_start() &&
                           disp->get_egl_controller()->drop_objects_outside(start_shape) &&
                           disp->restore_graphics(*start_graphics);
        // A load captures the state it leaves, to go back should it fail.
        captures += light ? 0 : 1;
        if (!light && sys->load_state(start_id) != kernel::snapshot_error::none) {
            build_start();
        }
        // What the input saved goes with it: kept, each state's copy of the
        // guest's memory would stay until the capacity pushed the start out.
        // It goes before the flush, which frees only the objects nothing
        // else holds: a saved state's hold kept the input's objects alive
        // into the next input.
        sys->drop_states_after(start_id);
        release_load_leftovers();
        if (captures > 1 || (captures == 1 && !light)) {
            recapture_start();
        }
        captures = 0;
        // The test driver keeps what its streams played for a test to take.
        audio.take_all_heard();
        results.clear();
        calls = 0;
        saved_id = 0;
        // The timing thread stands still between inputs: a callback it ran
        // across an input's end (the copy of its handler made in one input,
        // freed in the next) made most of the inputs whose allocations did
        // not balance. The pause waits for a running callback to end.
        sys->get_ntimer()->set_paused(true);
    }

    // A load keeps the objects made after the save until each context's
    // next flush frees them with the driver. The flush comes here, so that
    // no input starts with what the one before it made (nor frees it).
    void release_load_leftovers() {
        dispatch::egl_controller *egl = disp->get_egl_controller();
        egl->for_each_context([&](dispatch::egl_context &context) {
            if (context.read_surface && context.draw_surface && !context.dead_pending) {
                context.flush_to_driver(*egl, &graphics, false);
            }
        });
    }

    // The start captured once more and dropped, after an input that
    // captured states: what a capture keeps for the next one (the chunk
    // images of the state released last, the snapshot registrations that
    // the next capture clears) is then the start's after every input, not
    // what the input left. Without it an input's allocations depended on
    // the one before it, and the fuzzer's leak check ran it again and
    // scanned the heap whenever they did not balance. The registrations are
    // the kernel's, the EGL controller's and every server object container's,
    // so nothing short of a whole capture settles them all. After one save
    // and a light way back it adds nothing: that save's capture cleared what
    // the captures before it kept, and its release kept its own, as the
    // recapture's would (the light way back finds the start's count of kernel
    // objects, so the same chunks).
    void recapture_start() {
        if (sys->save_state() == kernel::snapshot_error::none) {
            sys->drop_states_after(start_id);
        }
    }

    void run_thread(kernel::thread *t) {
        auto *sched = kern->get_thread_scheduler();
        if (!t->ready_linked) {
            if (t->state == kernel::thread_state::ready || t->state == kernel::thread_state::run) {
                t->state = kernel::thread_state::wait;
            }
            sched->dewait(t);
        }
        sched->switch_context(sched->current_thread(), t);
    }
    kernel::process *process() const { return procs[current / 2]; }

    address read_only_at(u32 offset) const { return read_only_base + offset; }

    u8 *slot_host(u32 s) { return host + s * slot_span; }
    address slot_guest(u32 s) const { return base + s * slot_span; }
    address guard_guest(u32 s) const { return base + s * slot_span + slot_size; }

    void keep_result(u32 v) {
        if (results.size() < max_results) {
            results.push_back(v);
        }
    }
    u32 result(u32 n) const {
        if (n >= max_results) {
            return n - max_results < object_count ? objects[n - max_results] : 0;
        }
        return n < results.size() ? results[n] : 0;
    }

    static u32 fbits(float f) {
        u32 u;
        std::memcpy(&u, &f, 4);
        return u;
    }
    static u32 edge_value(u8 index) {
        static const u32 values[] = {
            0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFEu, 0x10000u, 0x100000u, 0x1000000u, 0x40000000u,
            fbits(1.0f), fbits(-1.0f), fbits(0.5f), fbits(1e9f), fbits(-1e9f), fbits(1e38f), fbits(1e-40f),
            fbits(std::numeric_limits<float>::quiet_NaN()), fbits(std::numeric_limits<float>::infinity()),
            fbits(-std::numeric_limits<float>::infinity()), fbits(2147483648.0f), fbits(65536.0f),
            0x3038, 0x1406, 0x1401, 0x1908, 0x0DE1, 0x8892, 0x8893, 0xFFFF, 0x10001, 255, 256, 4096};
        return values[index % (sizeof(values) / sizeof(values[0]))];
    }

    // 0xA5ss0ooo: the address of offset ooo in slot ss (of this call below
    // 8); 0xA60000nn: result nn.
    void place_words(std::vector<u8> &content) const {
        for (std::size_t i = 0; i + 4 <= content.size(); i += 4) {
            u32 word = 0;
            std::memcpy(&word, content.data() + i, 4);
            if ((word >> 24) == 0xA5) {
                const u32 s = (word >> 16) & 0xFF;
                word = slot_guest(s < 8 ? call_slot(s) : s % stack_slot) + (word & 0xFFF);
            } else if ((word >> 16) == 0xA600) {
                word = result(word & 0xFF);
            } else {
                continue;
            }
            std::memcpy(content.data() + i, &word, 4);
        }
    }
    // The slots of a call's arguments alternate between two halves, so that
    // one call's buffers may point at the previous call's.
    u32 call_slot(u32 arg) const { return (calls % 2) * 7 + arg % 7; }

    struct buffer_out {
        address at = 0;
        u32 size = 0;
    };

    address put_buffer(input &in, u32 arg, std::vector<buffer_out> &outs) {
        const u8 placement = in.byte();
        const u32 size = std::min<u32>(in.half(), slot_size);
        std::vector<u8> content = in.bytes(std::min<u32>(in.half(), slot_size));
        place_words(content);
        const u32 s = call_slot(arg);
        u8 *at = slot_host(s);
        std::memset(at, 0, slot_size);
        const u32 off = (placement & 1) ? 0 : slot_size - size;
        // The content repeated over the buffer, a whole copy at a time.
        for (u32 done = 0; !content.empty() && done < size;) {
            const u32 n = std::min<u32>(size - done, static_cast<u32>(content.size()));
            std::memcpy(at + off + done, content.data(), n);
            done += n;
        }
        outs.push_back({slot_guest(s) + off, size});
        return slot_guest(s) + off;
    }

    u32 read_argument(input &in, u32 arg, std::vector<buffer_out> &outs) {
        const u8 sel = in.byte();
        switch (sel % 8) {
        case 0:
            return in.word();
        case 1:
            return in.byte();
        case 2:
            return result(in.byte());
        case 3:
            return put_buffer(in, arg, outs);
        case 4:
            return guard_guest(in.byte() % slots) + in.byte();
        case 5:
            return read_only_at(in.half() % read_only_size);
        case 6:
            return 0;
        default:
            return edge_value(in.byte());
        }
    }

    // The words a row's bridge reads: a 64-bit argument takes two.
    static u32 words_of(const dispatch::dispatch_entry &row) {
        if (!row.signature) {
            return row.arg_count;
        }
        u32 n = 0;
        for (const char *k = row.signature + 1; *k; ++k) {
            n += (*k == 'd' || *k == 'D') ? 2 : 1;
        }
        return n;
    }

    // Calls the row as the executive call does: r0-r3, then the stack.
    u32 call(u32 number, const std::vector<u32> &words) {
        arm::core *cpu = sys->get_cpu();
        u8 *stack = slot_host(stack_slot);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i < 4) {
                cpu->set_reg(static_cast<int>(i), words[i]);
            } else if (i - 4 < slot_size / 4) {
                std::memcpy(stack + 4 * (i - 4), &words[i], 4);
            }
        }
        cpu->set_reg(13, slot_guest(stack_slot));
        {
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            disp->resolve_in(table, sys.get(), number);
        }
        const u32 r0 = cpu->get_reg(0);
        if (tracing()) {
            std::fprintf(stderr, "row 0x%X (thread %u) -> %d (0x%x)\n", number, current, static_cast<s32>(r0), r0);
        }
        return r0;
    }

    void call_row(input &in) {
        const u16 chosen = in.half();
        const u32 number = table.contains(chosen) ? chosen : rows[chosen % rows.size()];
        const dispatch::dispatch_entry &row = table.at(number);
        std::vector<buffer_out> outs;
        std::vector<u32> words;
        const u32 n = words_of(row);
        for (u32 i = 0; i < n; ++i) {
            words.push_back(read_argument(in, i, outs));
        }
        ++calls;
        keep_result(call(number, words));
        // Handles and names the rows wrote out are results too.
        for (const buffer_out &o : outs) {
            const u8 *at = host + (o.at - base);
            for (u32 i = 0; i < answered_words; ++i) {
                u32 word = 0;
                if (4 * i + 4 <= o.size) {
                    std::memcpy(&word, at + 4 * i, 4);
                }
                keep_result(word);
            }
        }
    }

    // Calls a row from C++ (a family's start): the words as given, r0 back.
    u32 call_with(u32 number, const std::vector<u32> &words) { return call(number, words); }
    // A list of words in the stack slot's upper half for a start's calls.
    address put_words(u32 at, const std::vector<u32> &words) {
        u8 *to = slot_host(stack_slot) + slot_size / 2 + at;
        std::memcpy(to, words.data(), words.size() * 4);
        return slot_guest(stack_slot) + slot_size / 2 + at;
    }
    u32 word_at(address a) const {
        u32 v = 0;
        std::memcpy(&v, host + (a - base), 4);
        return v;
    }

    void switch_thread(u8 which) {
        current = which % 3;
        run_thread(threads[current]);
    }

    // What the kernel's process-exit callback does for the dispatcher, and
    // the next loop step's teardown: the process itself stays, so that the
    // start can be loaded again.
    void exit_process(u8 which) {
        kernel::process *pr = procs[which % 2];
        {
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            disp->on_process_exit(pr);
        }
        disp->flush_pending_teardown();
    }

    void save() {
        ++captures;
        if (sys->save_state() == kernel::snapshot_error::none) {
            saved_id = sys->list_states().back().id;
        }
    }
    void load() {
        // With nothing saved the load refuses before it captures anything.
        if (saved_id) {
            ++captures;
            sys->load_state(saved_id);
        }
        run_thread(threads[current]);
    }

    void advance(u8 ms, u32 &heard_ms) {
        const u32 pulled = std::min<u32>(ms, max_heard_ms - heard_ms);
        heard_ms += pulled;
        if (pulled) {
            audio.pull(static_cast<u64>(pulled) * 441 / 10);
        }
        disp->flush_pending_teardown();
    }

    // The input streams record that much of the samples the input gives
    // (repeated; silence when it gives none), from the same second of sound.
    void record(input &in, u32 &heard_ms) {
        const u8 ms = in.byte();
        const std::vector<u8> bytes = in.bytes(in.byte() * 2u);
        std::vector<s16> samples(bytes.size() / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        }
        const u32 recorded = std::min<u32>(ms, max_heard_ms - heard_ms);
        heard_ms += recorded;
        if (!recorded) {
            return;
        }
        const u64 frames = static_cast<u64>(recorded) * 441 / 10;
        std::vector<s16> source;
        source.reserve(static_cast<std::size_t>(frames * 2));
        while (!samples.empty() && source.size() < frames * 2) {
            source.insert(source.end(), samples.begin(),
                          samples.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(samples.size(), frames * 2 - source.size())));
        }
        audio.set_input_source(std::move(source));
        audio.push_input(frames);
        disp->flush_pending_teardown();
    }

    // Each input ends back at the start, so that what it made is gone when
    // it ends (the fuzzer's leak check compares them).
    void run(const u8 *bytes, std::size_t size) {
        sys->get_ntimer()->set_paused(false);
        if (fam.audio_beside) {
            audio.start_pulling(32, 512, 2000, static_cast<u32>(size));
        }
        input in(bytes, size);
        switch_thread(in.byte());
        u32 heavy = 0;
        u32 heard_ms = 0;
        for (u32 n = 0; n < max_ops && !in.empty(); ++n) {
            switch (in.byte() % op_count) {
            case op_call:
                call_row(in);
                break;
            case op_switch:
                switch_thread(in.byte());
                break;
            case op_exit:
                exit_process(in.byte());
                break;
            case op_save:
                if (heavy++ < max_heavy) {
                    save();
                }
                break;
            case op_load:
                if (heavy++ < max_heavy) {
                    load();
                }
                break;
            case op_time:
                advance(in.byte(), heard_ms);
                break;
            default:
                record(in, heard_ms);
                break;
            }
        }
        if (fam.audio_beside) {
            audio.stop_pulling();
        }
        restart();
    }
};

// On the current thread, as a guest program starts EGL: a config of the
// renderable bit on pbuffers, a 32 x 32 pbuffer, a context of that client
// version (0: no attribute), made current. False when a step fails.
inline bool make_current(world &w, u32 renderable, u32 client_version) {
    const address attribs = w.put_words(0, {0x3040, renderable, 0x3033, 1, 0x3038});
    const address config = w.put_words(0x40, {0});
    const address count = w.put_words(0x44, {0});
    if (w.call_with(0x1100, {1, attribs, config, 1, count}) != 1 || w.word_at(count) == 0) {
        return false;
    }
    const u32 chosen = w.word_at(config);
    const address size = w.put_words(0x80, {0x3057, 32, 0x3056, 32, 0x3038});
    const u32 surface = w.call_with(0x1103, {1, chosen, size});
    const address version =
        client_version ? w.put_words(0xC0, {0x3098, client_version, 0x3038}) : w.put_words(0xC0, {0x3038});
    const u32 context = w.call_with(0x1102, {1, chosen, 0, version});
    return surface && context && w.call_with(0x1111, {1, surface, surface, context}) == 1;
}

// The first threads each with a context of their own current, in order:
// the renderable bit, the client version (0: no attribute), the API bound
// first (0: none); the first thread calls on.
struct context_plan {
    u32 renderable = 0;
    u32 client_version = 0;
    u32 api = 0;
};
inline void make_contexts(world &w, std::initializer_list<context_plan> plans) {
    u8 thread = 0;
    for (const context_plan &plan : plans) {
        w.switch_thread(thread++);
        if (plan.api) {
            w.call_with(0x11AF, {plan.api});
        }
        if (!make_current(w, plan.renderable, plan.client_version)) {
            setup_failed("no context current");
        }
    }
    w.switch_thread(0);
}

// One world for the run, back at its start for every input.
inline world &the_world(const family &f) {
    static world *w = new world(f);
    return *w;
}

// The target's initialisation: the world is built before the fuzzer
// watches allocations, so that the malloc limit applies to the inputs (the
// system's own start allocates more than any input may at once).
inline int prepare(const family &f) {
    the_world(f);
    return 0;
}

// The target's entry.
inline int run_input(const family &f, const u8 *data, std::size_t size) {
    the_world(f).run(data, size);
    return 0;
}

} // namespace tavrin::row_fuzz
