// The log-schema component of one data source, shared by every module and
// coordinator that writes to it: one instance per data-source name while referenced.
#pragma once

#include <suite.h>

#include <cstdint>
#include <mutex>

#include "CachedCount.h"
#include "recordpump/node/LamInterfaces.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// An instance of the class made in any server context and run, asked for the
// interface: its counted pointer, or null when the object lacks that interface. Any
// other failure raises _com_error.
void* CreateRunningInstance(const CLSID& clsid, const IID& iid);

// How an entry names the data source it failed on: a blank and the text without its
// credentials in double quotes; nothing for an empty text.
QOString QuotedDataSource(const QOString& dataSource);

class LogSchema
{
public:
    // Creates the component, then Connect with the own node's name and Open with the
    // data source; failures raise _com_error. With openLater a failing Open raises
    // nothing: its description is kept and the next use of the interface opens again.
    explicit LogSchema(const QOString& dataSource, bool openLater = false);
    ~LogSchema();
    LogSchema(const LogSchema&) = delete;
    LogSchema& operator=(const LogSchema&) = delete;

    // The component by ProgID, or by class id when the text starts with "{".
    static ILAMInteropPtr CreateInterop();
    // A failed result as _com_error with the component's description.
    void Check(HRESULT hr) const;

    // The component; while its data source is not open each call tries Open first,
    // so that a coordinator's retry finds a database that has come back. Its calls
    // fail while the data source stays closed.
    ILAMInterop* Interface() const;
    const QOString& DataSourceName() const { return dataSource_; }
    // The data source is open; Open's failure when it is not.
    bool IsOpen() const;
    QOString OpenFailure() const;

private:
    // Under openLock_.
    void TryOpen() const;

    ILAMInteropPtr interop_;
    QOString dataSource_;
    mutable std::mutex openLock_;
    mutable bool open_ = false;
    mutable QOString openFailure_;
};

class LogSchemaReference : public LAM::ILogSchema
{
public:
    // The cached holder of the name, made (Connect, Open) when there is none; a
    // failure raises the component's _com_error and caches nothing.
    static IRefPtr<LogSchemaReference> Lookup(const QOString& dataSource);
    // As Lookup, but a data source that cannot be opened now is cached all the same,
    // to be opened by its first use once it can (LogSchema's openLater); reason gets
    // Open's failure then, and is emptied otherwise. A cached holder that is not open
    // is tried again.
    static IRefPtr<LogSchemaReference> LookupOpenedLater(const QOString& dataSource, QOString& reason);

    LogSchema& Schema() { return schema_; }
    QOString DataSourceText() override { return schema_.DataSourceName(); }
    bool HasInterfaceObject() override { return schema_.IsOpen(); }
    uint32_t Count() const noexcept { return count_.Value(); }

    // The last release removes the holder from the cache under the cache lock, so a
    // lookup never finds a holder that is going.
    void AddRef() noexcept override;
    void Release() noexcept override;

    // Tests: the holders cached, the ProgID (or "{...}" class id) made.
    static uint32_t CachedForTesting();
    static void SetProgIdForTesting(const char* progId);

private:
    LogSchemaReference(const QOString& dataSource, bool openLater);
    ~LogSchemaReference() override;

    CachedCount count_;
    LogSchema schema_;
};
