// Heap word, counters and the instruction-memory barrier with its dumps, over
// flat memory and a core that records the ranges it is told to discard.
#include "support/harness.h"
#include "support/mock_core.h"

#include <common/log.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/memory_calls.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrin::kernel {
namespace {

namespace fs = std::filesystem;

// Stands in for the real core's cache work: a barrier only appends its start and size to the list.
// Entries pile up until a test clears them, so a total taken at the end of a test covers all the
// barriers it ran.
struct recording_core : test::mock_core {
    std::vector<std::pair<u32, std::size_t>> discarded;
    void imb_range(u32 address, std::size_t size) override { discarded.emplace_back(address, size); }
};

// The defaulted comparison lets a test compare whole vectors of calls, which checks count, order
// and arguments in one go. The process is compared by pointer.
struct barrier_call {
    process *pr;
    u32 address;
    std::size_t size;
    bool operator==(const barrier_call &) const = default;
};

// The kernel is handed raw pointers to settings, timing, core and mem, so those must outlive it.
// Tests change settings through the same pointer after SetUp, and the next barrier has to see the
// change.
class svc_memory_calls_test : public ::testing::Test {
protected:
    config::state settings;
    ntimer timing{484000000};
    recording_core core;
    test::flat_guest_memory mem;
    std::unique_ptr<kernel_system> kern;
    process *pr = nullptr;
    thread *main = nullptr;
    // Filled by the callback that SetUp registers, one entry for each time the kernel calls it.
    // The discard list in the core is separate, because a barrier can discard without running
    // callbacks.
    std::vector<barrier_call> barriers;
    std::ostringstream log_out;
    fs::path data_dir;

    // Inside the mapped range 0x10000 to 0x1FFFF, with 0xE000 bytes left up to its end. Larger
    // sizes from here start on mapped memory and run off it.
    static constexpr address code = 0x12000;
    static constexpr address word_at = 0x11000;

    void SetUp() override {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        // Message text alone, with no time or level in front, so tests can search for exact
        // wording.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();

        kern = std::make_unique<kernel_system>(&timing, &core, &settings);
        kern->install_memory(&mem);
        kern->set_epoc_version(12);
        // The first address past the mapping is 0x20000. The tests for straddling and unmapped
        // ranges depend on that edge.
        mem.map(0x10000, 0x10000);
        pr = kern->create<process>(&mem, "app", u"", u"");
        main = kern->create<thread>(&mem, &timing, pr, access_type::local_access, "main", 0x10000, 0x1000, 0x1000,
                                    0x100000, false, 0, 0, 0);
        auto *sched = kern->get_thread_scheduler();
        // The heap calls take no thread argument and work on the current one, so main has to be
        // made ready and switched in before any test body runs.
        sched->dewait(main);
        sched->switch_context(sched->current_thread(), main);
        ASSERT_EQ(kern->crr_thread(), main);
        kern->register_imb_range_callback(
            [this](process *p, u32 a, std::size_t s) { barriers.push_back({p, a, s}); });

        // Process id and test name together keep test processes running side by side out of each
        // other's folders. The path is only computed here; leftovers under it are removed, and
        // creating it is left to the dump code or the test.
        data_dir = fs::temp_directory_path() / ("tavrin-imb-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data_dir);
    }

    void TearDown() override {
        // The timer stops first, then the kernel goes while the objects it points to still exist.
        // The logger goes last of all: its sink refers to log_out, so a global logger left behind
        // would write to a dead stream after the fixture is destroyed.
        timing.stop();
        kern.reset();
        fs::remove_all(data_dir);
        log::spd_logger.reset();
        log::filterings.reset();
    }

    // Returns all text since SetUp or since the last time a test emptied log_out, so an old
    // message can satisfy a later search unless the stream is cleared in between.
    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }

    fs::path dump_dir() const { return data_dir / "cache" / "imb-dumps"; }

