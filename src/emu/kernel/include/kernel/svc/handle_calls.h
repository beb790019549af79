/*
 * Closes, duplicates, opens, searches for and describes kernel objects on behalf of the guest. A
 * search passes its position back and forth in a record or word that the guest keeps, and that
 * record can then be used to open what was found. Parameters of type ptr are guest addresses that
 * the call must resolve itself, while plain pointers are host pointers.
 */
#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/kernel.h>
#include <kernel/types.h>
#include <system/epoc/des.h>

#include <cstddef>

namespace tavrin::epoc {

// The guest's find-handle record: where a search starts and what it found.
struct find_handle {
    s32 handle = 0;
    u32 reserved = 0;
    // The 64-bit id is split low word first: low 5 and high 1 stand for 0x100000005. Two u32 words
    // keep the record at four-byte alignment.
    u32 obj_id_low = 0;
    u32 obj_id_high = 0;
};

static_assert(sizeof(find_handle) == 16, "the guest record is 16 bytes");
// The size check alone would not notice reordered fields, since four words make 16 bytes in any
// order.
static_assert(offsetof(find_handle, obj_id_low) == 8, "the unique id sits at offset 8");
static_assert(sizeof(kernel::handle_info) == 16, "the guest record is 16 bytes");

// Guest owner values: 0 the calling process's table, 1 the calling thread's.
// The argument stays a plain int so that any value the guest passes can be
// refused.
int handle_close(kernel_system *kern, u32 handle);
int handle_duplicate(kernel_system *kern, int thread_handle, int owner, int handle);
// Takes the handle by pointer, so the call can change the caller's variable and the return value
// is free for a code.
int handle_duplicate_v2(kernel_system *kern, int thread_handle, int owner, unsigned int *handle);
int handle_open_object(kernel_system *kern, int type, ptr<desc<char>> name, int owner);
int handle_open_object_by_find_handle(kernel_system *kern, int owner, find_handle *record);
int object_next(kernel_system *kern, int type, ptr<des<char>> name, ptr<find_handle> record);

// The first generation keeps its search position in a single int instead of a find_handle record,
// and uses 16-bit text. The three searches below have the same parameters without the type, so
// each must fix its own object kind.
int object_next_zuv1(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern, kernel::object_type type);
int process_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                      ptr<desc<char16_t>> pattern);
int server_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern);
int thread_find_next(kernel_system *kern, ptr<des<char16_t>> result, int *find_handle_word,
                     ptr<desc<char16_t>> pattern);

void handle_name(kernel_system *kern, u32 handle, ptr<des<char>> name);
void handle_full_name(kernel_system *kern, u32 handle, ptr<des<char>> name);
// The handle comes last here and first in handle_name; handle_info_zuv1 differs from handle_info
// in the same way.
void handle_name_zuv1(kernel_system *kern, ptr<des<char16_t>> name, u32 handle);
void handle_count(kernel_system *kern, u32 thread_handle, unsigned int *process_count, unsigned int *thread_count);
void handle_info(kernel_system *kern, u32 handle, kernel::handle_info *info);
void handle_info_zuv1(kernel_system *kern, kernel::handle_info *info, u32 handle);

} // namespace tavrin::epoc
