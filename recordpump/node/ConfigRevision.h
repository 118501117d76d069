// Ordinals of the configuration revisions a saved own tree may name.
#pragma once

#include <cstdint>

#include "tools/utils/QOString.h"

// Raises QOXmsg for a revision the table does not know (exact, case-sensitive).
int32_t CheckConfigRevision(const QOString& revision);
