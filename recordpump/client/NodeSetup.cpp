// A node's setup as the retrieved trees and the polls tell it: the tree state, the
// setup reads of the polling request and the data selector's check.
#include <windows.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <com/variantchange.h>

#include "Arbwatch.h"
#include "ClientDiagnostics.h"
#include "ClientSettings.h"
#include "NodeManager.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "qodl/QODiagnostic.h"

namespace
{

// The text itself for a text register (the console's tables and the data source hold
// it, not its printed form with quotes and line breaks); other values on one line.
QOString ValueText(const PICType& value)
{
    if (const auto* characters = dynamic_cast<const CharArrayBase*>(&value)) {
        QOString text;
        characters->ToString(text, 0, 3, true);
        return text;
    }
    // The unique_ptr takes over the text that FormatText returns, and a null result becomes an
    // empty string.
    std::unique_ptr<QOString> text(value.FormatText(0x2000, 3, true));
    return text ? *text : QOString();
}

// Gives empty text alike for an unknown handle, an object that is not a register and a register
// without a value. The text is built while the arena passed to MakeValue still exists.
QOString RegisterText(const ObjList& objects, uint32_t handle)
{
    const auto* reg = dynamic_cast<const RegisterObj*>(objects.Find(handle));
    if (reg == nullptr) {
        return QOString();
    }
    RegisteredMemoryBlob arena;
    const PICType* value = reg->MakeValue(&arena);
    return value != nullptr ? ValueText(*value) : QOString();
}

// What one tree says about the setup. The defaults stand for a null tree or a missing object; a
// handle of 0 tells ProcessSetup that there is no register to poll.
struct Setup
{
    int32_t count = 0;
    QOString deviceType;
    QOString serialNumber;
    uint32_t deviceTypeHandle = 0;
    uint32_t serialNumberHandle = 0;
};

Setup ReadSetup(const ObjList* objects)
{
    Setup setup;
    if (objects == nullptr) {
        return setup;
    }
    if (const auto* manager = dynamic_cast<const ManagerObj*>(objects->Find(2))) {
        setup.count = int32_t(manager->aggregateSetupCounter);
    }
    const auto* module = dynamic_cast<const ModuleObj*>(objects->Find(3));
    // Entries 0 and 4 are used, so a shorter list is passed over as a whole: with four entries
    // even the device type stays empty.
    if (module != nullptr && module->setups && module->setups->size() >= 5) {
        setup.deviceTypeHandle = (*module->setups)[0];
        setup.serialNumberHandle = (*module->setups)[4];
        setup.deviceType = RegisterText(*objects, setup.deviceTypeHandle);
        setup.serialNumber = RegisterText(*objects, setup.serialNumberHandle);
    }
    return setup;
}

std::string HandleText(uint32_t handle, const QOString& node)
{
    std::ostringstream os;
    CompleteObjectHandle(handle, node).Write(os);
    return os.str();
}

} // namespace

// Finishes a retrieval: claims the requested objects under the field lock, updates the setup,
// sends CleanTree and asks again if the tree is dirty by then. A null tree is a valid result and
// goes through the same steps.
void NodeManager::TreeRetrieved(const ObjList* objects, RequestedObjects*, TreeRetrievalThread* thread)
{
    std::unique_ptr<RequestedObjects> taken;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        // The result of a retrieval that is no longer the current one is dropped, so it cannot
        // claim the objects its successor is waiting for.
        if (thread != fields_.treeRetrieval) {
            return;
        }
        // Moving the set out makes this call its sole owner. It must live until Notify returns,
        // because CleanTree holds a plain pointer to it.
        taken = std::move(fields_.inProgress);
        SetComments(objects != nullptr ? QOString() : QOString("Node does not exist"));
    }
    if (!taken) {
        return;
    }
    const uint32_t watch = WatchFlags();
    // Bit 0 or bit 1 gives the line and bit 1 adds the handles: flags of 1 write the heading
    // alone, 2 or 3 the list as well.
    if ((watch & 3) != 0) {
        RHCSTimeStampedDiagStream stream;
        stream << nodeName_.Data() << ": received requested kyrs:";
        if ((watch & 2) != 0) {
            WriteHandles(stream, *taken);
        }
    }
    if (IsClientShutdownRequested()) {
        return;
    }
    // The setup comes first, so a DirtyTree message from it reaches the views before CleanTree
    // does.
    ProcessSetup(objects);
    CleanTree message(this, objects, taken.get(), nodeName_);
    Notify(&message);
    // This function does not hold the field lock during Notify, so the state may have changed and
    // is read afresh.
    CriticalSectionDR::Acquire guard(FieldLock());
    if (fields_.treeState == TreeState::Dirty) {
        TreeRequestTimedOut(10, "Configuration changed while processing tree", thread);
    }
}

