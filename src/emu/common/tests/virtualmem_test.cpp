/*
 * Checks reserving, committing, protecting, filling and file mapping of memory against what the
 * host really grants. Tests reserve pages through reservation, change them through the functions
 * under test, and then touch them through access_probe, which turns a fault into a false answer.
 * Where the letters of the mapping matter, as for execute permission, they are read from
 * /proc/self/maps. The probe shares its jump buffer and flag across the process, so it is meant
 * for one thread at a time. File tests work in a temporary directory that is removed afterwards.
 */
#include <common/filled_pages.h>
#include <common/path.h>
#include <common/virtualmem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Probes page access by touching memory under a fault handler, so the tests
// check what the host really grants rather than what we asked for.
sigjmp_buf probe_jump;
// Read inside a signal handler, hence this type. Set only around a probing access, so that other
// faults are not mistaken for a probe result.
volatile sig_atomic_t probing = 0;

// Jumps back into the running probe. A fault outside a probe aborts, because returning from the
// handler would run the faulting instruction again without end.
void probe_handler(int) {
    if (probing) {
        siglongjmp(probe_jump, 1);
    }
    std::abort();
}

// Holds the fault handlers for its lifetime and puts the previous ones back at the end. Objects
// should nest, since each restores what it found.
class access_probe {
    struct sigaction old_segv_ {};
    struct sigaction old_bus_ {};

public:
    access_probe() {
        struct sigaction sa {};
        sa.sa_handler = probe_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv_);
        // A bad access to a mapping can also arrive as SIGBUS, for example past the end of a
        // mapped file.
        sigaction(SIGBUS, &sa, &old_bus_);
    }
    ~access_probe() {
        sigaction(SIGSEGV, &old_segv_, nullptr);
        sigaction(SIGBUS, &old_bus_, nullptr);
    }

    // sigsetjmp returns 0 when first called, and 1 when the handler jumps back to it after a
    // fault. Its second argument saves the signal mask: SIGSEGV is blocked while its handler runs,
    // and without restoring the mask the next probe's fault would kill the process.
    bool can_read(const void *p) {
        probing = 1;
        if (sigsetjmp(probe_jump, 1) != 0) {
            probing = 0;
            return false;
        }
        // volatile keeps the compiler from dropping a read whose value is not used.
        volatile u8 v = *static_cast<const volatile u8 *>(p);
        (void)v;
        probing = 0;
        return true;
    }

    // Writes back the byte it has just read, so a successful probe leaves the contents alone. It
    // therefore needs read access too.
    bool can_write(void *p) {
        probing = 1;
        if (sigsetjmp(probe_jump, 1) != 0) {
            probing = 0;
            return false;
        }
        auto *q = static_cast<volatile u8 *>(p);
        *q = *q;
        probing = 0;
        return true;
    }
};

// The permission letters ("rw-p") of the host mapping holding addr.
std::string mapping_permissions(const void *addr) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    while (std::getline(maps, line)) {
        unsigned long lo = 0;
        unsigned long hi = 0;
        // Four letters and the terminating zero, matching the %4s limit below.
        char perms[5] = {};
        // The end address is exclusive, so an address equal to hi belongs to the next mapping.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            return perms;
        }
    }
    // Empty when no mapping holds the address; callers check for a length of 4 before indexing.
    return {};
}

// Owns one reserved range and releases it at scope end. base is null when the reservation failed,
// which a test must check before using it.
struct reservation {
    std::size_t size;
    u8 *base;
    explicit reservation(std::size_t s)
        : size(s)
        , base(static_cast<u8 *>(common::map_memory(s))) {
    }
    ~reservation() {
        if (base) {
            common::unmap_memory(base, size);
        }
    }
};

std::filesystem::path make_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavrin_vm_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of templ. On
    // failure the empty path makes SetUp stop the test.
    const char *made = mkdtemp(templ.data());
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

