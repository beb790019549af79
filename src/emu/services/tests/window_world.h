#pragma once

// A kernel over a real memory model, its clock frozen so that a test moves
// it from redraw to redraw, and a graphics driver that runs each submitted
// list at once and keeps the bitmaps as plain pixel arrays.

#include "scratch_folder.h"

#include <services/context.h>
#include <services/fbs/bitmap.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/vecx.h>
#include <config/config.h>
#include <cpu/arm_factory.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <mem/control.h>
#include <mem/memory_system.h>
#include <support/harness.h>
#include <support/log_capture.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::window_test {

class recording_driver : public drivers::graphics_driver {
public:
    struct bitmap {
        vec2 size;
        u32 bpp = 0;
        std::vector<u32> pixels;
        std::array<drivers::channel_swizzle, 4> swizzle{drivers::channel_swizzle::red,
                                                        drivers::channel_swizzle::green,
                                                        drivers::channel_swizzle::blue,
                                                        drivers::channel_swizzle::alpha};
        int uploads = 0;
        int resizes = 0;
    };

    std::mutex lock;
    std::map<u64, bitmap> bitmaps;
    int lists = 0;
    std::vector<std::string> errors;

    recording_driver() : graphics_driver(drivers::graphic_api::opengl) {}

    bitmap *only_bitmap() {
        const std::lock_guard<std::mutex> guard(lock);
        return bitmaps.size() == 1 ? &bitmaps.begin()->second : nullptr;
    }

    void submit_command_list(drivers::command_list &list) override {
        drivers::command_list taken = std::move(list);
        for (u64 i = 0; i < taken.size_; ++i) {
            dispatch(taken.commands_[i]);
        }
        const std::lock_guard<std::mutex> guard(lock);
        ++lists;
    }

    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_bitmap: {
            u64 handle = 0;
            {
                const std::lock_guard<std::mutex> guard(lock);
                handle = next_handle_++;
                bitmap &b = bitmaps[handle];
                b.size = unpack(cmd.data_[0]);
                b.bpp = static_cast<u32>(cmd.data_[1]);
                b.pixels.assign(static_cast<std::size_t>(b.size.x) * b.size.y, 0);
            }
            auto *result = reinterpret_cast<u64 *>(cmd.data_[2]);
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            break;
        }
        case drivers::graphics_driver_update_bitmap:
            upload(cmd);
            break;
        case drivers::graphics_driver_resize_bitmap: {
            const std::lock_guard<std::mutex> guard(lock);
            if (bitmap *b = find(cmd.data_[0])) {
                b->size = unpack(cmd.data_[1]);
                // What a resized texture holds is undefined: make stale reads show.
                b->pixels.assign(static_cast<std::size_t>(b->size.x) * b->size.y, 0xDEADBEEF);
                ++b->resizes;
            }
            break;
        }
        case drivers::graphics_driver_set_swizzle: {
            const std::lock_guard<std::mutex> guard(lock);
            if (bitmap *b = find(cmd.data_[0])) {
                b->swizzle = {static_cast<drivers::channel_swizzle>(cmd.data_[1] & 0xFFFF),
                              static_cast<drivers::channel_swizzle>((cmd.data_[1] >> 32) & 0xFFFF),
                              static_cast<drivers::channel_swizzle>(cmd.data_[2] & 0xFFFF),
                              static_cast<drivers::channel_swizzle>((cmd.data_[2] >> 32) & 0xFFFF)};
            }
            break;
        }
        case drivers::graphics_driver_destroy_bitmap: {
            const std::lock_guard<std::mutex> guard(lock);
            bitmaps.erase(cmd.data_[0]);
            break;
        }
        default: {
            const std::lock_guard<std::mutex> guard(lock);
            errors.push_back("unexpected opcode " + std::to_string(cmd.opcode_));
            break;
        }
        }
    }

    void run() override {}
    void abort() override {}
    void update_bitmap(u64, std::size_t, const vec2 &, const vec2 &, const void *, std::size_t) override {}
    void set_viewport(const rect &) override {}
    void update_surface(void *) override {}
    void update_surface_size(const vec2 &) override {}
    void set_upscale_shader(const std::string &) override {}
    std::string get_active_upscale_shader() const override { return {}; }
    bool support_extension(drivers::graphics_driver_extension) override { return false; }
    bool query_extension_value(drivers::graphics_driver_extension_query, void *) override { return false; }
    void bind_swapchain_framebuf() override {}

