// The scanner of the nibble stream: one token in each of the reader's six modes, and
// the failures it throws. ScanToken itself is declared in ValueReader.h.
#pragma once

#include "kyr/typescpp/ValueWriteBuffer.h"

namespace valuereader
{

[[noreturn]] void Fail(PICErrors error);

} // namespace valuereader
