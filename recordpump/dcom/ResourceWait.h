// Before the server body runs: the system-log and network-configuration databases
// must accept connections. Also the service's display name and the runtime
// initialiser, which ask the suite's components.
#pragma once

#include <functional>
#include <string>

#include <com.h>
#include <windows.h>

class ResourceWait
{
public:
    ResourceWait();
    ~ResourceWait();
    ResourceWait(const ResourceWait&) = delete;
    ResourceWait& operator=(const ResourceWait&) = delete;

    // attempts: 0 one attempt per database, -1 without limit. A database reached once
    // is not tried again. Failures of the product information raise _com_error.
    bool ServersReachable(int attempts);
    // "" when both answered, else which have not.
    std::string MissingServersText() const;
    // Of those that have not answered, the ones installation.xml does not name, with
    // the file and the missing item; "" when there are none. The file is read once, so
    // a wait for them would never end.
    std::string UnnamedServersText() const;

    // Attempts to open the connection until one opens (true), the attempts are used up
    // or the cancel event is set (false); between attempts the thread's messages are
    // pumped for up to 2000 ms, and a quit message sets the cancel event.
    // The last attempt's failure goes to lastError when given.
    static bool PumpingWait(const std::string& connection, long timeoutSeconds, int attempts, HANDLE cancel,
                            std::string* lastError = nullptr);
    // Of each database not reached: its connection without credentials and why its last
    // attempt failed ("" when both answered).
    std::string FailuresText() const;

    HANDLE CancelEvent() const { return cancel_; }

private:
    bool systemLogReached_ = false;
    bool networkReached_ = false;
    std::string systemLogConnection_;
    std::string networkConnection_;
    std::string systemLogError_;
    std::string networkError_;
    HANDLE cancel_;
};

// True when both databases were reached, false when the wait was cancelled; the one
// warning of a wait goes to warn. A database that did not answer and that
// installation.xml does not name raises std::runtime_error with UnnamedServersText
// instead of a wait.
bool WaitForResources(const std::function<void(const std::string&)>& warn);

// The product name + " Record Pump Service", or "KYR Record Pump Service" for this
// build's own company or when the product information cannot be had.
std::string ServiceDisplayName();

struct IClrInitializer;
HRESULT CreateClrInitializer(IClrInitializer** initializer);
// Failures are ignored: the runtime initialiser never stops the server.
void InitializeRuntime();
