// "QELSuite.SystemInformation": what the installation says about itself (product,
// version and build texts, the system-log connection, this workstation's name, the
// configuration database and how often the network directory looks at it).
#pragma once

#include <com.h>

// Every property raises _com_error (E_FAIL with the reason and line) when the
// installation settings do not parse.
struct ISystemInformation : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C21, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x01}};

    virtual _bstr_t GetProduct() = 0;
    virtual _bstr_t GetVersion() = 0;
    virtual _bstr_t GetBuild() = 0;
    // May hold credentials: never log it.
    virtual _bstr_t GetSystemLogConnection() = 0;
    virtual _bstr_t GetWorkstation() = 0;

    // <configuration connection="..." timeout="60" refreshInterval="30000"
    // diagnosticPortBase="6000"/>; absent items have those defaults (the connection
    // "Provider=SQLite; Data Source=configuration.db"). A value that is not a number
    // of its type raises E_FAIL "installation.xml: bad value of configuration/@<name>".
    // May hold credentials: never log it.
    virtual _bstr_t GetConfigurationConnection() = 0;
    virtual int32_t GetConfigurationTimeout() = 0; // seconds
    virtual uint32_t GetRefreshInterval() = 0; // milliseconds
    virtual int32_t GetDiagnosticPortBase() = 0;
};
using ISystemInformationPtr = _com_ptr_t<ISystemInformation>;

// The object's second interface.
struct IVersionInformation : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C31, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x01}};

    // Product + " " + version + " (build " + build + ")".
    virtual _bstr_t GetVersionInformation() = 0;
};
using IVersionInformationPtr = _com_ptr_t<IVersionInformation>;

constexpr CLSID CLSID_SystemInformation = {
    0x5E1A7C01, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x01}};
constexpr const char* kSystemInformationProgId = "QELSuite.SystemInformation";
