// The program store: programs that other nodes sent to this node, filed per sender
// and pid, run at their frequency and answered with one reply each.
#pragma once

#include <cstdint>
#include <memory>

#include "messaging/nmm_pic.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class PICType;
class Program;
class RegisteredMemoryBlob;

// A method's refusal to run; its status byte becomes the reply's status. The server's
// object framework throws it or a class derived from it.
class ProgramFailure : public QOXmsg
{
public:
    explicit ProgramFailure(uint8_t status, const QOString& text = "ProgramFailure");
    ~ProgramFailure() override;
    uint8_t Status() const noexcept { return status_; }

private:
    uint8_t status_;
};

// How the store reaches this node's objects. The server's own node installs one table
// at start; tests and simulated nodes install theirs.
struct ObjectFrameworkHooks
{
    // The result lives in the argument's arena; failures are exceptions.
    PICType* (*InvokeOnObject)(uint32_t handle, uint32_t method, PICType* argument);
    bool (*AskObjectDue)(uint32_t handle, uint32_t method, PICType* argument);
    uint32_t (*ReplyBufferSize)();
};

// Null restores the defaults: "Invalid object " for every invocation, never due, and
// a 65536-byte reply buffer. The table must outlive its use.
void InstallObjectFrameworkHooks(const ObjectFrameworkHooks* hooks);
PICType* InvokeOnObject(uint32_t handle, uint32_t method, PICType* argument);
bool AskObjectDue(uint32_t handle, uint32_t method, PICType* argument);
uint32_t ReplyBufferSize();

class NodalProgramManager
{
public:
    // A PIC message with the node it came from or goes to.
    class QOMessage : public PIC_Message
    {
    public:
        QOMessage(const QOString& nodeName, const PIC_Message& message);
        ~QOMessage() override;
        const QOString& NodeName() const { return nodeName_; }

    private:
        QOString nodeName_;
    };

    // A received program, decoded into an arena of its own; none when its bytes do
    // not decode to a Program.
    class QOProgram : public QOMessage
    {
    public:
        QOProgram(const QOString& nodeName, const PIC_Message& message);
        ~QOProgram() override;

        virtual bool Execute() = 0;
        virtual bool IsChangeDue() = 0;
        virtual bool IsDue(uint32_t cycle);

        Program* DecodedProgram() const { return program_; }
        // The value the cycle phase is taken from: the object's address unless set.
        void SetPhaseSource(uintptr_t value) { phaseSource_ = value; }
        uintptr_t PhaseSource() const { return phaseSource_; }

    private:
        std::unique_ptr<RegisteredMemoryBlob> arena_;
        Program* program_ = nullptr;
        uintptr_t phaseSource_;
    };

    explicit NodalProgramManager(const QOString& nodeName);

    virtual void Hook();
    // With no reply: runs the program and posts its reply. With one (a request being
    // filed): runs it into that reply and posts nothing.
    virtual void ExecuteProgram(QOProgram* program, PIC_Message* reply = nullptr);
    // Must only queue: it runs under the store's lock. The store keeps the reply.
    virtual void PostMessage(const QOString& nodeName, PIC_Message* reply) = 0;
    virtual ~NodalProgramManager();
    // Takes ownership of the program.
    virtual void FileProgram(QOProgram* program);
    virtual void RunProgramsOnObject(uint32_t handle);
    virtual bool IsBusy() = 0;

    void RunDuePrograms();

    const QOString& NodeName() const { return nodeName_; }
    uint32_t Cycle() const { return cycle_; }
    uint32_t FiledCount() const;
    uint32_t ExceptionCount() const;
    bool IsFiled(uint16_t pid, const QOString& sender) const;

    struct Key
    {
        uint16_t pid;
        QOString node;
        bool operator==(const Key& other) const { return pid == other.pid && node == other.node; }
    };
    struct KeyHasher
    {
        static uint32_t Hash(const Key& key) noexcept { return key.node.Hash(); }
    };
    using ProgramList = qo_detail::HashDictionaryBase<Key, QOProgram*, KeyHasher>;

private:
    void Unfile(const Key& key);

    std::unique_ptr<ProgramList> programs_;
    std::unique_ptr<ProgramList> exceptionPrograms_;
    QOString nodeName_;
    std::unique_ptr<CriticalSectionDR> lock_;
    uint32_t cycle_ = 0;
};
