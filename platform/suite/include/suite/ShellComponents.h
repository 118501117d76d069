// The suite's components that the server's shell calls: product information, the
// service registrar, the moniker activator, the runtime initialiser and the about box.
// The last four keep nothing but a record of their calls, one line each, that tests
// read through ShellComponentCalls.
#pragma once

#include <com.h>

#include <string>
#include <vector>

// Answers from installation.xml: <product company=".." notice=".." banner=".."
// defaultNode="..">name</product>, <systemLog connection=".." timeout=".."/> and
// <configuration connection=".." timeout=".."/>. Texts absent: company "QEL", notice
// "", banner "<name> Record Pump <version> (build <build>)", default node the computer
// name; time-outs 15 and 60 seconds. Settings that do not parse, or a time-out that is
// not a decimal number, raise _com_error E_FAIL naming the item.
struct IProductInformation : IDispatch
{
    static constexpr IID kIID = {0x5E1A7D21, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x21}};

    virtual _bstr_t GetCompanyName() = 0;
    virtual _bstr_t GetProductName() = 0;
    virtual _bstr_t GetVersionText() = 0;
    virtual _bstr_t GetBuildText() = 0;
    virtual _bstr_t GetNoticeText() = 0;
    // Both may hold credentials: never log them.
    virtual _bstr_t GetSystemLogConnection() = 0;
    virtual _bstr_t GetNetworkConnection() = 0;
    virtual int32_t GetSystemLogTimeout() = 0;
    virtual int32_t GetNetworkTimeout() = 0;
    virtual _bstr_t GetDefaultNode() = 0;
};
using IProductInformationPtr = _com_ptr_t<IProductInformation>;

// The product-information object's second interface.
struct IProductBanner : IDispatch
{
    static constexpr IID kIID = {0x5E1A7D31, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x21}};

    virtual _bstr_t GetBannerText() = 0;
};
using IProductBannerPtr = _com_ptr_t<IProductBanner>;

constexpr CLSID CLSID_ProductInformation = {
    0x5E1A7D01, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x21}};
constexpr const char* kProductInformationProgId = "QELSuite.ProductInformation";

struct IServiceRegistrar : IDispatch
{
    static constexpr IID kIID = {0x5E1A7D22, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x22}};

    virtual HRESULT RegisterApplicationId(const _bstr_t& applicationId) = 0;
    virtual HRESULT RegisterService(const _bstr_t& serviceName, const _bstr_t& baseName,
                                    const _bstr_t& uninstallCommand) = 0;
    virtual HRESULT SetServiceDescription(const _bstr_t& serviceName, const _bstr_t& description) = 0;
    virtual HRESULT RemoveService(const _bstr_t& serviceName) = 0;
};
using IServiceRegistrarPtr = _com_ptr_t<IServiceRegistrar>;

constexpr CLSID CLSID_ServiceRegistrar = {0x5E1A7D02, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x22}};
constexpr const char* kServiceRegistrarProgId = "QELServiceRegistration.ServiceRegistrar";

// The moniker activator has only IUnknown.
constexpr CLSID CLSID_InprocClassActivator = {
    0x5E1A7D03, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x23}};
constexpr const char* kInprocClassActivatorProgId = "QELMonikers.QELInprocClassActivator";

struct IClrInitializer : IDispatch
{
    static constexpr IID kIID = {0x5E1A7D24, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x24}};

    virtual HRESULT Initialize(const _bstr_t& text, LONG first, LONG second) = 0;
};
using IClrInitializerPtr = _com_ptr_t<IClrInitializer>;

constexpr CLSID CLSID_ClrInitializer = {0x5E1A7D04, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x24}};
constexpr const char* kClrInitializerProgId = "Ambrel.Utility.ClrInitializer";

struct IVersAboutBox : IDispatch
{
    static constexpr IID kIID = {0x5E1A7D25, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x25}};

    virtual HRESULT ShowAbout(const _bstr_t& programFile, const _bstr_t& title) = 0;
};
using IVersAboutBoxPtr = _com_ptr_t<IVersAboutBox>;

constexpr CLSID CLSID_VersAboutBox = {0x5E1A7D05, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x25}};
constexpr const char* kVersAboutBoxProgId = "QELSuite.VersAboutBox";

namespace Suite
{

// "Component.Operation(argument, ...)" per call, oldest first, of every process-wide
// instance since the last clear; the activator records "QELInprocClassActivator.Create"
// and "QELInprocClassActivator.Release" when its last reference goes.
std::vector<std::string> ShellComponentCalls();
void ClearShellComponentCalls();

} // namespace Suite
