// DevSound over IPC, with both request numberings: the older phones keep an
// error request and answer buffer requests later, the newer send events
// through the client's message queue. Playback and recording go through the
// test audio driver; every descriptor has guard bytes after it.
#include "audio_world.h"

#include <services/audio/mmf/dev.h>

#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>
#include <map>
#include <string>

namespace tavrin::audio_test {
namespace {

// The constructor of dev_client compares against this: versions up to 12 use the older numbering
// and anything above it the newer.
constexpr int epoc94 = 12;
constexpr int epoc95 = 13;

enum class op {
    init0, init3, get_config, set_config, volume, set_volume, get_buffer, complete_error, play_init, record_init,
    play_data, stop, copy_fourcc_array, samples_played, get_recorded_buffer, types_count
};

// Maps an operation to its function number, the first column when a is true and the second
// otherwise: get_buffer is 19 or 55. A -1 marks an operation that numbering lacks, so tests must
// branch on a before using complete_error or get_recorded_buffer. An operation without a row makes
// at() throw.
int number(op o, bool a) {
    static const std::map<op, std::pair<int, int>> rows = {
        {op::init0, {0, 1}}, {op::init3, {3, 4}}, {op::get_config, {5, 6}}, {op::set_config, {6, 7}},
        {op::volume, {8, 9}}, {op::set_volume, {9, 10}}, {op::get_buffer, {19, 55}},
        {op::complete_error, {21, -1}}, {op::play_init, {25, 25}}, {op::record_init, {26, 26}},
        {op::play_data, {27, 27}}, {op::stop, {29, 29}}, {op::copy_fourcc_array, {40, 41}},
        {op::samples_played, {42, 43}}, {op::get_recorded_buffer, {-1, 56}}, {op::types_count, {38, 39}}};
    const auto &row = rows.at(o);
    return a ? row.first : row.second;
}

// A 1000 Hz tone at a rate of 8000 repeats every eight samples and peaks near 12000 at sample 2.
// The amplitude must stay within 32767, or the cast to s16 would not hold the value.
std::vector<s16> sine(std::size_t n, double freq, u32 rate, double amplitude = 12000.0) {
    std::vector<s16> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<s16>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
    }
    return out;
}

struct event {
    u32 kind;
    s32 error;
};

// A client with its own world, server and session. It hides the two numberings behind op, so that
// one test body can run against both and branch only where the behaviour differs.
struct dev_client {
    audio_world w;
    bool a;
    service::mmf_dev_server *svr;
    service::session *ss;
    kernel::msg_queue *queue = nullptr;
    u32 queue_handle = 0;

    explicit dev_client(int version, bool report_underflow = false)
        : w(version, report_underflow)
        , a(version <= epoc94) {
        // The lambda keeps this pointer to reach the driver, so a dev_client must stay where it
        // was built for as long as its server is in use.
        svr = w.kern->create<service::mmf_dev_server>(nullptr, [this] { return &w.audio; });
        ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
        // Only the newer numbering reports through a queue. For the older one the pointer stays
        // null and the handle 0, which events() and init() accept.
        if (!a) {
            std::tie(queue, queue_handle) = w.make_queue();
        }
    }

    service::mmf_dev_server_session *session() { return svr->session<service::mmf_dev_server_session>(ss->unique_id()); }

    // The slot picks the status word the answer goes to. A request that may stay pending needs a
    // slot of its own, or a later call in the default slot would overwrite its status; the tests
    // use 1 and 2 for buffers and 5 for the error request.
    s32 call(op o, const ipc_arg &args, u32 slot = 0) { return w.call(ss, number(o, a), args, slot); }

    u32 settings_des(s32 mode = 0, u32 type = 0) {
        epoc::mmf_dev_sound_proxy_settings s{};
        s.mode = mode;
        s.data_type = type;
        return w.des_record(s);
    }

    // Giving a data type selects init3 and leaving it out selects init0, with 0 in the type field.
    // queue_override exists so that a test can send a handle that names no queue.
    s32 init(s32 mode, std::optional<u32> type = std::nullopt, std::optional<u32> queue_override = std::nullopt) {
        const u32 des = settings_des(mode, type.value_or(0));
        const u32 handle = queue_override.value_or(queue_handle);
        return call(type ? op::init3 : op::init0,
            ipc_arg(0, static_cast<s32>(w.at(des)), static_cast<s32>(handle),
                arg_flags(1, type_des8) | arg_flags(2, type_value)));
    }

