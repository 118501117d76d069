/*
 * Plans register requests into Modbus messages, encodes each message as a packet and hands the
 * reply words back to the requests they answer. A ModbusRequest takes its target from address text
 * or a file record; AddRequest then joins it to an existing message or appends a new one to
 * messages_. BuildPacket and DecodeResponse take the same message index, because a reply is
 * checked against the message that was sent. Requests are added before packets are built, since a
 * later read can still widen an open message. Scattered replies collect in scatteredReplies_ until
 * a request has all its registers, which may take several packets.
 */
#include "meterbridge/xl/ModbusTransaction.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "meterbridge/maps/ModbusAddress.h"
#include "meterbridge/maps/ModbusFormatter.h"
#include "meterbridge/maps/PluginOutput.h"
#include "tools/utils/QOXmsg.h"

namespace
{

// Slots allocated for each scattered message, and the register limit when the configuration gives
// none between 1 and 99.
constexpr uint32_t kScatteredCapacity = 100;
// Size of the buffer that BuildPacket allocates and gives to the encoder as its capacity.
constexpr uint32_t kPacketBytes = 256;
// Packet parameters travel in 16 bits and are sign-extended on the way.
constexpr uint32_t kMaxPacketParameter = 32767;

// Shared by all transactions in the process, hence atomic. Its value modulo 256 numbers a
// scattered read, and the reply must carry the same number.
std::atomic<uint32_t> s_transmission{0};
// Advanced once per DecodeResponse call, so the register dump lines that come from one reply share
// a number.
std::atomic<uint16_t> s_dumpCounter{0};

[[noreturn]] void InvalidAddress(const QOString& address)
{
    throw QOXmsg("Invalid Modbus Register Address '" + address + "'");
}

// strtoul's reading: blanks, an optional sign, digits; where it stopped.
const char* ReadUnsigned(const char* text, uint64_t& value, bool& negative)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char* digits = p;
    value = 0;
    while (*p >= '0' && *p <= '9') {
        // Growth stops once the value exceeds 32 bits, so the 64-bit sum cannot overflow however
        // long the number is. The digits are still consumed, which leaves the returned pointer
        // just after the number.
        if (value <= 0xFFFFFFFFull) {
            value = value * 10 + uint64_t(*p - '0');
        }
        ++p;
    }
    // Without digits the start of the text is returned, even if blanks or a sign were skipped, so
    // the caller can tell that no number was read.
    return p == digits ? text : p;
}

// Clamps to plus or minus 2147483647 and gives 0 when there are no digits. Clamping before the
// sign is applied keeps the final cast in range.
int32_t ReadSigned(const char* text)
{
    uint64_t value = 0;
    bool negative = false;
    ReadUnsigned(text, value, negative);
    const int64_t bounded = value > 0x7FFFFFFF ? 0x7FFFFFFF : int64_t(value);
    return int32_t(negative ? -bounded : bounded);
}

// Label for a trace line when the exchange failed and there are no reply bytes to print.
const char* StatusName(XL::ResponseStatus status)
{
    switch (status) {
    case XL::ResponseOkay:
        return "RX:ResponseOkay";
    case XL::ResponseTimeout:
        return "RX:ResponseTimeout";
    case XL::ResponseBadPacket:
        return "RX:ResponseBadPacket";
    case XL::ResponseSiteNotConnected:
        return "RX:ResponseSiteNotConnected";
    case XL::ResponseSiteNotResponding:
        return "RX:ResponseSiteNotResponding";
    case XL::ResponseNone:
        return "RX:ResponseNone";
    default:
        return "RX:Unknown";
    }
}

// The array index is the exception code. The null entries at 0 and 9 keep the later names in place
// and read as "RX:Unknown", as does a code above 11.
const char* ExceptionName(uint32_t code)
{
    static const char* const names[] = {nullptr,
                                        "RX:MB_EC_ILLEGAL_FUNCTION",
                                        "RX:MB_EC_ILLEGAL_DATA_ADDRESS",
                                        "RX:MB_EC_ILLEGAL_DATA_VALUE",
                                        "RX:MB_EC_SLAVE_DEVICE_FAILURE",
                                        "RX:MB_EC_ACKNOWLEDGE",
                                        "RX:MB_EC_SLAVE_DEVICE_BUSY",
                                        "RX:MB_EC_NEGATIVE_ACKNOWLEDGE",
                                        "RX:MB_EC_MEMORY_PARITY_ERROR",
                                        nullptr,
                                        "RX:MB_EC_GATEWAY_UNAVAILABLE",
                                        "RX:MB_EC_GATEWAY_DEVICE_NO_RESP"};
    return code < std::size(names) && names[code] != nullptr ? names[code] : "RX:Unknown";
}

// Gives local time, not UTC, as fifteen characters with the year first, so the texts sort in time
// order as long as the clock is not set back.
QOString LocalTimeText()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02u", unsigned(now.wYear), unsigned(now.wMonth),
                  unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute), unsigned(now.wSecond));
    return text;
}

// Where the written words of a write PDU begin.
uint32_t DataOffset(uint8_t function)
{
    switch (function) {
    case ModbusFunction::Write_Single_Coil:
    case ModbusFunction::Write_Single_Register:
        // The function code takes one byte and the address two, so the data starts at byte 3.
        return 3;
    case ModbusFunction::Write_Multiple_Coils:
    case ModbusFunction::Write_Multiple_Registers:
        // After the function code and address come a two-byte quantity and a one-byte length: 1 +
        // 2 + 2 + 1 = 6.
        return 6;
    default:
        // No packet is this long, so TracePacket hides nothing for other function codes.
        return 0xFFFFFFFF;
    }
}

