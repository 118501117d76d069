// The translators of the three device families, each for one device. Null while a
// family is not part of the build.
#pragma once

#include <cstdint>

#include "meterbridge/xl/XLTransaction.h"
#include "tools/utils/RefBase.h"

IRefPtr<XL::Engine> MakeAlderTranslator(uint16_t deviceId);
IRefPtr<XL::Engine> MakeBirchTranslator(uint16_t deviceId);
IRefPtr<XL::Engine> MakeCedarXTranslator(uint16_t deviceId);

// Adds the families' rows to the translator table, once per process however often it
// is called, and lends the translator core the caches' files and the log buffer
// (XLKYR::DeviceHooks): by the plug-in while it loads and by the fixtures of tests that
// serve these families or keep caches and logs, before any host call. Not locked, as
// the table's rows are not.
void RegisterDeviceFamilies();
