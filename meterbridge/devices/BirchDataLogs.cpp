// The Birch data logs of files 1, 2, 3 and 9 and the record handling the billing logs
// of file 4 share: column definitions, the private data-log tree, the upload cycle, the
// record processing and the status answers.
#include <algorithm>
#include <cmath>
#include <string>

#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

namespace
{

QOString Decimal(uint64_t n)
{
    return QOString(std::to_string(n).c_str());
}

constexpr uint32_t kModuleInputs = 99;

// Slot 4 has three rows, but they name the same file, so the first match is enough. An unknown
// slot gives 0.
uint32_t FileOfSlot(uint32_t slot)
{
    for (const BirchTranslator::DataLogRow& row : BirchTranslator::kDataLogTable) {
        if (row.slot == slot) {
            return row.file;
        }
    }
    return 0;
}

} // namespace

// The first three values of a row are file, slot and log register. The three billing registers
// share slot 4 and therefore one BirchFileRecord: one header, one set of columns, one cache and
// one pending list. Slots must agree with the order of kFiles in BirchTranslator.cpp.
const BirchTranslator::DataLogRow BirchTranslator::kDataLogTable[kDataLogRows] = {
    {1, 0, 0x8100001, 0x8100000}, {2, 1, 0x8100101, 0x8100100}, {3, 2, 0x8100201, 0x8100200},
    {9, 3, 0x8100301, 0x8100300}, {4, 4, 0x8100401, 0x8100400}, {4, 4, 0x8100501, 0x8100500},
    {4, 4, 0x8100601, 0x8100600},
};

const BirchTranslator::DataLogRow* BirchTranslator::DataLogRowOfRegister(uint32_t handle)
{
    for (const DataLogRow& row : kDataLogTable) {
        if (row.logRegister == handle) {
            return &row;
        }
    }
    return nullptr;
}

// Upload positions are read and written with the tree this returns. Until the columns of a file
// have been read there is no private tree, and the current tree stands in.
IRefPtr<TranslationTree> BirchTranslator::RecorderTree(uint32_t slot)
{
    const BirchFileRecord& record = birch_->files[slot];
    return record.dataLogTree ? record.dataLogTree : GetTree();
}

// Record number 32700 carries the column description. Other numbers are data records, cached by
// number until ProcessDataLogs takes them, and a number outside the file's first to last record is
// dropped.
void BirchTranslator::InsertDataLogResponse(const ModbusRequest& request, const ModbusResponse& response)
{
    if (!IsGoodReply(&response)) {
        return;
    }
    const int32_t slot = FileSlot(request.registers.fileNumber);
    if (slot < 0) {
        return;
    }
    BirchFileRecord& record = birch_->files[slot];
    const uint32_t r = request.registers.recordNumber;
    if (r == 32700) {
        InsertColumns(uint32_t(slot), response);
        return;
    }
    const uint16_t first = record.header.Word(BirchFileHeader::kFileFirstWord);
    const uint16_t last = record.header.Word(BirchFileHeader::kFileLastWord);
    if (r < first || r > last) {
        return;
    }
    // The smallest of record length, buffer size and reply size is copied, and the rest of the
    // vector stays zero. A reply of 18 words for a record of 20 leaves words 18 and 19 at 0, so
    // later column reads stay inside the buffer.
    const uint32_t keep = std::min<uint32_t>(
        std::min<uint32_t>(record.header.Word(kBirchHeaderWords.recordLength), BirchFileRecord::kRecordWords),
        ReplyWordCount(response));
    std::vector<uint16_t> words(BirchFileRecord::kRecordWords, 0);
    ReplyWords(response, 0, keep, words.data());
    record.cache[r] = std::move(words);
}

