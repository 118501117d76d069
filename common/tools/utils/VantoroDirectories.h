// The installation's folders, asked once from the suite's directory component and
// then kept for the life of the process.
#pragma once

#include <atomic>
#include <functional>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

struct IDirectories;

class VantoroDirectories
{
public:
    // The component could not be had or failed: "Missing Configuration Information: "
    // and the COM error's text.
    class MissingConfigInfo : public QOXmsg
    {
    public:
        explicit MissingConfigInfo(const QOString& comErrorText);
        ~MissingConfigInfo() override;
    };

    // The process's object, made at the first call and never destroyed.
    static VantoroDirectories& Instance();
    // Tests make objects of their own, with caches of their own.
    VantoroDirectories() = default;
    ~VantoroDirectories() = default;

    // The program folder.
    QOString GetDirectoryA();
    // The folder of saved object trees.
    QOString GetDirectoryB();
    // The folder of debug and dump files.
    QOString GetDirectoryC();
    // The root under which each server keeps its own folder.
    QOString GetDirectoryD();
    // GetDirectoryD() + "/recordpump".
    QOString GetServerDirectory();

    VantoroDirectories(const VantoroDirectories&) = delete;
    VantoroDirectories& operator=(const VantoroDirectories&) = delete;

private:
    static constexpr int kKinds = 18;

    // A text once published is never written again, so readers that see ready need
    // no lock.
    struct Cached
    {
        std::atomic<bool> ready{false};
        QOString text;
    };

    QOString Lookup(int kind, const std::function<QOString(IDirectories&)>& ask);

    CriticalSectionDR lock_;
    Cached cached_[kKinds];
};