    // Four words, or five with the newer numbering's extra word in front.
    u32 record_size() const { return a ? 16 : 20; }
    // An empty hardware buffer record for a buffer request.
    u32 hw_des() { return w.des_buf(nullptr, 0, record_size()); }
    // Returns the status straight after the call: pending if the server kept the request,
    // otherwise a handle, 0 or an error. The record goes in argument 2.
    s32 get_buffer(u32 des, u32 slot) {
        return call(op::get_buffer, ipc_arg(0, 0, static_cast<s32>(w.at(des)), arg_flags(2, type_des8)), slot);
    }
    // Fields of a record the server wrote: buffer size, last, request size, chunk op.
    std::array<u32, 4> hw(u32 des) {
        // Skips the newer record's leading word so that both layouts give the same four values.
        // The fields start at des + 8 for the older form and at des + 12 for the newer.
        const u32 skip = a ? 0 : 4;
        std::array<u32, 4> out{};
        for (u32 i = 0; i < 4; ++i) {
            out[i] = w.word(des + 8 + skip + 4 * i);
        }
        return out;
    }
    // Recording from `source`, started: the chunk and its first block queued.
    void start_recording(const std::vector<s16> &source) {
        // The source is set before the stream exists, so the first pushed input already comes from
        // it.
        w.audio.set_input_source(source);
        EXPECT_EQ(init(epoc::mmf_state_recording), 0);
        EXPECT_EQ(call(op::record_init, ipc_arg(0, 0)), 0);
    }
    s32 set_config(u32 rate_bit, u32 channels) {
        epoc::mmf_dev_sound_proxy_settings s{};
        s.config = {rate_bit, 2, channels, 0};
        const u32 des = w.des_record(s);
        return call(op::set_config, ipc_arg(0, static_cast<s32>(w.at(des)), arg_flags(1, type_des8)));
    }
    // Builds the buffer record a client sends back: size, last flag, size again and 0, with an
    // extra 0 in front for the newer layout. The samples are not in it; they must already be in
    // the shared chunk.
    s32 play_data(u32 size, bool last) {
        std::vector<u32> words = {size, last ? 1u : 0u, size, 0};
        if (!a) {
            words.insert(words.begin(), 0);
        }
        const u32 des = w.des_const(words.data(), static_cast<u32>(words.size() * 4));
        return call(op::play_data, ipc_arg(0, static_cast<s32>(w.at(des)), arg_flags(1, type_des8)));
    }

    kernel::chunk *chunk_of(u32 handle) {
        return epoc::svc::object_of<kernel::chunk>(w.kern.get(), handle, w.thr);
    }

    // Empties the queue as it reads, so an event is returned only once. A bare call therefore
    // serves to discard what came before, and a loop that tests events().empty() uses up the event
    // that ends it. Without a queue the result is empty.
    std::vector<event> events() {
        std::vector<event> out;
        epoc::mmf_dev_sound_queue_item item{};
        while (queue && queue->receive(&item, sizeof(item))) {
            EXPECT_EQ(item.header_size, 16u);
            EXPECT_EQ(item.header_max, 16u);
            out.push_back({item.request_kind, item.error});
        }
        return out;
    }
};

class dev_numbering : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(versions, dev_numbering, ::testing::Values(epoc94, epoc95),
    [](const auto &info) { return info.param == epoc94 ? std::string("epoc94") : std::string("epoc95"); });

// Follows one block through the whole path: initialise, get the shared chunk, write a tone into
// it, play it as the last block, and check both how the end is reported and what reached the
// driver.
TEST_P(dev_numbering, a_block_in_the_chunk_plays_and_the_last_one_ends_playback_with_underflow) {
    dev_client c(GetParam());
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    // The newer numbering reports the outcome of the initialisation as event 18, beside the answer
    // 0 that both give.
    if (!c.a) {
        const auto ev = c.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, 18u);
        EXPECT_EQ(ev[0].error, 0);
    }
    if (c.a) {
        EXPECT_EQ(static_cast<u32>(c.call(op::complete_error, ipc_arg(0, 0), 5)), pending);
    }

