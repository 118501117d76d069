/*
 * Tests two databases by opening and closing an ADO connection to each, and can hold a start back
 * until both have answered. WaitForResources drives this: one attempt per database, then either an
 * exception for one the installation does not name, or one warning and a wait without limit.
 * ResourceWait remembers for each database whether it was reached, its connection and its last
 * error, so the text methods have something to say after ServersReachable has run. The remaining
 * functions build the service's display name and start the runtime initialiser, and neither lets a
 * _com_error out.
 */
#include "ResourceWait.h"

#include <serviceunit.h>

#include <ado.h>
#include <suite.h>

#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "recordpump/node/ConnectionString.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// The company of this build: its own product information names no other product.
constexpr const char* kVendor = "QEL";
// The longest pause between two attempts, in milliseconds; an arriving message or the cancel event
// ends it sooner.
constexpr DWORD kAttemptSlice = 2000;

// The first connection that opened, kept closed until process exit.
_ConnectionPtr g_connection;

// Gives a usable pointer or raises _com_error. E_NOINTERFACE passes the first test with an empty
// pointer, which the second test then reports as E_POINTER.
IProductInformationPtr ProductInformation()
{
    IProductInformationPtr info;
    const HRESULT hr = info.CreateInstance(CLSID_ProductInformation);
    if (FAILED(hr) && hr != E_NOINTERFACE) {
        throw _com_error(hr);
    }
    if (!info) {
        throw _com_error(E_POINTER);
    }
    return info;
}

// Which installation the connections came from, so that a wait on the wrong one shows.
std::string InstallationNote()
{
    const std::string directory = Win32Platform::InstallationDirectory();
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be examined counts as one
    // without the file.
    const bool present = std::filesystem::exists(std::filesystem::path(directory) / "installation.xml", ec);
    return " Installation: " + directory + (present ? "" : " (no installation.xml there)") + ".";
}

} // namespace

// Manual reset and not set at first. Once set it stays set, so a cancel during the system-log wait
// also ends the network wait that follows it.
ResourceWait::ResourceWait() : cancel_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    if (cancel_ == nullptr) {
        throw QOXmsg("Unable to create the resource wait's event");
    }
}

ResourceWait::~ResourceWait()
{
    CloseHandle(cancel_);
}

// Each database gets the full count of attempts, and the second is tried even when the first has
// failed. With -1 the network database has its turn once the system log has answered or the wait
// is cancelled.
bool ResourceWait::ServersReachable(int attempts)
{
    const IProductInformationPtr info = ProductInformation();
    if (!systemLogReached_) {
        systemLogConnection_ = info->GetSystemLogConnection().str();
        systemLogReached_ = PumpingWait(systemLogConnection_, info->GetSystemLogTimeout(), attempts, cancel_,
                                        &systemLogError_);
    }
    if (!networkReached_) {
        networkConnection_ = info->GetNetworkConnection().str();
        networkReached_ = PumpingWait(networkConnection_, info->GetNetworkTimeout(), attempts, cancel_, &networkError_);
    }
    return systemLogReached_ && networkReached_;
}

std::string ResourceWait::MissingServersText() const
{
    if (systemLogReached_ && networkReached_) {
        return {};
    }
    std::string text = "Unable to connect to ";
    if (!systemLogReached_) {
        text += "'KYR_SystemLog'";
    }
    // With neither reached the text is "Unable to connect to 'KYR_SystemLog' or 'KYR_Network'."
    if (!systemLogReached_ && !networkReached_) {
        text += " or ";
    }
    if (!networkReached_) {
        text += "'KYR_Network'";
    }
    return text + ".";
}

std::string ResourceWait::FailuresText() const
{
    std::string text;
    // The strings go in by address, so the tuples do not copy them. Each entry starts with a
    // space, because the caller appends the result to a finished sentence.
    for (const auto& [reached, name, connection, error] :
         {std::tuple{systemLogReached_, "'KYR_SystemLog'", &systemLogConnection_, &systemLogError_},
          std::tuple{networkReached_, "'KYR_Network'", &networkConnection_, &networkError_}}) {
        if (reached) {
            continue;
        }
        // A connection string may hold credentials.
        const QOString shown = StripConnectionStringCredentials(QOString(connection->c_str()));
        text += std::string(" ") + name + " is \"" + shown.Data() + "\"" +
                (error->empty() ? std::string() : ": " + *error) + ".";
    }
    return text;
}

