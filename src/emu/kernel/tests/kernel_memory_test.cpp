/*
 * Checks how the kernel hands out guest memory and maps the ROM, under both the multiple and the
 * flexible memory model. Each test builds its own model_kernel from the suite parameter, calls the
 * kernel, and then compares the returned addresses with what reads through the memory system or
 * the process see. The ROM tests write a temporary file, map it at a base that suits the model,
 * and probe its edges, its protection and its removal by unmap or reset.
 */
#include "support/model_kernel.h"

#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/server.h>
#include <kernel/svc/call_support.h>
#include <kernel/svc/ipc.h>

#include <bridge/guest_copy.h>
#include <common/path.h>
#include <loader/rom.h>
#include <mem/control.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavrin::kernel {
namespace {

using test::model_kernel;

class kernel_memory_test : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(kernel_memory_test, static_data_puts_align_and_stop_at_the_chunk_end) {
    model_kernel k{GetParam()};
    const address a = k.kern->put_global_kernel_string("ab");
    ASSERT_NE(a, 0u);
    // "ab" and its terminator take three bytes, rounded up to four, so the next put lands at a +
    // 4.
    EXPECT_EQ(k.kern->put_global_kernel_string("c"), a + 4);
    const u8 bin[5] = {1, 2, 3, 4, 5};
    const address b = k.kern->put_global_kernel_binary(bin, 5);
    EXPECT_EQ(b, a + 8);
    const u32 words[2] = {0x11, 0x22};
    // Five bytes are rounded up to eight, so the array starts at b + 8, which is a + 16, and its
    // two words end at a + 24.
    EXPECT_EQ(k.kern->put_static_array(words, 2), b + 8);
    char text[3] = {};
    ASSERT_TRUE(k.mem->read(a, text, 3));
    EXPECT_STREQ(text, "ab");
    u32 w = 0;
    ASSERT_TRUE(k.mem->read(b + 12, &w, 4));
    EXPECT_EQ(w, 0x22u);

    // Fill to 16 bytes short of the end; a larger put is refused whole.
    std::vector<u8> big(0x20000 - 24 - 16);
    // The puts so far used 24 bytes: 4 for each string, 8 for the binary and 8 for the array. This
    // one leaves exactly 16 free.
    ASSERT_NE(k.kern->put_global_kernel_binary(big.data(), big.size()), 0u);
    std::vector<u8> tail(17, 0xEE);
    EXPECT_EQ(k.kern->put_global_kernel_binary(tail.data(), tail.size()), 0u);
    // Sixteen characters need a seventeenth byte for the terminator, so this is refused too.
    // Neither refusal may use up space, or the exact fit that follows would fail.
    EXPECT_EQ(k.kern->put_global_kernel_string(std::string(16, 'x')), 0u);
    const address last = k.kern->put_global_kernel_binary(tail.data(), 16);
    EXPECT_EQ(last, a + 0x20000 - 16);
    EXPECT_EQ(k.kern->put_static_array(words, 1), 0u);

    // A reset forgets the chunk; the next put starts a fresh one.
    k.kern->reset();
    EXPECT_NE(k.kern->put_global_kernel_string("z"), 0u);
}

TEST_P(kernel_memory_test, global_user_data_by_generation) {
    for (int ver : {6, 12}) {
        model_kernel k{GetParam(), ver};
        const address base = k.kern->get_global_user_data_pointer();
        ASSERT_NE(base, 0u);
        // A second call must return the same block rather than make another one.
        EXPECT_EQ(k.kern->get_global_user_data_pointer(), base);
        u32 words[8];
        ASSERT_TRUE(k.mem->read(base, words, sizeof(words)));
        EXPECT_EQ(words[0], 0u);
        if (ver <= 6) {
            // Here the block holds pointers into itself, so they are checked against its base:
            // word 1 points at word 2, and word 2 points at word 4.
            EXPECT_EQ(words[1], base + 8);
            EXPECT_EQ(words[2], base + 16);
            EXPECT_EQ(words[3], 1u);
        } else {
            EXPECT_EQ(words[1], 0u);
        }
    }
}

TEST_P(kernel_memory_test, first_generation_dll_global_space) {
    model_kernel k{GetParam(), 6};
    address g1 = 0, g2 = 0;
    u8 *h1 = nullptr;
    ASSERT_TRUE(k.kern->allocate_global_dll_space(0x500000, 0x100, &g1, &h1));
    // The same key can't be allocated twice. The refusal also takes no space, since the next key's
    // block begins right after the first one's 0x100 bytes.
    EXPECT_FALSE(k.kern->allocate_global_dll_space(0x500000, 0x100, &g2));
    ASSERT_TRUE(k.kern->allocate_global_dll_space(0x600000, 0x200, &g2));
    EXPECT_EQ(g2, g1 + 0x100);
    EXPECT_FALSE(k.kern->allocate_global_dll_space(0x700000, 0x100000, &g2));
    u8 *h = nullptr;
    u32 size = 0;
    EXPECT_EQ(k.kern->get_global_dll_space(0x500000, &h, &size), g1);
    EXPECT_EQ(h, h1);
    EXPECT_EQ(size, 0x100u);
    // An unknown key gives address 0, and the host pointer and size arguments may be left out.
    EXPECT_EQ(k.kern->get_global_dll_space(0x800000), 0u);
}

// Owns a ROM file in the temporary folder: the constructor writes it and the destructor removes
// it. The object's address is part of the file name, so two that are alive at once in this process
// get different files.
struct temp_rom {
    std::filesystem::path path;
    explicit temp_rom(std::size_t size) : temp_rom(pattern(size)) {}
    explicit temp_rom(const std::vector<u8> &bytes) {
        path = std::filesystem::temp_directory_path() /
               ("kernel_rom_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin");
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // flushed to the file before a test maps it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<u8> pattern(std::size_t size) {
        std::vector<u8> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The cast keeps the low 8 bits, so neighbouring bytes differ and a read at a wrong
            // offset nearby shows up.
            bytes[i] = static_cast<u8>(i * 7);
        }
        return bytes;
    }
    ~temp_rom() { std::filesystem::remove(path); }
};

