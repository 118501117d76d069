// The receiving end of the programs other nodes send to the server's own node: the
// router's request handler, the store's filing and execution and the sending of the
// replies, all on one worker thread ordered by priority.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "HypKyr.h"
#include "messaging/nmm_base.h"
#include "nodes/nodalpgm.h"
#include "tools/utils/InvokableObject.h"
#include "tools/utils/Lockable.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QueueDrivenThread.h"

template <class A>
class WithArg
{
public:
    explicit WithArg(A argument) : argument_(argument) {}

protected:
    A argument_;
};

template <class C, class A>
class VoidMethodPointerWithArg : public MethodPointerBase<C, void, A>, public WithArg<A>
{
public:
    VoidMethodPointerWithArg(C* object, void (C::*member)(A), A argument)
        : MethodPointerBase<C, void, A>(object, member), WithArg<A>(argument)
    {
    }
    void Invoke() { (this->object_->*this->member_)(this->argument_); }
    C* Target() const { return this->object_; }
    A Argument() const { return this->argument_; }
};

// A unit of work that hands its heap argument to a member of a Lockable target. The
// argument goes with the call; a unit discarded unrun deletes it. Clones share the
// argument and never delete it.
template <class C, class T>
class Invokable : public InvokableObject
{
public:
    Invokable(C* target, void (C::*member)(T*), T* argument) : binding_(target, member, argument), owner_(true) {}
    ~Invokable() override
    {
        if (owner_) {
            delete binding_.Argument();
        }
    }
    Invokable(const Invokable&) = delete;
    Invokable& operator=(const Invokable&) = delete;

    InvokableObject* Clone() const override { return new Invokable(binding_); }
    void Invoke() override
    {
        owner_ = false;
        binding_.Invoke();
    }
    LONG Acquire() override { return binding_.Target()->TakeHold(); }
    void Release() override { binding_.Target()->DropHold(); }

private:
    explicit Invokable(const VoidMethodPointerWithArg<C, T*>& binding) : binding_(binding), owner_(false) {}

    VoidMethodPointerWithArg<C, T*> binding_;
    bool owner_;
};

// Called, when set, by the program manager's last-resort failure handler with the
// failure's text; the start-up clears it.
using ProgramManagerFailureHook = void (*)(const char* text);
extern std::atomic<ProgramManagerFailureHook> g_ProgramManagerFailureHook;

class HYP_ProgramManager : public QueueDrivenThread, public Lockable, public NodalProgramManager
{
public:
    // Queue priorities: one-time replies overtake received programs, which overtake
    // the replies of standing programs.
    static constexpr uint16_t kOneTimeReplyPriority = 40;
    static constexpr uint16_t kProgramPriority = 30;
    static constexpr uint16_t kStandingReplyPriority = 20;
    static constexpr size_t kBusyThreshold = 20;

    // Connects the own node, records its address, name and type, loads the write
    // access (a warning to the system log when remote writes are open), installs the
    // request handler and the store's hooks, and starts the router.
    static void Start(const QOString& nodeName, uint32_t connectArgument);

    // The thread stays suspended until the server subsystem starts it.
    explicit HYP_ProgramManager(const QOString& nodeName);
    ~HYP_ProgramManager() override;

    // The process-wide manager, made unless one exists.
    static HYP_ProgramManager& CreateInstance(const QOString& nodeName);
    // Raises "HYP_ProgramManager::NotInitialized" when there is none.
    static HYP_ProgramManager* Instance();
    // Stops the manager (queued work is discarded unrun), destroys it, clears it.
    static void DestroyInstance();

    static QOString LocalNodeName();
    static void SetLocalNodeName(const QOString& name);
    static QOString LocalNodeType();
    static void LoadLocalNodeType(const QOString& nodeName);
    static uint32_t LocalNodeAddress();
    static uint32_t ReplyBufferSize();

    // The store's hooks with this node's reply size; Start installs them.
    static const ObjectFrameworkHooks& FrameworkHooks();
    static void InstallFrameworkHooks();

    static void HandleRequest(const QOString& senderName, VSIN_Message* request);
    static void QueueProgram(const QOString& senderName, const PIC_Message& message);

    // The level the sender's last request was granted (the level for no password
    // when the sender never sent one), and its session id (0 when unknown).
    static uint32_t GrantedLevel(const QOString& senderName);
    static uint32_t SessionOf(const QOString& senderName);

    void FileProgram(QOProgram* program) override;
    void ExecuteProgram(QOProgram* program, PIC_Message* reply = nullptr) override;
    void PostMessage(const QOString& nodeName, PIC_Message* reply) override;
    void SendQueuedMessage(QOMessage* message);
    void SendToNode(const QOString& nodeName, const PIC_Message& message);
    bool IsBusy() override;

    // Reads <ownNode writeUser="..." writePassword="..."/> of the installation: with
    // a password set, only requests carrying it may write. The password is stored
    // sealed under the installation's password key with "ownNode" as its module
    // (Suite::EncryptPassword); one that does not decrypt closes remote writes.
    // True when remote writes are open.
    static bool LoadWriteAccess();

private:
    bool Queue(uint16_t priority, InvokableObject* unit);
};