// Works in three stages: compare and store under the field lock, send DirtyTree after releasing
// it, then put the poll's view and reads in order. The flags dirty and rebuild carry the outcome
// of the first stage across the gap between the locks.
void NodeManager::ProcessSetup(const ObjList* objects)
{
    const Setup setup = ReadSetup(objects);
    bool dirty = false;
    bool rebuild = false;
    {
        CriticalSectionDR::Acquire guard(FieldLock());
        // Without a tree the kept setup values stay as they were, but the view is rebuilt without
        // setup reads. The next real tree adds them again.
        if (objects == nullptr) {
            RHCSTimeStampedDiagStream stream;
            stream << nodeName_.Data() << ": TREE IS DIRTY!!! SetupUnknown";
            fields_.treeState = TreeState::SetupUnknown;
            dirty = true;
            rebuild = true;
        } else {
            // The first tree after an unknown setup is the baseline: its values are stored without
            // a comparison, so it sends no DirtyTree.
            if (fields_.treeState == TreeState::SetupUnknown) {
                fields_.treeState = TreeState::SetupLearned;
            } else {
                // SetupLearned is left for OnSetupCountResponse to end; other states, Dirty among
                // them, become Clean with this tree.
                if (fields_.treeState != TreeState::SetupLearned) {
                    fields_.treeState = TreeState::Clean;
                }
                // Compared before the new values are stored, so the trace can show both. A kept
                // count of 7 and a tree with 8 give "Setup count: 8 from 7".
                const bool count = setup.count != fields_.aggregateSetupCount;
                const bool type = setup.deviceType != fields_.deviceType;
                const bool serial = setup.serialNumber != fields_.serialNumber;
                if (count || type || serial) {
                    dirty = true;
                    RHCSTimeStampedDiagStream stream;
                    stream << nodeName_.Data() << ": TREE IS DIRTY!!!";
                    if (count) {
                        stream << " Setup count: " << setup.count << " from " << fields_.aggregateSetupCount;
                    }
                    if (type) {
                        stream << " Device type: '" << setup.deviceType.Data() << "' from '"
                               << fields_.deviceType.Data() << "'";
                    }
                    if (serial) {
                        stream << " Serial number: '" << setup.serialNumber.Data() << "' from '"
                               << fields_.serialNumber.Data() << "'";
                    }
                }
            }
            // Handles are checked apart from the texts. If a register moves from handle 50 to 60
            // with the same text, the tree is not dirty, but the polled statement still names 50
            // and must be replaced.
            if (setup.deviceTypeHandle != fields_.deviceTypeHandle ||
                setup.serialNumberHandle != fields_.serialNumberHandle) {
                fields_.deviceTypeHandle = setup.deviceTypeHandle;
                fields_.serialNumberHandle = setup.serialNumberHandle;
                rebuild = true;
            }
            // The poll's responses are compared with these fields, so they must hold the newest
            // tree's values or the next answers would mark the tree dirty again.
            fields_.aggregateSetupCount = setup.count;
            fields_.deviceType = setup.deviceType;
            fields_.serialNumber = setup.serialNumber;
        }
    }
    if (dirty) {
        DirtyTree message(this);
        Notify(&message);
    }
    KYRRequest* poll = GetLockOwner();
    // The poll's lock is taken before the field lock. Code that needs both must keep this order,
    // or two threads can block each other.
    CriticalSectionDR::Acquire viewGuard(*poll->GetLock());
    CriticalSectionDR::Acquire guard(FieldLock());
    if (rebuild) {
        // The setup reads go with the view; the view itself comes back at once.
        poll->RemoveView(this);
        poll->AddView(this);
        fields_.setupReads = false;
    }
    // The flag keeps later trees with unchanged handles from adding the same reads twice. A
    // rebuild has just cleared it, so the reads are added with the new handles.
    if (objects != nullptr && !fields_.setupReads) {
        fields_.setupReads = true;
        poll->AddView(this);
        if (setup.deviceTypeHandle != 0) {
            poll->AddStatement(std::make_unique<TClientStatement<NodeManager>>(this, &NodeManager::OnDeviceTypeResponse,
                                                                               setup.deviceTypeHandle,
                                                                               Method::Register_read_value),
                               this);
        }
        if (setup.serialNumberHandle != 0) {
            poll->AddStatement(
                std::make_unique<TClientStatement<NodeManager>>(this, &NodeManager::OnSerialNumberResponse,
                                                                setup.serialNumberHandle, Method::Register_read_value),
                this);
        }
        AddSetupCountRead(poll);
    }
}