    // The newer proxy gets its buffer at once; the older when playback starts.
    const u32 first = c.hw_des();
    const s32 asked = c.get_buffer(first, 1);
    // Only the older numbering is checked for pending here. In both cases the handle is read from
    // slot 1 after play_init, when the older request must have been answered too.
    if (c.a) {
        EXPECT_EQ(static_cast<u32>(asked), pending);
    }
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    const s32 handle = c.w.status(1);
    ASSERT_GT(handle, 0);
    // The last value is the chunk operation: 1 tells the client that a chunk handle comes with
    // this answer. The 4096 bytes match the size committed for the chunk.
    EXPECT_EQ(c.hw(first), (std::array<u32, 4>{4096, 0, 4096, 1}));
    EXPECT_EQ(c.w.buf_length(first), c.record_size());
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->name(), "MMFBufferDevChunk" + std::to_string(c.session()->unique_id()));
    EXPECT_EQ(chunk->committed(), 4096u);
    if (!c.a) {
        const auto ev = c.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, 19u);
    }

    // The same chunk again: no handle, chunk operation 0.
    const u32 second = c.hw_des();
    if (!c.a) {
        EXPECT_EQ(c.get_buffer(second, 2), 0);
        EXPECT_EQ(c.hw(second), (std::array<u32, 4>{4096, 0, 4096, 0}));
    }

    // 2048 samples of two bytes fill the 4096-byte chunk exactly.
    const std::vector<s16> block = sine(2048, 1000.0, 8000);
    std::memcpy(chunk->host_base(), block.data(), 4096);
    ASSERT_EQ(c.play_data(4096, true), 0);
    // The limit of 64 pulls turns a playback that never ends into a failed check below instead of
    // a hang.
    for (int pull = 0; pull < 64 && c.session()->active_mode() != epoc::mmf_state_idle; ++pull) {
        c.w.audio.pull(256);
    }
    EXPECT_EQ(c.session()->active_mode(), epoc::mmf_state_idle);
    // The end arrives as -10 either way: in the error request kept in slot 5, or in the last
    // event, of kind 21.
    if (c.a) {
        EXPECT_EQ(c.w.status(5), -10);
    } else {
        const auto ev = c.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().kind, 21u);
        EXPECT_EQ(ev.back().error, -10);
    }
    std::vector<s16> heard = c.w.audio.last_output()->take_heard();
    // Skips silence the driver may have played before the block. The tone's own first sample is 0
    // and is skipped with it, so 2047 samples remain, still more than the 2000 compared.
    std::size_t first_sound = 0;
    while (first_sound < heard.size() && heard[first_sound] == 0) {
        ++first_sound;
    }
    ASSERT_GE(heard.size(), first_sound + 2000);
    const std::vector<s16> played(heard.begin() + static_cast<std::ptrdiff_t>(first_sound),
        heard.begin() + static_cast<std::ptrdiff_t>(first_sound + 2000));
    // Measures how much of the sound is the 1000 Hz tone rather than comparing samples, so a
    // change of level does not matter. The 2000 samples hold 250 whole periods at 8000.
    EXPECT_GT(drivers::test::goertzel_ratio(played, 8000, 1000.0), 0.9);
    EXPECT_TRUE(c.w.guards_intact());
}

// The order differs between the numberings: the older client asks for a buffer before recording
// starts and is answered when a block is full, while the newer one waits for event 20 and then
// fetches the block.
TEST_P(dev_numbering, recording_fills_the_chunk_from_the_driver_input_and_hands_it_over) {
    dev_client c(GetParam());
    const std::vector<s16> recorded = sine(4096, 500.0, 8000);
    c.w.audio.set_input_source(recorded);
    ASSERT_EQ(c.init(epoc::mmf_state_recording), 0);
    // Discards the event of the initialisation, so that the first one seen after the pushes is
    // about a recorded block.
    c.events();
    const u32 des = c.hw_des();
    if (c.a) {
        EXPECT_EQ(static_cast<u32>(c.get_buffer(des, 1)), pending);
    }
    ASSERT_EQ(c.call(op::record_init, ipc_arg(0, 0)), 0);
    for (int push = 0; push < 16; ++push) {
        c.w.audio.push_input(256);
    }
    s32 handle = 0;
    if (c.a) {
        handle = c.w.status(1);
        EXPECT_EQ(c.hw(des)[3], 1u);
    } else {
        const auto ev = c.events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.front().kind, 20u);
        const u32 rec = c.hw_des();
        handle = c.call(op::get_recorded_buffer, ipc_arg(0, 0, static_cast<s32>(c.w.at(rec)), arg_flags(2, type_des8)));
        EXPECT_EQ(c.hw(rec), (std::array<u32, 4>{4096, 0, 4096, 1}));
        // Given once; afterwards operation 0.
        const u32 again = c.hw_des();
        EXPECT_EQ(c.call(op::get_recorded_buffer,
                      ipc_arg(0, 0, static_cast<s32>(c.w.at(again)), arg_flags(2, type_des8))),
            0);
        EXPECT_EQ(c.hw(again)[3], 0u);
    }
    ASSERT_GT(handle, 0);
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    std::vector<s16> in_chunk(2048);
    std::memcpy(in_chunk.data(), chunk->host_base(), 4096);
    // Exact equality: the samples must arrive unchanged, and the block must still be the first one
    // although pushing went on after it was full.
    EXPECT_EQ(in_chunk, std::vector<s16>(recorded.begin(), recorded.begin() + 2048));
    EXPECT_EQ(c.call(op::stop, ipc_arg(0, 0)), 0);
    EXPECT_TRUE(c.w.guards_intact());
}