// Compares under the mask, so flag bits outside the kind do not matter.
bool IsRead(const ModbusPdu& pdu)
{
    return (pdu.flags & kModbusKindMask) == kModbusRead;
}

} // namespace

namespace XLKYR
{

ModbusResponse::ModbusResponse() = default;
ModbusResponse::~ModbusResponse() = default;

// The index matters only for values of kind 1, where it counts 16-bit words inside the text. A
// plain number comes back whatever the index is.
double ModbusResponse::GetValue(uint16_t index) const
{
    if (valueKind != 1) {
        return number;
    }
    // The division rounds down, so an odd last byte does not count as a word.
    if (index >= text.Length() / 2) {
        throw QOXmsg("Bad index range");
    }
    if (format < ModbusFormat::ASCII || format > ModbusFormat::U16_12_ARRAY) {
        throw QOXmsg("Unsupported Modbus conversion");
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.Data());
    // Words lie low byte first: the bytes 34 12 (hex) give 0x1234, which is 4660.
    return double(uint16_t(bytes[2 * index] | bytes[2 * index + 1] << 8));
}

// Only the two ASCII formats are trimmed. Others return the stored bytes as they are, zero bytes
// included, because these may be packed words and not characters.
QOString ModbusResponse::GetText() const
{
    if (text.IsEmpty()) {
        return QOString();
    }
    if (format != ModbusFormat::ASCII && format != ModbusFormat::ASCII_Reverse) {
        return text;
    }
    std::string_view view = text.View();
    // Cutting at the first zero byte comes before the trimming, so blanks that stood just ahead of
    // the zero are removed too. Without a zero byte the whole text stays.
    view = view.substr(0, view.find('\0'));
    while (!view.empty() && view.front() == ' ') {
        view.remove_prefix(1);
    }
    while (!view.empty() && view.back() == ' ') {
        view.remove_suffix(1);
    }
    return QOString(view);
}

// Reads set configWrite whatever the flag says. The packet parameter passed in holds unless the
// address text has a prefix of its own, as in "5:40001", which gives parameter 5 and leaves
// "40001" to parse.
ModbusRequest::ModbusRequest(const ModbusRegisterSpec& s, bool configWriteFlag, uint32_t parameter)
    : registers(s), packetParameter(parameter), configWrite(s.read != 0 || configWriteFlag)
{
    // A file record is found by file and record number, so no address text is parsed, and table,
    // offset and block index keep their defaults. Only the parameter's range is checked.
    if (registers.fileRecord != 0) {
        if (packetParameter > kMaxPacketParameter) {
            throw QOXmsg("Invalid Modbus Register Address '" + QOString(std::to_string(parameter)) + ":'");
        }
        return;
    }
    const char* text = registers.address.Data();
    const char* address = text;
    const char* colon = std::strchr(text, ':');
    if (colon != nullptr) {
        uint64_t value = 0;
        bool negative = false;
        // The prefix counts only if the number ends exactly at the first colon. Otherwise the text
        // goes to the address parser whole, colon included.
        if (ReadUnsigned(text, value, negative) == colon) {
            // Beyond 32767 the 16-bit parameter would turn negative when PacketParameter
            // sign-extends it. A minus sign is accepted only in front of zero.
            if (value > kMaxPacketParameter || (negative && value != 0)) {
                InvalidAddress(registers.address);
            }
            packetParameter = uint32_t(value);
            address = colon + 1;
        }
    }
    // Lowering the case first lets the search for 'p' below find a capital P as well.
    QOString lower(address);
    lower.ToLower();
    ModbusAddress parsed;
    if (!ParseModbusAddress(lower.Data(), parsed)) {
        InvalidAddress(registers.address);
    }
    table = parsed.table;
    offset = parsed.offset;
    // A number after 'p' picks a word inside a dataset block: "p3" means the fourth word, since
    // the index counts from 0. The planning code treats -1 as no index.
    if (const char* p = std::strchr(lower.Data(), 'p')) {
        blockWordIndex = ReadSigned(p + 1);
    }
}

ModbusRequest::~ModbusRequest() = default;

// Number of words the decoder may read, which can exceed the count asked for: with count 1 and a
// format that needs two registers the result is 2. Answer checks replies against this number.
// Formats from BCD to U16_12_ARRAY, in enum order, go by the count alone.
uint32_t ModbusRequest::DecodedWords() const
{
    if (registers.format >= ModbusFormat::BCD && registers.format <= ModbusFormat::U16_12_ARRAY) {
        return registers.count;
    }
    const uint32_t own = GetModbusFormatter()->RegistersForFormat(registers.format);
    return registers.count > own ? registers.count : own;
}

// Answer uses this to acknowledge a write, with 1.0 as the value.
IRefPtr<ModbusResponse> ModbusRequest::CreateValueResponse(double value) const
{
    IRefPtr<ModbusResponse> response(new ModbusResponse);
    response->number = value;
    response->format = registers.format;
    return response;
}

IRefPtr<ModbusResponse> ModbusRequest::CreateStatusResponse(uint16_t code) const
{
    IRefPtr<ModbusResponse> response(new ModbusResponse);
    // The result is negative for each 16-bit code, while its low 16 bits still hold the code: 2
    // becomes -65534, which masks back to 0x0002. Code 0 becomes -65536, so a failure without an
    // exception code still differs from 0, the status of a good value.
    response->modbusStatus = int32_t(code) - 65536;
    response->format = registers.format;
    return response;
}

// The pointer carries no length, so the caller must make sure that enough words lie behind it for
// the format. A format that cannot be decoded throws.
IRefPtr<ModbusResponse> ModbusRequest::CreateDecodedResponse(const uint16_t* words) const
{
    ModbusDecodeRecord record;
    record.format = registers.format;
    record.mask = registers.mask;
    record.checkNotAvailable = registers.checkNotAvailable;
    record.notAvailableValue = registers.notAvailableValue;
    if (!GetModbusFormatter()->Decode(words, registers.count, record)) {
        throw QOXmsg("Unsupported Modbus conversion");
    }
    IRefPtr<ModbusResponse> response(new ModbusResponse);
    response->format = registers.format;
    // A register that reports "not available" is no error: the response carries its own status and
    // leaves the value unset.
    if (!record.hasValue) {
        response->modbusStatus = ModbusResponse::kNotAvailable;
    } else if (record.valueKind == 1) {
        response->valueKind = 1;
        response->text = record.text;
    } else {
        response->number = record.number;
    }
    return response;
}

ModbusTransaction::ModbusTransaction(XL::Transaction* origin, const IRefPtr<TransactionConfig>& config)
    : XL::SerialTransaction(origin), config_(config)
{
    // Only a first allocation; the list grows beyond it when needed.
    messages_.reserve(11);
}

ModbusTransaction::~ModbusTransaction() = default;

// Requests that arrive through the base interface may be planned as scattered reads.
void ModbusTransaction::AddRequest(const IRefPtr<XL::Request>& request)
{
    AddRequest(request, false);
}

// Each message becomes one packet, so valid indexes for BuildPacket and DecodeResponse run from 0
// to this count minus 1.
uint32_t ModbusTransaction::PacketCount()
{
    return uint32_t(messages_.size());
}

bool ModbusTransaction::IsSerializable()
{
    return true;
}

bool ModbusTransaction::IsBroadcast()
{
    return false;
}

bool ModbusTransaction::IsReplyless(uint32_t)
{
    return false;
}

uint32_t ModbusTransaction::PacketParameter(uint32_t index)
{
    if (index >= messages_.size()) {
        throw QOXmsg("Invalid Modbus transaction index");
    }
    // The stored 16 bits are sign-extended: 5 stays 5, while 0xFFFF would come back as 0xFFFFFFFF.
    return uint32_t(int32_t(int16_t(messages_[index]->packetParameter)));
}

uint16_t ModbusTransaction::BroadcastDeviceID()
{
    return 0;
}

// Without a configuration no flag is set, so both kinds of tracing stay off.
uint32_t ModbusTransaction::Flags() const
{
    return config_ ? config_->DiagnosticFlags : 0;
}

// The order of the tests decides the plan. Writes and file records come first, then dataset
// blocks, which must be read from their start and so take precedence over scattered reads. What
// remains is merged into contiguous reads. Passing contiguousOnly as true rules out scattering for
// this one request.
void ModbusTransaction::AddRequest(const IRefPtr<XL::Request>& request, bool contiguousOnly)
{
    auto* modbus = dynamic_cast<ModbusRequest*>(request.Get());
    if (modbus == nullptr) {
        throw QOXmsg("Not a Modbus request");
    }
    if (modbus->IsWrite()) {
        AddWriteMessage(*modbus);
    } else if (modbus->IsFileRecord()) {
        AddFileRecordMessage(*modbus);
    } else if (modbus->blockWordIndex != -1 || IsInDatasetBlock(*modbus)) {
        AddDatasetRead(*modbus);
    } else if (modbus->table == 4 && config_ && config_->ScatteredReadSupported && !contiguousOnly) {
        AddScatteredRead(*modbus);
    } else {
        AddContiguousRead(*modbus);
    }
    // The base class gets the request only after planning succeeded, so a request whose planning
    // throws is not registered.
    XL::SerialTransaction::AddRequest(request);
    if (modbus->IsWrite()) {
        MarkClosed();
    }
}

// The open flag says whether AddContiguousRead may still widen the message. The returned reference
// survives later growth of the list, because the list holds pointers and the messages themselves
// do not move.
ModbusMessage& ModbusTransaction::Append(bool open)
{
    messages_.push_back(std::make_unique<ModbusMessage>());
    ModbusMessage& message = *messages_.back();
    message.open = open;
    return message;
}

// Settings from 1 to 124 are taken as they are; 0, larger values or a missing configuration give
// 125, the most registers one Modbus read may ask for.
uint32_t ModbusTransaction::ReadLimit() const
{
    const uint32_t max = config_ ? config_->MaxRequestRegisters : 0;
    return max >= 1 && max <= 124 ? max : 125;
}

// Tests the whole span that would cover both the read and the request, gap included. A read of 100
// to 109 joined with a request for 120 and 121 spans 22 registers, which must fit ReadLimit.
bool ModbusTransaction::CanExtendRead(const ModbusPdu& read, const ModbusRequest& request)
{
    const uint32_t start = read.start < request.offset ? read.start : request.offset;
    const uint32_t readEnd = uint32_t(read.start) + read.count;
    const uint32_t requestEnd = uint32_t(request.offset) + request.registers.count;
    const uint32_t end = (readEnd > requestEnd ? readEnd : requestEnd) - 1; // last register
    if (end + 1 - start > ReadLimit()) {
        return false;
    }
    if (config_) {
        // Registers in the gap would be read as well, so the merge is refused if any part of the
        // span touches an invalid range. Both ends of a range are inclusive.
        for (const TransactionConfig::RegisterItem& range : config_->invalidAddressRanges) {
            if (start <= range.last && end >= range.first) {
                return false;
            }
        }
    }
    return true;
}

// Widens the first open message with the same parameter and table that can take the request, or
// appends a new one. A request that lies wholly inside an existing read changes nothing and shares
// its reply.
void ModbusTransaction::AddContiguousRead(ModbusRequest& request)
{
    const uint32_t limit = ReadLimit();
    for (auto& message : messages_) {
        ModbusPdu& pdu = message->pdu;
        if (!message->open || message->packetParameter != uint16_t(request.packetParameter) || pdu.flags != 0 ||
            pdu.table != request.table || !CanExtendRead(pdu, request)) {
            continue;
        }
        const uint32_t requestEnd = uint32_t(request.offset) + request.registers.count;
        // Moving the start down must keep the old end, so the count grows first. A read of 10
        // registers from 100 joined by a request at 95 becomes 15 registers from 95, still ending
        // at 109.
        if (request.offset < pdu.start) {
            pdu.count = uint16_t(pdu.count + (pdu.start - request.offset));
            pdu.start = request.offset;
        }
        // Uses the start as already moved. A read of 10 from 100 joined by 6 from 108 ends before
        // 114, so the count becomes 14.
        if (requestEnd > uint32_t(pdu.start) + pdu.count) {
            pdu.count = uint16_t(requestEnd - pdu.start);
        }
        // A full message can take no further register, so later requests pass it by.
        if (pdu.count == limit) {
            message->open = false;
        }
        return;
    }
    ModbusMessage& message = Append(true);
    message.packetParameter = uint16_t(request.packetParameter);
    message.pdu.flags = kModbusRead;
    message.pdu.table = request.table;
    message.pdu.start = request.offset;
    message.pdu.count = request.registers.count;
}

// Lists single registers that need not be adjacent. It uses config_ without a check, so it may be
// called only when a configuration exists, as AddRequest ensures.
void ModbusTransaction::AddScatteredRead(ModbusRequest& request)
{
    const uint32_t max = config_->MaxRequestRegisters;
    const uint32_t limit = max >= 1 && max <= 99 ? max : kScatteredCapacity;
    const uint16_t parameter = uint16_t(request.packetParameter);
    const uint32_t requestEnd = uint32_t(request.offset) + request.registers.count;
    // If a plain read of table 4 already covers the request, that reply will answer it. The
    // request then stays unmarked, and no scattered words are collected for it.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        const ModbusPdu& pdu = (*it)->pdu;
        if ((*it)->packetParameter == parameter && pdu.flags == kModbusRead && pdu.table == 4 &&
            pdu.start <= request.offset && uint32_t(pdu.start) + pdu.count >= requestEnd) {
            return;
        }
    }
    request.scattered = true;
    ModbusMessage* current = nullptr;
    // Continues the newest scattered message of the same parameter that still has room.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if ((*it)->packetParameter == parameter && ((*it)->pdu.flags & kModbusKindMask) == kModbusScatteredRead &&
            (*it)->pdu.count < limit) {
            current = it->get();
            break;
        }
    }
    // A request may be split over messages: with a limit of 100 and 98 slots used, four new
    // registers go two into this message and two into the next. The second condition stops at the
    // last 16-bit address.
    for (uint32_t r = request.offset; r < requestEnd && r <= 0xFFFF; ++r) {
        // Packs parameter and register into one key: parameter 2 with register 10 gives 131082.
        // The same register under another parameter is thus a different entry.
        const uint32_t key = uint32_t(parameter) * 65536 + r;
        // A register already asked for is not sent again; SpreadScatteredReply copies its word to
        // each scattered request that contains it.
        if (scatteredRegisters_.count(key) != 0) {
            continue;
        }
        if (current == nullptr || current->pdu.count >= limit) {
            current = &Append(true);
            current->packetParameter = parameter;
            // All slots are allocated at once, while the PDU's count tells how many are filled.
            current->values.assign(kScatteredCapacity, 0);
            current->pdu.flags = kModbusScatteredRead;
            // For scattered reads the table field carries the transmission number, kept to one
            // byte because only the low byte of the reply is compared.
            current->pdu.table = uint16_t(s_transmission.fetch_add(1) % 256);
        }
        scatteredRegisters_.insert(key);
        current->values[current->pdu.count++] = uint16_t(r);
    }
}

