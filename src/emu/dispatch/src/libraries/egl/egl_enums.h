#pragma once

// The Khronos names of the EGL enumerations that guests pass, for the
// sources of the EGL library; only the macros are used.

#include <EGL/egl.h>
#include <EGL/eglext.h>
