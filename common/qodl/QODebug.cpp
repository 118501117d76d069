/*
 * Ties a library's key to the servers of the debug log. Register sends the key and a number
 * standing for the command function to "SpyServer", checks the status that comes back and then
 * opens the channel to "ReportServer" for derived classes to send on. The numbers come from a
 * process-wide table with its own lock, where CommandFunctionFromToken turns them back into
 * functions.
 */
#include "qodl/QODebug.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "messaging/Channel.h"
#include "messaging/Mailbox.h"
#include "qodl/DbgBaseMsg.h"
#include "qodl/qodl.h"

QODbgExc::~QODbgExc() = default;

namespace QODL
{

namespace
{

struct TokenTable
{
    std::mutex lock;
    std::vector<DiagCommandFunction> functions; // token = index + 1
};

TokenTable& Tokens()
{
    static TokenTable* table = new TokenTable; // lives as long as the process
    return *table;
}

} // namespace

uint32_t CommandFunctionToken(DiagCommandFunction function)
{
    if (function == nullptr) {
        return 0;
    }
    TokenTable& table = Tokens();
    std::lock_guard<std::mutex> hold(table.lock);
    // The first function stored gets 1 and the next 2; asking for the first again finds index 0
    // and returns 1. Entries are not removed, so a token stays valid.
    for (size_t i = 0; i < table.functions.size(); ++i) {
        if (table.functions[i] == function) {
            return uint32_t(i + 1);
        }
    }
    table.functions.push_back(function);
    return uint32_t(table.functions.size());
}

DiagCommandFunction CommandFunctionFromToken(uint32_t token)
{
    TokenTable& table = Tokens();
    std::lock_guard<std::mutex> hold(table.lock);
    // Zero must be refused before the lookup, because token - 1 would wrap around.
    if (token == 0 || token > table.functions.size()) {
        return nullptr;
    }
    return table.functions[token - 1];
}

} // namespace QODL

namespace
{

// One exchange with a server mailbox; the reply as a message, null when it is none.
std::unique_ptr<QODL::DbgBaseMsg> Exchange(SharedChannel& channel, const QODL::DbgBaseMsg& request)
{
    char* reply = nullptr;
    uint32_t replyLength = 0;
    channel.SendData(request.Bytes(), request.Length(), reply, replyLength, SRR::Infinite);
    std::unique_ptr<char[]> owned(reply);
    if (!owned) {
        return nullptr;
    }
    return QODL::DbgBaseMsg::Parse(owned.get(), replyLength);
}

std::unique_ptr<SharedChannel> ChannelTo(const char* taskName)
{
    try {
        return std::make_unique<SharedChannel>(SRR::LookupTask(QOString(taskName)));
    } catch (...) {
        throw QODbgExc("QODL: NewFailExc\n");
    }
}

} // namespace

QODebug::QODebug(const QOString& key, DiagCommandFunction commandFunction) : commandFunction_(commandFunction)
{
    if (key.IsEmpty()) {
        throw QODbgExc("LibraryKey is empty string.");
    }
    // At most 31 characters are copied into the zero-filled 32-byte array, so the last byte stays
    // zero and ends the string. A key of 40 characters loses its last 9.
    const size_t n = key.Length() < sizeof(key_) - 1 ? key.Length() : sizeof(key_) - 1;
    std::memcpy(key_, key.Data(), n);
    if (QODL::IsRunning()) {
        Register();
    }
}

QODebug::~QODebug() = default;

void QODebug::Register()
{
    RequireDebugLibrary();
    CriticalSectionDR::Acquire hold(lock_);
    // The lock is held for the whole exchange, so a second caller waits here and then finds the
    // work done.
    if (registered_) {
        return;
    }
    requestChannel_ = ChannelTo("SpyServer");
    const QODL::RegisterRqstMsg request(key_, QODL::CommandFunctionToken(commandFunction_));
    std::unique_ptr<QODL::DbgBaseMsg> reply;
    try {
        reply = Exchange(*requestChannel_, request);
    } catch (...) {
        // A failed attempt drops the request channel before the exception goes on.
        requestChannel_.reset();
        throw;
    }
    if (!reply || reply->Kind() != QODL::RegStatResp) {
        requestChannel_.reset();
        throw QODbgExc("QODL: NewFailExc\n");
    }
    if (reply->Status() == 0) {
        requestChannel_.reset();
        throw QODbgExc("Library already registered");
    }
    reportChannel_ = ChannelTo("ReportServer");
    // Set last, once both channels are open.
    registered_ = true;
}

void QODebug::SetRegistered(bool registered)
{
    CriticalSectionDR::Acquire hold(lock_);
    registered_ = registered;
}

bool QODebug::IsRegistered() const
{
    CriticalSectionDR::Acquire hold(lock_);
    return registered_;
}