// The reply names a register number for each data word of a record. A register that spans several
// words takes several places, so the walk advances by its word count: after a first column of 2
// words, the next number is read at index 2.
void BirchTranslator::InsertColumns(uint32_t slot, const ModbusResponse& response)
{
    BirchFileRecord& record = birch_->files[slot];
    std::fill(std::begin(record.columnRegisters), std::end(record.columnRegisters), uint16_t(0));
    const uint32_t words = ReplyWordCount(response);
    uint32_t k = 0;
    for (uint32_t p = 0; p < words;) {
        if (k == BirchFileRecord::kMaxColumns) {
            TraceNumber("More columns than data log inputs for file: ", FileOfSlot(slot));
            break;
        }
        const uint16_t number = ReplyWord(response, p);
        uint32_t handle = 0;
        uint32_t count = 0;
        if (!GetOrAddUnknownRegister(number, handle, count)) {
            // A zero column stamp differs from any real header stamp, so the next header pass in
            // GenerateDataLogFileHeaderRequest asks for the columns again.
            record.columnStamp = 0;
            throw MakeDeviceError("BirchTranslator::InsertDataLogResponse could not obtain KYR handle for address " +
                                  Decimal(number) + ". Retrying.");
        }
        // With a count of zero p would stand still, and the same number would fill the remaining
        // columns.
        if (count == 0) {
            throw MakeDeviceError("BirchTranslator::InsertDataLogResponse got zero register count for address " +
                                  Decimal(number));
        }
        record.columnRegisters[k] = number;
        record.columns[k] = BirchColumn{handle, uint16_t(count)};
        ++k;
        p += count;
    }
    // The count must be set before the tree is built, since BuildDataLogTree reads the columns
    // from the record. The stamp and the valid flag come last: if a step before them throws,
    // columnsValid keeps the 0 it got when the columns were requested, and no upload starts on
    // half-built columns.
    record.columnCount = k;
    record.treeInForce = GetTree();
    record.dataLogTree = BuildDataLogTree(slot, record.treeInForce);
    ++birch_->familySetupChangeCount;
    record.columnStamp = record.header.stamp;
    record.columnsValid = 1;
}

// Builds a small tree holding copies of the slot's recorder modules, with the columns found in the
// meter as their inputs. A null source tree gives an empty tree, not a null one, and the recorder
// is reset in that case too.
IRefPtr<TranslationTree> BirchTranslator::BuildDataLogTree(uint32_t slot, const IRefPtr<TranslationTree>& tree)
{
    const BirchFileRecord& record = birch_->files[slot];
    auto* list = new ObjList();
    IRefPtr<TranslationTree> built(new TranslationTree(list));
    if (tree) {
        for (const DataLogRow& row : kDataLogTable) {
            if (row.slot != slot) {
                continue;
            }
            KYRObj* object = nullptr;
            KYRObj* parent = nullptr;
            // The module is reached through the parent of its log register. A row is skipped if
            // either object is absent or of another type, so a tree without this recorder is not
            // an error.
            if (!tree->Find(row.logRegister, object) || dynamic_cast<RegisterObj*>(object) == nullptr ||
                !tree->Find(object->parent, parent)) {
                continue;
            }
            auto* module = dynamic_cast<ModuleObj*>(parent);
            if (module == nullptr || list->Find(module->handle) != nullptr) {
                continue;
            }
            auto* copy = static_cast<ModuleObj*>(module->Clone());
            copy->objectList = list;
            CloneListedObjects(module->setups, tree, list);
            CloneListedObjects(module->outputs, tree, list);
            // Replaces the inputs of the cloned module, so that the recorder's inputs follow the
            // file's real columns and not the source tree's setup.
            copy->inputs = DataLogModuleInputs(*module, kModuleInputs, record.columnCount,
                                               [&record](uint32_t i) { return record.columns[i].handle; });
            list->Insert(copy->handle, copy);
            list->SetTreeRevision(tree->Name());
        }
    }
    // The caller stores the new tree after this returns, so RecorderTree would still give the old
    // one here. That is why the tree is passed on explicitly.
    ResetDataLogRecorder(slot, built);
    return built;
}

void BirchTranslator::ResetDataLogRecorder(uint32_t slot, const IRefPtr<TranslationTree>& tree)
{
    const BirchFileHeader& header = birch_->files[slot].header;
    // The billing slot's three registers all record the new columns.
    for (const DataLogRow& row : kDataLogTable) {
        if (row.slot == slot) {
            ResetDataLogRecorderOf(row.logRegister, tree, header.Word(kBirchHeaderWords.newest), header.stamp);
        }
    }
}

