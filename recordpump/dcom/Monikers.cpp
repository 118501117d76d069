/*
 * Publishes the node as a "qelitem:" moniker in the running object table and withdraws it again.
 * OnServerStarted is the callback that Run hands to the server body; it leads to RegisterMonikers,
 * which fills moniker_, activator_, cookie_ and monikerEvent_. monikersRegistered_ becomes true
 * only after a successful registration, and Run calls RevokeMonikers only then. COM failures on
 * either path are logged and do not end the server.
 */
#include <com.h>
#include <suite.h>

#include <string>

#include "ServiceModule.h"

namespace
{

constexpr const char* kSourceFile = "Monikers.cpp";

// Turns a failing HRESULT into the exception that both moniker functions log. Success codes other
// than S_OK, such as MK_S_MONIKERALREADYREGISTERED, pass through and need their own test.
void Check(HRESULT hr)
{
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
}

} // namespace

void CServiceModule::OnServerStarted(const char* node)
{
    _Module.RegisterMonikers(node != nullptr ? node : "");
    _Module.LogEvent(EVENTLOG_INFORMATION_TYPE, "Service started");
}

void CServiceModule::RegisterMonikers(const char* node)
{
    const std::string display = std::string("qelitem:") + (node != nullptr ? node : "");
    try {
        // A repeated call drops the earlier moniker first, because parsing overwrites the pointer.
        if (moniker_ != nullptr) {
            moniker_->Release();
            moniker_ = nullptr;
        }
        IBindCtx* context = nullptr;
        Check(CreateBindCtx(0, &context));
        ULONG eaten = 0;
        const HRESULT parsed = MkParseDisplayName(context, display.c_str(), &eaten, &moniker_);
        // Released before the result is checked, so a throw does not leak the bind context.
        context->Release();
        Check(parsed);
        LPOLESTR name = nullptr;
        if (SUCCEEDED(moniker_->GetDisplayName(nullptr, nullptr, &name)) && name != nullptr) {
            OutputDebugStringA(
                ("\nParsed display name:" + std::string(name) + "\nSupplied display name: " + display).c_str());
            CoTaskMemFree(name);
        }

        // The running-object table is the process's own: another process that serves the
        // node holds the named event of its registration.
        const std::string eventName = "qelitem_" + std::string(node != nullptr ? node : "");
        // An existing event still yields a valid handle; only the last error tells the two cases
        // apart, so it must be read before any other call. Node "A1" uses the event "qelitem_A1".
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        const bool elsewhere = held != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
        IBindCtx* bind = nullptr;
        Check(CreateBindCtx(0, &bind));
        IUnknown* bound = nullptr;
        // Binding serves as a probe: success means that something already answers to this name.
        // That alone is logged and registration still goes on.
        const HRESULT found = moniker_->BindToObject(bind, nullptr, IUnknown::kIID, reinterpret_cast<void**>(&bound));
        bind->Release();
        if (SUCCEEDED(found) || elsewhere) {
            LogEvent(EVENTLOG_WARNING_TYPE, "Got %s from the ROT before registration, consider rebooting",
                     display.c_str());
            if (bound != nullptr) {
                bound->Release();
            }
        }

        Check(activator_.CreateInstance(kInprocClassActivatorProgId));
        IRunningObjectTable* table = nullptr;
        Check(GetRunningObjectTable(0, &table));
        // The table holds a strong reference to the activator while it is registered. Clients
        // under other accounts are admitted only in service mode.
        const DWORD flags = ROTFLAGS_REGISTRATIONKEEPSALIVE | (serviceMode_ ? ROTFLAGS_ALLOWANYCLIENT : 0);
        HRESULT hr = table->Register(flags, activator_.GetInterfacePtr(), moniker_, &cookie_);
        // This process's table cannot report an entry held elsewhere, so the new entry is
        // withdrawn and the result changed to the code that the branch below handles.
        if (SUCCEEDED(hr) && elsewhere) {
            table->Revoke(cookie_);
            hr = MK_S_MONIKERALREADYREGISTERED;
        }
        table->Release();
        if (hr == MK_S_MONIKERALREADYREGISTERED) {
            LogEvent(EVENTLOG_WARNING_TYPE, "ROT already contained %s", display.c_str());
            // Giving up the handle lets the event vanish with the process that really holds the
            // registration.
            if (held != nullptr) {
                CloseHandle(held);
            }
            moniker_->Release();
            moniker_ = nullptr;
            activator_ = nullptr;
            return;
        }
        Check(hr);
        monikersRegistered_ = true;
        // The open handle is what other processes detect, so it is kept until RevokeMonikers.
        monikerEvent_ = held;
    } catch (const _com_error& e) {
        activator_ = nullptr;
        LogEvent(EVENTLOG_WARNING_TYPE, "Error creating monikers in %s, hr=%lx", kSourceFile,
                 static_cast<unsigned long>(static_cast<uint32_t>(e.Error())));
    }
}

void CServiceModule::RevokeMonikers()
{
    try {
        IRunningObjectTable* table = nullptr;
        Check(GetRunningObjectTable(0, &table));
        const HRESULT hr = table->Revoke(cookie_);
        table->Release();
        Check(hr);
    } catch (const _com_error& e) {
        LogEvent(EVENTLOG_WARNING_TYPE, "Error unregistering monikers in %s, hr=%lx", kSourceFile,
                 static_cast<unsigned long>(static_cast<uint32_t>(e.Error())));
    }
    // Reached after a failed revoke too, so the members are reset in either case.
    if (moniker_ != nullptr) {
        moniker_->Release();
        moniker_ = nullptr;
    }
    activator_ = nullptr;
    if (monikerEvent_ != nullptr) {
        CloseHandle(monikerEvent_);
        monikerEvent_ = nullptr;
    }
    monikersRegistered_ = false;
}
