#include "suite/SettingsStore.h"

#include "Components.h"
#include "Settings.h"

namespace Suite
{

namespace
{

class SettingsStore : public ComPlatform::Object<ISettingsStore>
{
public:
    _bstr_t GetValue(const _bstr_t& name) override { return Settings()->Text(name.str()).value_or(""); }
};

} // namespace

ComPlatform::ClassFactory SettingsStoreFactory()
{
    return ComPlatform::FactoryOf<SettingsStore>();
}

} // namespace Suite
