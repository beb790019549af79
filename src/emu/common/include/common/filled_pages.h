#pragma once

#include <common/virtualmem.h>

#include <cstddef>

namespace tavrin::common {

// Makes committed memory of protection p read as `byte`. Large runs of whole
// host pages are mapped copy-on-write from a shared source of such pages, so
// only the pages later written take memory of their own; the rest is
// written. False (the range then unreadable in part) only when a page could
// be neither mapped from the source nor mapped afresh.
bool fill_memory(void *addr, std::size_t size, u8 byte, prot p);

} // namespace tavrin::common
