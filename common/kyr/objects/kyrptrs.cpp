/*
 * Explicitly instantiates KYRPtr for the listed classes, so its non-template members, the
 * dynamic_cast in Guard among them, are compiled here even when nothing calls them.
 */
#include "kyr/objects/kyrptrs.h"

#include "kyr/objects/KYRReg.h"

// The classes the system guards objects of.

template class KYRPtr<KYRObj*>;
template class KYRPtr<ModuleObj*>;
template class KYRPtr<ManagerObj*>;
template class KYRPtr<RegisterObj*>;
template class KYRPtr<CalendarObj*>;
template class KYRPtr<LogRegisterObj*>;
template class KYRPtr<EventLogRegisterObj*>;
template class KYRPtr<BoundedObj*>;
template class KYRPtr<EnumObj*>;
template class KYRPtr<AddressRegisterObj*>;
template class KYRPtr<BoolObj*>;
