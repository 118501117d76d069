// The client's shared reading of one register of one node. Its standing read rides on
// the node's polling request; callers may send requests of their own, whose start,
// end and failure the input relays to its views. At most one input per complete
// handle, through the registry; it lives while somebody holds a reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "KYRRequest.h"
#include "NodeManager.h"
#include "kyr/base/CompleteObjectHandle.h"
#include "nodes/ptmodel.h"

class RegisterInput;

// The registry's entry of one input: its count and the input it owns. The last
// release takes the entry out (unless a lookup raised the count again meanwhile),
// detaches the input and deletes both.
struct RegisterInputReference
{
    std::atomic<uint32_t> count{0};
    uint64_t serial = 0;
    CompleteObjectHandle handle;
    std::unique_ptr<RegisterInput> input;

    static void Release(RegisterInputReference* entry);
};

// A counted hold on a registered input, narrowed to T: the pointer is null when the
// registered input is of another class, while the hold still counts.
template <class T>
class RegisterInputRef
{
public:
    RegisterInputRef() = default;
    RegisterInputRef(RegisterInputReference* entry, T* input) : entry_(entry), input_(input) {}
    RegisterInputRef(const RegisterInputRef& other) : entry_(other.entry_), input_(other.input_)
    {
        if (entry_ != nullptr) {
            entry_->count.fetch_add(1);
        }
    }
    RegisterInputRef(RegisterInputRef&& other) noexcept
        : entry_(std::exchange(other.entry_, nullptr)), input_(std::exchange(other.input_, nullptr))
    {
    }
    RegisterInputRef& operator=(RegisterInputRef other) noexcept
    {
        std::swap(entry_, other.entry_);
        std::swap(input_, other.input_);
        return *this;
    }
    ~RegisterInputRef() { Reset(); }

    void Reset()
    {
        input_ = nullptr;
        RegisterInputReference::Release(std::exchange(entry_, nullptr));
    }
    // Takes the hold over from entry_, narrowed to T.
    template <class U>
    static RegisterInputRef Narrow(RegisterInputRef<U>&& other)
    {
        T* input = dynamic_cast<T*>(other.Get());
        return RegisterInputRef(other.Detach(), input);
    }
    RegisterInputReference* Detach()
    {
        input_ = nullptr;
        return std::exchange(entry_, nullptr);
    }

    T* Get() const { return input_; }
    T* operator->() const { return input_; }
    explicit operator bool() const { return input_ != nullptr; }
    bool Holds() const { return entry_ != nullptr; }

private:
    RegisterInputReference* entry_ = nullptr;
    T* input_ = nullptr;
};

class RegisterInput : public PTModel, public PTView
{
public:
    class Message : public PTModel::Message
    {
    public:
        Message(RegisterInput* input, KYRRequest* request, double seconds)
            : PTModel::Message(input), request_(request), seconds_(seconds)
        {
        }
        ~Message() override;
        KYRRequest* Request() const { return request_; }
        double Seconds() const { return seconds_; }

    private:
        KYRRequest* request_;
        double seconds_;
    };
    class ValueChanged : public Message
    {
    public:
        explicit ValueChanged(RegisterInput* input) : Message(input, nullptr, 0.0) {}
        const char* Name() const override;
    };
    class ResponseStart : public Message
    {
    public:
        using Message::Message;
        const char* Name() const override;
    };
    class ResponseComplete : public Message
    {
    public:
        using Message::Message;
        const char* Name() const override;
    };
    class RequestFailed : public Message
    {
    public:
        RequestFailed(RegisterInput* input, KYRRequest* request, uint32_t status, double seconds)
            : Message(input, request, seconds), status_(status)
        {
        }
        const char* Name() const override;
        uint32_t Status() const { return status_; }

    private:
        uint32_t status_;
    };
    static const char kValueChanged[]; // "RegisterInput::ValueChanged", compared by identity
    static const char kResponseStart[]; // "RegisterInput::Start"
    static const char kResponseComplete[]; // "RegisterInput::ResponseComplete"
    static const char kRequestFailed[]; // "RegisterInput::RequestFailed"

    using Reference = RegisterInputRef<RegisterInput>;
    // Makes a new input for the node's manager and a handle; extra is the caller's.
    using Factory = RegisterInput* (*)(const NodeManager::Reference& manager, uint32_t handle, void* extra);
    // How a lookup finds the node's manager, making one when there is none: the
    // remote managers' lookup unless tests give another.
    using ManagerFinder = NodeManager::Reference (*)(const QOString& node);

