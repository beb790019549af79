#pragma once

// What the rows' guards do with an exception they answer for the guest. A
// guard keeps the run going whatever a row lets out, which hides the fault
// behind it (an allocation a guest value sized past every bound, a container
// past its limit, a broken invariant) from a fuzzer. A fuzz build can make
// such an escape end the run where it was caught, so that the input is kept;
// a deliberate answer (a refused budget, a NaN coordinate, handles run out)
// never reaches here. Only the fuzz targets turn it on: the tests of the same
// build check the guards' answers. Other builds have no switch.

namespace tavrin::dispatch {

#ifdef TAVRIN_ROW_ESCAPES_CHECKED
// Any thread; the guards read it when they catch.
void set_row_escapes_abort(bool on);
// Called inside the catch block of the guard named: with the switch on, the
// exception being handled is printed and the run aborts.
void row_escape(const char *guard) noexcept;
#else
inline void row_escape(const char *) noexcept {}
#endif

} // namespace tavrin::dispatch