private:
    u64 next_handle_ = 0x40;

    static vec2 unpack(u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); }

    bitmap *find(u64 handle) {
        auto it = bitmaps.find(handle);
        if (it == bitmaps.end()) {
            errors.push_back("no bitmap " + std::to_string(handle));
            return nullptr;
        }
        return &it->second;
    }

    void upload(drivers::command &cmd) {
        const std::lock_guard<std::mutex> guard(lock);
        bitmap *b = find(cmd.data_[0]);
        if (!b) {
            return;
        }
        const auto *data = reinterpret_cast<const u8 *>(cmd.data_[1]);
        const u64 size = cmd.data_[2];
        const vec2 at = unpack(cmd.data_[3]);
        const vec2 region = unpack(cmd.data_[4]);
        const u64 line = (cmd.data_[5] ? cmd.data_[5] : static_cast<u64>(region.x)) * 4;
        if (b->bpp != 32 || at.x < 0 || at.y < 0 || region.x <= 0 || region.y <= 0 ||
            at.x + region.x > b->size.x || at.y + region.y > b->size.y) {
            errors.push_back("upload outside the bitmap");
            return;
        }
        if (size < line * (region.y - 1) + static_cast<u64>(region.x) * 4) {
            errors.push_back("upload shorter than its region");
            return;
        }
        for (s32 y = 0; y < region.y; ++y) {
            std::memcpy(&b->pixels[static_cast<std::size_t>(at.y + y) * b->size.x + at.x], data + y * line,
                        static_cast<std::size_t>(region.x) * 4);
        }
        ++b->uploads;
    }
};

// Keeps what recording_driver does not: raw uploads at any depth, binds,
// draws of bitmaps and rectangles into the bound 32-bit bitmap, read-back.
class drawing_driver : public recording_driver {
public:
    struct upload {
        u64 handle = 0;
        std::vector<u8> data;
        vec2 region;
        u64 per_line = 0;
    };
    struct draw {
        u64 bitmap = 0;
        u64 target = 0;
        rect destination;
        rect source;
    };
    std::vector<upload> raw_uploads;
    std::vector<draw> draws;
    std::vector<std::pair<u64, u32>> rectangles; // target, colour
    u64 bound = 0;
    u32 brush = 0;

    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_update_bitmap: {
            bitmap *b = get(cmd.data_[0]);
            if (b) {
                const auto *data = reinterpret_cast<const u8 *>(cmd.data_[1]);
                raw_uploads.push_back({cmd.data_[0], std::vector<u8>(data, data + cmd.data_[2]),
                                       unpack2(cmd.data_[4]), cmd.data_[5]});
            }
            if (b && b->bpp != 32) {
                ++b->uploads;
                return;
            }
            break;
        }
        case drivers::graphics_driver_bind_bitmap:
            bound = cmd.data_[0];
            return;
        case drivers::graphics_driver_set_brush_color: {
            auto c = [](u64 w) { return static_cast<u32>(static_cast<s32>(w & 0xFFFFFFFF)) & 0xFF; };
            brush = c(cmd.data_[0]) | (c(cmd.data_[0] >> 32) << 8) | (c(cmd.data_[1]) << 16) |
                    (c(cmd.data_[1] >> 32) << 24);
            return;
        }
        case drivers::graphics_driver_draw_rectangle: {
            rectangles.emplace_back(bound, brush);
            fill(rect(unpack2(cmd.data_[0]), unpack2(cmd.data_[1])), brush);
            return;
        }
        case drivers::graphics_driver_clear:
            if (cmd.data_[3] & 1) {
                if (bitmap *b = get(bound)) {
                    std::fill(b->pixels.begin(), b->pixels.end(), 0u);
                }
            }
            return;
        case drivers::graphics_driver_draw_bitmap:
            draws.push_back({cmd.data_[0], bound, rect(unpack2(cmd.data_[2]), unpack2(cmd.data_[3])),
                             rect(unpack2(cmd.data_[4]), unpack2(cmd.data_[5]))});
            blit(draws.back(), (cmd.data_[7] & 0xFFFFFFFF) == 0);
            return;
        case drivers::graphics_driver_read_bitmap: {
            bitmap *b = get(cmd.data_[0]);
            const vec2 size = unpack2(cmd.data_[2]);
            auto *out = reinterpret_cast<u8 *>(cmd.data_[4]);
            if (b && cmd.data_[3] == 32 && size.x <= b->size.x && size.y <= b->size.y) {
                for (s32 y = 0; y < size.y; ++y) {
                    std::memcpy(out + static_cast<std::size_t>(y) * size.x * 4, &b->pixels[y * b->size.x],
                                static_cast<std::size_t>(size.x) * 4);
                }
                complete_status(cmd.status_, 1, nullptr);
            } else {
                complete_status(cmd.status_, 0, nullptr);
            }
            return;
        }
        case drivers::graphics_driver_set_feature:
        case drivers::graphics_driver_set_texture_filter:
        case drivers::graphics_driver_blend_formula:
        case drivers::graphics_driver_clip_bitmap_rect:
        case drivers::graphics_driver_clip_bitmap_region:
            return;
        default:
            break;
        }
        recording_driver::dispatch(cmd);
    }

    bitmap *get(u64 handle) {
        auto it = bitmaps.find(handle);
        return it == bitmaps.end() ? nullptr : &it->second;
    }