// Reads the counter of object 2, the object ReadSetup takes the count from, so the answer can be
// compared with the kept count.
void NodeManager::AddSetupCountRead(KYRRequest* request)
{
    request->AddStatement(std::make_unique<TClientStatement<NodeManager>>(this, &NodeManager::OnSetupCountResponse, 2,
                                                                          Method::Manager_read_aggregate_setup_counter),
                          this);
}

// Checks an unsigned answer against the kept count and, when they agree, may ask the data
// selector; other answers go into the communication status. The field lock is held to the end, so
// MarkTreeDirty runs under it, as in the other response handlers.
void NodeManager::OnSetupCountResponse(uint32_t handle, uint32_t, PICType*, PICType* value)
{
    CriticalSectionDR::Acquire guard(FieldLock());
    if (const auto* count = dynamic_cast<const UnsignedType*>(value)) {
        // Both sides are compared as 32-bit unsigned values, so a kept count of -1 matches an
        // answer of 4294967295.
        if (uint32_t(count->AsUnsigned()) != uint32_t(fields_.aggregateSetupCount)) {
            MarkTreeDirty();
        } else if (dataSelector_) {
            const uint32_t now = GetTickCount();
            // GetTickCount returns to 0 after about 49.7 days. A tick below the kept one starts
            // the waiting time anew.
            if (now < fields_.selectorCheckTick) {
                fields_.selectorCheckTick = now;
            }
            // The selector is asked after more than five minutes: with a kept tick of 100000, at
            // 400001 but not yet at 400000.
            if (now - fields_.selectorCheckTick > 300000u) {
                _bstr_t node(nodeName_.Data());
                uint32_t number = 0;
                VARIANT answer;
                VariantInit(&answer);
                if (dataSelector_->Select(node.GetBSTR(), &number, &answer) == S_OK) {
                    double converted = 0.0;
                    VARIANT asDouble;
                    VariantInit(&asDouble);
                    // An empty answer, or one that cannot be converted to a double, counts as 0.0.
                    if (answer.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&asDouble, &answer, 0, VT_R8))) {
                        converted = asDouble.dblVal;
                    }
                    VariantClear(&asDouble);
                    // NaN equals nothing, not even itself, so a NaN answer counts as a change at
                    // each check.
                    if (number != fields_.selectorNumber || !(converted == fields_.selectorValue)) {
                        fields_.selectorNumber = number;
                        fields_.selectorValue = converted;
                        MarkTreeDirty();
                    }
                }
                VariantClear(&answer);
                // Moves on even when Select fails, so a failing selector is not asked again at
                // every poll.
                fields_.selectorCheckTick = now;
            }
        }
    } else {
        const auto* failure = dynamic_cast<const ExceptionType*>(value);
        // Code 11 is treated as a password failure: Pending and Expired become InvalidPassword,
        // InvalidPassword stays, and any other status becomes PasswordChanged.
        if (failure != nullptr && failure->Code() != nullptr && failure->Code()->AsUnsigned() == 11) {
            const uint16_t status = fields_.commStatus;
            if (status == RequestStatus::Pending || status == RequestStatus::Expired) {
                SetCommStatus(RequestStatus::InvalidPassword);
            } else if (status != RequestStatus::InvalidPassword) {
                SetCommStatus(RequestStatus::PasswordChanged);
            }
        } else {
            // Any other answer, a null value included, sets the status to Alive directly rather
            // than through SetCommStatus.
            fields_.commStatus = RequestStatus::Alive;
        }
        if ((WatchFlags() & 4) != 0) {
            RHCSTimeStampedDiagStream stream;
            stream << HandleText(handle, nodeName_) << ": aggregate count response "
                   << " \t"
                   << " unexpected return type " << (value != nullptr ? value->TypeName().Data() : "");
        }
    }
    // Reached after failed reads too, so any answer ends SetupLearned unless the state has already
    // changed.
    if (fields_.treeState == TreeState::SetupLearned) {
        fields_.treeState = TreeState::Clean;
    }
}

