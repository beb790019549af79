#pragma once

// Which export of which guest library leads to which dispatch number.

#include <common/types.h>

#include <array>

namespace tavrin::dispatch {

// One redirected export, as 8 bytes of constant data.
struct patch_info {
    u32 dispatch_number;
    u32 ordinal;
};
static_assert(sizeof(patch_info) == 8);

extern const std::array<patch_info, 34> LIBEGL_PATCH_INFOS;
extern const std::array<patch_info, 157> LIBGLES_V1_CM_PATCH_INFOS;
extern const std::array<patch_info, 142> LIBGLESV2_PATCH_INFOS;
extern const std::array<patch_info, 9> LIBOPENVGU11_PATCH_INFOS;
extern const std::array<patch_info, 82> LIBOPENVG11_PATCH_INFOS;
extern const std::array<patch_info, 175> LIBGLES_CM_PATCH_INFOS;
extern const std::array<patch_info, 3> FEATMGR_PATCH_INFOS;
extern const std::array<patch_info, 1> SYSUTILS_PATCH_EPOCV81A_INFOS;

} // namespace tavrin::dispatch
