#include "meterbridge/devices/FamilyTranslators.h"

#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/devices/BirchTranslator.h"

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
