// Process-wide state of the object subsystem.
#pragma once

#include "tools/utils/QOString.h"

// The node name the object subsystem was started with.
QOString KyrSubsystemNodeName();
// Until the subsystem's start exists, tests and the start-up set it here.
void SetKyrSubsystemNodeName(const QOString& name);
