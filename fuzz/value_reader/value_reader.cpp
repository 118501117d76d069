// Arbitrary bytes into the value reader; a value it accepts is written out again.
// Only the codec's error numbers and the typed-value exceptions may come out of either.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/ValueWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX) {
        return 0;
    }
    RegisteredMemoryBlob* arena = nullptr;
    try {
        PICType* value = DecodeValue(data, static_cast<uint32_t>(size), arena);
        std::unique_ptr<RegisteredMemoryBlob> owner(arena);
        uint8_t* encoded = nullptr;
        uint32_t length = 0;
        try {
            EncodeValue(*value, encoded, length, 0);
        } catch (PICErrors) {
        }
        std::free(encoded);
    } catch (PICErrors) {
    } catch (const PICType::Exceptions&) {
    }
    return 0;
}
