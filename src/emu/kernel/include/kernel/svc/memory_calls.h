#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/types.h>
#include <system/epoc/des.h>

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin::epoc {

// The guest's chunk creation record; its bytes past clear_byte are never read.
struct chunk_create {
    u32 attributes = 0;
    u32 reserved = 0;
    s32 initial_bottom = 0;
    s32 initial_top = 0;
    s32 max_size = 0;
    u8 clear_byte = 0;
};
static_assert(offsetof(chunk_create, clear_byte) == 20, "the clear byte sits at offset 20");
// The bytes of the record that are read.
constexpr std::size_t chunk_create_read_size = 21;

// Bits of chunk_create::attributes.
constexpr u32 chunk_attr_double_ended = 0x01;
constexpr u32 chunk_attr_disconnected = 0x02;
constexpr u32 chunk_attr_global = 0x10;
constexpr u32 chunk_attr_code = 0x20;

// Everything a chunk is made from.
struct chunk_params {
    std::string name;
    u32 bottom = 0;
    u32 top = 0;
    u64 max_size = 0;
    prot perm = prot::read_write;
    kernel::chunk_type type = kernel::chunk_type::normal;
    kernel::chunk_access access = kernel::chunk_access::local;
    kernel::chunk_attrib attrib = kernel::chunk_attrib::none;
    u8 clear_byte = 0;
};

// Kind, access and protection of a chunk_create attribute word (the name and
// bounds are left as they are).
chunk_params chunk_params_from_attributes(u32 attributes);

// The chunk behind a handle of the current thread; null for a missing object
// or one of another type.
kernel::chunk *chunk_of(kernel_system *kern, u32 handle);

// Makes a chunk owned by pr and opens a handle to it in the given table. The
// handle, or -4 when no handle could be opened or the memory model gave the
// chunk no memory; in both cases the chunk is gone again.
int create_chunk_handle(kernel_system *kern, kernel::process *pr, const chunk_params &params,
                        kernel::owner_type owner);

// One of the seven adjustments of chunk_adjust, by type: 0 adjust(a1),
// 1 adjust_de(a1, a2), 2 commit a2 bytes at a1, 3 decommit a2 bytes at a1,
// 4 allocate a1 bytes (the offset), 5 and 6 nothing; any other type -2.
int chunk_adjust_by_type(kernel::chunk *c, u32 type, s32 a1, s32 a2);

// Handlers.
int chunk_new(kernel_system *kern, int owner, ptr<desc<char>> name, ptr<chunk_create> create);
ptr<unsigned char> chunk_base(kernel_system *kern, u32 handle);
int chunk_size(kernel_system *kern, u32 handle);
int chunk_max_size(kernel_system *kern, u32 handle);
int chunk_bottom(kernel_system *kern, u32 handle);
int chunk_top(kernel_system *kern, u32 handle);
int chunk_adjust(kernel_system *kern, u32 handle, int type, int a1, int a2);

ptr<void> heap(kernel_system *kern);
ptr<void> heap_switch(kernel_system *kern, ptr<void> new_heap);
void heap_created(kernel_system *kern, u32 max_size, u32 allocated_size, u32 addr);

// Ranges above this run no barrier callbacks and write no dump.
constexpr u32 imb_range_callback_limit = 0x100000;
void imb_range(kernel_system *kern, ptr<void> addr, u32 size);

int locked_inc_32(kernel_system *kern, int *value);
int locked_dec_32(kernel_system *kern, int *value);
int safe_inc_32(kernel_system *kern, ptr<int> value);
int safe_dec_32(kernel_system *kern, ptr<int> value);
u32 superpage_config(kernel_system *kern);

// Instruction-barrier dumps: the folder under the data directory, and the
// most all dumps in it may hold together.
constexpr const char *imb_dump_folder = "cache/imb-dumps";
constexpr u64 imb_dump_total_cap = 64ull * 1024 * 1024;
// Tiny ranges would otherwise fill the folder with files long before the cap.
constexpr u64 imb_dump_count_cap = 4096;

} // namespace tavrin::epoc
