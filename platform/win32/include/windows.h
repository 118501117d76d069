// Linux stand-in for the subset of the Windows API that the system calls, under the
// same names. Written from the behaviour the system relies on.
#pragma once

#include "win32/clock.h"
#include "win32/console.h"
#include "win32/debug.h"
#include "win32/error.h"
#include "win32/eventlog.h"
#include "win32/fault.h"
#include "win32/fileio.h"
#include "win32/handle.h"
#include "win32/interlocked.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/namedpipe.h"
#include "win32/process.h"
#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/thread.h"
#include "win32/time.h"
#include "win32/timezone.h"
#include "win32/types.h"
// Sockets come with <winsock2.h>, as on Windows: their names collide with POSIX ones,
// which the stand-in's own files include beside this header.
