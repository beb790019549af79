// Codec throughput, each printed as a ratio to a peer measured in the same run.
#include <common/buffer.h>
#include <common/bytepair.h>
#include <common/deflate.h>
#include <common/rle.h>

#include "support/bytepair_encoder.h"
#include "support/deflate_encoder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Output size of one iteration, 1,048,576 bytes. The size checks, the ratios and the _1MiB names
// all rest on it.
constexpr std::size_t corpus_size = 1 << 20;

// Code-like words and English text, from a fixed generator.
const std::vector<u8> &corpus() {
    // Built on the first call and kept for the whole run, so all the encoders and memcpy work from
    // the same bytes.
    static const std::vector<u8> data = [] {
        static const char *code[] = {"int ", "return ", "if (", ") {\n", "    ", "for (u32 i = 0; i < n; i++) ",
                                     "const ", "auto ", "nullptr", "->", "size()", "};\n", "0x", "std::vector<u8> ",
                                     "// ", "else ", "++", " == ", "LOG_ERROR(common, \"", "\");\n"};
        static const char *text[] = {"the ", "window ", "holds ", "of ", "and ", "a ", "page ", "is ", "compressed ",
                                     "bytes ", "to ", "in ", "stream ", "which ", "reader ", "first ", ". ", ", "};
        std::vector<u8> out;
        // The fixed seed and the wrap of u32 arithmetic give the same bytes on each run. The first
        // next() returns 54236, and 54236 % 4 is 0, so the corpus opens with a stretch of English
        // text.
        u32 state = 12345;
        auto next = [&]() {
            state = state * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a few steps (the lowest one just
            // alternates), so the upper 16 are used; the callers take small remainders, which
            // would show that pattern.
            return state >> 16;
        };
        while (out.size() < corpus_size) {
            // Three of four remainders choose code. The choice holds for the next 40 words, so the
            // two kinds come in stretches and are not mixed word by word.
            const bool is_code = (next() % 4) != 0;
            for (int i = 0; i < 40; i++) {
                const char *w = is_code ? code[next() % std::size(code)] : text[next() % std::size(text)];
                out.insert(out.end(), w, w + std::strlen(w));
            }
            // About one stretch in 16 ends with a byte of any value, which need not belong to
            // either word list.
            if (next() % 16 == 0) {
                out.push_back(static_cast<u8>(next()));
            }
        }
        // The loop adds whole stretches and so runs past the target; the cut brings the size to
        // exactly corpus_size, perhaps in the middle of a word.
        out.resize(corpus_size);
        return out;
    }();
    return data;
}

// One buffer shared by the benchmarks and overwritten on each iteration. The vector is zero-filled
// when first asked for, which the callers do before their timed loop, so the allocation is not
// measured.
std::vector<u8> &output() {
    static std::vector<u8> out(corpus_size + 4096);
    return out;
}

// Works in builds with NDEBUG too, where an assert would vanish. It is also called inside timed
// loops, where a passing check costs one comparison.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "bench set-up failed: %s\n", what);
        std::abort();
    }
}

void bm_memcpy(benchmark::State &state) {
    const auto &in = corpus();
    auto &out = output();
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // Makes the compiler assume that memory is read here; without it the repeated copies could
        // be dropped as dead stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * in.size()));
}

void bm_symbian_inflate(benchmark::State &state) {
    // Static because the library may call this function several times while it looks for an
    // iteration count; the corpus is compressed once, ahead of the timed loop.
    static const std::vector<u8> packed = test::symbian_deflate(corpus());
    auto &out = output();
    for (auto _ : state) {
        // The reader's length is in bits, hence the factor 8. Reader and inflater are made anew on
        // each iteration, so init is part of the measured time, just as inflateInit is on the zlib
        // side.
        flate::bit_input bits(packed.data(), static_cast<s32>(packed.size() * 8), 0);
        flate::inflater inf(bits);
        inf.init();
        check(inf.read(out.data(), corpus_size) == corpus_size, "symbian inflate size");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * corpus_size));
}

void bm_zlib_inflate(benchmark::State &state) {
    static const std::vector<u8> packed = [] {
        // compressBound gives the worst-case size. compress2 then replaces it with the real one,
        // and the vector is cut to that so no trailing bytes are fed to inflate.
        uLongf size = compressBound(corpus_size);
        std::vector<u8> out(size);
        check(compress2(out.data(), &size, corpus().data(), corpus_size, 6) == Z_OK, "zlib compress");
        out.resize(size);
        return out;
    }();
    auto &out = output();
    for (auto _ : state) {
        // Zeroing leaves the allocator hooks null, which tells zlib to use its own; inflateInit
        // reads them.
        z_stream z{};
        inflateInit(&z);
        z.next_in = const_cast<Bytef *>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = out.data();
        z.avail_out = corpus_size;
        // All the input and all the room are given at once, so a single call must finish.
        // Z_STREAM_END also means the stream's checksum matched, so zlib's time includes computing
        // it.
        check(inflate(&z, Z_FINISH) == Z_STREAM_END, "zlib inflate");
        inflateEnd(&z);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * corpus_size));
}

