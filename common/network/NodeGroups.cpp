/*
 * Answers which group a node belongs to and which nodes a group holds, from the maps and finders
 * of the NOM instance. A group is plain text in one of two forms, and the software-node suffix
 * alone decides how it is read. Lookups by node name try devices before software nodes, so a name
 * found in both counts as a device.
 */
#include "network/NodeGroups.h"

#include "network/NOM.h"
#include "tools/utils/QOXmsg.h"

namespace
{

const char kSoftwareNodesSuffix[] = " (software nodes)";

bool IsServerKind(const QOString& type)
{
    return type == "HYP" || type == "RECORDPUMP" || type == "LOOKUPHOST";
}

// The position of the last occurrence of the suffix, or NPOS.
uint32_t LastSuffix(const QOString& group)
{
    // Searching again one character past each hit leaves the final occurrence, so a machine name
    // that itself contains the suffix text stays whole when the group name is cut there.
    uint32_t last = QOString::NPOS;
    for (uint32_t at = group.Index(kSoftwareNodesSuffix); at != QOString::NPOS;
         at = group.Index(kSoftwareNodesSuffix, at + 1)) {
        last = at;
    }
    return last;
}

template <class Map, class Fn>
void ForEachRecord(const RefPtr<Map>& map, Fn fn)
{
    // A null map counts as an empty one. The iterator must advance before its first record is
    // read.
    if (!map) {
        return;
    }
    const auto it = map->Iterate();
    while (it->Advance()) {
        fn(*it->GetRecord());
    }
}

} // namespace

void EnumerateNodeGroups(NodeNameReceiver& receiver)
{
    NOM* nom = NOM::Instance();
    ForEachRecord(nom->GetSiteMap(), [&](const NOMSite& site) {
        if (site.Enabled) {
            receiver.Report(site.Name);
        }
    });
    ForEachRecord(nom->GetDataServerMap(), [&](const NOMDataServer& server) {
        if (server.Enabled) {
            receiver.Report(server.Name + kSoftwareNodesSuffix);
        }
    });
}

QOString GroupOfNode(const QOString& name)
{
    NOM* nom = NOM::Instance();
    NOMDevice device;
    if (nom->FindDevice(name, device)) {
        NOMSite site;
        // A device whose PortID matches no site gives an empty group; software nodes are not
        // searched for it.
        return nom->FindSite(device.PortID, site) ? site.Name : QOString();
    }
    NOMSoftwareNode node;
    if (nom->FindSoftwareNode(name, node)) {
        return node.MachineName + kSoftwareNodesSuffix;
    }
    return QOString();
}

void EnumerateGroupMembers(const QOString& group, NodeNameReceiver& receiver, const QOStringSet* leaveOut)
{
    NOM* nom = NOM::Instance();
    const uint32_t suffix = LastSuffix(group);
    if (suffix != QOString::NPOS) {
        // In "DS1 (software nodes)" the suffix starts at 3, so the machine is "DS1".
        const QOString machine = group.SubString(0, suffix);
        ForEachRecord(nom->GetSoftwareNodeMap(), [&](const NOMSoftwareNode& node) {
            if (node.MachineName == machine && IsServerKind(node.Type)) {
                receiver.Report(node.Name);
            }
        });
        return;
    }
    NOMSite site;
    if (!nom->FindSiteByName(group, site)) {
        throw QOXmsg(group + " is not a site");
    }
    // A disabled site is still a known group, so it reports no members instead of throwing.
    if (!site.Enabled) {
        return;
    }
    const bool filter = leaveOut != nullptr && !leaveOut->IsEmpty();
    ForEachRecord(nom->GetDeviceMap(), [&](const NOMDevice& device) {
        if (device.Enabled && device.PortID == site.ID && !(filter && leaveOut->Contains(device.Name))) {
            receiver.Report(device.Name);
        }
    });
}

QOString CheckDeviceOrSoftwareNode(const QOString& name)
{
    NOM* nom = NOM::Instance();
    NOMDevice device;
    if (nom->FindDevice(name, device)) {
        return device.Type;
    }
    NOMSoftwareNode node;
    if (nom->FindSoftwareNode(name, node)) {
        return node.Type;
    }
    throw QOXmsg(name + " is not a device or a software node");
}

bool IsKnownNode(const QOString& name)
{
    NOM* nom = NOM::Instance();
    NOMDevice device;
    NOMSoftwareNode node;
    return nom->FindDevice(name, device) || nom->FindSoftwareNode(name, node);
}
