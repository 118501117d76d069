// A Modbus sub-transaction: register requests packed into as few PDUs as the device
// allows, the packets built from them and the replies decoded into responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "meterbridge/maps/ModbusNumbers.h"
#include "meterbridge/maps/ModbusRegisterSpec.h"
#include "meterbridge/maps/TranslationMap.h"
#include "meterbridge/xl/ModbusPdu.h"
#include "meterbridge/xl/XLTransaction.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

namespace XLKYR
{

class ModbusResponse : public XL::Response
{
public:
    // Modbus status of a value that was not available.
    static constexpr int32_t kNotAvailable = int32_t(ModbusException::Not_Available) - 65536;

    ModbusResponse();
    ~ModbusResponse() override;

    // Texts of formats 34 to 37 give their words, low byte first; numbers themselves.
    double GetValue(uint16_t index) const;
    // ASCII texts up to the first NUL without surrounding blanks; others as stored.
    QOString GetText() const;
    QOString GetRawText() const { return text; }

    int32_t modbusStatus = 0; // exception code - 65536; 0 good
    double number = -1.0;
    uint32_t valueKind = 0; // 0 number, 1 text
    uint32_t format = 0;
    QOString text;
};

class ModbusRequest : public XL::Request
{
public:
    // Parses the register address (file-record requests have none); a bad one throws
    // "Invalid Modbus Register Address '...'".
    explicit ModbusRequest(const ModbusRegisterSpec& registers, bool configWrite = true, uint32_t packetParameter = 0);
    ~ModbusRequest() override;

    virtual IRefPtr<ModbusResponse> CreateValueResponse(double value) const;
    virtual IRefPtr<ModbusResponse> CreateStatusResponse(uint16_t code) const;
    // words holds the registers the request decodes (DecodedWords).
    virtual IRefPtr<ModbusResponse> CreateDecodedResponse(const uint16_t* words) const;

    bool IsWrite() const { return registers.read == 0; }
    bool IsFileRecord() const { return registers.fileRecord != 0; }
    // Registers its decoding reads: the count for texts and digit strings, else at
    // least the format's own.
    uint32_t DecodedWords() const;

    uint16_t table = 0;
    uint16_t offset = 0;
    ModbusRegisterSpec registers;
    uint32_t packetParameter = 0;
    int32_t blockWordIndex = -1;
    bool scattered = false;
    bool configWrite = true;
    // The written words are secrets (command writes): traces print them as "****".
    bool secretWords = false;
};

// One PDU of a transaction with its value array.
struct ModbusMessage
{
    ModbusPdu pdu;
    std::vector<uint16_t> values;
    uint16_t packetParameter = 0;
    bool open = false;
    bool secretWords = false;
};

class ModbusTransaction : public XL::SerialTransaction
{
public:
    static constexpr uint32_t kTraceRegisters = 1;
    static constexpr uint32_t kTracePackets = 2;

    ModbusTransaction(XL::Transaction* origin, const IRefPtr<TransactionConfig>& config);
    ~ModbusTransaction() override;

    void AddRequest(const IRefPtr<XL::Request>& request) override;
    bool BuildPacket(uint32_t index, uint8_t*& packet, uint32_t& length) override;
    void DecodeResponse(uint32_t index, XL::ResponseStatus status, const uint8_t* reply, uint32_t length) override;
    uint32_t PacketCount() override;
    bool IsSerializable() override;
    bool IsBroadcast() override;
    bool IsReplyless(uint32_t index) override;
    uint32_t PacketParameter(uint32_t index) override;
    uint16_t BroadcastDeviceID() override;

    virtual void AddRequest(const IRefPtr<XL::Request>& request, bool contiguousOnly);
    virtual IRefPtr<ModbusRequest> CreateReadRequest(const QOString& address, uint32_t format, uint16_t count,
                                                     uint32_t mask, bool checkNotAvailable, uint32_t notAvailableValue);
    virtual IRefPtr<ModbusRequest> CreateValueWriteRequest(const QOString& address, uint32_t format,
                                                           const uint16_t* words, uint16_t count, bool configWrite);
    virtual IRefPtr<ModbusRequest> CreateFormattedWriteRequest(const QOString& address, uint32_t format,
                                                               const QOString& text, uint16_t count, bool configWrite);
    virtual IRefPtr<ModbusRequest> CreateScaledWriteRequest(const QOString& address, uint32_t format, double value,
                                                            uint16_t count, uint32_t mask, bool configWrite);
    virtual IRefPtr<ModbusRequest> CreateSpecialRequest(uint16_t fileNumber, uint32_t recordNumber,
                                                        uint16_t recordLength, uint32_t packetParameter);
    virtual bool CanExtendRead(const ModbusPdu& read, const ModbusRequest& request);
    virtual bool IsInDatasetBlock(const ModbusRequest& request);

    void AddReadRequest(const QOString& address, uint32_t format, uint16_t count, uint32_t mask);
    void AddScaledWriteRequest(const QOString& address, uint32_t format, uint16_t count, uint32_t mask,
                               bool configWrite, double value);
    void AddFormattedWriteRequest(const QOString& address, uint32_t format, const QOString& text, uint16_t count,
                                  bool configWrite);
    void AddValueWriteRequest(const QOString& address, uint32_t format, const uint16_t* words, uint16_t count,
                              bool configWrite);
    void AddSpecialRequest(uint16_t fileNumber, uint32_t recordNumber, uint16_t recordLength);

    const ModbusMessage& Message(uint32_t index) const { return *messages_.at(index); }

private:
    struct Collection
    {
        std::vector<uint16_t> words;
        std::vector<bool> arrived;
        uint32_t arrivedCount = 0;
    };

    uint32_t ReadLimit() const;
    void AddContiguousRead(ModbusRequest& request);
    void AddScatteredRead(ModbusRequest& request);
    void AddDatasetRead(ModbusRequest& request);
    void AddWriteMessage(ModbusRequest& request);
    void AddFileRecordMessage(ModbusRequest& request);
    const TransactionConfig::RegisterItem* FindDatasetBlock(const ModbusRequest& request) const;
    ModbusMessage& Append(bool open);
    void SpreadScatteredReply(const ModbusMessage& message, const ModbusPdu& reply);
    // The response of request i from the decoded reply, or none; words: where a plain
    // read's words lie in the reply.
    IRefPtr<ModbusResponse> Answer(const ModbusRequest& request, uint32_t i, const ModbusMessage& message,
                                   const ModbusPdu& reply, XL::ResponseStatus& status, const uint16_t*& words);
    void TracePacket(const char* label, const uint8_t* bytes, uint32_t length, bool secret);
    void DumpRegisters(const ModbusRequest& request, const ModbusResponse* response, const uint16_t* words,
                       uint32_t count, int sequence);
    uint32_t Flags() const;

    std::vector<std::unique_ptr<ModbusMessage>> messages_;
    IRefPtr<TransactionConfig> config_;
    std::unordered_set<uint32_t> scatteredRegisters_;
    std::unordered_map<uint16_t, Collection> scatteredReplies_;
};

// "Response: (n) " and the bytes in hex, a line break after every 32.
QOString DumpModbusReply(const uint8_t* bytes, uint32_t length);

} // namespace XLKYR
