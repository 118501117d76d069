// What a method's failure value says, for the tests' assertions.
#pragma once

#include <cstdint>
#include <string>

class PICType;

// The code of a failure value; 0 for any other value.
uint32_t FailureCode(const PICType& result);
// The message of a failure value ("" when it has none); "<no failure>" for any other value.
std::string FailureMessage(const PICType& result);