// The first match in configuration order wins. Without a block index the offset may lie anywhere
// in the block; with one it must be the block's first register. For a block from 100 to 119,
// offset 105 matches only without an index. The table is not compared.
const TransactionConfig::RegisterItem* ModbusTransaction::FindDatasetBlock(const ModbusRequest& request) const
{
    if (!config_) {
        return nullptr;
    }
    for (const TransactionConfig::RegisterItem& block : config_->datasetAddressBlocks) {
        if (block.first == request.offset ||
            (request.blockWordIndex == -1 && block.first <= request.offset && request.offset <= block.last)) {
            return &block;
        }
    }
    return nullptr;
}

bool ModbusTransaction::IsInDatasetBlock(const ModbusRequest& request)
{
    return FindDatasetBlock(request) != nullptr;
}

// Reads the whole block from its first register, whichever words the request wants; Answer picks
// them out later. One message serves all requests for the same block, table and parameter.
void ModbusTransaction::AddDatasetRead(ModbusRequest& request)
{
    const TransactionConfig::RegisterItem* block = FindDatasetBlock(request);
    if (block == nullptr) {
        return;
    }
    for (const auto& message : messages_) {
        if (message->packetParameter == uint16_t(request.packetParameter) && IsRead(message->pdu) &&
            message->pdu.table == request.table && message->pdu.start == block->first) {
            return;
        }
    }
    // The wanted words must end inside the block, or no message is added. In a block from 100 to
    // 119, index 18 with two registers ends at 119 and fits, while three would not. 64-bit sums
    // keep a large index from overflowing.
    const int64_t first = request.blockWordIndex != -1 ? int64_t(block->first) + request.blockWordIndex
                                                       : int64_t(request.offset);
    if (first + int64_t(request.registers.count) - 1 > int64_t(block->last)) {
        return;
    }
    // Added closed, so that no later contiguous read can widen it and change its start or length.
    ModbusMessage& message = Append(false);
    message.packetParameter = uint16_t(request.packetParameter);
    message.pdu.flags = kModbusRead;
    message.pdu.table = request.table;
    message.pdu.start = block->first;
    message.pdu.count = block->count;
}

