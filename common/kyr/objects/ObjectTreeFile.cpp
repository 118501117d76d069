#include "kyr/objects/ObjectTreeFile.h"

#include <windows.h>

#include <ios>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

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

// Each message of the reader ends in " on line <n>" and a line feed; the last one
// with its own line feeds and tabs made single blanks.
QOString LastReport(const std::string& messages)
{
    constexpr std::string_view kOnLine = " on line ";
    const size_t at = messages.rfind(kOnLine);
    if (at == std::string::npos) {
        return QOString();
    }
    size_t end = at + kOnLine.size();
    while (end < messages.size() && messages[end] >= '0' && messages[end] <= '9') {
        ++end;
    }
    // The message before it ends where the one before that named its line.
    size_t begin = 0;
    const size_t previous = at == 0 ? std::string::npos : messages.rfind(kOnLine, at - 1);
    if (previous != std::string::npos) {
        begin = messages.find('\n', previous);
        begin = begin == std::string::npos || begin > at ? at : begin + 1;
    }
    std::string report;
    for (size_t i = begin; i < end; ++i) {
        const char c = messages[i];
        const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (!blank) {
            report += c;
        } else if (!report.empty() && report.back() != ' ') {
            report += ' ';
        }
    }
    return QOString(std::string_view(report));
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
    // Kept to find the last message; the caller's stream gets every message all the same.
    std::ostringstream seen;
    bool parsed = false;
    try {
        parsed = ParseTreeText(input, seen, *list);
    } catch (...) {
        messages << seen.str();
        throw;
    }
    messages << seen.str();
    if (!parsed) {
        throw BadDataFile(kBadDataFileText, LastReport(seen.str()));
    }
    return list;
}

std::unique_ptr<ObjList> LoadObjectTree(std::istream& input)
{
    return LoadObjectTree(input, std::cerr);
}