// Returns true when the register has nothing more to do and false while a cycle is under way. The
// step is kept in the file's record, so the cycle continues there on the next call.
bool BirchTranslator::GetDataLogRequests(uint32_t handle, uint32_t method, ModbusTransaction& sub)
{
    if (dataLogUploadDone_) {
        return true;
    }
    const DataLogRow* row = DataLogRowOfRegister(handle);
    if (row == nullptr) {
        return true;
    }
    BirchFileRecord& record = birch_->files[row->slot];
    try {
        return DataLogStep(*row, method, sub);
    } catch (const QOXmsg&) {
        // Step 6 falls into the default case of DataLogStep: the next call resets the step to 0
        // and reports the cycle as finished, so a failed cycle is not resumed halfway.
        record.step = 6;
        throw;
    } catch (...) {
        record.step = 6;
        throw QOXmsg("Unknown error in BirchTranslator::GetDataLogRequests handle=" + Decimal(handle) +
                     " method=" + Decimal(method));
    }
}

// One call performs one step: 0 checks the header, 1 requests records, 2 rereads the billing
// header, 3 compares it, 4 processes the batch, and higher values finish. Requests added in one
// step are answered before a later step relies on them.
bool BirchTranslator::DataLogStep(const DataLogRow& row, uint32_t method, ModbusTransaction& sub)
{
    BirchFileRecord& record = birch_->files[row.slot];
    const BirchFileHeader& header = record.header;
    const bool billing = IsBillingRegister(row.logRegister);
    switch (record.step) {
    case 0:
        if (header.valid != 0 && header.Word(kBirchHeaderWords.status) == 0) {
            // Leftovers of an interrupted cycle must go, or old cached records could be matched
            // with the new pending list.
            record.pending.clear();
            record.cache.clear();
            // A plain value read uploads nothing and goes straight to the finishing step.
            record.step = method == Method::LogReg_read_position ? 1 : 5;
        } else {
            record.step = 5;
        }
        return false;
    case 1: {
        const uint16_t size = header.Word(kBirchHeaderWords.recordLength);
        // A record size outside 4 to 100 cannot be read.
        if (header.valid != 0 && record.columnsValid != 0 && header.Word(kBirchHeaderWords.status) == 0 && size >= 4 &&
            size <= 100) {
            const bool added = billing ? RequestBillingLogRecords(row.logRegister, sub)
                                       : RequestDataLogRecords(row.logRegister, sub);
            record.step = added ? 2 : 5;
        } else {
            record.step = 5;
        }
        return false;
    }
    case 2:
        if (billing) {
            // Words 12 to 14 are saved before the header is read again, because the reply
            // overwrites them and step 3 needs both versions.
            for (uint32_t i = 0; i < 3; ++i) {
                record.billing[i] = header.Word(12 + i);
            }
            sub.AddReadRequest(HoldingRegisterAddress(FileHeaderRegister(row.file)), ModbusFormat::U16_21_ARRAY, 20,
                               0xFFFFFFFF);
            // InsertFileHeaderResponse sets this back to 1. If the reread fails it stays 0, and
            // step 3 drops the batch.
            record.header.valid = 0;
            sub.MarkClosed();
        }
        record.step = 3;
        return false;
    case 3:
        if (billing) {
            const bool same = header.valid != 0 && record.billing[0] == header.Word(12) &&
                              record.billing[1] == header.Word(13) && record.billing[2] == header.Word(14);
            // The meter wrote a billing record while the batch was read: fetch it again later.
            record.step = same ? 4 : 5;
        } else {
            record.step = 4;
        }
        return false;
    case 4:
        ProcessDataLogs(row.logRegister);
        record.step = 5;
        return false;
    default:
        record.step = 0;
        // The limit is tested after a whole cycle, so a batch may overshoot it. With a limit of 30
        // and batches of 20, the count is 20 after the first cycle and 40 after the second, which
        // then ends uploading for this translator.
        if (recordsRequested_ >= birch_->recordLimit) {
            dataLogUploadDone_ = true;
        }
        return true;
    }
}

