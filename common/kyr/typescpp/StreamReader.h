// The reader of one value stream: a recursive descent over the stream's grammar that
// keeps the state stack and step trace of the table-driven parser it replaces.
#pragma once

#include <cstdint>

#include "kyr/typescpp/PICType.h"

namespace valuereader
{

// Reads the whole stream into the arena: 0 with the value of the stream, or 1 when the
// reader itself failed. Scanner and syntax failures are thrown as bare PICErrors.
int32_t ReadValueStream(const uint8_t* bytes, uint32_t count, RegisteredMemoryBlob* arena, bool trace,
                        PICType*& result);

} // namespace valuereader