    // A missing folder gives an empty list instead of an exception, because the iterator reports
    // through ec. Every entry counts, symbolic links and files with other names included, and the
    // order is whatever the file system gives.
    std::vector<fs::path> dumps() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(dump_dir(), ec), end; !ec && it != end; it.increment(ec)) {
            out.push_back(it->path());
        }
        return out;
    }

    // Both settings are needed: the switch turns dumping on and the data folder says where the
    // files go. The last step of the refusal test clears the folder but leaves the switch on.
    void enable_dumps() {
        settings.dump_imb_range_code = true;
        settings.data_storage = host_path(data_dir.string());
    }

    static std::string file_bytes(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(svc_memory_calls_test, heap_word_switches_and_warns_when_empty) {
    EXPECT_EQ(epoc::heap(kern.get()).ptr_address, 0u);
    EXPECT_NE(log_text().find("Allocator is not available."), std::string::npos);

    // The call returns the word it replaces. The chain here is 0, then 0x400010, while 0x500020
    // stays in place as the current heap.
    EXPECT_EQ(epoc::heap_switch(kern.get(), 0x400010).ptr_address, 0u) << "a new thread has no heap";
    EXPECT_EQ(epoc::heap(kern.get()).ptr_address, 0x400010u);
    EXPECT_EQ(main->local_data.heap, 0x400010u);
    EXPECT_EQ(epoc::heap_switch(kern.get(), 0x500020).ptr_address, 0x400010u);
    EXPECT_EQ(epoc::heap(kern.get()).ptr_address, 0x500020u);

    // heap_created only logs, with the address first.
    log_out.str("");
    epoc::svc::handler_map handlers;
    epoc::svc::add_memory_handlers(handlers);
    // The logged line shows the register roles: R0 is the maximum size, R1 the allocated size and
    // R2 the address.
    core.set_reg(0, 0x100000);
    core.set_reg(1, 0x2000);
    core.set_reg(2, 0x600000);
    handlers.at("heap_created").func(kern.get(), pr, &core);
    EXPECT_EQ(core.get_reg(0), 0x100000u) << "no result is written";
    EXPECT_NE(log_text().find("New heap created at address = 0x600000, allocated size = 0x2000, max size = 0x100000"),
              std::string::npos);
    // The announced heap at 0x600000 does not become the thread's heap; only the switch call
    // changes that word.
    EXPECT_EQ(main->local_data.heap, 0x500020u);
}

// Both families return the value from before the change. The locked pair takes a host pointer and
// changes any value, while the safe pair takes a guest address and leaves zero and negative counts
// alone.
TEST_F(svc_memory_calls_test, locked_counters_wrap_and_safe_counters_stop_at_zero) {
    struct locked_case {
        int start;
        bool inc;
        int result;
        int after;
    };
    const locked_case locked[] = {
        {INT_MAX, true, INT_MAX, INT_MIN}, {0, false, 0, -1}, {5, true, 5, 6}, {INT_MIN, false, INT_MIN, INT_MAX}};
    for (const auto &c : locked) {
        SCOPED_TRACE(c.start);
        // An odd address: the bridge hands such words over unaligned.
        alignas(4) u8 buffer[8] = {};
        // The buffer is aligned to 4, so one byte in is certain to be misaligned, and bytes 1 to 4
        // still fit in the 8. The test itself goes through memcpy because a plain int access there
        // would be undefined.
        int *word = reinterpret_cast<int *>(buffer + 1);
        std::memcpy(word, &c.start, 4);
        EXPECT_EQ(c.inc ? epoc::locked_inc_32(kern.get(), word) : epoc::locked_dec_32(kern.get(), word), c.result);
        int after;
        std::memcpy(&after, word, 4);
        EXPECT_EQ(after, c.after);
    }
    // A null word gives 0, the same answer as a counter that held 0, so a caller cannot tell the
    // two apart by the result.
    EXPECT_EQ(epoc::locked_inc_32(kern.get(), nullptr), 0);
    EXPECT_EQ(epoc::locked_dec_32(kern.get(), nullptr), 0);

    struct safe_case {
        int start;
        bool inc;
        int after;
    };
    // Zero is final: {0, true, 0} shows that an increment does not revive a released count. Only
    // positive values change, and there is no upper stop, so INT_MAX goes to INT_MIN and is then
    // stuck as a negative.
    const safe_case safe[] = {{5, true, 6}, {5, false, 4}, {1, false, 0}, {0, true, 0},
                              {0, false, 0}, {-3, true, -3}, {-3, false, -3}, {INT_MAX, true, INT_MIN}};
    for (const auto &c : safe) {
        SCOPED_TRACE(testing::Message() << c.start << (c.inc ? " inc" : " dec"));
        // Each case runs at 0x11000 and again at 0x111FF, which is odd, so the guest path has to
        // cope with unaligned words too.
        for (address at : {word_at, word_at + 0x1FFu}) {
            mem.set_word(at, static_cast<u32>(c.start));
            EXPECT_EQ(c.inc ? epoc::safe_inc_32(kern.get(), at) : epoc::safe_dec_32(kern.get(), at), c.start);
            EXPECT_EQ(static_cast<int>(mem.word(at)), c.after);
        }
    }
    // Unmapped, and straddling the end of the mapping: nothing read or written.
    EXPECT_EQ(epoc::safe_inc_32(kern.get(), 0x30000), 0);
    // Two bytes of this word are mapped and hold 5; the other two lie beyond 0x1FFFF. A result of
    // 5 would mean a partial read was taken as a count.
    mem.write(0x1FFFE, "\x05\x00", 2);
    EXPECT_EQ(epoc::safe_dec_32(kern.get(), 0x1FFFE), 0);
    EXPECT_EQ(epoc::safe_inc_32(kern.get(), 0), 0);
    EXPECT_EQ(epoc::superpage_config(kern.get()), 0u);
}

TEST_F(svc_memory_calls_test, barrier_runs_callbacks_up_to_one_mebibyte_and_always_discards) {
    struct imb_case {
        address at;
        u32 size;
        bool callbacks;
    };
    // The size limit is inclusive, and only the start address needs to be mapped: 0x12000 plus
    // 0x100000 ends far beyond 0x20000 and the callbacks still run. A size of zero also reaches
    // them.
    const imb_case cases[] = {
        {code, 0x100, true},
        {code, 0x100000, true},
        {code, 0x100001, false},
        {code, 0xFFFFFFFF, false},
        {0x30000, 0x100, false}, // unmapped
        {0, 0x100, false},
        {code, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.at << "+" << c.size);
        barriers.clear();
        core.discarded.clear();
        epoc::imb_range(kern.get(), c.at, c.size);
        ASSERT_EQ(core.discarded.size(), 1u);
        // The core gets the range exactly as given, neither clipped nor rounded, even for sizes
        // that are refused to the callbacks.
        EXPECT_EQ(core.discarded[0], (std::pair<u32, std::size_t>{c.at, c.size}));
        if (c.callbacks) {
            EXPECT_EQ(barriers, (std::vector<barrier_call>{{pr, c.at, c.size}}));
        } else {
            EXPECT_TRUE(barriers.empty());
        }
    }
}

TEST_F(svc_memory_calls_test, dump_goes_under_the_data_folder_with_the_range_bytes) {
    enable_dumps();
    std::vector<u8> bytes(0x1800);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes (3, 10, 17 and so
        // on), so a dump shifted by a few bytes would not match.
        bytes[i] = static_cast<u8>(i * 7 + 3);
    }
    mem.write(code + 0x10, bytes.data(), static_cast<u32>(bytes.size()));
    const fs::path cwd = fs::current_path();
    // Counted before and after the barrier to show that nothing is dropped into the current
    // folder.
    const auto cwd_entries = std::distance(fs::directory_iterator(cwd), fs::directory_iterator());

    epoc::imb_range(kern.get(), code + 0x10, 0x1800);
    auto files = dumps();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), 0x1800u);
    EXPECT_EQ(file_bytes(files[0]), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), cwd_entries);

    // A second dump never replaces the first; the name stays numeric.
    mem.write(code, "\x01\x02\x03\x04", 4);
    epoc::imb_range(kern.get(), code, 4);
    files = dumps();
    ASSERT_EQ(files.size(), 2u);
    for (const auto &f : files) {
        const std::string stem = f.stem().string();
        EXPECT_FALSE(stem.empty());
        EXPECT_EQ(stem.find_first_not_of("0123456789"), std::string::npos) << f;
    }
    // Directory order is not fixed, so the new dump is recognised by its size of 4 against 0x1800
    // for the first.
    const std::string second = file_bytes(files[0]).size() == 4 ? file_bytes(files[0]) : file_bytes(files[1]);
    EXPECT_EQ(second, std::string("\x01\x02\x03\x04", 4));

    // A name already taken by something else is stepped over, not followed.
    const fs::path taken = dump_dir() / "3.dump";
    // The link dangles on purpose: opening it for writing would create its target. Four entries
    // are then two earlier dumps, the link and the new file.
    fs::create_symlink(data_dir / "elsewhere", taken);
    epoc::imb_range(kern.get(), code, 8);
    EXPECT_EQ(dumps().size(), 4u);
    EXPECT_FALSE(fs::exists(data_dir / "elsewhere"));
}

