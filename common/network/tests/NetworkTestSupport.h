// Shared by the network object model's tests: a fixture installation per test on
// each backend, the manual clock, a fresh singleton, and counting stand-ins for the
// suite's system-information and password-protection components.
#pragma once

#include <com.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "network/NOM.h"
#include "suite/PasswordProtection.h"
#include "testing/FixtureDatabase.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"
#include "testing/Wait.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/TimeConversion.h"

namespace nomtest
{

using testing::DatabaseBackend;

inline std::string BackendCaseName(const ::testing::TestParamInfo<DatabaseBackend>& info)
{
    return testing::BackendName(info.param);
}

inline const auto kBackends = ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL);

// A class registration that ends with the object.
class ScopedClass
{
public:
    ScopedClass(REFCLSID clsid, ComPlatform::ClassFactory factory)
        : cookie_(ComPlatform::RegisterClass(clsid, "", std::move(factory)))
    {
    }
    ScopedClass(const char* progId, REFCLSID clsid, ComPlatform::ClassFactory factory)
        : cookie_(ComPlatform::RegisterClass(clsid, progId, std::move(factory)))
    {
    }
    ~ScopedClass() { ComPlatform::RevokeClass(cookie_); }
    ScopedClass(const ScopedClass&) = delete;
    ScopedClass& operator=(const ScopedClass&) = delete;

private:
    DWORD cookie_;
};

// Decrypt through the real component, counting the calls, or fail as told.
class CountingProtection : public ComPlatform::Object<IPasswordProtection>
{
public:
    CountingProtection(IPasswordProtectionPtr real, std::atomic<int>& calls, std::function<void()> fault)
        : real_(std::move(real)), calls_(calls), fault_(std::move(fault))
    {
    }

    _bstr_t Decrypt(const _bstr_t& key, const _bstr_t& module, const _variant_t& stored) override
    {
        ++calls_;
        if (fault_) {
            fault_();
        }
        return real_->Decrypt(key, module, stored);
    }

private:
    IPasswordProtectionPtr real_;
    std::atomic<int>& calls_;
    std::function<void()> fault_;
};

// Counts the objects made and the decryptions while it lives.
class ProtectionSpy
{
public:
    explicit ProtectionSpy(std::function<void()> fault = {})
        : real_(CLSID_PasswordProtection),
          registration_(CLSID_PasswordProtection, [this, fault](REFIID riid, void** ppv) -> HRESULT {
              ++created;
              auto* object = new CountingProtection(real_, decrypted, fault);
              object->AddRef();
              const HRESULT hr = object->QueryInterface(riid, ppv);
              object->Release();
              return hr;
          })
    {
    }

    std::atomic<int> created{0};
    std::atomic<int> decrypted{0};

private:
    IPasswordProtectionPtr real_;
    ScopedClass registration_;
};

// Counts the system-information objects made while it lives.
class SystemInformationSpy
{
public:
    SystemInformationSpy()
        : real_(CLSID_SystemInformation), registration_(CLSID_SystemInformation, [this](REFIID riid, void** ppv) {
              ++created;
              return real_->QueryInterface(riid, ppv);
          })
    {
    }

    std::atomic<int> created{0};

private:
    ISystemInformationPtr real_;
    ScopedClass registration_;
};

// Holds a decryption, once armed, until released; a test waits (bounded) until a
// thread is held there.
class DecryptHold
{
public:
    DecryptHold() : release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~DecryptHold()
    {
        Release();
        CloseHandle(release_);
    }
    DecryptHold(const DecryptHold&) = delete;
    DecryptHold& operator=(const DecryptHold&) = delete;

    void Arm() { armed_ = true; }
    void Release() { SetEvent(release_); }
    bool WaitUntilHeld() { return testing::WaitUntilBlocked(release_); }
    std::function<void()> Fault()
    {
        return [this] {
            if (armed_) {
                WaitForSingleObject(release_, INFINITE);
            }
        };
    }

private:
    HANDLE release_;
    std::atomic<bool> armed_{false};
};

// Runs fn on a thread of its own; false when it has not ended within the bound (the
// thread is then left behind).
inline bool RunsOnAnotherThread(const std::function<void()>& fn)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn, done] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        try {
            fn();
        } catch (...) {
        }
        CoUninitialize();
        *done = true;
    });
    if (!testing::WaitUntil([&] { return done->load(); })) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// The text of a COM error as the model reports it.
inline std::string ComText(HRESULT hr)
{
    return std::string(ComErrorText(_com_error(hr)).View());
}

// A fixture installation with the manual clock and a fresh model; the model is made
// by the test (Nom()).
class NomEnvironment
{
protected:
    void StartFixture(DatabaseBackend backend, const std::string& extraSql)
    {
        RegisterSuiteComponents();
        clock_ = std::make_unique<testing::ManualClock>();
        ResetTickSecondsForTesting();
        NOM::ResetForTests();
        fixture_ = std::make_unique<testing::NetworkFixture>(backend, QEL_NETWORK_FIXTURES, extraSql);
    }
    void StopFixture()
    {
        NOM::ResetForTests();
        fixture_.reset();
        clock_.reset();
    }

    NOM& Nom() { return *NOM::Instance(); }
    void Execute(const std::string& sql) { fixture_->Execute(sql); }
    void Advance(ULONGLONG ms) { clock_->Advance(ms); }
    const std::string& Connection() const { return fixture_->Database().ConnectionString(); }

    // Rewrites installation.xml: the configuration item's attributes as given (the
    // connection defaults to the fixture database's) and the fixture's key file.
    void Configure(const std::string& attributes, const std::string& connection = {})
    {
        fixture_->Installation().Rewrite(testing::TestInstallation::Document(
            "<configuration connection=\"" +
            testing::TestInstallation::Escape(connection.empty() ? Connection() : connection) + "\" " + attributes +
            "/><passwordKey file=\"passwordkey\"/>"));
    }

    std::unique_ptr<testing::ManualClock> clock_;
    std::unique_ptr<testing::NetworkFixture> fixture_;
};

// The same on the parameter's backend; ExtraSql runs after the seed.
class NomTest : public ::testing::TestWithParam<DatabaseBackend>, protected NomEnvironment
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        StartFixture(GetParam(), ExtraSql());
    }
    void TearDown() override { StopFixture(); }

    virtual std::string ExtraSql() const { return {}; }
};

// The text of the QOXmsg that fn raises; fails the test when it raises none.
inline std::string XmsgText(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const QOXmsg& e) {
        return std::string(e.Text().View());
    }
    ADD_FAILURE() << "no QOXmsg raised";
    return {};
}

} // namespace nomtest