void ModbusTransaction::AddWriteMessage(ModbusRequest& request)
{
    const uint32_t own = GetModbusFormatter()->RegistersForFormat(request.registers.format);
    // Room for the larger of the count and the format's own size, since Encode gets just a pointer
    // to the buffer. Words it does not fill stay zero.
    std::vector<uint16_t> words(request.registers.count > own ? request.registers.count : own, 0);
    // Encoding comes before Append, so a failure leaves no half-made message in the list.
    if (GetModbusFormatter()->Encode(request.registers, words.data()) == 0) {
        throw QOXmsg("Unsupported Modbus conversion");
    }
    ModbusMessage& message = Append(false);
    message.packetParameter = uint16_t(request.packetParameter);
    // Travels with the message so that traces and error texts can mask the data.
    message.secretWords = request.secretWords;
    message.pdu.flags = kModbusWrite;
    if (config_ && !config_->MultiplePresetSupported) {
        message.pdu.flags |= kModbusSingleRegister;
    }
    message.pdu.table = request.table;
    message.pdu.start = request.offset;
    message.pdu.count = request.registers.count;
    message.values = std::move(words);
}

void ModbusTransaction::AddFileRecordMessage(ModbusRequest& request)
{
    ModbusMessage& message = Append(false);
    message.packetParameter = uint16_t(request.packetParameter);
    message.pdu.flags = kModbusReadFileRecord;
    // For file records the table field holds the file number; Answer compares it with the
    // request's.
    message.pdu.table = request.registers.fileNumber;
    message.pdu.record = request.registers.recordNumber;
    message.pdu.count = request.registers.count;
}

