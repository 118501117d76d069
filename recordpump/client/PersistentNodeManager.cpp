/*
 * Moves a node's tree between its proxy and the tree watch: fetches it, writes it back and puts it
 * online, with 1 for success and 0 for refusal. The link record keeps a cookie for the tree the
 * proxy holds. Retrieval compares it with the tree watch's cookie to avoid fetching a tree again,
 * and writing renews it.
 */
#include "PersistentNodeManager.h"

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "kyr/objects/ObjList.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "network/ArbwatchClient.h"

namespace
{

std::mutex g_freshCookieLock;
// Starting cookie for new link records. Each manager copies it once, so a later change does not
// reach managers already made.
QOString g_freshCookie;

QOString FreshCookie()
{
    std::lock_guard<std::mutex> guard(g_freshCookieLock);
    return g_freshCookie;
}

bool IsTrue(const QOString& reply)
{
    ArbwatchReplyTokenizer reader(reply);
    return reader.Word() == "TRUE";
}

// The holder as the tree watch names it, without the words before the name.
QOString HolderName(const QOString& explanation)
{
    // Turns "  held by NODE1" into "NODE1"; text without those words loses just its leading
    // blanks.
    std::string_view text = explanation.View();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    constexpr std::string_view kHeldBy = "held by ";
    if (text.substr(0, kHeldBy.size()) == kHeldBy) {
        text.remove_prefix(kHeldBy.size());
    }
    return QOString(text.data(), text.size());
}

} // namespace

uint32_t ArbwatchStateCode(const QOString& word)
{
    // The position gives the code, so the order matters: "offline" is 1, "dirty" is 3, and an
    // unknown word gives 0.
    static const char* const kWords[] = {"offline", "clean", "dirty", "not_responding"};
    for (uint32_t i = 0; i < 4; ++i) {
        if (word == kWords[i]) {
            return i + 1;
        }
    }
    return 0;
}

void FreeNodeLinkRecord(NodeLinkRecord* record)
{
    if (record == nullptr) {
        return;
    }
    record->proxy = NodeRef();
    delete record;
}

PersistentNodeManager::PersistentNodeManager(const QOString& localNodeName, const NodeRef& proxy)
    : link_(new NodeLinkRecord{localNodeName, proxy, FreshCookie()})
{
    // The proxy must not be null, since its node name is read here.
    client_ = std::make_unique<ArbwatchClient>(localNodeName, proxy->NodeName());
}

PersistentNodeManager::~PersistentNodeManager() = default;

void PersistentNodeManager::SetFreshTreeCookieForTesting(const QOString& cookie)
{
    std::lock_guard<std::mutex> guard(g_freshCookieLock);
    g_freshCookie = cookie;
}

uint32_t PersistentNodeManager::RetrieveTreeViaArbwatch(uint32_t& stateCode, QOString& holder)
{
    uint32_t result = 0;
    QOString cookie;
    const bool obtained = client_->GetTreeUpdateCookie(cookie);
    // Equal cookies mean the proxy already has this tree, so it is only taken offline. This path
    // leaves stateCode untouched.
    if (obtained && cookie == link_->treeCookie) {
        QOString explanation;
        const QOString reply = client_->TakeOffline(explanation);
        if (IsTrue(reply)) {
            result = 1;
        } else {
            holder = HolderName(explanation);
        }
        return result;
    }
    int accepted = 0;
    QOString replyCookie;
    QOString state;
    QOString explanation;
    std::unique_ptr<ObjList> tree = client_->Retrieve(accepted, replyCookie, state, explanation);
    result = accepted != 0 ? 1 : 0;
    if (result == 0) {
        holder = HolderName(explanation);
    }
    // Judged apart from the result: a tree that comes with a refusal still replaces the proxy's,
    // and holder is filled as well.
    if (tree) {
        link_->proxy->ReplaceTree(tree.release());
        // This cookie was read before the retrieval, so a change in between shows up as a mismatch
        // next time.
        link_->treeCookie = cookie;
        stateCode = ArbwatchStateCode(state);
    }
    return result;
}

uint32_t PersistentNodeManager::WriteTreeViaArbwatch()
{
    std::ostringstream text;
    {
        // The inner block releases the list's lock before the network call.
        const TimedKyrObjListPtrWithSave list = link_->proxy->ObjectList();
        const GuardedKYRObjListPtr guard = list.Lock();
        SaveObjectTree(*guard.operator->(), text);
    }
    const uint32_t result = IsTrue(client_->Update(QOString(text.str().c_str()))) ? 1 : 0;
    QOString cookie;
    // With the new cookie kept, the next retrieval need not fetch back the tree just written.
    if (client_->GetTreeUpdateCookie(cookie)) {
        link_->treeCookie = cookie;
    }
    return result;
}

uint32_t PersistentNodeManager::PutTreeOnlineViaArbwatch()
{
    return IsTrue(client_->PutOnline()) ? 1 : 0;
}
