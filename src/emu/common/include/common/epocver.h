#pragma once

#include <common/types.h>
#include <common/virtualmem.h>

namespace tavrin {

// The emulated Symbian OS version; the order is meaningful (code compares
// versions with < and >). Value 7 lies between epoc81a and epoc81b and has
// no name.
enum class epocver : s32 {
    epocu6 = 1,
    epoc6 = 2,
    epoc70 = 3,
    epoc7 = 4,
    epoc80 = 5,
    epoc81a = 6,
    epoc81b = 8,
    epoc91 = 9,
    epoc93fp1 = 10,
    epoc93fp2 = 11,
    epoc94 = 12,
    epoc95 = 13,
    epoc100 = 14
};

// Every version after epoc81a, the unnamed 7 included: the second-generation
// systems, with "!" before the servers' names, capabilities, private folders
// and \sys\bin. The one test of that line for every server.
constexpr bool above_epoc81a(int ver) { return ver > static_cast<int>(epocver::epoc81a); }
constexpr bool above_epoc81a(epocver ver) { return above_epoc81a(static_cast<int>(ver)); }

// Null for 7 and for values outside the enumeration.
const char *epocver_to_string(epocver v);

// Exact, case-sensitive names; "epoc93" means epoc93fp2. Anything else,
// empty or null included, gives epoc94.
epocver string_to_epocver(const char *text);

// Drives A to Z.
enum drive_number : s32 {
    drive_a,
    drive_b,
    drive_c,
    drive_d,
    drive_e,
    drive_f,
    drive_g,
    drive_h,
    drive_i,
    drive_j,
    drive_k,
    drive_l,
    drive_m,
    drive_n,
    drive_o,
    drive_p,
    drive_q,
    drive_r,
    drive_s,
    drive_t,
    drive_u,
    drive_v,
    drive_w,
    drive_x,
    drive_y,
    drive_z,
    drive_count
};

// The upper-case letter of a drive; no range check.
char16_t drive_to_char16(drive_number n);

// 0 for A or a up to 25 for Z or z; other characters give values outside
// 0..25, which callers treat as no drive.
drive_number char16_to_drive(char16_t c);

namespace common {

// The host protection (POSIX read 1, write 2) of a page protection set.
// Execute is never granted; write without read is refused with -1, and so
// is anything above 7.
int translate_protection(prot p);

} // namespace common
} // namespace tavrin