// On success the caller owns the packet, which was allocated with new[] and must be released with
// delete[]. If encoding throws, the buffer is freed here and the outputs stay null and 0.
bool ModbusTransaction::BuildPacket(uint32_t index, uint8_t*& packet, uint32_t& length)
{
    packet = nullptr;
    length = 0;
    if (index >= messages_.size()) {
        throw QOXmsg("Invalid Modbus transaction index");
    }
    ModbusMessage& message = *messages_[index];
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[kPacketBytes]);
    ByteBuffer buffer{kPacketBytes, 0, bytes.get()};
    // The PDU only points into the message's own words, so pointer and capacity are set afresh for
    // each build.
    message.pdu.values = message.values.empty() ? nullptr : message.values.data();
    message.pdu.valueCapacity = uint16_t(message.values.size());
    if (EncodeModbusPdu(buffer, message.pdu) != 1) {
        throw QOXmsg("Could not build Modbus packet");
    }
    if ((Flags() & kTracePackets) != 0) {
        TracePacket("TX", bytes.get(), buffer.position, message.secretWords);
    }
    length = buffer.position;
    packet = bytes.release();
    return true;
}

// Checks one reply against its message, then offers it to each request that has no response yet.
// The checks throw before any response is set, so a rejected reply leaves the requests unanswered.
void ModbusTransaction::DecodeResponse(uint32_t index, XL::ResponseStatus status, const uint8_t* reply, uint32_t length)
{
    if (index >= messages_.size()) {
        throw QOXmsg("Invalid Modbus transaction index");
    }
    const ModbusMessage& message = *messages_[index];
    const bool tracing = (Flags() & kTracePackets) != 0;
    // Starts as zeros, so words that a short reply did not fill read as 0. It lives only for this
    // call, hence requests are decoded before the method returns.
    uint16_t work[kModbusWorkWords] = {};
    ModbusPdu decoded;
    decoded.values = work;
    decoded.valueCapacity = kModbusWorkWords;
    bool exception = false;
    if (status == XL::ResponseOkay) {
        if (length == 0 || reply == nullptr) {
            throw QOXmsg("Invalid Modbus response - No Function Code");
        }
        decoded.functionCode = reply[0];
        // Reading starts at position 1, because the function code in byte 0 has been taken
        // already. The cast only satisfies the buffer's pointer type.
        ByteBuffer buffer{length, 1, const_cast<uint8_t*>(reply)};
        const int result = DecodeModbusPdu(buffer, decoded);
        if (result == -1) {
            throw QOXmsg("Modbus Function Code is not supported");
        }
        if (result != 1) {
            // For a message with secret words the error text leaves the reply bytes out.
            throw QOXmsg("Invalid Modbus response - Could not decode. " +
                         (message.secretWords ? QOString("Response: (****)") : DumpModbusReply(reply, length)));
        }
        exception = (decoded.functionCode & ModbusFunction::kExceptionFlag) != 0;
        if (!exception) {
            // Comparing kinds alone would take a function-4 reply as holding registers.
            if (decoded.functionCode != ModbusFunctionCode(message.pdu)) {
                // Traced here because the throw skips the common trace further down.
                if (tracing) {
                    TracePacket("RX", reply, length, message.secretWords);
                }
                throw QOXmsg("Mismatched Modbus function class");
            }
            if ((decoded.flags & kModbusKindMask) == kModbusScatteredRead) {
                // Keeps a reply to a different scattered read from being matched with this
                // message's register list.
                if ((decoded.table & 0xFF) != (message.pdu.table & 0xFF)) {
                    if (tracing) {
                        TracePacket("RX", reply, length, false);
                    }
                    throw QOXmsg("Mismatched Modbus scattered read transmission number");
                }
                // Must run before the request loop, because Answer takes scattered words from the
                // collections filled here.
                SpreadScatteredReply(message, decoded);
            }
        }
        if (tracing) {
            // For an exception reply the low byte of the table field holds the exception code.
            TracePacket(exception ? ExceptionName(decoded.table & 0xFF) : "RX", reply, length, message.secretWords);
        }
    } else if (tracing) {
        TracePacket(StatusName(status), nullptr, 0, false);
    }
    const int sequence = int16_t(uint16_t(s_dumpCounter.fetch_add(1) + 1)) % 1000;

    // Declared outside the loop: once Answer lowers it to ResponseNone, the requests handled after
    // that get this status too.
    XL::ResponseStatus inUse = status;
    for (uint32_t i = RequestCount(); i-- > 0;) {
        // Requests answered by an earlier packet keep their response.
        if (GetResponse(i)) {
            continue;
        }
        const auto* modbus = dynamic_cast<const ModbusRequest*>(GetRequest(i));
        if (modbus == nullptr) {
            throw QOXmsg("Request/response mismatch");
        }
        IRefPtr<ModbusResponse> response;
        const uint16_t* words = nullptr; // the request's words in the reply
        // A failed exchange or an exception answers each request still open in the transaction,
        // not just those planned into this message.
        if (status != XL::ResponseOkay) {
            response = modbus->CreateStatusResponse(0);
        } else if (exception) {
            response = modbus->CreateStatusResponse(uint16_t(decoded.table & 0xFF));
        } else {
            response = Answer(*modbus, i, message, decoded, inUse, words);
        }
        // No response means that the reply is not for this request or that its scattered registers
        // are still incomplete. It stays open for another packet.
        if (!response) {
            continue;
        }
        response->status = inUse;
        SetResponse(i, IRefPtr<XL::Response>(response));
        // Only plain and dataset reads set the word pointer, so writes, scattered reads and file
        // records are not dumped.
        if (words != nullptr && (Flags() & kTraceRegisters) != 0) {
            DumpRegisters(*modbus, response.Get(), words, modbus->registers.count, sequence);
        }
    }
}

