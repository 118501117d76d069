// Programs of client statements: a requester's calls on the objects of another node,
// encoded, numbered from the process's pool of program ids, sent through the router
// and matched to their replies, whose results go to each statement's callback.
// KYRProgram's sources, by what they hold: kyrpgm.cpp the program and its sends,
// kyrpgmReplies.cpp the replies and their matching, kyrpgmLayer.cpp the process-wide
// program layer (live and retired programs, the reaper), kyrpgmPids.cpp the pool of
// program ids, kyrpgmDiagnostics.cpp the "apppic" diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "messaging/nmm_pic.h"
#include "nodes/ClientStatement.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class PICType;
class PICTypeContainer;
class VSIN_Message;
class VSIN_Address;
class QODiagnosticExt;
struct DiagCommand;

// The process-wide program priority that program groups copy at their first send.
extern std::atomic<uint32_t> ClientProgramPriority;

// The PIC message of this layer; it owns its buffers.
class PICMessageDC : public PIC_Message
{
public:
    PICMessageDC() = default;
    explicit PICMessageDC(const PIC_Message& message) : PIC_Message(message) {}
    ~PICMessageDC() override;
};

class ProgramAttributes
{
public:
    // Every default.
    ProgramAttributes();
    // A poll part from a frequency alone: (0, frequency, 2, 0, 2), the rest default.
    explicit ProgramAttributes(uint32_t frequency);
    ProgramAttributes(uint32_t priority, uint32_t frequency, uint32_t services, uint32_t word4, uint32_t word5,
                      uint32_t programPriority, uint32_t programFrequency, uint32_t word8, const char* user,
                      const char* password);
    ProgramAttributes(const ProgramAttributes& other);
    ProgramAttributes& operator=(const ProgramAttributes& other);
    ~ProgramAttributes();

    // None clears the text.
    void SetFirstText(const char* user);
    void SetSecondText(const char* password);
    // Null when none.
    const char* User() const { return user_ ? user_->Data() : nullptr; }
    const char* Password() const { return password_ ? password_->Data() : nullptr; }

    uint32_t Priority = 0;
    uint32_t Frequency = 0;
    uint32_t Services = 2;
    uint32_t Word4 = 0;
    uint32_t Word5 = 2;
    uint32_t ProgramPriority = 0;
    uint32_t ProgramFrequency = 0;
    uint32_t Word8 = 2;

private:
    std::unique_ptr<QOString> user_;
    std::unique_ptr<QOString> password_;
};

class KYRProgram
{
public:
    class Xmsg : public QOXmsg
    {
    public:
        explicit Xmsg(const QOString& text) : QOXmsg(text) {}
        ~Xmsg() override;
    };
#define QEL_KYR_XMSG(Name)                                                                                             \
    class Name : public Xmsg                                                                                           \
    {                                                                                                                  \
    public:                                                                                                            \
        Name() : Xmsg(#Name) {}                                                                                        \
        ~Name() override;                                                                                              \
    };
    QEL_KYR_XMSG(StatementAddedTwice)
    QEL_KYR_XMSG(NoSuchStatement)
    QEL_KYR_XMSG(NoSuchProgram)
    QEL_KYR_XMSG(AlreadyInitialized)
#undef QEL_KYR_XMSG
    class InvalidPassword : public Xmsg
    {
    public:
        explicit InvalidPassword(const QOString& text) : Xmsg(text) {}
        ~InvalidPassword() override;
    };
    class InvalidFreeOfPID : public Xmsg
    {
    public:
        explicit InvalidFreeOfPID(uint16_t pid);
        ~InvalidFreeOfPID() override;
    };
    class StrangeResults : public Xmsg
    {
    public:
        StrangeResults(KYRProgram* program, uint32_t count, const PICTypeContainer* container);
        ~StrangeResults() override;
    };

    using ErrorReport = void (*)(const QOString& text);

    virtual void ReceiveStarted() = 0;
    virtual void ReceiveFinished() = 0;
    virtual void ReceiveError(KYRProgram* program, uint8_t status, uint16_t actions) = 0;

    explicit KYRProgram(const QOString& nodeName);
    virtual ~KYRProgram();
    KYRProgram(const KYRProgram&) = delete;
    KYRProgram& operator=(const KYRProgram&) = delete;

    void AddStatement(ClientStatement* statement);
    void RemoveStatement(ClientStatement* statement);
    void Send(const ProgramAttributes& attributes);
    void Transmit(const ProgramAttributes& attributes);
    void Deactivate();
    void CancelOnNode();
    QOString NodeName() const
    {
        return nodeName_;
    }
    void SetAttributes(const ProgramAttributes& attributes);
    ProgramAttributes Attributes() const;
    // The caller frees the bytes with std::free.
    void BuildProgram(uint8_t*& bytes, uint32_t& length);

