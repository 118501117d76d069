/*
 * Answers translator lookups by id from a table read once from the database, and creates the
 * engine that serves a transaction. The table is loaded by the first lookup and shared under
 * tableLock, while engine factories sit in a separate list filled through AddFamilyRow.
 * CreateEngine picks a factory by the transaction's translator name, so a family must be added
 * before its first transaction arrives.
 */
#include "meterbridge/xl/TranslatorTable.h"

#include <ado.h>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meterbridge/maps/FileManager.h"
#include "meterbridge/xl/dli.h"
#include "network/NOM.h"
#include "tools/utils/CriticalSectionDR.h"
#include "tools/utils/QOXmsg.h"

namespace
{

CriticalSectionDR tableLock;
std::unique_ptr<std::unordered_map<int32_t, TranslatorRecord>> table;

struct FamilyRow
{
    const char* name;
    XLKYR::FamilyFactory factory;
};

std::vector<FamilyRow>& FamilyRows()
{
    // A function-local static exists from its first use, so rows can be added even while other
    // files' globals are being initialised.
    static std::vector<FamilyRow> rows;
    return rows;
}

QOString FieldText(const _variant_t& value)
{
    const _bstr_t text(value);
    return QOString(static_cast<const char*>(text), text.length());
}

// The caller holds tableLock. Rows are gathered aside and moved in at the end, so an exception
// midway leaves the table unset and the next lookup tries again.
void LoadTable()
{
    _RecordsetPtr recordset = NOM::Instance()->OpenRecordset("SELECT ID,Name,ProtocolID FROM Translator");
    auto loaded = std::make_unique<std::unordered_map<int32_t, TranslatorRecord>>();
    while (!recordset->GetEndOfFile()) {
        FieldsPtr fields = recordset->GetFields();
        const int16_t id = static_cast<short>(fields->GetItem(0L)->GetValue());
        TranslatorRecord record;
        record.Name = FieldText(fields->GetItem(1L)->GetValue());
        // The column is read as signed; a stored -1 becomes 65535.
        record.ProtocolID = static_cast<uint16_t>(static_cast<short>(fields->GetItem(2L)->GetValue()));
        (*loaded)[id] = std::move(record);
        recordset->MoveNext();
    }
    table = std::move(loaded);
}

} // namespace

void LookupTranslator(int16_t id, TranslatorRecord& record)
{
    CriticalSectionDR::Acquire held(tableLock);
    if (!table) {
        LoadTable();
    }
    const auto found = table->find(id);
    if (found != table->end()) {
        // An unknown id leaves the caller's record as it was.
        record = found->second;
    }
}

QOString GetTranslatorName(uint16_t id)
{
    TranslatorRecord record;
    // Ids above 32767 wrap to the negative keys that LoadTable stores: 40000 is looked up as
    // -25536.
    LookupTranslator(static_cast<int16_t>(id), record);
    return record.Name;
}

uint16_t GetTranslatorProtocolID(uint16_t id)
{
    TranslatorRecord record;
    LookupTranslator(static_cast<int16_t>(id), record);
    return record.ProtocolID;
}

IRefPtr<XL::Engine> CreateEngine(const IRefPtr<XL::Transaction>& transaction)
{
    if (dynamic_cast<XLKYR::VSINTransaction*>(transaction.Get()) != nullptr) {
        const QOString name = transaction->TranslatorName();
        for (const FamilyRow& row : FamilyRows()) {
            if (name == row.name) {
                IRefPtr<XL::Engine> engine = row.factory(transaction->DeviceID());
                if (engine) {
                    return engine;
                }
                // The first row with the name decides; if its factory gives null, later duplicates
                // are not tried and the exception below is thrown.
                break;
            }
        }
        throw QOXmsg(QOString("Translator '") + name + "' not supported by " + GetDllName());
    }
    if (dynamic_cast<XL::SerialTransaction*>(transaction.Get()) != nullptr) {
        return IRefPtr<XL::Engine>(new LegacyDLIComm());
    }
    throw QOXmsg("Unsupported transaction");
}

namespace XLKYR
{

// Only the pointer is kept, so the name must outlive the list.
void AddFamilyRow(const char* name, FamilyFactory factory)
{
    FamilyRows().push_back({name, factory});
}

} // namespace XLKYR

namespace translatortable_testing
{

void Reset()
{
    CriticalSectionDR::Acquire held(tableLock);
    // The next lookup queries the database again.
    table.reset();
}

} // namespace translatortable_testing
