// The translators of the three device families, each for one device. Null while a
// family is not part of the build.
#pragma once

#include <cstdint>

#include "meterbridge/xl/XLTransaction.h"
#include "tools/utils/RefBase.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t deviceId);
IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t deviceId);
IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t deviceId);