    static void HandleResponse(const QOString& fromNode, VSIN_Message* message);
    static void DispatchReply(const PIC_Message& pic);
    // The router's report of a broken connection: each live program still waiting for
    // its answer gets a reply without results and with status Nack, as for a refused
    // message, since its answer (or the program itself) died with the connection. With
    // unsentOnly, only those whose last send met the broken connection. On the
    // router's thread only.
    static void FailUnanswered(bool unsentOnly);
    bool AcceptReply(const PIC_Message& pic, uint16_t pid, bool frees);
    void ProcessReply(const PIC_Message& reply);
    void ParseResults(uint32_t length, const uint8_t* bytes);

    bool IsActive() const
    {
        return inactive_.load() == 0;
    }
    uint16_t CurrentPid() const;
    uint16_t CurrentActions() const;
    uint32_t StatementCount() const
    {
        return statementCount_;
    }
    time_t LastResults() const
    {
        return lastResults_;
    }
    RegisteredMemoryBlob* Arena() const
    {
        return arena_.get();
    }
    CriticalSectionDR& Lock() const
    {
        return *lock_;
    }

    // The program layer.
    static void Initialize(uint32_t connectArgument, const QOString& nodeName, ErrorReport report,
                           bool terminateAtExit);
    static void Terminate();
    static QOString LocalNodeName();
    static uint32_t LocalNodeAddress();
    static uint16_t AllocatePid();
    static void FreePid(uint16_t pid);
    static void WaitForFreePid(uint16_t pid);
    static uint16_t PidLimit();
    KYRProgram* Register();
    static void Unregister(KYRProgram* program);
    static uint32_t LiveCount();
    static bool IsLive(const KYRProgram* program);

    // Diagnostics of the "apppic" group.
    void Print(std::ostream& os) const;
    void PrintStatements(std::ostream& os) const;
    static void PrintAll(std::ostream& os);
    static void PrintBytes(std::ostream& os, const uint8_t* bytes, uint32_t length);
    static void LogDiscarded(VSIN_Message* message);
    static bool DiagnosticCommand(DiagCommand& command);
    // None before the layer made it.
    static QODiagnosticExt* DiagnosticGroup();
    // A switch's value; off while it is not registered.
    static bool SwitchOn(const char* key);

private:
    static void CreateLayerObjects(const QOString& nodeName);
    void SendToNode(const QOString& nodeName, const PIC_Message& pic, const ProgramAttributes& attributes,
                    const char* user, const char* password);
    void ReportBroken(const QOString& text);

    std::atomic<uint32_t> inactive_{1};
    uint32_t statementCount_ = 0;
    std::unique_ptr<ProgramAttributes> attributes_;
    time_t lastResults_ = 0;
    std::unique_ptr<std::vector<ClientStatement*>> statements_;
    QOString nodeName_;
    std::unique_ptr<CriticalSectionDR> lock_;
    std::unique_ptr<RegisteredMemoryBlob> arena_;
    std::unique_ptr<PICMessageDC> current_;
    // Under the lock: sent and not yet answered for good (a reply with destroy, or a
    // failure); and whether that send met a broken connection.
    bool awaiting_ = false;
    bool unsent_ = false;
};

// The live and the retired programs: a set with its own lock.
class KYRPrograms : public CriticalSectionDR, public IdentitySet<KYRProgram>
{
};

// A program whose three receive operations call members of its owner X; the call
// records live in the program's arena.
template <class X>
class TKYRProgram : public KYRProgram
{
public:
    using Started = void (X::*)(KYRProgram* program);
    using Finished = void (X::*)(KYRProgram* program);
    using Error = void (X::*)(KYRProgram* program, uint8_t status, uint16_t actions);

    TKYRProgram(const QOString& nodeName, X* owner, Started started, Finished finished, Error error)
        : KYRProgram(nodeName)
    {
        started_ = new (Arena()->Allocate(sizeof(Record<Started>))) Record<Started>{owner, started};
        finished_ = new (Arena()->Allocate(sizeof(Record<Finished>))) Record<Finished>{owner, finished};
        error_ = new (Arena()->Allocate(sizeof(Record<Error>))) Record<Error>{owner, error};
    }
    ~TKYRProgram() override = default;

    void ReceiveStarted() override
    {
        if (started_->member != nullptr) {
            (started_->object->*started_->member)(this);
        }
    }
    void ReceiveFinished() override
    {
        if (finished_->member != nullptr) {
            (finished_->object->*finished_->member)(this);
        }
    }
    void ReceiveError(KYRProgram* program, uint8_t status, uint16_t actions) override
    {
        if (error_->member != nullptr) {
            (error_->object->*error_->member)(program, status, actions);
        }
    }

private:
    template <class M>
    struct Record
    {
        X* object;
        M member;
    };
    Record<Started>* started_;
    Record<Finished>* finished_;
    Record<Error>* error_;
};