TEST_P(kernel_memory_test, rom_maps_at_its_base_even_when_unaligned) {
    const u32 base = GetParam() == mem::mem_model_type_multiple ? 0x80000000 : 0x80400000;
    // The second pass moves the ROM up by 0x3000, which is whole 4 KiB pages but a less aligned
    // start than the model's base.
    for (u32 extra : {0u, 0x3000u}) {
        model_kernel k{GetParam()};
        temp_rom rom{0x2345};
        ASSERT_TRUE(k.kern->map_rom(base + extra, host_path(rom.path.string())));
        EXPECT_TRUE(k.kern->is_address_in_rom(base + extra));
        EXPECT_TRUE(k.kern->is_address_in_rom(base + extra + 0x2344));
        // The ROM range ends at the exact file size: 0x2344 is the last offset inside and 0x2345
        // the first outside, even though the page goes on.
        EXPECT_FALSE(k.kern->is_address_in_rom(base + extra + 0x2345));
        u8 bytes[3] = {};
        ASSERT_TRUE(k.mem->read(base + extra + 0x1000, bytes, 3));
        // 0x1000 * 7 is 0x7000, whose low byte is 0; two bytes further on, 0x1002 * 7 is 0x700E,
        // which gives 0x0E.
        EXPECT_EQ(bytes[0], static_cast<u8>(0x1000 * 7));
        EXPECT_EQ(bytes[2], static_cast<u8>(0x1002 * 7));
        // Rounded up to 4 KiB pages, 0x2345 bytes reach offset 0x3000, so this is the first byte
        // that must not be readable.
        EXPECT_FALSE(k.mem->read(base + extra + 0x3000, bytes, 1));
        k.kern->unmap_rom();
        EXPECT_FALSE(k.kern->is_address_in_rom(base + extra));
        EXPECT_FALSE(k.mem->read(base + extra, bytes, 1));
    }
}

