/*
 * Keeps the recent records of one device's log register in a ring indexed by position modulo
 * depth, and answers reads of that register from it. The constructor takes the ring's size from
 * the module's depth register and sets up its own object list. The record-adding methods here
 * throw and BuildRecord returns null, so a derived recorder has to override them before GetLogs
 * can deliver records. Auxiliary channels travel to and from an object list as hexadecimal text in
 * extra registers. The methods do not take lock_ themselves; that is left to the caller.
 */
#include "meterbridge/devices/BufRecorder.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <com.h>

#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace XLKYR
{

namespace
{

// Has to match the width in the %199s formats of ReadOverride, whose buffers are one byte longer
// for the terminator.
constexpr size_t kWordLimit = 199;
constexpr uint32_t kEventLogClass = 31;

[[noreturn]] void NotSupported()
{
    throw QOXmsg("Not supported type of record value");
}

bool SameIgnoringCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

std::string HexValues(const std::vector<int64_t>& values)
{
    std::string text;
    char piece[24];
    for (int64_t value : values) {
        // Fixed width without separators, because ParseHexValues cuts the text every 16
        // characters: 1 and -1 become 0000000000000001ffffffffffffffff.
        std::snprintf(piece, sizeof(piece), "%016llx", static_cast<unsigned long long>(value));
        text += piece;
    }
    return text;
}

std::string CharArrayText(const PICType* value)
{
    const auto* chars = dynamic_cast<const CharArrayBase*>(value);
    if (chars == nullptr) {
        return {};
    }
    QOString text;
    chars->ToString(text, 0, -1, true);
    return std::string(text.View());
}

// 16-character pieces read as hexadecimal 64-bit values, at most limit of them.
std::vector<int64_t> ParseHexValues(const std::string& text, size_t limit)
{
    std::vector<int64_t> values;
    // A tail shorter than 16 characters is ignored, so 40 characters give at most two values.
    for (size_t at = 0; at + 16 <= text.size() && values.size() < limit; at += 16) {
        uint64_t value = 0;
        bool good = true;
        for (size_t i = at; i < at + 16; ++i) {
            const char c = text[i];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) {
                good = false;
                break;
            }
            value = (value << 4) | uint64_t(digit);
        }
        // A bad digit ends the parse: this piece and the rest are dropped, the values before it
        // are kept.
        if (!good) {
            break;
        }
        values.push_back(int64_t(value));
    }
    return values;
}

} // namespace

QOString RecorderKeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle)
{
    char text[32];
    std::snprintf(text, sizeof(text), ".%u.0x%08x", deviceId, handle);
    return protocol + text;
}

// depthRegister is set before the value is read, so a caller can get a register together with
// depth 0. A missing or wrongly typed register throws, while a value that is not numeric gives 0.
uint32_t BufRecorder::ReadDepth(const ModuleObj& module, const Finder& find, RegisterObj*& depthRegister)
{
    depthRegister = nullptr;
    if (!module.setups || module.setups->empty()) {
        throw QOXmsg("Required log setup registers missing.");
    }
    KYRObj* object = find((*module.setups)[0]);
    if (object == nullptr) {
        throw QOXmsg("Log depth register missing from tree.");
    }
    auto* bounded = dynamic_cast<BoundedObj*>(object);
    if (bounded == nullptr) {
        throw QOXmsg("Log depth register not BoundedObj type.");
    }
    depthRegister = bounded;
    RegisteredMemoryBlob scratch(256);
    uint32_t depth = 0;
    try {
        auto* number = dynamic_cast<NumericType*>(bounded->MakeValue(&scratch));
        depth = number != nullptr ? number->AsUnsigned() : 0;
    } catch (const QOXmsg&) {
        // No readable value counts as zero, which the recorder refuses with its own text.
        depth = 0;
    }
    if (depth > kMaximumDepth) {
        throw QOXmsg("Depth register value too large");
    }
    return depth;
}