    // The input of the handle; with a factory a missing one is made and attached.
    // Without entry and factory the reference is empty, but the node's manager exists.
    static Reference Lookup(const CompleteObjectHandle& handle, Factory factory, void* extra = nullptr);
    static void SetManagerFinder(ManagerFinder finder);

    RegisterInput(const NodeManager::Reference& manager, uint32_t handle);
    ~RegisterInput() override;

    // The model lock of the node's polling request.
    CriticalSectionDR* GetLock() override;

    // Detach from and attach to the node, once each, by the registry.
    virtual void Unregister();
    virtual void Register();
    // With null a request of the input's own, sent at once; a given one is the caller's
    // to send.
    virtual KYRRequest* ReadValue(KYRRequest* request);
    virtual void AddReadStatement(uint32_t handle, KYRRequest* request);
    virtual void ReceiveStateResponse(uint32_t handle, uint32_t method, PICType* argument, PICType* result) = 0;
    virtual uint32_t GetProgramPriority() { return 1; }

    void Update(PTModel* model, PTModel::Message* message) final { ReceiveMessage(model, message); }
    void ReceiveMessage(PTModel* model, PTModel::Message* message);

    // A request of the input's own, kept in the pending list until it ends, fails or
    // times out.
    KYRRequest* NewRequest();
    void SendRequest(KYRRequest* request);

    NodeManager::Reference GetNodeManager() const { return manager_; }
    QOString GetNodeName() const;
    CompleteObjectHandle GetCompleteHandle() const;
    uint32_t GetHandle() const { return handle_; }
    KYRRequest* GetCurrentRequest();
    // 0 no value yet, 1 current, 2 stale.
    uint32_t GetValueState();
    void MarkStale();
    uint32_t WatchFlags() const;
    CriticalSectionDR& FieldLock() const { return manager_->FieldLock(); }
    size_t PendingRequestCount();

    void DiagPendingRequests(std::ostream& os);

    // Watch switches: 1 requests, 2 records, 4 rate estimates.
    static uint32_t NodeWatchFlags(const QOString& node);
    static uint32_t RegisterWatchFlags(const CompleteObjectHandle& handle);
    static void SetNodeWatchFlags(const QOString& node, uint32_t mask, bool on);
    static void SetRegisterWatchFlags(const CompleteObjectHandle& handle, uint32_t mask, bool on);
    static void SetAllWatchFlags(uint32_t mask, bool on);
    static uint32_t DefaultWatchFlags();
    // Runs the function for each registered input the words name: a node name stands
    // for its inputs, handle@node for one input; no words for every input. True when
    // every call was.
    // handle@node, the handle in decimal, 0x hexadecimal or 0 octal.
    static bool ReadTargetHandle(const QOString& word, CompleteObjectHandle& handle);
    static bool ForEachDiagTarget(const QOString& targets, const std::function<bool(RegisterInput& input)>& function);
    // Tests: whether the watch tables hold an entry of their own.
    static bool HasNodeWatchEntry(const QOString& node);
    static bool HasRegisterWatchEntry(const CompleteObjectHandle& handle);

    // The complete handle as it is printed.
    std::string HandleText() const;

protected:
    // Under the field lock.
    void SetValueStateLocked(uint32_t state) { valueState_ = state; }
    uint32_t ValueStateLocked() const { return valueState_; }
    // A watch line with bit(s) of mask on: the text goes to the client's stream.
    bool Watching(uint32_t mask) const { return (WatchFlags() & mask) != 0; }
    void PostValueChanged();
    void PostRequestFailed(KYRRequest* request, uint32_t status, double seconds);

private:
    void SetCurrentRequest(KYRRequest* request);
    void RemovePendingRequest(KYRRequest* request);
    bool IsPending(KYRRequest* request);
    void SweepTimedOut();

    // Under the field lock.
    std::unique_ptr<std::deque<KYRRequestRef>> pending_;
    KYRRequest* current_ = nullptr;
    uint32_t valueState_ = 0;
    const uint32_t handle_;
    const NodeManager::Reference manager_;
};

// The handles of the registered inputs, of all nodes or of one (exact name).
class RegisterInputHandleSet : public CompleteHandleSet
{
public:
    RegisterInputHandleSet();
    explicit RegisterInputHandleSet(const QOString& node);
};

// A value's text for the log and the watch lines, on one line.
std::string ResultText(const PICType* value);
