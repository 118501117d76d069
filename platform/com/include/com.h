// Linux stand-in for the COM the system calls: HRESULTs, BSTR, VARIANT, COM errors,
// apartment book-keeping, GUIDs, interfaces, the class registry, the running-object and
// global interface tables, SAFEARRAY and the value wrappers, under the same names.
#pragma once

#include "com/apartment.h"
#include "com/bstr.h"
#include "com/classregistry.h"
#include "com/comerror.h"
#include "com/comutil.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "com/rot.h"
#include "com/safearray.h"
#include "com/taskmem.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "com/variantchange.h"
