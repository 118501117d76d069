#include "suite/Directories.h"

#include "Components.h"
#include "Settings.h"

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
};

} // namespace

ComPlatform::ClassFactory DirectoriesFactory()
{
    return ComPlatform::FactoryOf<Directories>();
}

} // namespace Suite
