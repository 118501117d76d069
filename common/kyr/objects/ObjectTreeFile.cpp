#include "kyr/objects/ObjectTreeFile.h"

#include <windows.h>

#include <ios>
#include <iostream>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/TreeFileHeader.h"
#include "kyr/objects/TreeTextParser.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/VersionInfo.h"

BadDataFile::~BadDataFile() = default;

namespace
{

// One load at a time in the process. A list lock (inside a reload) may be held when it
// is taken, never the other way round.
const CriticalSectionDR& TreeTextLock()
{
    static const CriticalSectionDR* const lock = new CriticalSectionDR();
    return *lock;
}

// Writes every object of the pass's kind that is not written yet, in handle order.
template <class Kind>
void WritePass(const ObjList& list, const std::vector<uint32_t>& handles, std::ostream& os, uint16_t& depth,
               Uint32Bag& written)
{
    for (uint32_t handle : handles) {
        if (written.Contains(handle)) {
            continue;
        }
        const KYRObj* object = list.Find(handle);
        if (dynamic_cast<const Kind*>(object) != nullptr) {
            object->WriteText(os, depth, written);
        }
    }
}

} // namespace

void SaveObjectTree(const ObjList& list, std::ostream& os)
{
    const std::ios::fmtflags keptFlags = os.flags();
    const std::streamsize keptPrecision = os.precision();
    const std::streamsize keptWidth = os.width();
    // Scientific alone: a fixed flag left on by the caller would turn floating values
    // into hexadecimal ones that the reader does not take.
    os.setf(std::ios::scientific, std::ios::floatfield);
    os.setf(std::ios::showbase);
    os.precision(16);
    os.width(0);

    Uint32Bag written;
    uint16_t depth = 0;
    if (!list.IsEmpty()) {
        QOString version;
        QOString build;
        try {
            const VersionInfo info;
            version = info.Version();
            build = info.Build();
        } catch (...) {
            // Nothing is written; the stream is left as it came.
            os.flags(keptFlags);
            os.precision(keptPrecision);
            os.width(keptWidth);
            throw;
        }
        WriteTreeFileHeader(os, GetCommandLineA(), version.View(), build.View());
        if (!list.TreeRevision().IsEmpty()) {
            os << "tree_revision = ";
            WriteCountedText(os, list.TreeRevision());
            os << '\n';
        }
        os << "REVISION = " << std::dec << kCurrentTreeRevision << '\n';
        if (const KYRObj* own = list.Find(2)) {
            own->WriteText(os, depth, written);
        }
        const std::vector<uint32_t> handles = SortedHandleList(list);
        // Modules and managers write the registers they hold nested in their records, so
        // the last pass writes only what none of them holds.
        WritePass<ManagerObj>(list, handles, os, depth, written);
        WritePass<ModuleObj>(list, handles, os, depth, written);
        WritePass<KYRObj>(list, handles, os, depth, written);
    }
    // The end marker goes out before the kept width is back, which would pad it.
    os << "$\n";
    os.precision(keptPrecision);
    os.width(keptWidth);
    os.setf(keptFlags);
}

std::unique_ptr<ObjList> LoadObjectTree(std::istream& input, std::ostream& messages)
{
    const CriticalSectionDR::Acquire hold(TreeTextLock());
    auto list = std::make_unique<ObjList>();
    if (!ParseTreeText(input, messages, *list)) {
        throw BadDataFile(kBadDataFileText);
    }
    return list;
}

std::unique_ptr<ObjList> LoadObjectTree(std::istream& input)
{
    return LoadObjectTree(input, std::cerr);
}
