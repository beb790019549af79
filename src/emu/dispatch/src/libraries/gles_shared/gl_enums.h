#pragma once

// The Khronos names of the OpenGL ES 1.1 and 2.0 enumerations that guests
// pass, for the sources of the GL libraries. Only the macros are used: no
// host GL function is called. Headers keep numbers with the name beside
// them, since test programs include a host GL loader that refuses these.

#include <GLES/gl.h>
#include <GLES/glext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
