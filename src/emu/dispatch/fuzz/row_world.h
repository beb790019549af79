#pragma once

// The world of the dispatch-row fuzzers: a whole system on a bare device of
// the test kit with the real dispatcher and every HLE server, the recording
// graphics driver of the rows' tests, the test audio driver and two test
// cameras. Two guest processes, three threads (two in the first), and guest
// memory of buffer slots laid against unmapped guard pages, beside a
// read-only chunk. A family names the rows its target calls (its own
// registration functions' table) and what it builds before the start.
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
//   results  numbered from 0: each call's r0, then the first four words of
//            each buffer argument after the row answered (handles the rows
//            write out).
//   In buffer bytes, an aligned word 0xA5ss0ooo becomes the guest address
//   of offset ooo in buffer slot ss (of this call when ss < 8), 0xA60000nn
//   result nn.
//
// Threads: the fuzzer's own, standing in for the OS thread; the rows run
// under the kernel lock, as the dispatcher's executive call runs them. The
// test drivers' threads (camera frames) run beside it.

#include "fuzz_input.h"
#include "libraries/egl/egl_context.h"
#include "libraries/egl/egl_controller.h"
#include "recording_graphics.h"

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
#include <kernel/snapshot.h>
#include <kernel/thread.h>
#include <services/init.h>
#include <support/config_test_support.h>
#include <system/neighbours.h>
#include <system/system.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <string>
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
    op_count = 6,
};

// TAVRIN_ROW_FUZZ_TRACE set: each call and its answer go to stderr, with the
// log at that level (trace, debug, info, warn...); the runs log nothing.
inline bool tracing() {
    static const bool on = fuzz::trace_switch("TAVRIN_ROW_FUZZ_TRACE");
    return on;
}

[[noreturn]] inline void setup_failed(const char *what) { fuzz::setup_failed("row fuzzer", what); }

// The recording driver of the rows' tests, keeping nothing between calls:
// creations get new handles (where the caller asked for one), programs no
// metadata (as a driver that reflects none), read-backs zeros, every other
// synchronous command its completion; buffer uploads are read whole, as a
// driver copies them.
class fuzz_graphics : public dispatch::test::recording_graphics {
    // Lists come from the fuzzer's thread and the window server's redraw
    // on the timing thread.
    std::atomic<u64> next_handle_{0x100};
    std::atomic<u64> read_sum_{0};

    void answer(drivers::command &cmd, int at) {
        const u64 handle = next_handle_++;
        auto *result = reinterpret_cast<u64 *>(cmd.data_[at]);
        if (cmd.status_) {
            complete_status(cmd.status_, 0, [result, handle] {
                if (result) {
                    *result = handle;
                }
            });
        } else if (result) {
            *result = handle;
        }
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
        case drivers::graphics_driver_create_input_descriptor:
            answer(cmd, 3);
            return;
        case drivers::graphics_driver_create_shader_program:
            answer(cmd, 3);
            return;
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
    static constexpr std::size_t max_results = 256;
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

    explicit world(family f)
        : fam(std::move(f)) {
        tracing();
        guestkit::write_device(guestkit::bare_device_preset("epoc94"), dir.path(), "");
        conf.data_storage = host_path(dir.path());
        conf.cpu_load_save = false;
        neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return dispatch::make_dispatcher(k, t); };
        neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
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

    // A C: file of the device's data folder.
    void write_c(const std::string &rel, const std::vector<u8> &bytes) const {
        const std::filesystem::path p = std::filesystem::path(dir.path()) / "drives" / "c" / rel;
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
        if (fam.build) {
            fam.build(*this);
        }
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
    u32 result(u32 n) const { return n < results.size() ? results[n] : 0; }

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

    // Each input ends back at the start, so that what it made is gone when
    // it ends (the fuzzer's leak check compares them).
    void run(const u8 *bytes, std::size_t size) {
        sys->get_ntimer()->set_paused(false);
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
            default:
                advance(in.byte(), heard_ms);
                break;
            }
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

// The target's entry: one world for the run, back at its start for every
// input.
inline int run_input(const family &f, const u8 *data, std::size_t size) {
    static world *w = new world(f);
    w->run(data, size);
    return 0;
}

} // namespace tavrin::row_fuzz
