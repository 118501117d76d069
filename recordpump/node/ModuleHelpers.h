// Small steps the server's module classes share when they make their registers.
#pragma once

#include <cstdint>

#include "HypKyr.h"
#include "RHKyrModule.h"
#include "kyr/objects/ObjList.h"

// The text between double quotes.
QOString QuotedText(const QOString& text);
// A counted reference that owns the new object.
HypKyrReference CountedObject(HYP_KYR* object);
// Registers the register object and, unless view is null, lets the module observe it.
void RegisterObserved(HYP_KYR* registerObject, PTView* view);
// The configuration revision of the tree that holds the module, as an ordinal.
int32_t TreeRevisionOrdinal(const HYP_KYR& object);
// True when the tree's revision comes before the revision.
bool TreeBefore(const HYP_KYR& object, const char* revision);