namespace
{

// Decides only whether an answer is traced as unexpected; the handlers compare the value either
// way. A null value gives false.
bool IsTextLike(const PICType* value)
{
    return dynamic_cast<const CharArrayBase*>(value) != nullptr || dynamic_cast<const UnsignedType*>(value) != nullptr;
}

} // namespace

void NodeManager::OnDeviceTypeResponse(uint32_t handle, uint32_t, PICType*, PICType* value)
{
    if (!IsTextLike(value) && (WatchFlags() & 4) != 0) {
        RHCSTimeStampedDiagStream stream;
        stream << HandleText(handle, nodeName_) << ": device type response"
               << "\tunexpected return type " << (value != nullptr ? value->TypeName().Data() : "");
    }
    // A null value becomes empty text, which marks the tree dirty if a device type is kept. The
    // text is made before the field lock is taken.
    const QOString text = value != nullptr ? ValueText(*value) : QOString();
    CriticalSectionDR::Acquire guard(FieldLock());
    if (text != fields_.deviceType) {
        MarkTreeDirty();
    }
}

void NodeManager::OnSerialNumberResponse(uint32_t handle, uint32_t, PICType*, PICType* value)
{
    if (!IsTextLike(value) && (WatchFlags() & 4) != 0) {
        RHCSTimeStampedDiagStream stream;
        stream << HandleText(handle, nodeName_) << ": serial number response"
               << "\tunexpected return type " << (value != nullptr ? value->TypeName().Data() : "");
    }
    const QOString text = value != nullptr ? ValueText(*value) : QOString();
    CriticalSectionDR::Acquire guard(FieldLock());
    // An answer equal to the number from the last tree changes nothing; any other text, an empty
    // one included, marks the tree dirty.
    if (text != fields_.serialNumber) {
        MarkTreeDirty();
    }
}

// Looks the node up in the registry, so code already running inside a lookup must test the option
// and flags itself, as NotifyTreeDirty does. The option is tested first, which spares the lookup
// while tracing is off.
bool NodeManager::IsTreeTraceOn(const QOString& node)
{
    const std::shared_ptr<BooleanDiagnosticOption> option = ArbwatchOption();
    if (!option || !option->IsOn()) {
        return false;
    }
    const Reference manager = Lookup(node, nullptr);
    return manager && (manager->WatchFlags() & 1) != 0;
}
