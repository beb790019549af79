#pragma once

#include <common/types.h>

namespace tavrin {

// A Symbian language code (1 English, 2 French, ...).
using language = s32;

} // namespace tavrin

namespace tavrin::common {

// The English name of a Symbian language code 0..100; null outside.
const char *num_to_lang(int code);

} // namespace tavrin::common