// A larger buffer replaces the chunk: the block queued for the old one is
// dropped with it (it was written through the old chunk's host address,
// after the chunk was gone), and recording goes on into the new chunk.
TEST(mmf_dev, a_replaced_chunk_takes_its_queued_recording_with_it) {
    dev_client c(epoc95);
    // The block checked below takes 8192 of these samples, so the source is long enough for two of
    // that size.
    const std::vector<s16> recorded = sine(16384, 500.0, 44100);
    c.start_recording(recorded);
    // Comes after recording has started, so a block is already queued for the small chunk when the
    // buffer size becomes 16384.
    ASSERT_EQ(c.set_config(32, 2), 0);
    ASSERT_EQ(c.session()->buffer_size(), 16384u);
    // Function 28 is called by its number because op has no entry for it.
    ASSERT_EQ(c.w.call(c.ss, 28, ipc_arg(0, 0)), 0) << "record_data: the next block, into a larger chunk";
    c.events();
    // The queue was emptied just before, so the loop stops at the first event the new block
    // causes; the limit of eight pushes keeps it finite.
    for (int push = 0; push < 8 && c.events().empty(); ++push) {
        c.w.audio.push_input(1024);
    }
    const u32 rec = c.hw_des();
    const s32 handle =
        c.call(op::get_recorded_buffer, ipc_arg(0, 0, static_cast<s32>(c.w.at(rec)), arg_flags(2, type_des8)));
    ASSERT_GT(handle, 0);
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    // The handle must lead to memory that holds the whole larger block, since 16384 bytes are
    // copied from it next.
    ASSERT_GE(chunk->committed(), 16384u);
    std::vector<s16> in_chunk(8192);
    std::memcpy(in_chunk.data(), chunk->host_base(), 16384);
    EXPECT_EQ(in_chunk, std::vector<s16>(recorded.begin(), recorded.begin() + 8192))
        << "the new chunk's block starts where recording started";
    EXPECT_EQ(c.call(op::stop, ipc_arg(0, 0)), 0);
}

TEST_P(dev_numbering, initialise_refuses_bad_modes_queues_and_data_types) {
    {
        dev_client c(GetParam());
        EXPECT_EQ(c.init(4), -5);
        // A refused mode must leave no stream behind.
        EXPECT_EQ(c.session()->stream(), nullptr);
        // No settings descriptor at all.
        EXPECT_EQ(c.call(op::init0, ipc_arg(0, 0, 0)), -6);
    }
    // Runs for the newer numbering only, since the older one is given no queue handle to get
    // wrong.
    if (GetParam() >= epoc95) {
        dev_client c(GetParam());
        EXPECT_EQ(c.init(epoc::mmf_state_playing, std::nullopt, 0x1234u), -8);
        EXPECT_EQ(c.session()->stream(), nullptr);
    }
    {
        dev_client c(GetParam());
        // A data type the decoding stream cannot take.
        const s32 answer = c.init(epoc::mmf_state_playing, 0x41414141u);
        // The same refusal travels by two routes: the older numbering answers -2 directly, while
        // the newer answers 0 and puts the -2 in event 18. A caller that looked only at the newer
        // answer would take the initialisation as done.
        if (c.a) {
            EXPECT_EQ(answer, -2);
        } else {
            EXPECT_EQ(answer, 0);
            const auto ev = c.events();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].kind, 18u);
            EXPECT_EQ(ev[0].error, -2);
        }
    }
}