// The key packs device and register: id 2 with handle 0x1234 gives 0x0000000200001234. The
// initialisers dereference module and reg, so neither may be null.
BufRecorder::BufRecorder(const QOString& protocol, uint32_t id, ModuleObj* module, RegisterObj* reg,
                         const IRefPtr<TranslationTree>& tree, uint32_t startPosition)
    : key((uint64_t(id) << 32) | reg->handle), protocolName(protocol), deviceId(id), registerHandle(reg->handle),
      moduleHandle(module->handle), objects(std::make_unique<ObjList>()), position(startPosition)
{
    InitializeCriticalSection(&lock_);
    try {
        objects->Insert(module->handle, module->Clone());
        objects->Insert(reg->handle, new RegisterObj(reg->handle, reg->classId, reg->parent, reg->name, "0u"));
        if (module->inputs) {
            for (const CompleteObjectHandle& input : *module->inputs) {
                inputHandles.push_back(input.handle);
            }
        }
        // The end position in the first input class says how many leading inputs are looked at;
        // without it none count. Zero handles are left out: with end 4 and handles 7, 0, 9, 12,
        // 15, valueCount is 3.
        size_t blockInputs = 0;
        if (module->inputClasses && module->inputClasses->Entries() > 0 &&
            (*module->inputClasses)[0].size() > InputClassesList::EndRangePosition) {
            blockInputs = (*module->inputClasses)[0][InputClassesList::EndRangePosition];
        }
        for (size_t i = 0; i < blockInputs && i < inputHandles.size(); ++i) {
            valueCount += inputHandles[i] != 0 ? 1 : 0;
        }
        RegisterObj* depthRegister = nullptr;
        depth = ReadDepth(
            *module,
            [&](uint32_t handle) -> KYRObj* {
                KYRObj* found = nullptr;
                return tree && tree->Find(handle, found) ? found : nullptr;
            },
            depthRegister);
        if (depth == 0) {
            throw QOXmsg("Log Depth register can not have zero value.");
        }
        // A register of class kEventLogClass is accepted without counted inputs. When the
        // condition fails the recorder still exists, but valid stays false and the ring empty, and
        // Holding finds nothing because the ring's size differs from depth.
        if (depthRegister != nullptr && (valueCount > 0 || reg->classId == kEventLogClass)) {
            valid = true;
            objects->Insert(depthRegister->handle, depthRegister->Clone());
            ring.assign(depth, LogRecord{});
        }
        // Runs after the last insertion, so that the depth register too points back to the list it
        // is in.
        for (const auto& [handle, object] : *objects) {
            object->objectList = objects.get();
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the critical section has to
        // be deleted here.
        DeleteCriticalSection(&lock_);
        throw;
    }
}

BufRecorder::~BufRecorder()
{
    // Members are destroyed after this body, so the records and the object list are dropped by
    // hand while the lock still exists.
    ring.clear();
    auxChannels.clear();
    objects.reset();
    DeleteCriticalSection(&lock_);
}

bool BufRecorder::AddRecord(double, PICType*, uint64_t, uint32_t)
{
    NotSupported();
}

bool BufRecorder::AddRecordId(uint64_t, uint32_t)
{
    NotSupported();
}

bool BufRecorder::AddDataRecord(double, const std::vector<PICType*>&, uint64_t, uint32_t, uint32_t)
{
    NotSupported();
}

// Null makes GetLogs skip the position, so without an override a range read ends in "Not
// Available".
LogRecordType* BufRecorder::BuildRecord(uint32_t, RegisteredMemoryBlob*)
{
    return nullptr;
}

void BufRecorder::Reset()
{
    // position, uploadPosition and the registers in objects survive; the records and the auxiliary
    // histories go, and the ring is allocated again at full depth.
    auxChannels.clear();
    ring.assign(depth, LogRecord{});
    structureChanged = true;
}

QOString BufRecorder::FileName()
{
    char id[16];
    std::snprintf(id, sizeof(id), ".%u/", deviceId);
    const QOString folder = LogBuffer::LogsFolder() + protocolName + id;
    std::error_code ignored;
    std::filesystem::create_directories(std::string(folder.View()), ignored);
    return folder;
}

QOString BufRecorder::KeyText() const
{
    return RecorderKeyText(protocolName, deviceId, registerHandle);
}

QOString BufRecorder::RecorderFile(const QOString& suffix)
{
    return FileName() + KeyText() + suffix;
}

BufRecorder::LogRecord* BufRecorder::Holding(uint32_t p)
{
    if (depth == 0 || ring.size() != depth) {
        return nullptr;
    }
    LogRecord& slot = SlotOf(p);
    // Positions that lie depth apart share a slot, so the stored position must match. With depth
    // 10, position 25 replaces 15 in slot 5, and asking for 15 then gives null.
    return slot.used && slot.position == p ? &slot : nullptr;
}

PICType* BufRecorder::GetLogs(PICType* request)
{
    RegisteredMemoryBlob* blob = request->Blob();
    auto answer = [&](uint32_t code, const char* text) -> PICType* {
        return new (blob) ExceptionType(code, *new (blob) VoidType(blob), text, blob);
    };
    try {
        auto* range = dynamic_cast<RangeType*>(request);
        if (range == nullptr) {
            return answer(3, "Wrong Data Type");
        }
        const uint32_t first = range->First()->AsUnsigned();
        // An end of 0x80000000 or more turns negative here and is answered as not available.
        const int32_t last = int32_t(range->Second()->AsUnsigned());
        if (last < 0) {
            return answer(5, "Not Available");
        }
        // A range across the positions' wrap (a server asking for a depth's records
        // before the log has that many) starts before position 0.
        int64_t from = first > uint32_t(last) ? int64_t(first) - (int64_t(1) << 32) : int64_t(first);
        // position counts as one past the newest record, so the ring covers position - depth to
        // position - 1. With depth 10 and position 25, a request for 0 to 30 becomes 15 to 24. A
        // wrapped start of 0xFFFFFFFB is -5 and is lifted to 15 too. Signed 64-bit values let a
        // position below depth go negative before it is raised to 0.
        from = std::max<int64_t>(from, int64_t(position) - int64_t(depth));
        from = std::max<int64_t>(from, 0);
        const int64_t to = std::min<int64_t>(last, int64_t(position) - 1);
        auto* records = new (blob) PICStrucArray<LogRecordType>(blob);
        uint32_t added = 0;
        for (int64_t p = from; p <= to; ++p) {
            if (Holding(uint32_t(p)) == nullptr) {
                continue;
            }
            LogRecordType* record = BuildRecord(uint32_t(p), blob);
            if (record == nullptr) {
                continue;
            }
            records->Append(record);
            ++added;
            PICTypeContainer* values = record->Values();
            // A record whose first value is a waveform ends the reply once it is added, so a reply
            // has at most one, in last place. Otherwise the reply stops at 60 records, and the
            // reader has to ask again for the rest.
            const bool waveform = values != nullptr && values->Count() > 0 &&
                                  dynamic_cast<WaveformType*>(values->At(0)) != nullptr;
            if (waveform || added >= kMaximumRecordsPerRead) {
                break;
            }
        }
        PICType* reply = added == 0 ? answer(5, "Not Available") : records;
        ReleaseSavedRecords();
        return reply;
    } catch (const _com_error& error) {
        throw QOXmsg(QOString("Could not get logs from the log recorder buffer. Reason: ") + error.ErrorMessage());
    } catch (const QOXmsg&) {
        throw;
    } catch (...) {
        throw QOXmsg("An unknown error occurred in BufRecorder::GetLogs");
    }
}

UnsignedType* BufRecorder::GetPositionValue(PICType* request)
{
    return new (request->Blob()) UnsignedType(position, request->Blob());
}

BufRecorder::AuxVector* BufRecorder::Channel(uint32_t channel) const
{
    for (const auto& [number, values] : auxChannels) {
        if (number == channel) {
            return values.Get();
        }
    }
    return nullptr;
}

void BufRecorder::AddAuxValue(uint64_t value, uint32_t channel)
{
    // Zero is refused because LastAuxValue returns it for "no value". Channel 0 would map to
    // handle 4096, which RestoreAuxRegisters does not scan.
    if (value == 0 || depth == 0 || channel == 0) {
        return;
    }
    AuxVector* values = Channel(channel);
    if (values == nullptr) {
        IRefPtr<AuxVector> made(new AuxVector);
        auxChannels.emplace_back(channel, made);
        values = made.Get();
        structureChanged = true;
    }
    values->values.push_back(int64_t(value));
    auxChanged = true;
    while (values->values.size() > depth) {
        values->values.erase(values->values.begin());
    }
}

bool BufRecorder::HasAuxValue(uint64_t value, uint32_t channel) const
{
    if (value == 0 || depth == 0 || channel == 0) {
        return false;
    }
    const AuxVector* values = Channel(channel);
    if (values == nullptr) {
        return false;
    }
    for (int64_t held : values->values) {
        if (uint64_t(held) == value) {
            return true;
        }
    }
    return false;
}

uint64_t BufRecorder::LastAuxValue(uint32_t channel) const
{
    const AuxVector* values = depth == 0 ? nullptr : Channel(channel);
    // Zero clearly means no value here, as AddAuxValue stores no zeros.
    return values == nullptr || values->values.empty() ? 0 : uint64_t(values->values.back());
}

bool BufRecorder::ReadOverride(const QOString& wanted, QOString& value)
{
    std::FILE* file = std::fopen(std::string(RecorderFile(".override").View()).c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[kWordLimit + 1];
    bool found = false;
    const std::string key(wanted.View());
    // The first line whose first word matches wins, and value is left alone when none does. Lines
    // with fewer than two words are skipped, and text after the second word is ignored, so a value
    // cannot contain spaces.
    while (!found && std::fgets(line, sizeof(line), file) != nullptr) {
        char first[kWordLimit + 1];
        char second[kWordLimit + 1];
        if (std::sscanf(line, "%199s %199s", first, second) != 2) {
            continue;
        }
        if (SameIgnoringCase(first, key.c_str())) {
            value = second;
            found = true;
        }
    }
    std::fclose(file);
    return found;
}

// Puts the upload position and the channel histories into registers of the object list as text,
// the form RestoreAuxRegisters reads back. A register is created once and found again on later
// calls, which keeps its handle from being added twice to the module's outputs.
void BufRecorder::StoreAuxRegisters()
{
    auto* module = dynamic_cast<ModuleObj*>(objects->Find(moduleHandle));
    RegisteredMemoryBlob scratch(1024);
    auto store = [&](uint32_t handle, const QOString& name, const std::string& text) {
        auto* reg = dynamic_cast<RegisterObj*>(objects->Find(handle));
        if (reg == nullptr) {
            reg = new RegisterObj(handle, kAuxRegisterClass, moduleHandle, name);
            objects->Insert(handle, reg);
            reg->objectList = objects.get();
            if (module != nullptr) {
                if (!module->outputs) {
                    module->outputs = std::make_unique<std::vector<uint32_t>>();
                }
                module->outputs->push_back(handle);
            }
        }
        reg->SetValue(MakeStringValue(&scratch, QOString(text.c_str())));
    };
    store(kUploadPositionHandle, "AuxValue", HexValues({int64_t(uploadPosition)}));
    for (const auto& [channel, values] : auxChannels) {
        char name[32];
        std::snprintf(name, sizeof(name), "AuxChannel%u", channel);
        store(kChannelBase - channel, name, HexValues(values->values));
    }
}

// The registers and their places in the module's outputs stay; their values go until
// StoreAuxRegisters fills them again.
void BufRecorder::ClearAuxRegisters()
{
    auto clear = [&](uint32_t handle) {
        if (auto* reg = dynamic_cast<RegisterObj*>(objects->Find(handle))) {
            reg->SetValueText(nullptr);
        }
    };
    clear(kUploadPositionHandle);
    for (const auto& [channel, values] : auxChannels) {
        clear(kChannelBase - channel);
    }
}

// Values go back in through AddAuxValue, which appends them, drops zeros, keeps to the depth and
// raises the change flags, so the channels should be empty beforehand.
void BufRecorder::RestoreAuxRegisters(const ObjList& loaded)
{
    auto textOf = [&](uint32_t handle, std::string& text) {
        auto* reg = dynamic_cast<RegisterObj*>(loaded.Find(handle));
        if (reg == nullptr) {
            return false;
        }
        RegisteredMemoryBlob scratch(1024);
        PICType* value = nullptr;
        try {
            value = reg->MakeValue(&scratch);
        } catch (const QOXmsg&) {
            return false;
        }
        if (dynamic_cast<const CharArrayBase*>(value) == nullptr) {
            return false;
        }
        text = CharArrayText(value);
        return true;
    };
    std::string text;
    // Handles 4095 down to 4047 stand for channels 1 to 49; a handle without readable text is
    // passed over.
    for (uint32_t handle = kChannelBase - 1; handle >= kChannelBase - 49; --handle) {
        if (!textOf(handle, text)) {
            continue;
        }
        for (int64_t value : ParseHexValues(text, depth)) {
            AddAuxValue(uint64_t(value), kChannelBase - handle);
        }
    }
    if (textOf(kUploadPositionHandle, text)) {
        const std::vector<int64_t> values = ParseHexValues(text, 1);
        if (!values.empty()) {
            uploadPosition = uint64_t(values[0]);
        }
    }
}

} // namespace XLKYR
