// The fuzz build's check of what reaches the rows' guards.

#include "row_escape.h"

#ifdef TAVRIN_ROW_ESCAPES_CHECKED

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace tavrin::dispatch {

namespace {
// Relaxed order is enough, as no other data is published through the flag.
std::atomic<bool> escapes_abort{false};
}

void set_row_escapes_abort(bool on) { escapes_abort.store(on, std::memory_order_relaxed); }

void row_escape(const char *guard) noexcept {
    if (!escapes_abort.load(std::memory_order_relaxed)) {
        return;
    }
    const char *what = "an exception of no standard type";
    const char *type = "?";
    try {
        // Rethrows the exception being handled to learn its type, so this must run inside a catch
        // block; with none in flight, the throw would call std::terminate.
        throw;
    } catch (const std::exception &e) {
        what = e.what();
        type = typeid(e).name();
    } catch (...) {
    }
    std::fprintf(stderr, "an exception left a row and reached %s: %s (%s)\n", guard, what, type);
    std::abort();
}

} // namespace tavrin::dispatch

#endif