// The file is a ring: record numbers run from first to last, and the used part from start to end
// may wrap around. Returns false if there is nothing to fetch.
bool BirchTranslator::RequestDataLogRecords(uint32_t handle, ModbusTransaction& sub)
{
    const DataLogRow* row = DataLogRowOfRegister(handle);
    if (row == nullptr) {
        return false;
    }
    BirchFileRecord& record = birch_->files[row->slot];
    const BirchFileHeader& header = record.header;
    const uint32_t first = header.Word(BirchFileHeader::kFileFirstWord);
    const uint32_t last = header.Word(BirchFileHeader::kFileLastWord);
    const uint32_t start = header.Word(kBirchHeaderWords.oldest);
    const uint32_t end = header.Word(kBirchHeaderWords.newest);
    // A zero start or end means an empty log. Recording it as processed lets FileStatus report the
    // log as caught up.
    if (start == 0 || end == 0) {
        record.processedEnd = uint16_t(end);
        record.processedStamp = header.stamp;
        return false;
    }
    const uint64_t position = LogBuffer::Instance()->GetUploadPosition(ProtocolName(), DeviceID(), handle,
                                                                       RecorderTree(row->slot));
    uint32_t r = 0;
    if (uint32_t(position) == header.stamp) {
        r = uint32_t(position >> 32) & 0xFFFF;
        if (r == end) {
            return false;
        }
    } else {
        // One before the start, because the loop increments before it requests. Start is at least
        // 1 here, so this cannot underflow.
        r = start - 1;
    }
    // With start 90 and end 10 in a file of 1 to 100, records 95 and 5 are in use and 50 is not.
    auto inUse = [&](uint32_t n) { return start <= end ? n >= start && n <= end : n >= start || n <= end; };
    record.pending.clear();
    for (uint32_t i = 0; i < record.batchSize; ++i) {
        r = r + 1;
        // The number first wraps at the file's edge, then moves to the oldest record if it left
        // the used part. Resuming after record 20 when 50 to 80 are in use gives 21, which is
        // replaced by 50.
        if (r < first || r > last) {
            r = first;
        }
        if (!inUse(r)) {
            r = start;
        }
        // In these logs the id and the file position are the same number, but both halves are
        // filled because ProcessDataLogs reads them separately.
        record.pending.push_back((r << 16) | r);
        ++recordsRequested_;
        sub.AddSpecialRequest(uint16_t(row->file), r, header.Word(kBirchHeaderWords.recordLength));
        sub.MarkClosed();
        if (r == end) {
            break;
        }
    }
    return true;
}

// Appends the batch in the order of the pending list and stops at the first record that is missing
// or has no readable time. The upload position therefore does not pass a gap, and a later cycle
// can request the rest again.
void BirchTranslator::ProcessDataLogs(uint32_t handle)
{
    const DataLogRow* row = DataLogRowOfRegister(handle);
    if (row == nullptr) {
        throw QOXmsg("Invalid handle argument to ProcessDataLogs");
    }
    BirchFileRecord& record = birch_->files[row->slot];
    IRefPtr<TranslationMap> map = GetMap();
    LogBuffer* buffer = LogBuffer::Instance();
    const IRefPtr<TranslationTree> tree = RecorderTree(row->slot);
    const uint32_t length = std::min<uint32_t>(record.header.Word(kBirchHeaderWords.recordLength),
                                               BirchFileRecord::kRecordWords);
    const uint32_t format = TimeSyncWithDst() ? 49 : 48;
    for (size_t i = 0; i < record.cache.size() && i < record.pending.size(); ++i) {
        const uint32_t position = record.pending[i] & 0xFFFF;
        const uint32_t id = record.pending[i] >> 16;
        const auto cached = record.cache.find(position);
        if (cached == record.cache.end()) {
            break;
        }
        const std::vector<uint16_t>& words = cached->second;
        double time = 0.0;
        if (!DecodeTimeWords(words.data(), 3, format, time)) {
            break;
        }
        RegisteredMemoryBlob blob(16384);
        std::vector<PICType*> values;
        // The first three words are the time. Columns follow without gaps: word counts of 2, 1 and
        // 2 start at words 3, 5 and 6.
        uint32_t at = 3;
        for (uint32_t k = 0; k < record.columnCount && k < BirchFileRecord::kMaxColumns; ++k) {
            const BirchColumn& column = record.columns[k];
            values.push_back(DataLogValue(map, words.data(), length, at, column.handle, column.count, &blob, time));
            at += column.count;
        }
        // The recorder's module has 99 inputs: those past the columns are not available.
        while (values.size() < kModuleInputs) {
            values.push_back(NotAvailable(&blob));
        }
        buffer->Append(ProtocolName(), DeviceID(), handle, tree, 0, 0, 1, time, values);
        // The position moves after the append, so an exception in the append leaves the record to
        // be fetched again instead of skipping it. The layout must match what the request methods
        // unpack: id high, stamp low.
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), handle, tree, (uint64_t(id) << 32) | record.header.stamp);
        record.processedEnd = uint16_t(id);
        record.processedStamp = record.header.stamp;
    }
    record.cache.clear();
}

