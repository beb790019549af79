// Recording commands through the builder, beside std::vector::push_back of
// the same 96-byte records.
#include <drivers/graphics/cmd_builder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
using clock_type = std::chrono::steady_clock;

// Each round records 200 lists of 10000 commands, 2,000,000 in total. The count must stay at least
// 1, because every variant reads the last record of its list.
constexpr int commands_per_list = 10000;
constexpr int lists_per_round = 200;
constexpr int rounds = 7;

// Volatile accesses can't be optimised away, so the last record's first word has to be produced
// for each list.
volatile u64 sink = 0;

// Puts x in the low half and y in the high half, so (4, 4) gives 0x0000000400000004. Casting
// through u32 first stops a negative x from sign-extending over y.
u64 vec2_word(s32 x, s32 y) {
    return static_cast<u32>(x) | (static_cast<u64>(static_cast<u32>(y)) << 32);
}

// Keeps the fastest round, since interruptions from the rest of the system can only add time.
template <typename F>
double best_seconds(F &&body) {
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const auto start = clock_type::now();
        body();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return best;
}

void record_with_builder() {
    graphics_command_builder builder;
    for (int l = 0; l < lists_per_round; l++) {
        for (int i = 0; i < commands_per_list; i++) {
            builder.draw_rectangle(rect(vec2(i, l), vec2(4, 4)));
        }
        // The builder is reused across lists, while each taken list is destroyed at the end of its
        // pass, inside the timed region.
        command_list list = builder.take_command_list();
        sink = sink + list.commands_[commands_per_list - 1].data_[0];
    }
}

command rectangle_record(int i, int l) {
    command cmd{};
    cmd.opcode_ = graphics_driver_draw_rectangle;
    cmd.data_[0] = vec2_word(i, l);
    cmd.data_[1] = vec2_word(4, 4);
    return cmd;
}

// One allocation per list, as the builder makes once it knows the size.
void record_with_reserved_vector() {
    for (int l = 0; l < lists_per_round; l++) {
        std::vector<command> list;
        // With the capacity set up front, no push_back below reallocates.
        list.reserve(commands_per_list);
        for (int i = 0; i < commands_per_list; i++) {
            list.push_back(rectangle_record(i, l));
        }
        sink = sink + list.back().data_[0];
    }
}

// Growing from empty each list.
void record_with_growing_vector() {
    for (int l = 0; l < lists_per_round; l++) {
        std::vector<command> list;
        for (int i = 0; i < commands_per_list; i++) {
            // Outgrowing the capacity reallocates and carries over the earlier records, and that
            // cost is timed too.
            list.push_back(rectangle_record(i, l));
        }
        sink = sink + list.back().data_[0];
    }
}
} // namespace

int main() {
    const double builder_time = best_seconds(record_with_builder);
    const double reserved_time = best_seconds(record_with_reserved_vector);
    const double growing_time = best_seconds(record_with_growing_vector);
    // Also the divisor for the per-command figures: 0.02 s over 2,000,000 commands prints as 10.00
    // ns.
    const double total = static_cast<double>(commands_per_list) * lists_per_round;

    std::printf("command recording: %d lists of %d 96-byte commands, best of %d rounds\n", lists_per_round,
        commands_per_list, rounds);
    std::printf("  builder (record, hand out, free):   %6.2f ns per command\n", builder_time / total * 1e9);
    std::printf("  vector::push_back, reserved:        %6.2f ns per command\n", reserved_time / total * 1e9);
    std::printf("  vector::push_back, growing:         %6.2f ns per command\n", growing_time / total * 1e9);
    // Below 1 means the builder was faster. The aim is only printed; the exit code is 0 whatever
    // the ratio.
    std::printf("builder / reserved vector: %.2f (aim: at most 1.5)\n", builder_time / reserved_time);
    std::printf("builder / growing vector:  %.2f\n", builder_time / growing_time);
    return 0;
}
