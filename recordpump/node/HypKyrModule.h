// Registers and modules of the server's own node.
#pragma once

#include <memory>
#include <vector>

#include "HypKyr.h"
#include "kyr/base/InputClassesList.h"
#include "kyr/objects/KYRReg.h"

// Base of the registers. On-line state and setup counting are both delegated to the parent module,
// which is looked up again at each call.
class HYP_KYRRegister : public HYP_KYR
{
public:
    explicit HYP_KYRRegister(const KYRPtr<KYRObj*>& entry);
    ~HYP_KYRRegister() override;

    bool IsOnLine() override;
    void NoteSetupChange(uint32_t count) override;
    // Refused until a register class supplies them.
    virtual const PICType& Method20(const PICType& argument);
    virtual const PICType& Method21(const PICType& argument);
    virtual const PICType& Method22(const PICType& argument);

    KYRPtr<RegisterObj*> RegisterPointer() const;
};

// Base of the modules. Its constructor binds the numbered methods; a concrete class must at least
// supply InputsChanged and StateChanging.
class HYP_KYRModule : public HYP_KYR, public PTView
{
public:
    explicit HYP_KYRModule(const KYRPtr<ModuleObj*>& entry);
    ~HYP_KYRModule() override;

    void Update(PTModel* model, PTModel::Message* message) override;

    bool IsOnLine() override;
    void NoteSetupChange(uint32_t count) override;
    // Called by WriteInputHandles while the old list is still stored. Returning false rejects the
    // write with a QOXmsg.
    virtual bool InputsChanged(const std::vector<CompleteObjectHandle>& newInputs,
                               const std::vector<CompleteObjectHandle>& oldInputs) = 0;
    // Called by Method1031 only for a real change and before the state is stored, so throwing here
    // prevents the switch.
    virtual void StateChanging(bool newState) = 0;
    // May return null, as may InputNames; the methods that report these lists then refuse with
    // code 5.
    virtual std::shared_ptr<const InputClassesList> InputClasses();
    virtual std::shared_ptr<const std::vector<QOString>> InputNames();

    virtual const PICType& Method1000(const PICType& argument);
    virtual const PICType& WriteInputHandles(const PICType& argument);
    virtual const PICType& Method1002(const PICType& argument);
    virtual const PICType& Method1007(const PICType& argument);
    virtual const PICType& Method1003(const PICType& argument);
    virtual const PICType& Method1004(const PICType& argument);
    virtual const PICType& Method80(const PICType& argument);
    virtual const PICType& Method81(const PICType& argument);
    virtual const PICType& UpdatePeriod(const PICType& argument);
    virtual const PICType& Method1006(const PICType& argument);
    virtual const PICType& Method1030(const PICType& argument);
    virtual const PICType& Method1031(const PICType& argument);

    // The entry joins the tree under its parent module; without that parent nothing
    // is inserted (and the entry is deleted).
    KYRPtr<KYRObj*> AddSetupRegister(KYRObj* entry);
    KYRPtr<KYRObj*> AddOutputRegister(KYRObj* entry);

private:
    // Shared by both public functions: true files the handle under setups, false under outputs.
    KYRPtr<KYRObj*> AddRegister(KYRObj* entry, bool setup);
};

// From the entry up through its ancestors in the same list.
void RecomputeCollectiveStates(KYRObj* entry);
// The entry itself is included when it is a manager. The setupCount of modules is not touched.
void AddToAggregateSetupCounters(KYRObj* entry, uint32_t count);