class map_file_test : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }

    // The stream is closed when the function returns, so the bytes are in the file before the
    // caller maps it.
    host_path write_file(const std::string &name, const std::vector<u8> &bytes) {
        const auto p = dir / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return host_path(p.string());
    }

    static std::vector<u8> read_file(const host_path &p) {
        std::ifstream in(p.string(), std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace

TEST(virtualmem, reservation_starts_without_access_and_commit_covers_touched_pages) {
    const std::size_t ps = common::get_host_page_size();
    ASSERT_GT(ps, 0u);
    // A power of two has a single bit set, so ANDing it with itself less one gives 0.
    ASSERT_EQ(ps & (ps - 1), 0u);
    reservation r(ps * 4);
    ASSERT_NE(r.base, nullptr);
    access_probe probe;
    EXPECT_FALSE(probe.can_read(r.base));

    // A few bytes inside the first page open the whole of it, nothing more.
    ASSERT_TRUE(common::commit(r.base + 100, 10, prot::read_write));
    EXPECT_TRUE(probe.can_write(r.base));
    EXPECT_TRUE(probe.can_write(r.base + ps - 1));
    EXPECT_FALSE(probe.can_read(r.base + ps));

    // A range straddling a boundary takes both pages.
    ASSERT_TRUE(common::commit(r.base + 2 * ps - 1, 2, prot::read));
    // With 4096-byte pages the two bytes are at 8191 and 8192, the last of page 1 and the first of
    // page 2. Both pages open for reading and page 3 stays closed.
    EXPECT_TRUE(probe.can_read(r.base + ps));
    EXPECT_FALSE(probe.can_write(r.base + ps));
    EXPECT_TRUE(probe.can_read(r.base + 2 * ps));
    EXPECT_FALSE(probe.can_read(r.base + 3 * ps));
}

TEST(virtualmem, protection_table) {
    const std::size_t ps = common::get_host_page_size();
    reservation r(ps);
    ASSERT_NE(r.base, nullptr);
    access_probe probe;
    struct row {
        u32 p;
        bool ok;
        bool read;
        bool write;
    };
    const row rows[] = {
        {0, true, false, false}, {1, true, true, false},  {2, false, false, false}, {3, true, true, true},
        {4, true, false, false}, {5, true, true, false},  {6, false, false, false}, {7, true, true, true},
        {8, false, false, false}, {0xFFFFFFFF, false, false, false},
    };
    for (const auto &rw : rows) {
        // Closes the page before each row, so that a refused value has a known state to leave
        // behind and no access carries over from the row before.
        ASSERT_TRUE(common::commit(r.base, ps, prot::none));
        EXPECT_EQ(common::change_protection(r.base, ps, static_cast<prot>(rw.p)), rw.ok) << rw.p;
        // A refused value leaves the pages as they were (no access here).
        EXPECT_EQ(probe.can_read(r.base), rw.read) << rw.p;
        EXPECT_EQ(probe.can_write(r.base), rw.write) << rw.p;
        const std::string perms = mapping_permissions(r.base);
        ASSERT_EQ(perms.size(), 4u);
        // The third letter is the execute one; it stays '-' even for rows 4, 5 and 7, which ask
        // for execute.
        EXPECT_EQ(perms[2], '-') << "execute granted for " << rw.p;
    }
}

TEST(virtualmem, decommit_takes_only_whole_pages_and_keeps_contents) {
    const std::size_t ps = common::get_host_page_size();
    reservation r(ps * 4);
    ASSERT_NE(r.base, nullptr);
    access_probe probe;
    ASSERT_TRUE(common::commit(r.base, ps * 4, prot::read_write));
    std::memset(r.base, 0x5A, ps * 4);

    // No whole page inside: nothing changes, still success.
    EXPECT_TRUE(common::decommit(r.base + 100, ps + 100));
    // With 4096-byte pages the call above covers 100 to 4296, touching pages 0 and 1 but holding
    // neither whole, and this one stays inside page 0.
    EXPECT_TRUE(common::decommit(r.base + 100, 10));
    EXPECT_TRUE(probe.can_write(r.base));
    EXPECT_TRUE(probe.can_write(r.base + ps));

    // From an unaligned start, only pages wholly inside lose access.
    EXPECT_TRUE(common::decommit(r.base + 100, 3 * ps));
    // The range runs from 100 to 12388 with 4096-byte pages. Pages 1 and 2 lie wholly inside it;
    // pages 0 and 3 are only partly covered and stay open.
    EXPECT_TRUE(probe.can_read(r.base));
    EXPECT_FALSE(probe.can_read(r.base + ps));
    EXPECT_FALSE(probe.can_read(r.base + 2 * ps));
    EXPECT_TRUE(probe.can_read(r.base + 3 * ps));

    EXPECT_TRUE(common::decommit(r.base, 2 * ps));
    EXPECT_FALSE(probe.can_read(r.base));

    // Opens all pages again, including those decommitted above: losing access must not have lost
    // the bytes.
    ASSERT_TRUE(common::commit(r.base, ps * 4, prot::read));
    for (std::size_t i = 0; i < 4; i++) {
        EXPECT_EQ(r.base[i * ps + 7], 0x5A) << i;
    }
}

// A fill reads its byte from the first to the last byte of the range and
// nothing outside it, whatever the pages held; a page written afterwards is
// its own (no other fill, earlier or later, sees the write), keeps what was
// written over a decommit, and is never executable. Ranges
// of one page, under and over the size mapped from a source, and across
// more than one source.
TEST(virtualmem, fill_memory_reads_the_byte_and_writes_stay_private) {
    const std::size_t ps = common::get_host_page_size();
    const auto all = [](const u8 *from, std::size_t n, u8 b) {
        return std::all_of(from, from + n, [b](u8 v) { return v == b; });
    };
    for (const std::size_t pages : {std::size_t{1}, std::size_t{3}, (std::size_t{64} << 10) / ps + 1,
                                    (std::size_t{5} << 20) / (2 * ps)}) {
        SCOPED_TRACE(pages);
        const std::size_t size = pages * ps;
        // Two spare pages let the fill start and end in mid-page and still leave bytes after it
        // that must not change.
        reservation a(size + 2 * ps);
        reservation b(size + 2 * ps);
        ASSERT_TRUE(a.base && b.base);
        for (const reservation *r : {&a, &b}) {
            ASSERT_TRUE(common::commit(r->base, r->size, prot::read_write));
            // A known old value, different from the fill byte, shows both what the fill missed and
            // what it wrongly touched.
            std::memset(r->base, 0x11, r->size);
        }
        // From the middle of a page to the middle of another.
        ASSERT_TRUE(common::fill_memory(a.base + 100, size + ps, 0xCC, prot::read_write));
        EXPECT_TRUE(all(a.base, 100, 0x11));
        EXPECT_TRUE(all(a.base + 100, size + ps, 0xCC));
        // The fill ends at 100 + size + ps, so exactly ps - 100 bytes of the reservation remain.
        EXPECT_TRUE(all(a.base + 100 + size + ps, ps - 100, 0x11));

        a.base[ps + 5] = 0x42;
        a.base[ps + size / 2] = 0x43;
        // Same byte as in a, after a was written to: b must not show those writes. The write to b
        // that follows, at the same offset as one in a, checks the other direction.
        ASSERT_TRUE(common::fill_memory(b.base, b.size, 0xCC, prot::read_write));
        EXPECT_TRUE(all(b.base, b.size, 0xCC));
        b.base[ps + 5] = 0x44;
        EXPECT_EQ(a.base[ps + 5], 0x42);
        EXPECT_EQ(a.base[ps + size / 2], 0x43);
        EXPECT_EQ(a.base[ps + 6], 0xCC);

        ASSERT_TRUE(common::decommit(a.base, a.size));
        ASSERT_TRUE(common::commit(a.base, a.size, prot::read_write));
        EXPECT_EQ(a.base[ps + 5], 0x42);
        EXPECT_EQ(a.base[ps + 4], 0xCC);
        const std::string perms = mapping_permissions(b.base + ps);
        ASSERT_EQ(perms.size(), 4u);
        // The fourth letter is left out, so the check covers access only.
        EXPECT_EQ(perms.substr(0, 3), "rw-");

        // Filled again: the written page reads the byte once more.
        ASSERT_TRUE(common::fill_memory(b.base, b.size, 0x00, prot::read_write));
        EXPECT_TRUE(all(b.base, b.size, 0x00));
    }
}

// Only a few bytes get a source of their own (a guest picks its chunks'
// clear byte): any other is written, and reads the same.
TEST(virtualmem, fill_memory_of_many_bytes_reads_each) {
    const std::size_t size = std::size_t{256} << 10;
    reservation r(size);
    ASSERT_NE(r.base, nullptr);
    ASSERT_TRUE(common::commit(r.base, size, prot::read_write));
    for (u32 b = 1; b <= 12; ++b) {
        // Steps from 17 to 12 * 17 = 204, so the twelve bytes differ, none is 0 and all fit in a
        // u8.
        ASSERT_TRUE(common::fill_memory(r.base, size, static_cast<u8>(b * 17), prot::read_write));
        EXPECT_TRUE(std::all_of(r.base, r.base + size, [b](u8 v) { return v == static_cast<u8>(b * 17); })) << b;
        // Leaves one odd byte in the middle, which the next fill has to replace along with the
        // rest.
        r.base[size / 2] = 0;
    }
}

TEST(virtualmem, helpers) {
    const std::size_t ps = common::get_host_page_size();
    EXPECT_FALSE(common::is_memory_wx_exclusive());
    // An invented address that is only rounded and never read. With 4096-byte pages 12305 goes
    // down to 12288.
    auto *p = reinterpret_cast<void *>(ps * 3 + 17);
    EXPECT_EQ(common::align_address_to_host_page(p), reinterpret_cast<void *>(ps * 3));
    EXPECT_EQ(common::align_address_to_host_page(reinterpret_cast<void *>(ps)), reinterpret_cast<void *>(ps));
    EXPECT_EQ(common::map_memory(0), nullptr);
}

TEST_F(map_file_test, read_only_maps_the_whole_file) {
    std::vector<u8> data(1 << 20);
    for (std::size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<u8>(i * 7);
    }
    const host_path p = write_file("rom.bin", data);
    // The size argument is ignored for read-only mappings.
    auto *m = static_cast<u8 *>(common::map_file(p, prot::read, 16, false));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, data.data(), data.size()), 0);
    access_probe probe;
    EXPECT_FALSE(probe.can_write(m));
    EXPECT_TRUE(common::unmap_file(m));
    // The first call ended the mapping, so the same address must now be refused.
    EXPECT_FALSE(common::unmap_file(m));
}

