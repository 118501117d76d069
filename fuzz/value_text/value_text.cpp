// Arbitrary bytes as a value text: the parse never crashes, never exits and never gives
// null; only typed-value failures and fixed-point range failures may escape.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueTextParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QOString text(std::string_view(reinterpret_cast<const char*>(data), size));
    auto arena = std::make_unique<RegisteredMemoryBlob>();
    try {
        if (ParseValueText(&text, arena.get()) == nullptr) {
            std::abort();
        }
    } catch (const PICType::Exceptions&) {
    } catch (const FixedPoint::FloatOutOfRange&) {
    }
    return 0;
}
