// Test support: a system-information component with fixed version texts, so the
// header lines of saved trees are known.
#pragma once

#include <suite.h>

namespace treetest
{

class FixedVersionInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    _bstr_t GetProduct() override { return "P"; }
    _bstr_t GetVersion() override { return "V"; }
    _bstr_t GetBuild() override { return "B"; }
    _bstr_t GetSystemLogConnection() override { return ""; }
    _bstr_t GetWorkstation() override { return "W"; }
    _bstr_t GetConfigurationConnection() override { return ""; }
    int32_t GetConfigurationTimeout() override { return 60; }
    uint32_t GetRefreshInterval() override { return 30000; }
    int32_t GetDiagnosticPortBase() override { return 6000; }
};

} // namespace treetest