private:
    static vec2 unpack2(u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); }

    // A 32-bit source drawn unturned lands pixel for pixel, nearest scaled.
    void blit(const draw &d, bool unturned) {
        bitmap *from = get(d.bitmap);
        bitmap *to = get(d.target);
        if (!from || !to || from->bpp != 32 || !unturned || d.source.size.x <= 0 || d.source.size.y <= 0) {
            return;
        }
        const rect &dst = d.destination;
        for (s32 y = std::max(dst.top.y, 0); y < std::min(dst.top.y + dst.size.y, to->size.y); ++y) {
            for (s32 x = std::max(dst.top.x, 0); x < std::min(dst.top.x + dst.size.x, to->size.x); ++x) {
                const s32 sx = d.source.top.x + (x - dst.top.x) * d.source.size.x / dst.size.x;
                const s32 sy = d.source.top.y + (y - dst.top.y) * d.source.size.y / dst.size.y;
                if (sx >= 0 && sy >= 0 && sx < from->size.x && sy < from->size.y) {
                    to->pixels[static_cast<std::size_t>(y) * to->size.x + x] =
                        from->pixels[static_cast<std::size_t>(sy) * from->size.x + sx];
                }
            }
        }
    }

    void fill(const rect &r, u32 colour) {
        bitmap *b = get(bound);
        if (!b) {
            return;
        }
        for (s32 y = std::max(r.top.y, 0); y < std::min(r.top.y + r.size.y, b->size.y); ++y) {
            for (s32 x = std::max(r.top.x, 0); x < std::min(r.top.x + r.size.x, b->size.x); ++x) {
                b->pixels[static_cast<std::size_t>(y) * b->size.x + x] = colour;
            }
        }
    }
};

// The firmware's window-server settings file on a ROM drive Z: (product
// "XY-01"), as every device has one: the screens of the servers made in the
// worlds here are 240 x 320 unless a world gives other settings.
inline constexpr const char *portrait_wsini = "SCR_WIDTH1 240\nSCR_HEIGHT1 320\n";

struct settings_rom_drive {
    test::scratch_folder dir;
    std::shared_ptr<abstract_file_system> rom;

    // Mounts Z: into io; a null text leaves the file out.
    settings_rom_drive(io_system &io, epocver ver, const char *wsini = portrait_wsini) {
        rom = create_rom_filesystem(nullptr, nullptr, ver, "XY-01");
        io.add_filesystem(rom);
        io.set_product_code("XY-01");
        // The ROM drive's files sit in a folder named after the product code.
        std::filesystem::create_directories(dir.file("z/xy-01/system/data"));
        if (wsini) {
            std::ofstream(dir.file("z/xy-01/system/data/wsini.ini"), std::ios::binary) << wsini;
        }
        EXPECT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, drive_attr_internal | drive_attr_write_protected,
                                           host_path(dir.file("z"))));
    }
};

// A file system of that drive alone, for a kernel that has no other.
struct settings_io {
    io_system io;
    settings_rom_drive drive;

    settings_io(kernel_system *kern, int version, const char *wsini = portrait_wsini)
        : drive(io, static_cast<epocver>(version), wsini) {
        kern->set_io_system(&io);
    }
};

// The worlds' screens compose as those up to epoc81a do, without
// flicker-free redraw or the off-screen blit that the settings turn on for
// later versions: what a test draws reaches the screen bitmap at once.
inline void compose_directly(window_server *ws) {
    for (epoc::screen *scr = ws ? ws->get_screens() : nullptr; scr; scr = scr->next) {
        scr->config.flicker_free_redraw = false;
        scr->config.blt_offscreen_bitmap = false;
    }
}

