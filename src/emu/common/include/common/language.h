#pragma once

namespace tavrin::common {

// The English name of a Symbian language code 0..100; null outside.
const char *num_to_lang(int code);

} // namespace tavrin::common