// Buffer sizes do not simply follow the channel count: rate bit 32 gives 16384 for two channels
// but 12288 for one. The value 0x30 has two bits set and gets 2048, as rate bit 1 does.
TEST(mmf_dev, set_config_sizes_the_buffer_by_rate_and_channels) {
    struct row {
        u32 rate_bit;
        u32 channels;
        u32 buffer;
    };
    const row rows[] = {{32, 2, 16384}, {1, 1, 2048}, {4, 1, 4096}, {1024, 2, 16384}, {32, 1, 12288}, {0x30, 1, 2048}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "rate bit " << r.rate_bit << ", " << r.channels << " channels");
        dev_client c(epoc95);
        epoc::mmf_dev_sound_proxy_settings s{};
        s.config = {r.rate_bit, 2, r.channels, 0};
        const u32 des = c.w.des_record(s);
        const ipc_arg set_args(0, static_cast<s32>(c.w.at(des)), arg_flags(1, type_des8));
        // The same request is sent before and after the initialisation, so the -18 can only come
        // from the missing stream.
        EXPECT_EQ(c.call(op::set_config, set_args), -18) << "no stream yet";
        ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
        ASSERT_EQ(c.call(op::set_config, set_args), 0);
        const u32 out = c.settings_des();
        ASSERT_EQ(c.call(op::get_config, ipc_arg(0, 0, static_cast<s32>(c.w.at(out)), arg_flags(2, type_des8))), 0);
        const auto got = c.w.read_buf<epoc::mmf_dev_sound_proxy_settings>(out);
        EXPECT_EQ(got.config.buffer_size, r.buffer);
        // Checks that the rate reached the stream itself and was not just stored for get_config.
        EXPECT_EQ(c.session()->stream()->sample_rate(), epoc::freq_enum_to_number(r.rate_bit));
        EXPECT_TRUE(c.w.guards_intact());
    }
}

// A stream's ring and queue are charged to the client: past its budget the
// initialisation answers -4 (through the event queue where there is one),
// a recording stream, which holds less, still fits, and the session's end
// gives the charge back.
TEST_P(dev_numbering, an_initialisation_past_the_budget_answers_no_memory) {
    dev_client c(GetParam());
    const u64 output_bytes = drivers::dsp_stream_fixed_bytes(false);
    const u64 input_bytes = drivers::dsp_stream_fixed_bytes(true);
    // The first limit is one byte less than a playback stream needs, so the playback request below
    // fails by the smallest possible amount.
    c.w.kern->host_memory().set_limits({output_bytes - 1, 4 * output_bytes});
    // Asks the kernel again at each use, so the checks see the charge at that moment.
    const auto held = [&] { return c.w.kern->host_memory_account(c.w.pr)->held(); };
    const s32 answer = c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc);
    if (c.a) {
        EXPECT_EQ(answer, -4);
    } else {
        EXPECT_EQ(answer, 0);
        const std::vector<event> events = c.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].error, -4);
    }
    EXPECT_EQ(c.session()->stream(), nullptr);
    // A failed initialisation must leave nothing charged, or the recording request after it would
    // start with less than the full budget.
    EXPECT_EQ(held(), 0u);
    ASSERT_EQ(c.init(epoc::mmf_state_recording), 0);
    EXPECT_NE(c.session()->stream(), nullptr);
    EXPECT_EQ(held(), input_bytes);
    c.w.call(c.ss, -2, ipc_arg(0, 0)); // the client's disconnect
    EXPECT_EQ(held(), 0u);
}

// Asking for -3 keeps 0, 42 keeps 10, and 7 is inside the range and stays.
TEST(mmf_dev, volume_is_limited_to_zero_to_ten) {
    const std::pair<s32, s32> rows[] = {{-3, 0}, {7, 7}, {42, 10}};
    dev_client c(epoc95);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    for (const auto &[asked, kept] : rows) {
        epoc::mmf_dev_sound_proxy_settings s{};
        s.volume = asked;
        const u32 des = c.w.des_record(s);
        ASSERT_EQ(c.call(op::set_volume, ipc_arg(0, static_cast<s32>(c.w.at(des)), arg_flags(1, type_des8))), 0);
        // A fresh record whose volume is 0, so the 7 and the 10 read back must have come from the
        // server.
        const u32 out = c.settings_des();
        ASSERT_EQ(c.call(op::volume, ipc_arg(0, 0, static_cast<s32>(c.w.at(out)), arg_flags(2, type_des8))), 0);
        EXPECT_EQ(c.w.read_buf<epoc::mmf_dev_sound_proxy_settings>(out).volume, kept) << "asked " << asked;
    }
}

