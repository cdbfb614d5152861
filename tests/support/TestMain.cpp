// The entry point of every test executable. After the tests (and, in the sanitizer build, the leak
// check) the process ends without running static destructors: ONNX Runtime keeps a background
// thread of its own for the whole process, which still reads the runtime's static data while exit
// handlers free it.

#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifdef VOCALITH_TESTS_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#ifdef VOCALITH_TESTS_UNDER_ASAN
    const bool leaked = __lsan_do_recoverable_leak_check() != 0; // prints its own report
#else
    const bool leaked = false;
#endif
    std::fflush(nullptr);
    std::_Exit(leaked ? 1 : result);
}