TEST_F(map_file_test, read_write_is_private_and_size_zero_means_file_size) {
    const std::vector<u8> data = {1, 2, 3, 4, 5, 6, 7, 8};
    const host_path p = write_file("rw.bin", data);
    auto *m = static_cast<u8 *>(common::map_file(p, prot::read_write, 0, true));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[7], 8);
    m[0] = 0xEE;
    m[7] = 0xEE;
    EXPECT_EQ(m[0], 0xEE);
    EXPECT_TRUE(common::unmap_file(m));
    // Read after unmapping, so writes held back until then would show up too. The file must still
    // have its first contents.
    EXPECT_EQ(read_file(p), data);
}

TEST_F(map_file_test, read_write_longer_than_file_is_zero_filled_and_creates_missing) {
    const std::size_t ps = common::get_host_page_size();
    const std::vector<u8> data = {9, 8, 7};
    const host_path p = write_file("short.bin", data);
    auto *m = static_cast<u8 *>(common::map_file(p, prot::read_write, ps * 3, false));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m[0], 9);
    EXPECT_EQ(m[2], 7);
    EXPECT_EQ(m[3], 0);
    // Pages past the end of the file are plain memory, not a fault.
    EXPECT_EQ(m[ps * 3 - 1], 0);
    // Writes to a page wholly past the 3-byte file; the comparison below checks that the file has
    // neither changed nor grown.
    m[ps * 2] = 1;
    EXPECT_TRUE(common::unmap_file(m));
    EXPECT_EQ(read_file(p), data);

    const host_path fresh(p.string() + ".new");
    auto *n = static_cast<u8 *>(common::map_file(fresh, prot::read_write, ps, false));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n[0], 0);
    EXPECT_TRUE(std::filesystem::exists(fresh.string()));
    EXPECT_TRUE(common::unmap_file(n));
}