const std::vector<std::vector<u8>> &bytepair_pages() {
    static const std::vector<std::vector<u8>> pages = [] {
        std::vector<std::vector<u8>> out;
        // Each page is compressed on its own and read at full length, so bytepair_page_size must
        // divide corpus_size; otherwise the last page would run past the corpus.
        for (std::size_t at = 0; at < corpus_size; at += common::bytepair_page_size) {
            out.push_back(test::bytepair_compress_page(corpus().data() + at, common::bytepair_page_size));
        }
        return out;
    }();
    return pages;
}

// `decode` is the decoder picked for this CPU or the portable one.
template <s32 (*decode)(void *, u32, const void *, u32)>
void bm_bytepair_pages(benchmark::State &state) {
    const auto &pages = bytepair_pages();
    auto &out = output();
    for (auto _ : state) {
        u8 *dest = out.data();
        for (const auto &p : pages) {
            // The result is the number of bytes written, so pages land end to end. A page that
            // decodes short, or fails with a negative result, shifts all that follow and shows up
            // in the check after the loop.
            dest += decode(dest, common::bytepair_page_size, p.data(), static_cast<u32>(p.size()));
        }
        check(dest == out.data() + corpus_size, "byte-pair size");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * corpus_size));
}

// Each N is a separate instantiation with its own static packed data, so the 16 and 32 bit runs do
// not share a compressed stream.
template <int N>
void bm_rle_buffer(benchmark::State &state) {
    static const std::vector<u8> packed = [] {
        common::ro_buf_stream in(corpus().data(), corpus_size);
        common::wo_growable_buf_stream out;
        u64 size = 0;
        check(common::compress_rle<N>(&in, &out, size), "rle compress");
        // Held in a local so that both iterators below come from the same string.
        const std::string s = out.content();
        return std::vector<u8>(s.begin(), s.end());
    }();
    auto &out = output();
    for (auto _ : state) {
        // In: the room in the output; out: the bytes produced. It has to be set again for each
        // iteration.
        u64 size = corpus_size;
        common::decompress_rle_fast_route<N>(packed.data(), packed.size(), out.data(), size);
        check(size == corpus_size, "rle size");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * corpus_size));
}

// Keeps each benchmark's time per iteration while printing as usual.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    // Aggregate rows such as mean or median are left out of the map. When a benchmark is repeated,
    // the last repetition replaces the earlier ones.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The accumulated time is in seconds over all iterations, whatever display unit
                // was registered, so main can divide bytes by it directly.
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("memcpy_1MiB", bm_memcpy)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("symbian_inflate_1MiB", bm_symbian_inflate)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("zlib_inflate_1MiB", bm_zlib_inflate)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("bytepair_pages_1MiB", bm_bytepair_pages<common::bytepair_decompress>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("bytepair_pages_portable_1MiB",
                                 bm_bytepair_pages<common::bytepair_decompress_portable>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rle16_buffer_1MiB", bm_rle_buffer<16>)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("rle32_buffer_1MiB", bm_rle_buffer<32>)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Subject and peer are looked up by name and must match the registered strings exactly; a name
    // with no match makes its row disappear without a message.
    const struct {
        const char *subject;
        const char *peer;
        const char *label;
    } pairs[] = {
        {"symbian_inflate_1MiB", "zlib_inflate_1MiB", "Symbian deflate inflation vs zlib inflate"},
        {"bytepair_pages_1MiB", "memcpy_1MiB", "byte-pair page decompression vs memcpy"},
        {"bytepair_pages_portable_1MiB", "memcpy_1MiB", "byte-pair, portable build, vs memcpy"},
        {"rle16_buffer_1MiB", "memcpy_1MiB", "RLE buffer route, 16 bpp, vs memcpy"},
        {"rle32_buffer_1MiB", "memcpy_1MiB", "RLE buffer route, 32 bpp, vs memcpy"},
    };
    // Every subject decodes corpus_size bytes; GB/s are decimal (10^9 bytes).
    std::printf("\nThroughput ratios (subject / peer, same output size, same run):\n");
    for (const auto &p : pairs) {
        const auto s = reporter.seconds.find(p.subject);
        const auto q = reporter.seconds.find(p.peer);
        if (s == reporter.seconds.end() || q == reporter.seconds.end() || s->second <= 0) {
            continue; // filtered out
        }
        // Both sides yield the same number of bytes, so the throughput ratio is peer time over
        // subject time. A subject at 2 ms against a peer at 1 ms prints 0.500, with 0.52 GB/s vs
        // 1.05 GB/s.
        std::printf("  %-46s %8.3f  (%.2f GB/s vs %.2f GB/s)\n", p.label, q->second / s->second,
                    corpus_size / s->second / 1e9, corpus_size / q->second / 1e9);
    }
    return 0;
}