TEST_F(svc_memory_calls_test, dumps_refused_when_unmapped_oversized_full_or_without_a_data_folder) {
    enable_dumps();
    // Over the end of the mapping: the barrier goes on, nothing is dumped.
    epoc::imb_range(kern.get(), 0x1F000, 0x2000);
    EXPECT_EQ(core.discarded.size(), 1u);
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_TRUE(dumps().empty());

    epoc::imb_range(kern.get(), 0x30000, 0x100);
    epoc::imb_range(kern.get(), code, 0x100001);
    EXPECT_TRUE(dumps().empty());

    // The folder holds its cap already.
    fs::create_directories(dump_dir());
    {
        std::ofstream(dump_dir() / "1.dump").put('x');
    }
    // Growing a one-byte file reaches the total without writing the data. With 0x10 bytes left, a
    // dump of 0x20 is refused and one of 0x10 fills the folder exactly.
    fs::resize_file(dump_dir() / "1.dump", epoc::imb_dump_total_cap - 0x10);
    epoc::imb_range(kern.get(), code, 0x20);
    EXPECT_EQ(dumps().size(), 1u);
    epoc::imb_range(kern.get(), code, 0x10);
    EXPECT_EQ(dumps().size(), 2u) << "a dump that just fits is written";
    fs::remove_all(dump_dir());

    // So does a folder with as many files as it may hold.
    fs::create_directories(dump_dir());
    for (u64 i = 0; i < epoc::imb_dump_count_cap; ++i) {
        // These files are empty and not named like dumps, so it is the number of entries that
        // stops the next dump, not their bytes or names.
        std::ofstream(dump_dir() / ("x" + std::to_string(i)));
    }
    epoc::imb_range(kern.get(), code, 0x10);
    EXPECT_EQ(dumps().size(), epoc::imb_dump_count_cap);
    fs::remove_all(dump_dir());

    // No data folder: nothing lands anywhere, the current folder included.
    settings.data_storage = host_path();
    const fs::path cwd = fs::current_path();
    const auto cwd_entries = std::distance(fs::directory_iterator(cwd), fs::directory_iterator());
    epoc::imb_range(kern.get(), code, 0x20);
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), cwd_entries);
    // One discard for each of the seven barriers above, refused dumps included.
    EXPECT_EQ(core.discarded.size(), 7u);
}

TEST_F(svc_memory_calls_test, registered_under_the_table_names) {
    epoc::svc::handler_map handlers;
    epoc::svc::add_memory_handlers(handlers);
    for (const char *name : {"chunk_new", "chunk_base", "chunk_size", "chunk_max_size", "chunk_bottom", "chunk_top",
                             "chunk_adjust", "heap", "heap_switch", "heap_created", "imb_range", "locked_inc_32",
                             "locked_dec_32", "safe_inc_32", "safe_dec_32", "superpage_config"}) {
        EXPECT_TRUE(handlers.count(name)) << name;
    }
    // The count catches an extra registration that the name list would miss, so a new handler
    // needs both changed.
    EXPECT_EQ(handlers.size(), 16u);

    // Through the bridge: safe_inc_32 gets R0 as a guest address, result in R0.
    mem.set_word(word_at, 9);
    core.set_reg(0, word_at);
    handlers.at("safe_inc_32").func(kern.get(), pr, &core);
    EXPECT_EQ(core.get_reg(0), 9u);
    EXPECT_EQ(mem.word(word_at), 10u);
}

} // namespace
} // namespace tavrin::kernel