PICType* BirchTranslator::DataLogStatus(uint32_t handle, PICType* invocation)
{
    // The low byte selects the answer and is replaced by 1 to find the row: 0x8100203 looks up
    // 0x8100201 and asks FileStatus for kind 3.
    const DataLogRow* row = DataLogRowOfRegister((handle & 0xFFFFFF00u) | 1);
    if (row == nullptr) {
        return nullptr;
    }
    const BirchFileRecord& record = birch_->files[row->slot];
    return FileStatus(handle & 0xFF, record.header, record.processedEnd, record.processedStamp, 1, invocation->Blob());
}

PICType* BirchTranslator::FileStatus(uint32_t kind, const BirchFileHeader& header, uint16_t processedEnd,
                                     uint32_t processedStamp, uint32_t recordsPerEntry, RegisteredMemoryBlob* blob)
{
    constexpr LogHeaderWords kWords = kBirchHeaderWords;
    const bool valid = header.valid != 0;
    const uint16_t newest = header.Word(kWords.newest);
    // Both the record id and the stamp must match, since the same id under another setup is a
    // different record. An empty log counts as caught up.
    const bool caughtUp = (processedEnd == newest && processedStamp == header.stamp) || newest == 0;
    const bool counts = valid && header.Word(kWords.mode) != 0;
    const uint16_t room = header.Word(kWords.fileRecords);
    const uint16_t held = header.Word(kWords.recordsHeld);
    switch (kind) {
    case 2:
        // A log is reported as full once it is caught up as well, so records still waiting for
        // upload hold the answer at 0.
        return new (blob) BooleanType(counts && caughtUp && room <= held ? 1 : 0, blob);
    case 3:
        // The test keeps the unsigned subtraction from wrapping. With room for 100 records and 40
        // held, the result is 60 at one record per entry, or 20 at three.
        if (counts && held <= room) {
            return new (blob) UnsignedType((uint32_t(room) - held) / recordsPerEntry, blob);
        }
        return NotAvailable(blob);
    case 4:
        return new (blob) BooleanType(valid && caughtUp ? 1 : 0, blob);
    default:
        return nullptr;
    }
}

PICType* BirchTranslator::DataLogInputHandles(uint32_t handle, PICType* invocation)
{
    RegisteredMemoryBlob* blob = invocation->Blob();
    const DataLogRow* row = DataLogRowOfRegister(handle | 1);
    if (row == nullptr) {
        return NotAvailable(blob);
    }
    const BirchFileRecord& record = birch_->files[row->slot];
    // While new columns are awaited, columnsValid is 0 and the current tree answers, so the inputs
    // of an outdated private tree are not shown.
    return ModuleInputHandles(record.columnsValid != 0 && record.dataLogTree ? record.dataLogTree : GetTree(), handle,
                              blob);
}

} // namespace XLKYR
