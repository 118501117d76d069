// The bounds of the end-to-end tests' waits, and the one knob that stretches every
// bounded wait of the testing library for a machine slower still.
#pragma once

#include <chrono>

namespace testing
{

// The bound of a wait on the work of other processes (a program's answer, a tree, a
// download): what a loaded two-core machine under the sanitizers meets. It is a
// failure limit, not what the work takes.
constexpr std::chrono::milliseconds kEndToEndBound{120000};

// The bound times QEL_TEST_TIME_SCALE when that is a whole number from 2 to 100; the
// bound itself otherwise. WaitUntil, and so every wait of Wait.h and LineProcess,
// applies it to the bound it is given.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

} // namespace testing
