// Answers object methods from a device's translation tree alone: class ids, names,
// labels, security tables, module lists, register options and stored values. Methods
// that would change an object are refused.
#pragma once

#include <cstdint>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICType.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/RefBase.h"

namespace XLKYR
{

class KYRMethodInvoker
{
public:
    virtual ~KYRMethodInvoker();

    // Under the tree's read lock; results live in the argument's arena.
    PICType* Dispatch(const IRefPtr<TranslationTree>& tree, uint32_t handle, uint32_t method, PICType* argument);

    virtual PICType* InvokeOnKYRObj(KYRObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeRegisterCommon(RegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnBoundedObj(BoundedObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnBoolObj(BoolObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnEnumObj(EnumObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnCalendarObj(CalendarObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnArrayRegisterObj(ArrayRegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnLogRegisterObj(LogRegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnEventLogRegisterObj(EventLogRegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnAddressRegisterObj(AddressRegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnRegisterObj(RegisterObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnModuleObj(ModuleObj* object, uint32_t method, PICType* argument);
    virtual PICType* InvokeOnManagerObj(ManagerObj* object, uint32_t method, PICType* argument);
};

} // namespace XLKYR
