// Which engine processes a transaction: the device family's translator for a host
// transaction, the host link for a serial sub-transaction. Translator names and
// protocols come from the configuration database, read once per process.
#pragma once

#include <cstdint>

#include "meterbridge/xl/XLTransaction.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

struct TranslatorRecord
{
    QOString Name;
    uint16_t ProtocolID = 0;
};

// Leaves the record unchanged for an unknown id. A failed load leaves no table, so the
// next look-up loads again.
void LookupTranslator(int16_t id, TranslatorRecord& record);
QOString GetTranslatorName(uint16_t id);
uint16_t GetTranslatorProtocolID(uint16_t id);

IRefPtr<XL::Engine> CreateEngine(const IRefPtr<XL::Transaction>& transaction);

namespace XLKYR
{

// A family row: a translator for the device id, or null while the family is absent.
using FamilyFactory = IRefPtr<XL::Engine> (*)(uint16_t deviceId);

// Appends a row; the families' library adds the shipped ones and a build that carries
// a family of its own adds it after them. Called while the library loads, before any
// host call: the rows are not locked. The first row of a name wins.
void AddFamilyRow(const char* name, FamilyFactory factory);

} // namespace XLKYR

namespace translatortable_testing
{

// Forgets the loaded table.
void Reset();

} // namespace translatortable_testing