struct window_world {
    config::state settings;
    ntimer timing{484000000};
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    mem::settings mem_conf;
    std::unique_ptr<mem::memory_system_impl> mem;
    std::unique_ptr<kernel_system> kern;
    // What the servers' screens are made from; a world may give its own.
    std::unique_ptr<settings_io> screens;
    u64 now = 0;

    // With a CPU (the JIT) when asked and there is one here; cpu stays null
    // otherwise.
    explicit window_world(int version = 12, bool with_cpu = false) {
        // The test drives the clock: an idle scheduler must not wait for it.
        settings.cpu_load_save = false;
        timing.clock()->stop();
        timing.clock()->set_frozen_microseconds(0);
        if (with_cpu) {
            monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
            cpu = monitor ? arm::create_core(monitor.get(), arm_emulator_dynarmic) : nullptr;
        }
        mem = std::make_unique<mem::memory_system_impl>(monitor.get(), &mem_conf, mem::mem_model_type_multiple,
                                                        version <= 6);
        if (cpu) {
            mem->get_mmu(cpu.get());
        }
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(mem.get());
        kern->set_epoc_version(version);
        screens = std::make_unique<settings_io>(kern.get(), version);
    }

    ~window_world() {
        timing.stop();
        // The servers made here find no driver while the kernel goes: the
        // drivers they were given may be gone already.
        tearing_down = true;
        kern.reset();
    }

    window_world(const window_world &) = delete;
    window_world &operator=(const window_world &) = delete;

    // A server whose graphics driver is whatever *driver points to then.
    window_server *make_server(drivers::graphics_driver *const *driver) {
        window_server *ws = kern->create<window_server>(nullptr, [this, driver]() {
            return tearing_down ? nullptr : *driver;
        });
        compose_directly(ws);
        return ws;
    }
    bool tearing_down = false;

    // Moves the clock on and runs the events that became due.
    void advance(u64 us) {
        now += us;
        timing.clock()->set_frozen_microseconds(now);
        timing.advance();
    }

    void next_redraw() { advance(window_server::redraw_interval_us); }
};

// A screen of one mode, as a settings file would describe it.
inline epoc::config::screen one_mode(vec2 size, epoc::display_mode display, epoc::display_mode fb) {
    epoc::config::screen conf;
    epoc::config::screen_mode m;
    m.mode_number = 1;
    m.size = size;
    m.display_mode = display;
    m.fb_display_mode = fb;
    m.valid = true;
    conf.modes.push_back(m);
    return conf;
}

// A screen with its own buffer chunk, sized as the window server sizes it.
struct buffer_screen {
    window_world &world;
    epoc::screen scr;
    kernel::chunk *chunk = nullptr;

    buffer_screen(window_world &w, const epoc::config::screen &conf, u32 min_width = 0, u32 bytes = 0)
        : world(w),
          scr(0, conf) {
        scr.min_buffer_width = min_width;
        const vec2 s = scr.size();
        const u32 size = bytes ? bytes : static_cast<u32>((s.x + 100) * s.y * 4);
        chunk = w.kern->create<kernel::chunk>(w.kern->get_memory_system(), nullptr, "ScreenBuffer0", 0, size, size,
                                              prot::read_write, kernel::chunk_type::normal,
                                              kernel::chunk_access::io_mapping, kernel::chunk_attrib::none, 0xFF);
        scr.screen_buffer_chunk = chunk;
        scr.reset_framebuffer_tracking();
    }

    // A composed bitmap of the mode's size made by the driver.
    void compose_into(drivers::graphics_driver &driver) {
        const vec2 size = scr.bitmap_size();
        scr.use_bitmap(&driver, drivers::create_bitmap(&driver, size, 32, 24), size);
    }

    // As its callers do: under the kernel lock, when one is given, and the
    // screen mutex, which it lets go while the driver makes the bitmap.
    void present(drivers::graphics_driver *driver, kernel_system *kern, const rect *rects = nullptr, u32 count = 0) {
        std::unique_lock<std::mutex> kernel_guard;
        if (kern) {
            kernel_guard = std::unique_lock<std::mutex>(kern->kern_lock);
        }
        const std::lock_guard<std::mutex> guard(scr.screen_mutex);
        scr.present_framebuffer(driver, kern, rects, count);
    }

    u8 *row(int y) { return scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * scr.screen_buffer_byte_width(scr.fb_mode); }
};

// A 32-bit bitmap of one pixel held on the host: the record the bitmap cache
// keys a slot by, and the memory it uploads from.
struct host_pixel_bitmap {
    epoc::bitwise_bitmap record;
    u32 pixel = 0;

