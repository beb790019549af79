// The main of every GoogleTest program.

#include <common/sanitizers.h>

#include <gtest/gtest.h>

#if defined(TAVRIN_TSAN)
// Mesa is not built with ThreadSanitizer: the locks llvmpipe's own worker
// threads share show up as races inside it. Races in our code keep their
// reports. The runtime asks the program for these, not its libraries.
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\n";
}
#endif

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
