// The base of every library registered with the debug-log library: its key, its
// command function and its two channels to the library's servers; with the
// process-local token table that stands for command functions in messages.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class SharedChannel;
struct DiagCommand;

// A group's command hook: sees every console command for the group's key.
using DiagCommandFunction = bool (*)(DiagCommand&);

// The exception of the debug-log library and of the diagnostic groups.
class QODbgExc : public QOXmsg
{
public:
    using QOXmsg::QOXmsg;
    ~QODbgExc() override;
};

namespace QODL
{

// The token that stands for a command function inside the process (never a pointer
// on the wire): the same function always gets the same token; null gives 0.
uint32_t CommandFunctionToken(DiagCommandFunction function);
// The function of a token; null for 0 or a token never handed out.
DiagCommandFunction CommandFunctionFromToken(uint32_t token);

} // namespace QODL

class QODebug
{
public:
    // The key is cut to 31 characters; an empty one throws QODbgExc
    // "LibraryKey is empty string.". Registers at once while the library runs.
    QODebug(const QOString& key, DiagCommandFunction commandFunction);
    virtual ~QODebug();
    QODebug(const QODebug&) = delete;
    QODebug& operator=(const QODebug&) = delete;

    // Registers the key with the spy server and opens the report channel; does
    // nothing when registered. Failures throw QODbgExc.
    void Register();
    void SetRegistered(bool registered);
    bool IsRegistered() const;

    const char* Key() const { return key_; }
    DiagCommandFunction CommandFunction() const { return commandFunction_; }

protected:
    // The report channel while registered, else null.
    SharedChannel* ReportChannel() const { return reportChannel_.get(); }

private:
    CriticalSectionDR lock_;
    bool registered_ = false;
    char key_[32] = {};
    DiagCommandFunction commandFunction_;
    std::unique_ptr<SharedChannel> requestChannel_;
    std::unique_ptr<SharedChannel> reportChannel_;
};
