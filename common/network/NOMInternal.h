// Shared by the model's own sources only.
#pragma once

#include <atomic>
#include <cstdint>

#include "tools/utils/QOString.h"

// The key passed with every stored password to the decryption component; read once
// when the singleton is made. Never logged or shown.
extern QOString PasswordKey;

// What NOM::Generation answers; raised under the kind's lock at each exchange of a map.
extern std::atomic<uint64_t> NOMGeneration;
