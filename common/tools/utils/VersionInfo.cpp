/*
 * The constructor creates and runs the COM component and keeps one interface pointer, through
 * which each getter makes a fresh call. A constructor that throws leaves no object, so the getters
 * and the destructor can use the pointer without a null check.
 */
#include "tools/utils/VersionInfo.h"

#include <suite.h>

namespace
{

QOString Text(const _bstr_t& text)
{
    return QOString(static_cast<const char*>(text), text.length());
}

} // namespace

VersionInfo::VersionInfo() : info_(nullptr)
{
    IUnknownPtr unknown;
    HRESULT hr = unknown.CreateInstance(CLSID_SystemInformation, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    hr = OleRun(unknown);
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    ISystemInformationPtr info;
    hr = info.QueryFrom(unknown);
    if (!info) {
        throw _com_error(FAILED(hr) ? hr : E_NOINTERFACE);
    }
    // Detach hands over the smart pointer's reference without releasing it; the destructor's
    // Release gives it back.
    info_ = info.Detach();
}

VersionInfo::~VersionInfo()
{
    info_->Release();
}

QOString VersionInfo::Product() const
{
    return Text(info_->GetProduct());
}

QOString VersionInfo::Version() const
{
    return Text(info_->GetVersion());
}

QOString VersionInfo::Build() const
{
    return Text(info_->GetBuild());
}

QOString VersionInfo::SystemLogConnection() const
{
    return Text(info_->GetSystemLogConnection());
}

QOString VersionInfo::Workstation() const
{
    return Text(info_->GetWorkstation());
}