TEST(mmf_dev, hostile_records_neither_overrun_their_descriptors_nor_the_chunk) {
    dev_client c(epoc95);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    // A record descriptor too small for the 20-byte record: nothing written.
    const u32 small = c.w.des_buf(nullptr, 0, 8);
    // The handle is given even though the record does not fit; the descriptor's length must stay
    // 0, which shows that no part of the record was written.
    const s32 handle = c.get_buffer(small, 1);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(c.w.buf_length(small), 0u);
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    // A block larger than the chunk is refused.
    EXPECT_EQ(c.play_data(4096 + 1, false), -6);
    // The largest positive s32, which must be refused by the same rule as a size one byte too
    // large.
    EXPECT_EQ(c.play_data(0x7FFFFFFF, false), -6);
    // A second buffer request while one waits: -8 (the first is answered here,
    // so keep one waiting on the older numbering).
    {
        dev_client old(epoc94);
        ASSERT_EQ(old.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
        // Stays pending because playback has not started on this client, which is what makes the
        // second request a duplicate. The two use different slots so that both answers can be told
        // apart.
        EXPECT_EQ(static_cast<u32>(old.get_buffer(old.hw_des(), 1)), pending);
        EXPECT_EQ(old.get_buffer(old.hw_des(), 2), -8);
        EXPECT_TRUE(old.w.guards_intact());
    }
    // The type list is written only once it was asked for.
    const u32 list = c.w.des_buf(nullptr, 0, 20);
    // The list has room for 20 bytes and the call answers 0, yet nothing is written because
    // types_count has not been called on this session.
    ASSERT_EQ(c.call(op::copy_fourcc_array, ipc_arg(0, 0, static_cast<s32>(c.w.at(list)), arg_flags(2, type_des8))), 0);
    EXPECT_EQ(c.w.buf_length(list), 0u);
    const u32 count = c.w.des_buf(nullptr, 0, 4);
    ASSERT_EQ(c.call(op::types_count, ipc_arg(0, 0, static_cast<s32>(c.w.at(count)), arg_flags(2, type_des8))), 0);
    // Five types of four bytes each would fill 20 bytes, so the 12-byte buffer that follows takes
    // only three.
    EXPECT_EQ(c.w.read_buf<u32>(count), 5u);
    // Room for three codes of five: cut, not overrun.
    const u32 cut = c.w.des_buf(nullptr, 0, 12);
    ASSERT_EQ(c.call(op::copy_fourcc_array, ipc_arg(0, 0, static_cast<s32>(c.w.at(cut)), arg_flags(2, type_des8))), 0);
    EXPECT_EQ(c.w.buf_length(cut), 12u);
    EXPECT_EQ(c.w.read_buf<u32>(cut), drivers::pcm8_fourcc);
    EXPECT_TRUE(c.w.guards_intact());
}

// No block is ever played here, so the end has to come from time passing alone.
TEST(mmf_dev, a_starved_playback_ends_once_through_the_underflow_event) {
    dev_client c(epoc95, true);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    ASSERT_GT(c.get_buffer(c.hw_des(), 1), 0);
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    // Clears the events of the setup, so the checks below see only those caused by advancing the
    // clock.
    c.events();
    c.w.advance(50000);
    EXPECT_TRUE(c.events().empty()) << "too early";
    // Brings the total to 110000. The first check at 50000 saw nothing, so the end must fall
    // between the two.
    c.w.advance(60000);
    const auto ev = c.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, 21u);
    EXPECT_EQ(ev[0].error, -10);
    // A long further wait shows that the underflow is reported once and not repeated while the
    // stream is idle.
    c.w.advance(500000);
    EXPECT_TRUE(c.events().empty()) << "ended twice";
    EXPECT_EQ(c.session()->active_mode(), epoc::mmf_state_idle);
}

