// Peer bytes that the program layer decodes: the program of a request, filed and run by
// the store over a small object framework, and the result bytes of a reply, parsed for
// a program of two statements. No exception may come out of the store, only
// StrangeResults out of the parser, and the store must answer every request once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "nodes/complpgm.h"
#include "nodes/kyrpgm.h"
#include "nodes/nodalpgm.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_node_programs: %s\n", what);
        std::abort();
    }
}

PICType* Invoke(uint32_t handle, uint32_t method, PICType* argument)
{
    if (handle >= 100) {
        throw QOXmsg("Invalid object ");
    }
    RegisteredMemoryBlob* arena = argument != nullptr ? argument->Blob() : nullptr;
    Check(arena != nullptr, "an argument without an arena");
    return new (arena) UnsignedType(handle + method, arena);
}

bool Due(uint32_t handle, uint32_t, PICType*)
{
    return handle == 1;
}

uint32_t BufferSize()
{
    return 4096;
}

const ObjectFrameworkHooks kFramework = {Invoke, Due, BufferSize};

class CountingStore : public NodalProgramManager
{
public:
    CountingStore() : NodalProgramManager("FUZZ") {}
    void PostMessage(const QOString&, PIC_Message*) override { ++replies; }
    bool IsBusy() override { return false; }
    int replies = 0;
};

class SilentProgram : public KYRProgram
{
public:
    SilentProgram() : KYRProgram("NODE") {}
    void ReceiveStarted() override {}
    void ReceiveFinished() override {}
    void ReceiveError(KYRProgram*, uint8_t, uint16_t) override {}
};

class KeepingStatement : public ClientStatement
{
public:
    explicit KeepingStatement(uint32_t handle) : ClientStatement(handle, 1) {}
    void Deliver(uint32_t, uint32_t, PICType*, PICType* result) override { delivered += result != nullptr; }
    int delivered = 0;
};

PIC_Message Request(uint16_t actions, uint8_t frequency, const uint8_t* data, size_t size)
{
    PIC_Message pic;
    pic.SetActions(static_cast<uint16_t>(actions | PIC_MessageImpl::Request));
    pic.SetPID(7);
    pic.SetFrequency(frequency);
    pic.SetProgram(data, static_cast<uint32_t>(size));
    return pic;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) {
        return 0;
    }
    InstallObjectFrameworkHooks(&kFramework);
    {
        CountingStore store;
        const uint16_t C = PIC_MessageImpl::Create, E = PIC_MessageImpl::Execute, D = PIC_MessageImpl::Destroy;
        store.FileProgram(new CompleteProgram("A", Request(C | E | D, 1, data, size)));
        store.FileProgram(new CompleteProgram("A", Request(C, 16, data, size)));
        store.RunDuePrograms();
        store.RunProgramsOnObject(1);
        store.FileProgram(new CompleteProgram("A", Request(PIC_MessageImpl::DestroyAllMine, 0, nullptr, 0)));
        Check(store.FiledCount() == 0, "destroy-all-mine left a program");
        Check(store.replies >= 3, "a request went unanswered");
    }
    {
        SilentProgram program;
        KeepingStatement first(1), second(2);
        program.AddStatement(&first);
        program.AddStatement(&second);
        try {
            program.ParseResults(static_cast<uint32_t>(size), data);
        } catch (const KYRProgram::StrangeResults&) {
        }
        Check(first.delivered + second.delivered <= 2, "more results than statements");
        program.RemoveStatement(&first);
        program.RemoveStatement(&second);
    }
    InstallObjectFrameworkHooks(nullptr);
    return 0;
}
