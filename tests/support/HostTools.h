#pragma once

// Tests whose inputs are made by the build machine's tools (sox, espeak-ng) at test time. A
// Windows process under Wine cannot start them, so those tests run only where it can.

#include <gtest/gtest.h>

#if defined(_WIN32)
 #define HOST_TOOLS_REQUIRED() GTEST_SKIP() << "makes its input with sox or espeak-ng, which a Windows process cannot start"
#else
 #define HOST_TOOLS_REQUIRED() static_cast<void>(0)
#endif