// The driver pulls by itself while the test keeps sending blocks, so the playback ends while both
// sides are at work.
TEST(mmf_dev, the_stop_from_inside_the_audio_callback_races_nothing) {
    dev_client c(epoc95);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    const s32 handle = c.get_buffer(c.hw_des(), 1);
    ASSERT_GT(handle, 0);
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    const std::vector<s16> block = sine(2048, 1000.0, 8000);
    std::memcpy(chunk->host_base(), block.data(), 4096);
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    c.w.audio.start_pulling(64, 512, 300);
    // Twenty blocks are queued from the same chunk contents, and only the last, round 19, carries
    // the last flag that ends the playback.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(c.play_data(4096, round == 19), 0);
    }
    bool ended = false;
    for (int wait = 0; wait < 10000 && !ended; ++wait) {
        // The sleep comes before the lock is taken, and the guard is released at the end of each
        // turn, so the audio side can get kern_lock between checks. With 10000 turns of a
        // millisecond the wait lasts at least ten seconds before it gives up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
        ended = c.session()->active_mode() == epoc::mmf_state_idle;
    }
    // Called while the lock is not held; the guard for reading the events is taken only after the
    // pulling has been stopped.
    c.w.audio.stop_pulling();
    EXPECT_TRUE(ended);
    const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
    const auto ev = c.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, 21u);
    EXPECT_EQ(ev.back().error, -10);
}

} // namespace
} // namespace tavrin::audio_test

namespace tavrin::audio_test {
namespace {

// Saves or loads the session through one archive. The rewind puts both directions at the start, so
// a load reads back what the save wrote. The tests hold kern_lock around the loads.
void snapshot(service::mmf_dev_server_session *ss, kernel::state_archive &ar, bool load) {
    ar.set_loading(load);
    ar.rewind();
    ss->snapshot_state(ar);
}

TEST(mmf_dev_state, restore_brings_back_configuration_and_the_kept_requests) {
    dev_client c(epoc94);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    // Gives the state to be saved a 16384-byte buffer, different from the 4096 a new stream starts
    // with, so the restored value can be recognised.
    ASSERT_EQ(c.set_config(32, 2), 0);
    EXPECT_EQ(static_cast<u32>(c.call(op::complete_error, ipc_arg(0, 0), 5)), pending);
    const u32 record = c.hw_des();
    EXPECT_EQ(static_cast<u32>(c.get_buffer(record, 1)), pending);

    kernel::state_archive ar;
    snapshot(c.session(), ar, false);
    // Both kept requests cancelled and the configuration changed after the save.
    EXPECT_EQ(c.w.call(c.ss, 20, ipc_arg(0, 0)), 0);
    EXPECT_EQ(c.w.call(c.ss, 22, ipc_arg(0, 0)), 0);
    // Between them the two cancel calls answer both kept requests with -3, so the session holds
    // neither of them when the state is loaded.
    EXPECT_EQ(c.w.status(1), -3);
    EXPECT_EQ(c.w.status(5), -3);
    ASSERT_EQ(c.set_config(1, 1), 0);
    // Status words lie eight bytes apart, so these are slots 1 and 5. The archive holds the
    // session's state and not the guest's memory, so the test puts both words back to pending
    // itself.
    c.w.put(1 * 8, pending);
    c.w.put(5 * 8, pending);

    {
        const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
        snapshot(c.session(), ar, true);
    }
    // Asked for after the load, so the checks are made on the stream the session has now.
    drivers::dsp_stream *stream = c.session()->stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->format(), drivers::pcm16_fourcc);
    // Rate bit 32 stands for 44100; the change to rate bit 1 and one channel made after the save
    // must be gone.
    EXPECT_EQ(stream->sample_rate(), 44100u);
    EXPECT_EQ(stream->channels(), 2u);
    EXPECT_EQ(c.session()->buffer_size(), 16384u);

