#include "meterbridge/devices/FamilyTranslators.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t)
{
    return nullptr;
}

IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t)
{
    return nullptr;
}

IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t)
{
    return nullptr;
}
