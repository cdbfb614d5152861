#pragma once

// Tells whether a test executable was built with AddressSanitizer (the clang sanitizer build).
// The model-accuracy suites run their long tables of takes in the plain build only: under the
// sanitizer each takes minutes and goes through the same code as the short cases that still run
// there, one per detector and vocoder path.

#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOCALITH_TESTS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOCALITH_TESTS_UNDER_ASAN 1
#endif

#ifdef VOCALITH_TESTS_UNDER_ASAN
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

#define SKIP_LONG_TABLE_UNDER_SANITIZER()                                                                    \
    if (kUnderAddressSanitizer)                                                                               \
    GTEST_SKIP() << "a long accuracy table: it runs in the plain build; its code path runs here in a shorter case"

// The sanitizer's allocator keeps freed blocks in quarantine and maps shadow memory: the resident
// size says nothing about what the code holds.
#define SKIP_RESIDENT_MEMORY_CHECK_UNDER_SANITIZER()                                                         \
    if (kUnderAddressSanitizer)                                                                               \
    GTEST_SKIP() << "resident memory is measured in the plain build"