    // The restored buffer request is answered when playback starts, with a
    // chunk of the restored size; the error request ends it.
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    const s32 handle = c.w.status(1);
    ASSERT_GT(handle, 0);
    // The record's place in guest memory was part of the kept request, so the answer must arrive
    // in the descriptor given before the save.
    EXPECT_EQ(c.hw(record), (std::array<u32, 4>{16384, 0, 16384, 1}));
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    // 8192 samples of two bytes fill the restored 16384-byte buffer.
    const std::vector<s16> block = sine(8192, 1000.0, 44100);
    std::memcpy(chunk->host_base(), block.data(), 16384);
    ASSERT_EQ(c.play_data(16384, true), 0);
    for (int pull = 0; pull < 64 && c.session()->active_mode() != epoc::mmf_state_idle; ++pull) {
        c.w.audio.pull(512);
    }
    EXPECT_EQ(c.w.status(5), -10);
    EXPECT_TRUE(c.w.guards_intact());
}

// Blocks queued for recording after a save were for a chunk of another
// time: a load drops them, and the restored recording fills the chunk its
// state names.
TEST(mmf_dev_state, a_restored_recording_fills_the_chunk_of_the_restored_state) {
    dev_client c(epoc95);
    const std::vector<s16> recorded = sine(16384, 500.0, 8000);
    c.start_recording(recorded);
    // 2048 samples are one full block of 4096 bytes, enough to produce the first event.
    c.w.audio.push_input(2048);
    ASSERT_FALSE(c.events().empty()) << "the first block is in";
    const u32 rec = c.hw_des();
    const s32 handle =
        c.call(op::get_recorded_buffer, ipc_arg(0, 0, static_cast<s32>(c.w.at(rec)), arg_flags(2, type_des8)));
    ASSERT_GT(handle, 0) << "the guest holds the saved chunk";
    kernel::chunk *saved_chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(saved_chunk, nullptr);
    kernel::state_archive ar;
    snapshot(c.session(), ar, false);

    // After the save the next block goes to a larger chunk.
    ASSERT_EQ(c.set_config(32, 2), 0);
    ASSERT_EQ(c.w.call(c.ss, 28, ipc_arg(0, 0)), 0);
    // Clears the block recorded before the save. Without this the old samples would still be there
    // and the comparison at the end would pass even if nothing was recorded after the load.
    std::memset(saved_chunk->host_base(), 0, 4096);
    {
        const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
        snapshot(c.session(), ar, true);
    }
    c.events();
    for (int push = 0; push < 8 && c.events().empty(); ++push) {
        c.w.audio.push_input(1024);
    }
    std::vector<s16> in_chunk(2048);
    std::memcpy(in_chunk.data(), saved_chunk->host_base(), 4096);
    // The expected samples are again the first of the source, because the restored stream reads
    // its input from the beginning.
    EXPECT_EQ(in_chunk, std::vector<s16>(recorded.begin(), recorded.begin() + 2048))
        << "the restored stream records into the restored chunk";
    EXPECT_EQ(c.call(op::stop, ipc_arg(0, 0)), 0);
}

TEST(mmf_dev_state, restore_brings_back_a_playing_stream_and_its_counters) {
    dev_client c(epoc95);
    ASSERT_EQ(c.init(epoc::mmf_state_playing, drivers::pcm16_fourcc), 0);
    const s32 handle = c.get_buffer(c.hw_des(), 1);
    ASSERT_GT(handle, 0);
    kernel::chunk *chunk = c.chunk_of(static_cast<u32>(handle));
    ASSERT_NE(chunk, nullptr);
    const std::vector<s16> block = sine(2048, 1000.0, 8000);
    std::memcpy(chunk->host_base(), block.data(), 4096);
    ASSERT_EQ(c.call(op::play_init, ipc_arg(0, 0)), 0);
    ASSERT_EQ(c.play_data(4096, false), 0);
    // Plays only part of the 2048-sample block, so the state is saved in the middle of it.
    c.w.audio.pull(512);
    const u64 played = c.session()->stream()->samples_played();
    ASSERT_GT(played, 0u);

    kernel::state_archive ar;
    snapshot(c.session(), ar, false);
    c.w.audio.pull(512);
    // Makes sure the counter has moved on since the save; otherwise finding the old value after
    // the load would prove nothing.
    ASSERT_GT(c.session()->stream()->samples_played(), played);
    {
        const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
        snapshot(c.session(), ar, true);
    }
    // The session returns the general stream type, and the playing state checked below needs the
    // output stream. The cast also shows that the load made a playback stream and not a recording
    // one.
    auto *out = dynamic_cast<drivers::dsp_output_stream *>(c.session()->stream());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->samples_played(), played);
    EXPECT_TRUE(out->is_playing());
    // This test never sets a volume, so 5 is the level the stream had from its initialisation.
    EXPECT_EQ(out->volume(), 5u);
    EXPECT_EQ(c.session()->active_mode(), epoc::mmf_state_playing);
    // The chunk is the one the guest holds: the next block plays from it.
    EXPECT_EQ(c.play_data(4096, false), 0);
}

} // namespace
} // namespace tavrin::audio_test
