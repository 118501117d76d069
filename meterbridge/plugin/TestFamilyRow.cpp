// The test build's extra family rows, added when the library loads.
#include "meterbridge/xl/TranslatorTable.h"
#include "support/TestFamily.h"
#include "support/TestModbusTranslator.h"

namespace
{

IRefPtr<XL::Engine> MakeTestModbusTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::TestModbusTranslator(deviceId));
}

} // namespace

__attribute__((constructor)) static void AddTestFamily()
{
    RegisterTestFamily();
    XLKYR::AddFamilyRow("TestModbus", MakeTestModbusTranslator);
}