// Returns null when this message does not answer the request, which is the normal case with
// several messages and no error. The words pointer is set only for plain reads, status only for a
// file record of unexpected length.
IRefPtr<ModbusResponse> ModbusTransaction::Answer(const ModbusRequest& request, uint32_t i,
                                                  const ModbusMessage& message, const ModbusPdu& reply,
                                                  XL::ResponseStatus& status, const uint16_t*& words)
{
    const ModbusPdu& pdu = message.pdu;
    const uint32_t kind = pdu.flags & kModbusKindMask;
    // A write has no data to return, so it is matched by start and count alone.
    if (request.IsWrite() || kind == kModbusWrite) {
        if (pdu.start == request.offset && pdu.count == request.registers.count) {
            return request.CreateValueResponse(1.0);
        }
        return nullptr;
    }
    if (kind == kModbusScatteredRead) {
        const auto found = scatteredReplies_.find(uint16_t(i));
        // Waits until each register of the request has arrived, perhaps over several packets, and
        // until the buffer is long enough for the format.
        if (found == scatteredReplies_.end() || found->second.arrivedCount != request.registers.count ||
            found->second.words.size() < request.DecodedWords()) {
            return nullptr;
        }
        return request.CreateDecodedResponse(found->second.words.data());
    }
    if (request.packetParameter != message.packetParameter) {
        return nullptr;
    }
    if (request.IsFileRecord()) {
        if (kind != kModbusReadFileRecord || pdu.table != request.registers.fileNumber ||
            pdu.record != request.registers.recordNumber || pdu.count != request.registers.count) {
            return nullptr;
        }
        // The record is still decoded, but the status tells that the reply's length was not the
        // one asked for.
        if (reply.count != request.registers.count) {
            status = XL::ResponseNone;
        }
        return request.CreateDecodedResponse(reply.values);
    }
    if (kind != kModbusRead || pdu.table != request.table) {
        return nullptr;
    }
    // May be more than the request's count, so the limits below are checked with this number.
    const uint32_t needed = request.DecodedWords();
    uint32_t first = 0;
    if (request.blockWordIndex == -1) {
        if (request.offset < pdu.start || request.offset >= uint32_t(pdu.start) + pdu.count) {
            return nullptr;
        }
        // Position of the request in the reply: with a read starting at 100, offset 104 gives 4.
        // Needing two words, it uses words 4 and 5, so PDU and reply must each hold at least 6.
        first = uint32_t(request.offset - pdu.start);
    } else {
        // An indexed request is answered only by a read that starts at its block, since the index
        // counts from there.
        if (pdu.start != request.offset || request.blockWordIndex < 0) {
            return nullptr;
        }
        first = uint32_t(request.blockWordIndex);
    }
    // The request's words must all be in the PDU and in the reply.
    if (first + needed > pdu.count || first + needed > reply.count) {
        return nullptr;
    }
    words = reply.values + first;
    return request.CreateDecodedResponse(words);
}