std::string ResourceWait::UnnamedServersText() const
{
    std::string text;
    for (const auto& [reached, element, name] : {std::tuple{systemLogReached_, "systemLog", "'KYR_SystemLog'"},
                                                 std::tuple{networkReached_, "configuration", "'KYR_Network'"}}) {
        const std::string missing = reached ? std::string()
                                            : Win32Platform::MissingInstallationItem(element, "connection");
        if (!missing.empty()) {
            text += (text.empty() ? "Unable to connect to " : "; nor to ") + std::string(name) + ": " + missing;
        }
    }
    if (text.empty()) {
        return text;
    }
    return text + ", and the default connection that stands in for it does not open. Name the database there and "
                  "start the server again.";
}

// A count of n allows n + 1 tries, as it is tested after a failure: 0 gives one, 2 gives three. A
// negative count is never lowered and so never runs out.
bool ResourceWait::PumpingWait(const std::string& connection, long timeoutSeconds, int attempts, HANDLE cancel,
                               std::string* lastError)
{
    _ConnectionPtr attempt(new Connection());
    attempt->PutConnectionTimeout(timeoutSeconds);
    while (true) {
        // Polled without waiting before each attempt, the first included: with the event already
        // set, no connection is opened.
        const DWORD state = WaitForSingleObject(cancel, 0);
        if (state == WAIT_OBJECT_0) {
            return false;
        }
        if (state == WAIT_FAILED) {
            throw QOXmsg("Unable to test the resource wait's event");
        }
        try {
            attempt->Open(connection.c_str(), "", "", adConnectUnspecified);
            attempt->Close();
            if (!g_connection) {
                g_connection = attempt;
            }
            return true;
        } catch (const _com_error& e) {
            // Not there yet.
            if (lastError != nullptr) {
                *lastError = static_cast<const char*>(e.Description());
            }
        }
        if (attempts == 0) {
            return false;
        }
        if (attempts > 0) {
            --attempts;
        }
        // The result is not needed: a cancel is seen at the top of the loop, and messages are
        // taken out below. The queue must be emptied each time, since this call wakes for new
        // input and not for messages already seen.
        MsgWaitForMultipleObjects(1, &cancel, FALSE, kAttemptSlice, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Peeking has removed the quit message, so the event is all that is left of the
            // request. If it could not be set, a wait without limit would go on, hence the
            // exception.
            if (message.message == WM_QUIT) {
                if (!SetEvent(cancel)) {
                    throw QOXmsg("Unable to set the resource wait's event");
                }
            } else {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    }
}

bool WaitForResources(const std::function<void(const std::string&)>& warn)
{
    ResourceWait wait;
    if (wait.ServersReachable(0)) {
        return true;
    }
    const std::string unnamed = wait.UnnamedServersText();
    if (!unnamed.empty()) {
        throw std::runtime_error(unnamed);
    }
    warn(wait.MissingServersText() + " Service will resume when all resources are available." + InstallationNote() +
         wait.FailuresText());
    // Databases already reached are skipped. The event of this local object is handed to no one
    // outside, so a false here comes from a quit message to this thread.
    return wait.ServersReachable(-1);
}

std::string ServiceDisplayName()
{
    try {
        const IProductInformationPtr info = ProductInformation();
        const std::string company = info->GetCompanyName().str();
        const std::string product = info->GetProductName().str();
        // A matching company falls out of the try block to the same name that a failure gives.
        if (company != kVendor) {
            return product + " Record Pump Service";
        }
    } catch (const _com_error&) {
        // The build's own name below.
    }
    return std::string("KYR") + " Record Pump Service";
}

// The result is cleared before the first step that can fail, so a failed call leaves null behind.
// On success the caller owns one reference.
HRESULT CreateClrInitializer(IClrInitializer** initializer)
{
    if (initializer == nullptr) {
        return E_POINTER;
    }
    *initializer = nullptr;
    CLSID clsid{};
    const HRESULT hr = CLSIDFromProgID(kClrInitializerProgId, &clsid);
    if (FAILED(hr)) {
        return hr;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IClrInitializer::kIID, reinterpret_cast<void**>(initializer));
}

void InitializeRuntime()
{
    try {
        IClrInitializer* raw = nullptr;
        const HRESULT hr = CreateClrInitializer(&raw);
        // E_NOINTERFACE is let through with a null pointer, and the initialiser is then skipped.
        if (FAILED(hr) && hr != E_NOINTERFACE) {
            throw _com_error(hr);
        }
        IClrInitializerPtr initializer;
        // Attach takes over the reference without adding one; it is released at the end of the
        // block, also when Initialize fails.
        initializer.Attach(raw);
        if (initializer) {
            const HRESULT done = initializer->Initialize(" Record Pump Service", -1, 0);
            if (FAILED(done)) {
                throw _com_error(done);
            }
        }
    } catch (const _com_error&) {
        // Never stops the server.
    }
}
