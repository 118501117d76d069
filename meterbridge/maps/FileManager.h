// Where a device's tree and map files are, when they changed and how they load.
#pragma once

#include <cstdint>

#include "kyr/objects/ObjList.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/RefBase.h"

// The plug-in's own file name, upper-cased; it selects the devices of the database.
void SetDllName(const QOString& name);
QOString GetDllName();

struct DeviceFiles
{
    QOString TreeFile;
    QOString MapFile;
    QOString Package;
    QOString Version;
};

struct FileCheck
{
    bool checked = false;
    uint32_t lastCheck = 0; // tick count
    uint64_t writeTime = 0; // 100-ns file time; 0 unknown
    QOString directory; // where the file was found; empty when it was not
};

// A failure of a device's file that repeats one reported already: Quiet() while the
// same line was let through less than a minute ago, so the caller need not write it
// again. Its text is the failure's own.
class RepeatedFailure : public QOXmsg
{
public:
    RepeatedFailure(const QOString& text, bool quiet) : QOXmsg(text), quiet_(quiet) {}
    RepeatedFailure(const RepeatedFailure&) = default;
    ~RepeatedFailure() override;
    bool Quiet() const { return quiet_; }

private:
    bool quiet_;
};

class FileManager
{
public:
    static constexpr const char* kExtensionPrefix = "ext_";

    FileManager() = delete;

    // Asks the installation afresh; true the shared folder, which is searched first.
    static QOString GetTranslatorDirectory(bool first);
    static QOString TranslatorDirectory(bool first);
    static bool FileExists(const QOString& directory, const QOString& name);
    static bool CheckFileChanged(const QOString& directory, const QOString& name, FileCheck& check);
    // A required file that was never found is looked for on every call; any other at
    // most once per refresh interval.
    static bool CheckDeviceFile(const QOString& name, FileCheck& check, bool optional);
    static void ResetFileCheck(FileCheck& check);
    static void QueryDeviceFiles(bool force);
    // [Package/][Version/]file below a translator directory; empty when the device has
    // none. A name that could leave the directory throws QOXmsg naming the field.
    static QOString GetDeviceFileName(uint32_t deviceId, bool tree);
    static QOString GetExtensionFileName(uint32_t deviceId, bool tree);
    static QOString JoinPath(const FileCheck& check, const QOString& name);
    static RefPtr<ObjList> ReadTreeFile(const QOString& path);
    // Never empty; throws instead.
    static IRefPtr<TranslationTree> LoadDeviceTree(uint32_t deviceId);
    static void CombineTrees(const QOString& donorName, ObjList* recipient, ObjList* donor);
    // One loaded map per map file, reloaded when it or its extension changed; a file
    // that failed is not read again until one of them changes. Never empty. A map file
    // never found says so first; then, as for any failed file, RepeatedFailure.
    static IRefPtr<TranslationMap> LoadDeviceMap(uint32_t deviceId);
    static void CombineModbusMaps(const IRefPtr<TranslationMap>& map, const IRefPtr<TranslationMap>& extension,
                                  const QOString& extensionPath);
    static void MergeTreeObject(const QOString& donorName, ObjList& recipient, const KYRObj& object);
    // a's handles, then b's that a lacks; null for an empty result.
    static std::unique_ptr<std::vector<uint32_t>> MergeHandleLists(const std::vector<uint32_t>* a,
                                                                   const std::vector<uint32_t>* b);

    // Tests: forgets the directories, the device-file table and the tree files.
    static void ResetForTesting();
    // Tests: how many device-file queries ran.
    static uint32_t QueriesForTesting();
};

// Reads one map file on a thread of its own inside the multithreaded apartment.
class XMLLoaderWorkaround
{
public:
    XMLLoaderWorkaround();
    ~XMLLoaderWorkaround();
    XMLLoaderWorkaround(const XMLLoaderWorkaround&) = delete;
    XMLLoaderWorkaround& operator=(const XMLLoaderWorkaround&) = delete;

    // Waits for the thread; its failure is thrown here as QOXmsg.
    IRefPtr<TranslationMap> Load(const QOString& path);

    static uint32_t ThreadsStartedForTesting();

private:
    void Main();

    QOString path_;
    bool failed_ = false;
    QOString error_;
    IRefPtr<TranslationMap> result_;
};
