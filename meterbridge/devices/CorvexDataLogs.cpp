// The parts of the families' data logs that only differ by their numbers: the copy of
// a recorder module into a data-log tree and its input handles, the start-record
// override, the recorder reset and the value of one column of a record.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/picstmt.h"
#include "meterbridge/devices/CorvexTranslator.h"
#include "meterbridge/devices/LogBuffer.h"
#include "tools/utils/MemoryBlob.h"

namespace XLKYR
{

// Copies the listed objects from the tree into the list, under the handles they have there. A null
// handle vector, a handle the tree lacks and a handle already in the list are passed over, so a
// handle listed twice is cloned once.
void CorvexTranslator::CloneListedObjects(const std::unique_ptr<std::vector<uint32_t>>& handles,
                                          const IRefPtr<TranslationTree>& tree, ObjList* list)
{
    if (!handles) {
        return;
    }
    for (uint32_t handle : *handles) {
        KYRObj* listed = nullptr;
        if (list->Find(handle) == nullptr && tree->Find(handle, listed)) {
            KYRObj* clone = listed->Clone();
            // The clone is bound to its new list before it can be found there.
            clone->objectList = list;
            list->Insert(handle, clone);
        }
    }
}

// Builds exactly count inputs: the first known ones come from knownHandle, the rest from the
// module's input at the same index, and 0 fills what neither covers. With count 5, known 2 and a
// module of four inputs, indexes 0 and 1 are asked for, 2 and 3 are copied, and 4 is 0.
std::unique_ptr<std::vector<CompleteObjectHandle>>
CorvexTranslator::DataLogModuleInputs(const ModuleObj& module, uint32_t count, uint32_t known,
                                      const std::function<uint32_t(uint32_t)>& knownHandle)
{
    auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t handle = 0;
        if (i < known) {
            handle = knownHandle(i);
        } else if (module.inputs && i < module.inputs->size()) {
            handle = (*module.inputs)[i].handle;
        }
        inputs->emplace_back(handle, QOString());
    }
    return inputs;
}

// Answers the record number to restart from, or -1 for no usable override. A number must run to
// the end of the text and fit 32 bits, so "12x" gives -1; "latest" in any letter case gives
// endRecord.
int64_t CorvexTranslator::StartRecordOverride(const QOString& text, uint16_t endRecord)
{
    const std::string value(text.View());
    // strtoll sets errno on overflow but does not clear it, so an old error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(value.c_str(), &end, 10);
    if (!value.empty() && end != value.c_str() && *end == '\0' && errno == 0 && parsed >= INT32_MIN &&
        parsed <= INT32_MAX) {
        return parsed == -1 ? -1 : parsed;
    }
    QOString lower = text;
    lower.ToLower();
    return lower == "latest" ? int64_t(endRecord) : -1;
}

void CorvexTranslator::ResetDataLogRecorderOf(uint32_t handle, const IRefPtr<TranslationTree>& tree,
                                              uint16_t newestRecord, uint32_t stamp)
{
    LogBuffer* buffer = LogBuffer::Instance();
    buffer->CleanupRecorder(DeviceID(), handle);
    RegisteredMemoryBlob blob(4096);
    buffer->GetLogPosition(ProtocolName(), DeviceID(), handle, tree, new (&blob) Float64Type(&blob, 0.0));
    QOString text;
    if (!buffer->ReadOverride(ProtocolName(), DeviceID(), handle, tree, "StartRecordID", text)) {
        return;
    }
    const int64_t v = StartRecordOverride(text, newestRecord);
    // An override is deleted once it has been applied, so it takes effect one time; text that
    // gives -1 stays stored.
    if (v != -1) {
        buffer->SetUploadPosition(ProtocolName(), DeviceID(), handle, tree,
                                  (uint64_t(uint64_t(v) & 0xFFFF) << 32) | stamp);
        buffer->DeleteOverride(ProtocolName(), DeviceID(), handle, tree);
    }
}

PICType* CorvexTranslator::DataLogValue(const IRefPtr<TranslationMap>& map, const uint16_t* words, uint32_t length,
                                        uint32_t at, uint32_t handle, uint16_t count, RegisteredMemoryBlob* blob,
                                        double& time)
{
    TranslationInfo* entry = nullptr;
    // A value whose words lie beyond the record is not available.
    if (at + count > length || !map || !map->Find(handle, entry)) {
        return NotAvailable(blob);
    }
    PICType* value = ConvertWords(entry, words + at, count, blob);
    // The value of this column is added as thousandths of a second: a time of 1000.7 and a value
    // of 250 give 1000.25. The numeric test leaves the time alone when the value is not available.
    if (dynamic_cast<NumericType*>(value) != nullptr && entry->ModbusAddress == "403037") {
        time = std::floor(time) + static_cast<NumericType*>(value)->AsDouble() * 0.001;
    }
    return value;
}

PICType* CorvexTranslator::ModuleInputHandles(const IRefPtr<TranslationTree>& tree, uint32_t handle,
                                              RegisteredMemoryBlob* blob)
{
    KYRObj* object = nullptr;
    if (!tree || !tree->Find(handle, object)) {
        return NotAvailable(blob);
    }
    auto* module = dynamic_cast<ModuleObj*>(object);
    if (module == nullptr || !module->inputs) {
        return NotAvailable(blob);
    }
    return MakeExtendedHandleArray(*module->inputs, blob);
}

} // namespace XLKYR