// The guest may only read and run the ROM. A request status, a word, a copy
// or a descriptor that a hostile client puts there is refused, on either
// generation's path, and the ROM's bytes stay; the host image, where the
// patches go, stays writable.
TEST_P(kernel_memory_test, nothing_answers_into_the_rom_and_its_bytes_stay) {
    const u32 base = GetParam() == mem::mem_model_type_multiple ? 0x80000000 : 0x80400000;
    for (const int ver : {6, 12}) {
        SCOPED_TRACE(ver);
        model_kernel k{GetParam(), ver};
        process *p = k.make_process("app");
        thread *t = k.make_thread(p, "Main");
        chunk *rw = k.committed_chunk(p, 0x1000);
        ASSERT_TRUE(t && rw);
        k.run_as(t);
        const address ram = rw->base(p);

        // 0x100: a modifiable 8-bit buffer (length 2, maximum 16); 0x180: a
        // modifiable pointer to characters in RAM; 0x200: a pending status.
        std::vector<u8> image = temp_rom::pattern(0x2345);
        // The descriptor's first word holds the type in its top four bits and the length in the
        // low 28; the second word is the maximum length.
        const u32 buffer[] = {(3u << 28) | 2, 16};
        const u32 pointer_to_ram[] = {2u << 28, 16, ram + 0x600};
        const u32 pending = 0x80000001u;
        std::memcpy(image.data() + 0x100, buffer, sizeof(buffer));
        std::memcpy(image.data() + 0x180, pointer_to_ram, sizeof(pointer_to_ram));
        std::memcpy(image.data() + 0x200, &pending, 4);
        temp_rom rom{image};
        ASSERT_TRUE(k.kern->map_rom(base, host_path(rom.path.string())));
        // Compares the whole host image with the bytes written to the file, so a stray write at
        // any offset is caught, not only at those the test aims at.
        const auto untouched = [&] {
            const std::span<const u8> now = k.kern->rom_host_image();
            return now.size() == image.size() && std::equal(image.begin(), image.end(), now.begin());
        };

        EXPECT_FALSE(service::write_request_status(k.kern.get(), p, base + 0x200, -5));
        EXPECT_FALSE(p->write_u32(base + 0x204, 1));
        u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_FALSE(hle::copy_guest(p, base + 0x300, bytes, sizeof(bytes), true));
        EXPECT_EQ(hle::get_raw_pointer(p, base + 0x300, 8, hle::guest_access::write), nullptr);

        // A server's write into a client descriptor in the ROM, whether its
        // characters lie there or in RAM, or into one in RAM whose characters
        // lie in the ROM; a read from the client into a buffer in the ROM.
        ASSERT_TRUE(hle::copy_guest(p, ram + 0x100, bytes, sizeof(bytes), true));
        // The reverse of pointer_to_ram: this header goes into writable RAM, and only the
        // characters it points to lie in the ROM.
        u32 pointer_to_rom[] = {2u << 28, 16, base + 0x400};
        ASSERT_TRUE(hle::copy_guest(p, ram, pointer_to_rom, sizeof(pointer_to_rom), true));
        epoc::ipc_copy_info write;
        write.target_ptr = ram + 0x100;
        write.target_length = 8;
        write.flags = epoc::ipc_copy_write;
        for (const address header : {base + 0x100, base + 0x180, ram}) {
            SCOPED_TRACE(header);
            EXPECT_EQ(epoc::do_ipc_manipulation(k.kern.get(), t, epoc::des<char>{header}, write, 0),
                      epoc::error::bad_descriptor);
        }
        epoc::ipc_copy_info read;
        read.target_ptr = base + 0x500;
        read.target_length = 2;
        // The client's descriptor is readable here, and it is the caller's own target buffer that
        // is refused, so the error is argument and not bad_descriptor.
        EXPECT_EQ(epoc::do_ipc_manipulation(k.kern.get(), t, epoc::des<char>{base + 0x100}, read, 0),
                  epoc::error::argument);
        EXPECT_TRUE(untouched());

        // Still read, and run, by the guest.
        u32 word = 0;
        EXPECT_TRUE(p->read_u32(base + 0x200, word));
        EXPECT_EQ(word, pending);
        read.target_ptr = ram + 0x200;
        // The same descriptor read into RAM succeeds and returns the two characters copied, which
        // shows that the refusal above came from the target alone.
        EXPECT_EQ(epoc::do_ipc_manipulation(k.kern.get(), t, epoc::des<char>{base + 0x100}, read, 0), 2);
        const mem::page_info *page = k.mem->get_control()->get_page_info(-1, base + 0x1000);
        ASSERT_NE(page, nullptr);
        EXPECT_NE(static_cast<u32>(page->perm) & static_cast<u32>(prot::exec), 0u);

        auto *host = static_cast<u8 *>(k.mem->get_real_pointer(base + 0x300, -1));
        ASSERT_NE(host, nullptr);
        // This has to come after the untouched check, because it changes the image on purpose. The
        // host pointer and rom_host_image must show the same bytes, so the flipped byte appears in
        // both.
        host[0] ^= 0xFF;
        EXPECT_EQ(k.kern->rom_host_image()[0x300], static_cast<u8>(image[0x300] ^ 0xFF));
    }
}

TEST_P(kernel_memory_test, reset_releases_the_rom) {
    const u32 base = GetParam() == mem::mem_model_type_multiple ? 0x80000000 : 0x80400000;
    model_kernel k{GetParam()};
    temp_rom rom{0x2345};
    loader::rom image;
    ASSERT_TRUE(k.kern->map_rom(base, host_path(rom.path.string())));
    // The image is never parsed; it only gives the kernel a non-null pointer, so that the null
    // after the reset proves it was dropped.
    k.kern->set_rom_info(&image);
    k.kern->reset();
    // As if the next device had no ROM: nothing is in ROM, nothing maps there.
    EXPECT_FALSE(k.kern->is_address_in_rom(base));
    EXPECT_FALSE(k.kern->is_address_in_rom(base + 0x1000));
    EXPECT_EQ(k.kern->get_rom_info(), nullptr);
    u8 byte = 0;
    EXPECT_FALSE(k.mem->read(base, &byte, 1));
}

TEST_P(kernel_memory_test, rom_refused_for_a_missing_file) {
    model_kernel k{GetParam()};
    EXPECT_FALSE(k.kern->map_rom(0x80000000, host_path("/nonexistent/rom.bin")));
    // A failed map must not leave a ROM range behind, not even for its first address.
    EXPECT_FALSE(k.kern->is_address_in_rom(0x80000000));
}

INSTANTIATE_TEST_SUITE_P(models, kernel_memory_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::kernel