// Reply words come in the order of the message's register list, so word k belongs to address
// values[k]. Each word goes to all scattered requests that cover its address. With the list 150,
// 201, 200, a request for two registers from 200 takes the second word into position 1 and the
// third into position 0.
void ModbusTransaction::SpreadScatteredReply(const ModbusMessage& message, const ModbusPdu& reply)
{
    // The smaller count is used, so surplus reply words are ignored and missing ones are not made
    // up.
    const uint32_t arrived = reply.count < message.pdu.count ? reply.count : message.pdu.count;
    for (uint32_t i = 0; i < RequestCount(); ++i) {
        const auto* modbus = dynamic_cast<const ModbusRequest*>(GetRequest(i));
        if (modbus == nullptr) {
            throw QOXmsg("Request/response mismatch");
        }
        if (!modbus->scattered || modbus->packetParameter != message.packetParameter) {
            continue;
        }
        const uint32_t end = uint32_t(modbus->offset) + modbus->registers.count;
        for (uint32_t k = 0; k < arrived; ++k) {
            const uint32_t address = message.values[k];
            if (address < modbus->offset || address >= end) {
                continue;
            }
            Collection& collection = scatteredReplies_[uint16_t(i)];
            // The first word that arrives sizes the buffers. Any words the format needs beyond the
            // request's count stay zero.
            if (collection.words.empty()) {
                collection.words.assign(modbus->DecodedWords() > modbus->registers.count ? modbus->DecodedWords()
                                                                                         : modbus->registers.count,
                                        0);
                collection.arrived.assign(modbus->registers.count, false);
            }
            const uint32_t position = address - modbus->offset;
            collection.words[position] = reply.values[k];
            // Counts each position once, so a repeated address cannot make the request look
            // complete too early.
            if (!collection.arrived[position]) {
                collection.arrived[position] = true;
                ++collection.arrivedCount;
            }
        }
    }
}

// Prints device, label, hex bytes and time on one line. The caller checks the trace flag first;
// bytes may be null when length is 0.
void ModbusTransaction::TracePacket(const char* label, const uint8_t* bytes, uint32_t length, bool secret)
{
    static const char digits[] = "0123456789abcdef";
    std::string line = std::to_string(DeviceID()) + ":" + label + ":";
    // The first byte is the function code, which tells where the data starts; it is read only if
    // there is at least one byte.
    const uint32_t hidden = secret && length > 0 ? DataOffset(bytes[0]) : 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        if (i >= hidden) {
            // Prints one mark per two-byte word: a secret single-register write of 5 bytes shows
            // three hex pairs and then one "****".
            line += (i - hidden) % 2 == 0 ? "**** " : "";
            continue;
        }
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 15];
        line += ' ';
    }
    line += ":";
    line += LocalTimeText().Data();
    Diagnostic::Trace& trace = Diagnostic::TXMOD();
    trace.enabled = true;
    trace.Print(trace.name, QOString(line));
}

// Writes one line for one request, with fields divided by colons. The caller must supply count
// readable words.
void ModbusTransaction::DumpRegisters(const ModbusRequest& request, const ModbusResponse* response,
                                      const uint16_t* words, uint32_t count, int sequence)
{
    // An empty field is written as "EMPTY", so the later fields keep their place in the line.
    auto field = [](std::string& line, const std::string& text) {
        line += text.empty() ? "EMPTY" : text;
        line += ':';
    };
    char hex[16];
    std::string line;
    field(line, std::to_string(DeviceID()));
    field(line, LocalTimeText().Data());
    field(line, std::string(request.registers.address.View()));
    field(line, std::to_string(request.registers.count));
    field(line, GetModbusFormatEnumName(request.registers.format).Data());
    std::string value;
    if (response == nullptr) {
        value = "NULL RESPONSE?!";
    } else if (response->modbusStatus != 0) {
        // The mask undoes the offset from CreateStatusResponse: exception 2, stored as -65534,
        // prints as "EX=0002".
        std::snprintf(hex, sizeof hex, "EX=%.4X", unsigned(response->modbusStatus & 0xFFFF));
        value = hex;
    } else if (response->valueKind == 1) {
        // Array formats hold packed words in the text, which would not be readable in a log line.
        value = response->format == ModbusFormat::U16_21_ARRAY || response->format == ModbusFormat::U16_12_ARRAY
                    ? "ARRAY"
                    : std::string(response->text.View());
    } else {
        char number[64]; // an output stream's default form
        std::snprintf(number, sizeof number, "%g", response->number);
        value = number;
    }
    field(line, value);
    std::string registers;
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%.4X" : " %.4X", unsigned(words[i]));
        registers += hex;
    }
    field(line, count == 0 ? "NULL" : registers);
    // Pads to three digits, so sequence 7 prints as ":007:".
    std::snprintf(hex, sizeof hex, ":%.3d:", sequence);
    line += hex;
    std::snprintf(hex, sizeof hex, "%.4X", unsigned(request.registers.mask));
    line += hex;
    if (request.registers.checkNotAvailable != 0) {
        std::snprintf(hex, sizeof hex, "N/A=%.4X", unsigned(request.registers.notAvailableValue));
        line += hex;
    }
    Diagnostic::Trace& trace = Diagnostic::TXMOD();
    trace.enabled = true;
    trace.Print(trace.name, QOString(line));
}

