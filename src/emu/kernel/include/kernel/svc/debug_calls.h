#pragma once

#include <bridge/ptr.h>
#include <common/types.h>
#include <system/epoc/des.h>

#include <string>
#include <string_view>

namespace tavrin {
class kernel_system;
}

namespace tavrin::epoc {

// The header of a first-generation debug command.
struct debug_cmd_header {
    u32 opcode = 0;
    u32 thread_id = 0;
};
static_assert(sizeof(debug_cmd_header) == 8, "the guest record's read part is two words");

constexpr u32 debug_cmd_read_memory = 8;
constexpr u32 debug_cmd_write_memory = 9;
constexpr u32 debug_cmd_print = 14;

// A guest input event; only its type byte is read, by the dispatcher.
struct raw_event {
    u8 type = 0;
    u8 pad[3] = {};
    u32 data[2] = {};
};
static_assert(sizeof(raw_event) == 12, "the guest record is three words");

// The screen information attribute of the HAL.
constexpr u32 hal_attribute_screen_info = 0xC00000;

ptr<void> active_scheduler(kernel_system *kern);
void set_active_scheduler(kernel_system *kern, ptr<void> scheduler);
int debug_mask(kernel_system *kern);
void set_debug_mask(kernel_system *kern, int mask);
int debug_mask_index(kernel_system *kern, int index);
int hal_function(kernel_system *kern, int group_device, int function, ptr<int> a1, ptr<int> a2);
void debug_print(kernel_system *kern, ptr<desc<char>> text, int unused);
int debug_command_execute(kernel_system *kern, ptr<debug_cmd_header> header, u32 a1, u32 a2, u32 a3);
int btrace_out(kernel_system *kern, u32 header, u32 a1, u32 a2, u32 a3);
int plat_sec_diagnostic(kernel_system *kern, ptr<void> diagnostic);
ptr<void> get_global_userdata(kernel_system *kern);
void hle_dispatch(kernel_system *kern, u32 number);
void hle_dispatch_2(kernel_system *kern);
u32 math_rand(kernel_system *kern);
void add_event(kernel_system *kern, ptr<raw_event> event);
int user_svr_hal_get(kernel_system *kern, u32 attribute, ptr<void> out);
void user_svr_screen_info(kernel_system *kern, ptr<des<char>> out);

// Behind debug_command_execute: memory of the process of the thread with
// the id, to or from the 8-bit descriptor at desc_address of the caller.
int debug_command_do_read_write(kernel_system *kern, u32 thread_id, u32 addr, u32 desc_address, int length,
                                bool write);
int debug_command_do_print(kernel_system *kern, u32 desc_address);

// Guest text as one log line: control characters (and the backslash that
// introduces the escapes) written as escapes.
std::string escape_guest_text(std::string_view text);

} // namespace tavrin::epoc