TEST_F(map_file_test, refused_protections_and_failures_give_null) {
    const host_path p = write_file("any.bin", {1, 2, 3});
    const host_path missing((dir / "none.bin").string());
    // Tried on a path that does not exist, so a file created before the protection was refused
    // would be noticed.
    for (const u32 bad : {0u, 4u, 5u, 7u, 8u}) {
        EXPECT_EQ(common::map_file(missing, static_cast<prot>(bad), 4096, false), nullptr) << bad;
        EXPECT_FALSE(std::filesystem::exists(missing.string())) << bad;
    }
    // Write-only pages do not exist on the host.
    EXPECT_EQ(common::map_file(p, prot::write, 3, false), nullptr);
    EXPECT_EQ(common::map_file(missing, prot::read, 0, false), nullptr);
    EXPECT_FALSE(std::filesystem::exists(missing.string()));
    const host_path empty = write_file("empty.bin", {});
    // An empty file has no bytes to map, so reading it fails like a missing file.
    EXPECT_EQ(common::map_file(empty, prot::read, 0, false), nullptr);
    // A missing file is created for read-write, but a missing parent directory is not.
    EXPECT_EQ(common::map_file(host_path((dir / "no" / "dir.bin").string()), prot::read_write, 4096, false),
              nullptr);
}
