/*
 * Answers where the installation keeps its folders. Each method asks Settings() anew and holds
 * nothing between calls; the long arguments are not read.
 */
#include "suite/Directories.h"

#include "Components.h"
#include "Settings.h"

#include <string>

namespace Suite
{

namespace
{

class Directories : public ComPlatform::Object<IDirectories>
{
public:
    _bstr_t GetProgramDirectory() override { return Settings()->ProgramDirectory(); }
    _bstr_t GetTreesDirectory(long) override { return Settings()->TreesDirectory(); }
    _bstr_t GetDebugDirectory(long) override { return Settings()->DebugDirectory(); }
    _bstr_t GetServerRootDirectory(long) override { return Settings()->ServerRootDirectory(); }
    _bstr_t GetTranslatorDirectory(VARIANT_BOOL shared) override
    {
        const auto settings = Settings();
        // Any value but VARIANT_FALSE picks the shared folder. Without the attribute in the
        // settings the default stands in, so a shared request then resolves "translators/shared".
        const std::string folder =
            shared != VARIANT_FALSE
                ? settings->Attribute("directories", "translatorsShared").value_or("translators/shared")
                : settings->Attribute("directories", "translators").value_or("translators");
        return Win32Platform::InstallationSettings::Resolve(folder).c_str();
    }
};

} // namespace

ComPlatform::ClassFactory DirectoriesFactory()
{
    return ComPlatform::FactoryOf<Directories>();
}

} // namespace Suite
