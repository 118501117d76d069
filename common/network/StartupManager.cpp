/*
 * Carries a process through its registration on a worker thread. RunAndWait starts the thread and
 * waits, while Main enters COM and calls RegisterNodeName, which gets a name from the registrar
 * and hands it to the derived class's StartUp. The names sit in one process-wide record behind a
 * lock; the results are plain members that RunAndWait's caller reads once the thread has ended.
 * What RegisterNodeName throws is turned by Main into a log entry and the failure text.
 */
#include "network/StartupManager.h"

#include <com.h>
#include <suite.h>

#include <cstdlib>

#include "network/NetUser.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

namespace
{

struct ProcessNames
{
    CriticalSectionDR lock;
    QOString nodeName;
    QOString applicationType;
};

ProcessNames& Names()
{
    // Never deleted, so the record stays valid for threads that still run while std::exit destroys
    // static objects.
    static ProcessNames* const names = new ProcessNames;
    return *names;
}

void SetNodeName(const QOString& name)
{
    CriticalSectionDR::Acquire guard(Names().lock);
    Names().nodeName = name;
}

void Check(HRESULT hr)
{
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
}

// A text beginning with "{" names the class by its id, any other by its ProgID.
INodeBookRegistrarPtr CreateRegistrar()
{
    const char* name = StartupManager::kRegistrarName;
    CLSID clsid;
    Check(name[0] == '{' ? CLSIDFromString(name, &clsid) : CLSIDFromProgID(name, &clsid));
    IUnknownPtr unknown;
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    // The object is made as IUnknown first, so that OleRun can put it into the running state
    // before its registrar interface is asked for.
    Check(OleRun(unknown));
    INodeBookRegistrarPtr registrar;
    Check(registrar.QueryFrom(unknown));
    return registrar;
}

} // namespace

StartupManager::StartupManager(const QOString& nodeName, const QOString& applicationType)
{
    CriticalSectionDR::Acquire guard(Names().lock);
    Names().nodeName = nodeName;
    Names().applicationType = applicationType;
}

StartupManager::~StartupManager() = default;

QOString StartupManager::NodeName()
{
    CriticalSectionDR::Acquire guard(Names().lock);
    return Names().nodeName;
}

QOString StartupManager::ApplicationType()
{
    CriticalSectionDR::Acquire guard(Names().lock);
    return Names().applicationType;
}

bool StartupManager::RunAndWait()
{
    // Set while the thread is still suspended, so the new thread sees the value from its first
    // step.
    connectTimeout = kConnectTimeoutMs;
    if (Start() == 0xFFFFFFFF) {
        throw Win32::Exception();
    }
    WaitForEnd();
    if (registered == 0 && endProcessWhenRefused != 0) {
        std::exit(0);
    }
    return registered != 0;
}

void StartupManager::WaitForEnd()
{
    if (!Wait(INFINITE)) {
        throw Win32::Exception();
    }
}

void StartupManager::ReportStartupError(const QOString& text)
{
    // The text may hold a node name: it is an argument, never the format.
    WriteSystemLog(LogPriority::Error, NodeName(), LogEventCode::Common, SLMessage("%s", text.Data()), "Unknown", "");
}

void StartupManager::RegisterNodeName()
{
    const INodeBookRegistrarPtr registrar = CreateRegistrar();
    const _bstr_t type(std::string(ApplicationType().View()));
    // A local copy counts down, because tries itself is a signal to Main when it becomes 0.
    for (uint32_t left = tries; left != 0;) {
        --left;
        try {
            QOString name = NodeName();
            if (name.IsEmpty()) {
                name = QOString(registrar->RequestNodeName(type, -1).str());
            } else if (registrar->RegisterNodeName(_bstr_t(std::string(name.View())), type, -1) == VARIANT_FALSE) {
                // A refused name is emptied, so that it meets a registrar's empty proposal in the
                // one test below.
                name = QOString();
            }
            if (name.IsEmpty()) {
                // Zero makes Main report that no name could be registered. A StartUp that returns
                // false leaves tries alone, and no report is written.
                tries = 0;
                return;
            }
            registered = StartUp(name) ? 1 : 0;
            // Stored only after StartUp has returned. If StartUp throws DuplicateNodeName for a
            // proposed name, the process name is still empty, which is how the handler below tells
            // it from a given one. Until then NodeName() does not show a proposed name.
            SetNodeName(name);
            return;
        } catch (const NetUser::DuplicateNodeName&) {
            // A name given to the process is the caller's to hear about; a proposed one
            // may be tried again.
            if (!NodeName().IsEmpty()) {
                throw;
            }
        }
    }
}

DWORD StartupManager::Main()
{
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const auto report = [this](const QOString& text) {
        ReportStartupError(text);
        failure = text;
    };
    try {
        RegisterNodeName();
        if (registered == 0 && tries == 0) {
            report("A node name could not be registered for this application.  Check that the NOM Database Server "
                   "is running.");
        }
    } catch (const NetUser::DuplicateNodeName& e) {
        report("The node name " + NodeName() +
               " is already in use.  An instance of this application may already be running.");
        // What was found: the answer of the communications server.
        failure += " The communications server answered: " + e.Text();
    } catch (const _com_error& e) {
        report("could not create nom registrar instance - " + ComErrorText(e));
    } catch (const QOXmsg& e) {
        report("Caught unknown exception");
        // Must follow the report, which sets failure to the general sentence; the log keeps that
        // one and the caller gets the exception's own text.
        failure = e.Text();
    } catch (...) {
        report("Caught unknown exception");
    }
    // Only a successful CoInitializeEx may be balanced. The registrar pointer was local to
    // RegisterNodeName, so it is released before COM is left.
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return 0;
}
