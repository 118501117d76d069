// The register inputs a diagnostic command names: nothing (all of them), node names
// (every input of each node) or complete handles ("0x10@NODE", one input each).
#pragma once

#include <cstdarg>

#include "tools/utils/QOString.h"

class RegisterInput;

// Called with null for an input dropped between the choice of its handle and its
// lookup. Each call gets its own copy of the arguments.
using RegisterInputFunction = bool (*)(RegisterInput* input, va_list arguments);

// True when every call answered true; every chosen input is visited regardless.
bool ApplyToRegisterInputs(const QOString& selection, RegisterInputFunction function, va_list arguments);
bool ApplyToRegisterInputsV(const QOString& selection, RegisterInputFunction function, ...);
