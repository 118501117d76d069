#include "nodes/nodecomm.h"

#include "network/NOM.h"
#include "network/NOMRecords.h"

namespace
{
// Room kept free in a program for its header and the reply's framing.
constexpr uint32_t kProgramHeadroom = 100;
} // namespace

NodeProgramLimits NodeProgramLimitsFor(const QOString& nodeType)
{
    if (nodeType.Contains("T710") || nodeType.Contains("T730")) {
        return {10, 1024 - kProgramHeadroom};
    }
    if (nodeType == "LOOKUPHOST" || nodeType == "RECORDPUMP" || nodeType == "HYP") {
        return {1, 65536 - kProgramHeadroom};
    }
    return {40, 4096 - kProgramHeadroom};
}

QOString NodeTypeOf(const QOString& nodeName)
{
    NOM& nom = *NOM::Instance();
    nom.Refresh(false);
    NOMDevice device;
    if (nom.FindDevice(nodeName, device)) {
        return device.Type;
    }
    NOMSoftwareNode node;
    if (nom.FindSoftwareNode(nodeName, node)) {
        return node.Type;
    }
    return QOString("UNKNOWN");
}
