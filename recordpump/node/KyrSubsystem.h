// Process-wide state of the object subsystem: the own node's name and tree, its
// shutdown and save signals, and the report of tree changes.
#pragma once

#include "kyr/base/CompleteObjectHandle.h"
#include "kyr/objects/TimedObjListPtr.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"

const CriticalSectionDR& KyrSubsystemLock();
// The holder of the own tree; the default TimedKyrObjListPtrWithSave shares its list.
TimedKyrObjListPtrWithSave KyrSubsystemTree();
// Manual reset; once set it stays set.
EventDC& KyrShutdownEvent();
// Automatic reset: the save requests of one cycle lead to one save.
EventDC& KyrSaveEvent();

QOString KyrSubsystemNodeName();
bool IsShutdownRequested();

// Until the subsystem's start exists, the start-up and tests install the tree and the
// node name here; the default list handle then shares that tree.
void InstallKyrSubsystemTree(const TimedKyrObjListPtrWithSave& tree, const QOString& nodeName);
void SetKyrSubsystemNodeName(const QOString& name);

class QODiagnosticExt;

// Makes the "rhkyr" group; a non-empty text sets its "diag" option when it has one.
void StartKyrSubsystemDiagnostics(const QOString& startupText);
// For tests: the group is forgotten (it stays alive), so the next start makes one.
void ForgetKyrSubsystemDiagnosticsForTesting();
// Raises QOXmsg before StartKyrSubsystemDiagnostics.
QODiagnosticExt& KyrSubsystemDiagnostics();

// One system-log entry naming the two objects (only their handles are used).
void LogKyrTreeChange(const CompleteObjectHandle& first, const QOString& firstText, const CompleteObjectHandle& second,
                      const QOString& secondText);