    host_pixel_bitmap() {
        record.uid = epoc::bitmap_uid;
        record.header.header_len = 40;
        record.header.bitmap_size = 44;
        record.header.width = record.header.height = 1;
        record.header.bit_per_pixels = 32;
        record.byte_width = 4;
        record.settings_.set_initial_display_mode(epoc::display_mode_color16ma);
    }
    epoc::bitmap_memory memory() {
        epoc::bitmap_memory m;
        m.object = &record;
        m.fields = record;
        m.data = reinterpret_cast<u8 *>(&pixel);
        m.data_size = 4;
        return m;
    }
};

// A guest command buffer as the client library writes it: a 32-bit header
// (opcode, bit 15 when a handle follows, data length in the high half), the
// handle, then the data.
struct command_buffer {
    std::vector<u8> bytes;

    // A command that names its object.
    command_buffer &to(u32 handle, u16 op, const std::vector<u8> &data = {}) {
        return header(op | 0x8000u | (static_cast<u32>(data.size()) << 16)).word(handle).append(data);
    }
    // A command for the object of the command before it.
    command_buffer &same(u16 op, const std::vector<u8> &data = {}) {
        return header(op | (static_cast<u32>(data.size()) << 16)).append(data);
    }
    command_buffer &header(u32 value) { return word(value); }
    command_buffer &word(u32 value) {
        const u8 *p = reinterpret_cast<const u8 *>(&value);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    command_buffer &append(const std::vector<u8> &data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }

    // Little-endian words as command data.
    template <typename... W>
    static std::vector<u8> words(W... values) {
        std::vector<u8> out;
        for (const u32 v : {static_cast<u32>(values)...}) {
            const u8 *p = reinterpret_cast<const u8 *>(&v);
            out.insert(out.end(), p, p + 4);
        }
        return out;
    }
};

// Pixel i of the guest buffer holds a value of its own.
inline u32 pattern(u32 i) { return (i * 2654435761u) ^ 0x5A5A5A5Au; }

inline void fill_pattern(epoc::screen &scr) {
    const int w = scr.current_mode().size.x;
    const int h = scr.current_mode().size.y;
    const int stride = scr.screen_buffer_byte_width();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const u32 v = pattern(static_cast<u32>(y * w + x));
            std::memcpy(scr.screen_buffer_ptr() + y * stride + x * 4, &v, 4);
        }
    }
}

// One batch as one message of client's; the status word it left, which holds
// 0x7EADBEEF until something completes the message.
inline s32 run_batch(kernel::test::kernel_harness &h, epoc::window_server_client &client, ipc_msg &msg,
                     const std::vector<u8> &bytes) {
    std::vector<u8> copy = bytes;
    std::vector<ws_cmd> cmds;
    EXPECT_TRUE(epoc::split_command_buffer(copy.data(), copy.size(), cmds));
    const address status = msg.request_sts;
    h.mem.set_word(status, 0x7EADBEEF);
    service::ipc_context ctx(nullptr, &msg);
    ctx.auto_release = false;
    client.execute_commands(ctx, cmds);
    return static_cast<s32>(h.mem.word(status));
}

// A window server over a kernel harness with one client session: a process
// and thread of its own, running, and one message whose status word is at
// status_at.
struct session_world {
    test::log_capture logs;
    kernel::test::kernel_harness h;
    settings_io screens;
    recording_driver driver;
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    std::unique_ptr<ipc_msg> msg;
    std::unique_ptr<epoc::window_server_client> client;

    explicit session_world(int os = 12, epoc::version version = {1, 0, 152}, address status_at = 0x10100,
                           tavrin::system *sys = nullptr)
        : h(os)
        , screens(h.kern.get(), os) {
        ws = h.kern->create<window_server>(sys, [this]() { return drv; });
        compose_directly(ws);
        pr = h.make_process("Client");
        thr = h.keep(h.make_thread(pr, "Main"));
        h.run_as(thr);
        msg = std::make_unique<ipc_msg>(thr);
        msg->request_sts = status_at;
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, thr, version);
    }

    // The client goes first: its objects still reach into the server. The
    // server finds no driver once the world goes.
    ~session_world() {
        client.reset();
        drv = nullptr;
        // Before the file system it was given goes.
        h.timing.stop();
        h.kern.reset();
    }

    session_world(const session_world &) = delete;
    session_world &operator=(const session_world &) = delete;

    s32 run(const std::vector<u8> &bytes) { return run_batch(h, *client, *msg, bytes); }
    s32 run(const command_buffer &buffer) { return run(buffer.bytes); }
};

} // namespace tavrin::window_test
