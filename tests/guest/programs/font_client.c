/* A client of the font and bitmap server with its own small client code:
   the font steps of font_steps.c, each value to the debug print call as
   "font NN: value" for the host to compare; the process ends with 42 when
   every step passed, else 100 times the failing step plus the negated code. */
#include "font_steps.h"

int main(void) {
    unsigned server_id = 0;
    const int failed = font_steps_read("font ", &server_id);
    return failed ? failed : 42;
}
