/*
 * Finds the logs of a node by walking its object tree from the feature manager through managers
 * and modules to the log registers, then brings the log coordinators in line with the result. The
 * walk itself changes nothing: it gathers the logs it reached and the handles it could not
 * resolve. ProcessTree then drops logs that are gone, restores those newly found and asks for the
 * unresolved objects. A tree may thus be completed over several passes, each reaching further
 * down.
 */
#include "AutoNodeCoordinator.h"

#include <algorithm>

#include "KYRTreeCoordinator.h"
#include "RecorderCoordinator.h"
#include "kyr/base/ClassTables.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"

namespace
{

constexpr uint32_t kFeatureManager = 2;
constexpr uint32_t kLogRegister = 30;
constexpr uint32_t kRecorderModule = 516;
constexpr uint32_t kEventLogControllerModule = 522;

} // namespace

// One walk of a clean tree: the log registers it reaches, and what it lacks.
struct AutoNodeCoordinator::Walk
{
    // Walked only when the tree came with objects.
    const ObjList* objects;
    const RequestedObjects* requested;
    Uint32Set found;
    Uint32Set request;

    // Asked for and still absent: the node does not have it, so it is not asked again.
    void Missing(uint32_t handle)
    {
        if (requested == nullptr || requested->levels.count(handle) == 0) {
            request.Insert(handle);
        }
    }

    void VisitManager(uint32_t handle)
    {
        if (handle == 0) {
            return;
        }
        const auto* manager = dynamic_cast<const ManagerObj*>(objects->Find(handle));
        if (manager == nullptr) {
            Missing(handle);
            return;
        }
        // Other managers are left before their modules are looked up, so nothing below them is
        // ever requested.
        if (!ClassIsA(manager->managedClass, kRecorderModule) &&
            !ClassIsA(manager->managedClass, kEventLogControllerModule)) {
            return;
        }
        if (manager->setups) {
            for (auto it = manager->setups->rbegin(); it != manager->setups->rend(); ++it) {
                VisitModule(*it);
            }
        }
    }

    void VisitModule(uint32_t handle)
    {
        if (handle == 0) {
            return;
        }
        const auto* module = dynamic_cast<const ModuleObj*>(objects->Find(handle));
        if (module == nullptr) {
            Missing(handle);
            return;
        }
        // An event log controller passes by its class alone; a module of another kind must have
        // source inputs.
        if (!ClassIsA(module->classId, kEventLogControllerModule) &&
            !RecorderCoordinator::HasSourceInputs(module->inputs.get())) {
            return;
        }
        if (module->outputs) {
            const std::vector<uint32_t>& outputs = *module->outputs;
            // Only the first two outputs are looked at, the second before the first. The test
            // comes before the decrement, so i is 1 then 0 in the body, and an empty list is not
            // entered.
            for (size_t i = std::min<size_t>(outputs.size(), 2); i-- > 0;) {
                VisitLog(outputs[i]);
            }
        }
        if (module->setups) {
            for (auto it = module->setups->rbegin(); it != module->setups->rend(); ++it) {
                VisitLog(*it);
            }
        }
    }

    void VisitLog(uint32_t handle)
    {
        if (handle == 0) {
            return;
        }
        const KYRObj* object = objects->Find(handle);
        // The cast gives null for an absent object as well as for one of another type, so both
        // count as missing.
        if (dynamic_cast<const RegisterObj*>(object) == nullptr) {
            Missing(handle);
            return;
        }
        if (!ClassIsA(object->classId, kLogRegister)) {
            return;
        }
        // The class says log register but the object held is of a plainer type, so it is asked for
        // like an absent one.
        if (dynamic_cast<const LogRegisterObj*>(object) == nullptr) {
            Missing(handle);
            return;
        }
        found.Insert(handle);
    }
};

AutoNodeCoordinator::AutoNodeCoordinator(const IRefPtr<KYRTreeCoordinator>& tree) : NodeCoordinator(tree)
{
}

AutoNodeCoordinator::~AutoNodeCoordinator()
{
    // Done here, while ProcessTree still resolves to this class; in the base destructor it no
    // longer would.
    DetachFromTree();
}

void AutoNodeCoordinator::RequestObjects()
{
    Manager()->RequestObjects(nullptr);
}

void AutoNodeCoordinator::ProcessTree(const ObjList* objects, const RequestedObjects* requested)
{
    Walk walk{objects, requested, {}, {}};
    if (objects != nullptr) {
        const auto* features = dynamic_cast<const ManagerObj*>(objects->Find(kFeatureManager));
        if (features == nullptr) {
            walk.Missing(kFeatureManager);
        } else if (features->setups) {
            for (auto it = features->setups->rbegin(); it != features->setups->rend(); ++it) {
                walk.VisitManager(*it);
            }
        }
    }

    Uint32Set known;
    // The loop works on a copy, since RemoveLogCoordinator takes logs away while it runs.
    CopyLogHandles(known);
    for (const uint32_t handle : known) {
        // Taking known logs out leaves only the new ones in found for RestoreLogs. A known log
        // that is neither in the tree nor asked for is kept, as its absence proves nothing yet.
        if (walk.found.Remove(handle)) {
            continue;
        }
        // Gone from the walk: dropped when the tree still holds it (no longer reached),
        // when it was asked for and is absent, or when the tree is empty.
        if (objects == nullptr || objects->Find(handle) != nullptr ||
            (requested != nullptr && requested->levels.count(handle) != 0)) {
            RemoveLogCoordinator(handle);
        }
    }

    if (objects != nullptr && !walk.found.IsEmpty()) {
        Outcomes outcomes;
        RestoreLogs(objects, walk.found, &outcomes);
        // A handle with an outcome is no longer pending, whatever the outcome was.
        for (const auto& [handle, outcome] : outcomes) {
            RemovePendingHandle(handle);
        }
    }
    if (!walk.request.IsEmpty()) {
        Manager()->RequestObjects(&walk.request);
    }
}
