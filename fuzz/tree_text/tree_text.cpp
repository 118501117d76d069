// Arbitrary bytes as an object-tree text: the load never crashes or exits, and only
// its own two failures may escape. An accepted text writes, reads back and writes
// again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/objects/TreeTextParser.h"

namespace
{

// The records of the list after the revision line, as the tree file holds them.
std::string Written(const ObjList& list)
{
    std::ostringstream os;
    os.setf(std::ios::showbase);
    os.setf(std::ios::scientific, std::ios::floatfield);
    os.precision(16);
    if (!list.TreeRevision().IsEmpty()) {
        os << "tree_revision = ";
        WriteCountedText(os, list.TreeRevision());
        os << '\n';
    }
    os << "REVISION = 1005\n";
    Uint32Bag written;
    uint16_t depth = 0;
    for (const auto& entry : list) {
        if (!written.Contains(entry.first)) {
            entry.second->WriteText(os, depth, written);
        }
    }
    os << "$\n";
    return os.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream messages;
    try {
        const std::unique_ptr<ObjList> list = LoadObjectTree(in, messages);
        const std::string first = Written(*list);
        std::istringstream again(first);
        const std::unique_ptr<ObjList> reloaded = LoadObjectTree(again, messages);
        if (Written(*reloaded) != first) {
            std::abort();
        }
    } catch (const BadDataFile&) {
    } catch (const NotQuotable&) {
    }
    return 0;
}
