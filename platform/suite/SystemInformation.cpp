#include "suite/SystemInformation.h"

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

class SystemInformation : public ComPlatform::Object<ISystemInformation>
{
public:
    _bstr_t GetProduct() override { return Settings()->Product(); }
    _bstr_t GetVersion() override { return Settings()->Version(); }
    _bstr_t GetBuild() override { return Settings()->Build(); }
    _bstr_t GetSystemLogConnection() override { return Settings()->SystemLogConnection(); }
    _bstr_t GetWorkstation() override { return Settings()->Workstation(); }
};

} // namespace

ComPlatform::ClassFactory SystemInformationFactory()
{
    return ComPlatform::FactoryOf<SystemInformation>();
}

} // namespace Suite
