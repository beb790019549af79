// Appends of client vertex data to the vertex data pusher against memcpy of
// the same bytes into one warm buffer. Each frame pushes 2 MiB into a 4 MiB
// pusher, then flushes and rewinds outside the timed part; the staging block
// a slot re-allocates after its flush is part of the appends' cost.
#include "libraries/gles_shared/buffer_pusher.h"

#include "recording_graphics.h"

#include <drivers/graphics/cmd_builder.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace tavrin;

namespace {

constexpr u64 pusher_size = 0x400000;
constexpr u64 frame_bytes = 0x200000;
constexpr int frames = 200;

using clock_type = std::chrono::steady_clock;

double pusher_ns_per_byte(u64 block) {
    dispatch::test::recording_graphics driver;
    dispatch::graphics_buffer_pusher pusher;
    drivers::graphics_command_builder builder;
    pusher.initialize(pusher_size);
    const std::vector<u8> source(block, 0x5A);
    clock_type::duration spent{};
    u64 sink = 0;
    for (int f = 0; f < frames; ++f) {
        const auto start = clock_type::now();
        for (u64 done = 0; done < frame_bytes; done += block) {
            u64 offset = 0;
            sink += pusher.push_buffer(&driver, source.data(), block, offset).value_or(0) + offset;
        }
        spent += clock_type::now() - start;
        pusher.flush(builder);
        pusher.done_frame();
        drivers::command_list list = builder.take_command_list(); // frees the handed-over blocks
    }
    if (sink == 1) {
        std::printf(" ");
    }
    return std::chrono::duration<double, std::nano>(spent).count() / (double(frame_bytes) * frames);
}

double memcpy_ns_per_byte(u64 block) {
    std::vector<u8> target(pusher_size, 0);
    const std::vector<u8> source(block, 0x5A);
    clock_type::duration spent{};
    for (int f = 0; f < frames; ++f) {
        const auto start = clock_type::now();
        u64 at = 0;
        for (u64 done = 0; done < frame_bytes; done += block) {
            std::memcpy(target.data() + at, source.data(), block);
            at += (block + 3) & ~u64{3};
        }
        spent += clock_type::now() - start;
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return std::chrono::duration<double, std::nano>(spent).count() / (double(frame_bytes) * frames);
}

} // namespace

int main() {
    for (const u64 block : {u64{48}, u64{4096}}) {
        const double pushed = pusher_ns_per_byte(block);
        const double copied = memcpy_ns_per_byte(block);
        std::printf("vertex data pusher: %llu-byte appends %.3f ns/byte, memcpy %.3f ns/byte, ratio %.2f\n",
                    static_cast<unsigned long long>(block), pushed, copied, pushed / copied);
    }
    return 0;
}
