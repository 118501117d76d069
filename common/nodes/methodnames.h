// Method numbers of the node protocol by name, for printing statements and for the
// communicators' pending-write markers.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"

// The first table row of the number; empty when none.
QOString MethodName(uint32_t method);
// MethodName followed by "_reset".
QOString MethodResetName(uint32_t method);
