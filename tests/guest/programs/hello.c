/* Data, BSS, pointers into code and data (absolute relocations), a division
   (libgcc) and two exported functions. */
#include "tk_svc.h"

static int counter;
static const char greeting[] = "hello from the guest";
int values[4] = {3, 5, 7, 11};
int *value_ptr = &values[2];
const char *greeting_ptr = greeting;
int (*callback)(int, int);

int tk_add(int a, int b) {
    return a + b;
}

int tk_divide(int a, int b) {
    return b ? a / b : 0;
}

int main(void) {
    callback = tk_add;
    for (int i = 0; i < 4; ++i)
        counter += callback(values[i], *value_ptr);
    return tk_divide(counter, greeting_ptr[0] ? 3 : 1);
}
