#include "nodes/security.h"

#include <com.h>

#include <mutex>
#include <new>
#include <string>

#include "messaging/nmm_base.h"
#include "network/NOM.h"
#include "network/NOMRecords.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/SystemLog.h"

SecurityRetriever::~SecurityRetriever() = default;

namespace
{

// Only a device address names a security entry: a software node's 16-bit part would
// hand it the passwords of the device with that id.
bool FindEntry(const QOString& nodeName, NOMSecurity& entry)
{
    NOM& nom = *NOM::Instance();
    nom.Refresh(false);
    VSIN_Address address;
    if (!nom.AddressOfNode(nodeName, address) || address.GetFlag() != 0) {
        return false;
    }
    return nom.FindSecurity(static_cast<int32_t>(address.GetNode() & 0xFFFF), entry);
}

void LogFailure(const QOString& nodeName, const std::string& reason)
{
    const std::string text = std::string("An error occurred finding security information for ") + nodeName.Data() +
                             ". Reason: " + reason;
    WriteSystemLog(191, nodeName, 305, SLMessage("%s", text.c_str()), QOString("Unknown"), QOString());
}

} // namespace

NodeSecurityRef UnattendedSecurityRetriever::GetSecurityInfo(const QOString& nodeName, uint32_t operation)
{
    try {
        NOMSecurity entry;
        if (FindEntry(nodeName, entry)) {
            switch (operation) {
            case 1:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber1, entry.Password1));
            case 2:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber2, entry.Password2));
            case 3:
                return NodeSecurityRef(new NodeSecurityInfo(entry.ModuleNumber3, entry.Password3));
            default:
                break;
            }
        }
    } catch (const _com_error& failure) {
        LogFailure(nodeName, failure.ErrorMessage());
    } catch (const QOXmsg& failure) {
        LogFailure(nodeName, failure.Text().Data());
    } catch (...) {
        LogFailure(nodeName, "An unknown exception occurred");
    }
    return NodeSecurityRef(new NodeSecurityInfo);
}

SecurityRetriever* GetUnattendedSecurityRetriever()
{
    static std::mutex lock;
    static SecurityRetriever* retriever = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (retriever == nullptr) {
        retriever = new (std::nothrow) UnattendedSecurityRetriever;
    }
    if (dynamic_cast<UnattendedSecurityRetriever*>(retriever) == nullptr) {
        throw QOXmsg(QOString("An error occurred obtaining an unattended security retriever"));
    }
    return retriever;
}
