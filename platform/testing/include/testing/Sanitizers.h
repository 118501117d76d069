// Which sanitizer the test program is built with, as g++ and clang each tell it: a
// fault a sanitizer catches ends the process in its report instead of by the signal.
#pragma once

#if defined(__has_feature)
#define QEL_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define QEL_TEST_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || QEL_TEST_HAS_FEATURE(address_sanitizer)
#define QEL_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) || QEL_TEST_HAS_FEATURE(thread_sanitizer)
#define QEL_TEST_TSAN 1
#endif
