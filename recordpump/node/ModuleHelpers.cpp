/*
 * Gives module classes their shared register steps: new objects are wrapped in a counted reference
 * before registration, and tree revisions are compared as ordinals read under the tree's lock.
 */
#include "ModuleHelpers.h"

#include "ConfigRevision.h"

QOString QuotedText(const QOString& text)
{
    QOString quoted("\"");
    quoted += text;
    quoted += "\"";
    return quoted;
}

HypKyrReference CountedObject(HYP_KYR* object)
{
    HypKyrReference reference;
    ReferenceCount<HYP_KYR>::Create(reference, object);
    return reference;
}

void RegisterObserved(HYP_KYR* registerObject, PTView* view)
{
    const HypKyrReference reference = CountedObject(registerObject);
    RegisterHypKyr(reference);
    if (view != nullptr) {
        registerObject->AddView(view);
    }
}

int32_t TreeRevisionOrdinal(const HYP_KYR& object)
{
    QOString revision;
    {
        // The lock covers only the reading of the revision; the check runs after its release.
        const GuardedKYRObjListPtr list = object.ObjectPointer().List().Lock();
        revision = list->TreeRevision();
    }
    return CheckConfigRevision(revision);
}

bool TreeBefore(const HYP_KYR& object, const char* revision)
{
    return TreeRevisionOrdinal(object) < CheckConfigRevision(revision);
}
