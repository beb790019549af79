/*
 * Releases the callbacks of a core one at a time in a fixed order when it is destroyed, so that
 * whatever their closures captured is let go in that order.
 */
#include <cpu/arm.h>

namespace tavrin::arm {

core::~core() {
    // Last first, as the callbacks were declared.
    exception_handler = nullptr;
    system_call_handler = nullptr;
    exclusive_write_64bit = nullptr;
    exclusive_write_32bit = nullptr;
    exclusive_write_16bit = nullptr;
    exclusive_write_8bit = nullptr;
    read_code = nullptr;
    write_64bit = nullptr;
    read_64bit = nullptr;
    write_32bit = nullptr;
    read_32bit = nullptr;
    write_16bit = nullptr;
    read_16bit = nullptr;
    write_8bit = nullptr;
    read_8bit = nullptr;
}

} // namespace tavrin::arm
