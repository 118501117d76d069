// Windows sockets, included apart from <windows.h> as on Windows.
#pragma once

#include <windows.h>

#include "win32/winsock.h"
