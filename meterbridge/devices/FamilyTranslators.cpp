#include "meterbridge/devices/FamilyTranslators.h"

#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/BirchTranslator.h"
#include "meterbridge/xl/TranslatorTable.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::AlderTranslator(deviceId));
}

IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::BirchTranslator(deviceId));
}

IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::CedarXTranslator(deviceId));
}

void RegisterDeviceFamilies()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    XLKYR::AddFamilyRow("Birch", MakeBirchTranslator);
    XLKYR::AddFamilyRow("BirchMODTCP", MakeBirchTranslator);
    XLKYR::AddFamilyRow("Alder", MakeAlderTranslator);
    XLKYR::AddFamilyRow("AlderMODTCP", MakeAlderTranslator);
    XLKYR::AddFamilyRow("Cedar", MakeCedarXTranslator);
    XLKYR::AddFamilyRow("CedarMODTCP", MakeCedarXTranslator);
}