// Like the other Create methods, builds a request without adding it. A malformed address throws
// here, from the request's constructor, and a packet parameter can come only from the address
// prefix.
IRefPtr<ModbusRequest> ModbusTransaction::CreateReadRequest(const QOString& address, uint32_t format, uint16_t count,
                                                            uint32_t mask, bool checkNotAvailable,
                                                            uint32_t notAvailableValue)
{
    return IRefPtr<ModbusRequest>(new ModbusRequest(
        ModbusRegisterSpec::Read(address, format, mask, count, checkNotAvailable, notAvailableValue)));
}

// The pointer must lead to count words, because twice that many bytes are taken from it.
IRefPtr<ModbusRequest> ModbusTransaction::CreateValueWriteRequest(const QOString& address, uint32_t format,
                                                                  const uint16_t* words, uint16_t count,
                                                                  bool configWrite)
{
    // The words as they lie in memory: format 36 writes them unchanged.
    const QOString text(reinterpret_cast<const char*>(words), size_t(count) * 2);
    return IRefPtr<ModbusRequest>(
        new ModbusRequest(ModbusRegisterSpec::TextWrite(address, format, text, count), configWrite));
}

IRefPtr<ModbusRequest> ModbusTransaction::CreateFormattedWriteRequest(const QOString& address, uint32_t format,
                                                                      const QOString& text, uint16_t count,
                                                                      bool configWrite)
{
    return IRefPtr<ModbusRequest>(
        new ModbusRequest(ModbusRegisterSpec::TextWrite(address, format, text, count), configWrite));
}

// The value stands before the count here but last in AddScaledWriteRequest. Numbers convert into
// each other silently, so swapped arguments would still compile.
IRefPtr<ModbusRequest> ModbusTransaction::CreateScaledWriteRequest(const QOString& address, uint32_t format,
                                                                   double value, uint16_t count, uint32_t mask,
                                                                   bool configWrite)
{
    return IRefPtr<ModbusRequest>(
        new ModbusRequest(ModbusRegisterSpec::NumberWrite(address, format, mask, value, count), configWrite));
}

// File records have no address text to carry a prefix, so the packet parameter is passed directly.
// The constructor rejects one above 32767.
IRefPtr<ModbusRequest> ModbusTransaction::CreateSpecialRequest(uint16_t fileNumber, uint32_t recordNumber,
                                                               uint16_t recordLength, uint32_t packetParameter)
{
    return IRefPtr<ModbusRequest>(new ModbusRequest(
        ModbusRegisterSpec::FileRecordRead(fileNumber, recordNumber, recordLength), true, packetParameter));
}

// Reads added this way do no check for a "not available" value; for that, build the request with
// CreateReadRequest and add it.
void ModbusTransaction::AddReadRequest(const QOString& address, uint32_t format, uint16_t count, uint32_t mask)
{
    AddRequest(IRefPtr<XL::Request>(CreateReadRequest(address, format, count, mask, false, 0)));
}

void ModbusTransaction::AddScaledWriteRequest(const QOString& address, uint32_t format, uint16_t count, uint32_t mask,
                                              bool configWrite, double value)
{
    AddRequest(IRefPtr<XL::Request>(CreateScaledWriteRequest(address, format, value, count, mask, configWrite)));
}

void ModbusTransaction::AddFormattedWriteRequest(const QOString& address, uint32_t format, const QOString& text,
                                                 uint16_t count, bool configWrite)
{
    AddRequest(IRefPtr<XL::Request>(CreateFormattedWriteRequest(address, format, text, count, configWrite)));
}

void ModbusTransaction::AddValueWriteRequest(const QOString& address, uint32_t format, const uint16_t* words,
                                             uint16_t count, bool configWrite)
{
    AddRequest(IRefPtr<XL::Request>(CreateValueWriteRequest(address, format, words, count, configWrite)));
}

// Always uses packet parameter 0; CreateSpecialRequest takes another one.
void ModbusTransaction::AddSpecialRequest(uint16_t fileNumber, uint32_t recordNumber, uint16_t recordLength)
{
    AddRequest(IRefPtr<XL::Request>(CreateSpecialRequest(fileNumber, recordNumber, recordLength, 0)));
}

// Gives the length and then all bytes in hex, for the error text of a reply that could not be
// decoded.
QOString DumpModbusReply(const uint8_t* bytes, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "Response: (" + std::to_string(length) + ") ";
    for (uint32_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        // The line breaks after byte 32, 64 and so on, counted from 0, so the first row holds 33
        // bytes and later full rows 32.
        text += i != 0 && i % 32 == 0 ? '\n' : ' ';
    }
    return QOString(text);
}

} // namespace XLKYR
