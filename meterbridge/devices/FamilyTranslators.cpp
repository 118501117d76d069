#include "meterbridge/devices/FamilyTranslators.h"

#include "meterbridge/devices/AlderTranslator.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t deviceId)
{
    return IRefPtr<XL::Engine>(new XLKYR::AlderTranslator(deviceId));
}

IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t)
{
    return nullptr;
}

IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t)
{
    return nullptr;
}
