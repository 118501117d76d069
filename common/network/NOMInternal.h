// Shared by the model's own sources only.
#pragma once

#include "tools/utils/QOString.h"

// The key passed with every stored password to the decryption component; read once
// when the singleton is made. Never logged or shown.
extern QOString PasswordKey;
