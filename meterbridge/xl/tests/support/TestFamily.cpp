/*
 * Implements a small translator family that serves two holding registers, and registers it by name
 * beside the Modbus test translator. TranslateRead queues a RegisterRead, RegisterTransaction
 * turns it into a packet and decodes the reply, AcceptSubResponse stores the value, and
 * TranslateInvocation answers from it. The members queued_ and values_ link these steps, so an
 * invocation has a result only after a good response was accepted.
 */
#include "support/TestFamily.h"

#include "kyr/typescpp/PICNumeric.h"
#include "meterbridge/xl/TranslatorTable.h"
#include "support/FixtureTree.h"
#include "support/TestModbusTranslator.h"

namespace
{

// These match kHolding0 and kHolding1 in the fixture tree and must change together with them.
constexpr uint32_t kFirstRegisterHandle = 0x100;
constexpr uint32_t kRegisterHandles = 2;

class RegisterRead : public XL::Request
{
public:
    explicit RegisterRead(uint16_t number_) : number(number_) {}
    uint16_t number;
};

class RegisterAnswer : public XL::Response
{
public:
    uint16_t value = 0;
};

// One read of one holding register per request and packet.
class RegisterTransaction : public XL::SerialTransaction
{
public:
    using XL::SerialTransaction::SerialTransaction;

    bool BuildPacket(uint32_t index, uint8_t*& bytes, uint32_t& length) override
    {
        auto* read = dynamic_cast<RegisterRead*>(GetRequest(index));
        // Covers a request of another type as well as an index past the end, for which GetRequest
        // returns null.
        if (read == nullptr) {
            return false;
        }
        // A Modbus read of holding registers: function 3, the register number with its high byte
        // first, and a count of 1. Register 1 gives 03 00 01 00 01. The array is passed to the
        // caller, and nothing here keeps it.
        bytes = new uint8_t[5]{0x03, static_cast<uint8_t>(read->number >> 8), static_cast<uint8_t>(read->number), 0x00,
                               0x01};
        length = 5;
        return true;
    }
    void DecodeResponse(uint32_t index, XL::ResponseStatus status, const uint8_t* reply, uint32_t length) override
    {
        // An answer is stored for failures too, so that AcceptSubResponse learns the status.
        IRefPtr<RegisterAnswer> answer(new RegisterAnswer());
        answer->status = status;
        if (status == XL::ResponseOkay) {
            // A good reply is function 3, a byte count of 2 and two data bytes, high byte first:
            // 03 02 01 2C gives 300. Another shape turns an okay status into a bad packet.
            if (reply != nullptr && length == 4 && reply[0] == 0x03 && reply[1] == 2) {
                answer->value = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
            } else {
                answer->status = XL::ResponseBadPacket;
            }
        }
        SetResponse(index, IRefPtr<XL::Response>(answer.Get()));
    }
    uint32_t PacketCount() override { return RequestCount(); }
    bool IsSerializable() override { return true; }
    bool IsBroadcast() override { return false; }
    bool IsReplyless(uint32_t) override { return false; }
    uint16_t BroadcastDeviceID() override { return 0; }
};

IRefPtr<TranslationTree>& Tree()
{
    // Built at the first call and shared by the translators of this family. The pointer is never
    // deleted, so the tree is still there while other static objects are being destroyed.
    static IRefPtr<TranslationTree>* tree = new IRefPtr<TranslationTree>(fixturetree::MakeTree());
    return *tree;
}

IRefPtr<XL::Engine> MakeTestFamilyTranslator(uint16_t)
{
    return IRefPtr<XL::Engine>(new XLKYR::TestFamilyTranslator());
}

IRefPtr<XL::Engine> MakeTestModbusTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::TestModbusTranslator(deviceId));
}

} // namespace

namespace XLKYR
{

TestFamilyTranslator::~TestFamilyTranslator() = default;

void TestFamilyTranslator::CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin)
{
    sub = new RegisterTransaction(origin.Get());
}

void TestFamilyTranslator::AcceptSubResponse(XL::Request* request, XL::Response* response)
{
    auto* read = dynamic_cast<RegisterRead*>(request);
    auto* answer = dynamic_cast<RegisterAnswer*>(response);
    if (read == nullptr) {
        return;
    }
    // A failed read stores no value and sets the error status; a missing answer counts as a bad
    // packet.
    if (answer == nullptr || answer->status != XL::ResponseOkay) {
        SetErrorStatus(answer != nullptr ? answer->status : XL::ResponseBadPacket);
        return;
    }
    values_[read->number] = answer->value;
}

bool TestFamilyTranslator::TranslateRead(uint32_t handle, uint32_t method, PICType*, const IRefPtr<XL::Transaction>&,
                                         IRefPtr<XL::Transaction>& sub)
{
    // Method 21 on handles 0x100 and 0x101 is served; for the rest there is nothing to fetch, so
    // the read counts as done.
    if (method != 21 || handle < kFirstRegisterHandle || handle >= kFirstRegisterHandle + kRegisterHandles) {
        return true;
    }
    const auto number = static_cast<uint16_t>(handle - kFirstRegisterHandle);
    // A register asked for twice, in one program or in a later cycle, is still sent once.
    if (!queued_[number]) {
        queued_[number] = true;
        sub->AddRequest(IRefPtr<XL::Request>(new RegisterRead(number)));
    }
    return true;
}

PICType* TestFamilyTranslator::TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument)
{
    if (method != 21 || handle < kFirstRegisterHandle || handle >= kFirstRegisterHandle + kRegisterHandles) {
        return nullptr;
    }
    const auto found = values_.find(static_cast<uint16_t>(handle - kFirstRegisterHandle));
    if (found == values_.end()) {
        return nullptr;
    }
    // The result is placed in the argument's arena, so it lives as long as the argument does. The
    // argument must not be null once a value has been found.
    return new (argument->Blob()) UnsignedType(found->second, argument->Blob());
}

IRefPtr<TranslationTree> TestFamilyTranslator::GetTree()
{
    return Tree();
}

} // namespace XLKYR

void RegisterTestFamily()
{
    // The initializer of a local static runs once, so repeated calls do not add the rows again.
    static const bool registered = [] {
        XLKYR::AddFamilyRow("TestMODTCP", MakeTestModbusTranslator);
        XLKYR::AddFamilyRow("TestTree", MakeTestFamilyTranslator);
        return true;
    }();
    (void)registered;
}
