// The object subsystem: the own tree's file, its load, check and upgrade at start-up,
// its saves, and the thread that saves it and refreshes the managers when the
// directory or the polling control changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kyr/objects/TimedObjListPtr.h"
#include "network/NOM.h"
#include "tools/utils/QOString.h"
#include "tools/utils/SynchronizationMessagesDC.h"
#include "tools/utils/Win32Thread.h"

// Fails with a clear text, before any path is made, for a node name that is empty,
// "." or "..", or holds "/", "\" or a control character.
void CheckKyrNodeName(const QOString& nodeName);
// Which of those rules the name breaks, as a clause ("it holds a \"/\""); "" when none.
std::string KyrNodeNameProblem(std::string_view nodeName);

void InitializeKyrSubsystem(const QOString& nodeName, const QOString& treeFolder, const QOString& treeFileName,
                            const QOString& startupDiagnostics);
// A missing file gives an empty tree; any other failure to read raises W32Xmsg and a
// text that does not parse (a value text that cannot be unquoted among them)
// BadDataFile with the reader's report.
TimedKyrObjListPtrWithSave LoadKyrTreeFile(const QOString& path);
// "Corrupt config file " + path, the reader's report and where the backup of the save
// before is (or that there is none). The backup is never loaded in the file's place.
QOString CorruptTreeFileText(const QOString& path, const QOString& report);
void LoadKyrTree();
// Each failed attempt but the last waits 30000 ms, holding no lock. The file is
// replaced only by a completely written temporary file.
void SaveKyrTree(uint32_t attempts);
void StartKyrSubsystemThread();
// Ends the subsystem's threads; a save still requested is carried out once.
void StopKyrSubsystem();

QOString KyrTreePath();
QOString KyrTreeTempPath();
QOString KyrTreeBackupPath();

class RH_KYRSubsystemThread : public Win32::MTAThread
{
public:
    RH_KYRSubsystemThread();
    ~RH_KYRSubsystemThread() override;

    bool directoryWatch = true;
    // Tells a test the thread has left its loop.
    bool Finished() const { return finished_.load(); }
    // Set when the body has left its loop.
    HANDLE FinishedEvent() const { return finishedEvent_.Handle(); }

protected:
    DWORD Main() override;

private:
    void Cycle();

    std::atomic<bool> finished_{false};
    EventDC finishedEvent_{true, false};
    bool first_ = true;
    // Held, so an identity compared is never a reused address.
    RefPtr<NOMSiteMap> sites_;
    RefPtr<NOMDeviceMap> devices_;
    RefPtr<NOMSoftwareNodeMap> softwareNodes_;
};

// Stops the thread, drops the tree and every registered own object, and clears the
// events, so a test can start the subsystem again.
void ResetKyrSubsystemForTesting();
