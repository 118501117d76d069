/*
 * Uses a run-time cast to ExceptionType to tell failure values from others, so callers may pass a
 * value of another type; a failure without a message gives an empty text.
 */
#include "FailureValues.h"

#include "kyr/typescpp/PICStructures.h"

uint32_t FailureCode(const PICType& result)
{
    const auto* failure = dynamic_cast<const ExceptionType*>(&result);
    return failure != nullptr ? failure->Code()->Raw() : 0;
}

std::string FailureMessage(const PICType& result)
{
    const auto* failure = dynamic_cast<const ExceptionType*>(&result);
    if (failure == nullptr) {
        return "<no failure>";
    }
    QOString text;
    if (failure->Message() != nullptr) {
        failure->Message()->ToString(text, 0, 3, true);
    }
    return text.Data();
}
