#include "tools/utils/ValueText.h"

#include <cstdio>
#include <string>

#include "tools/utils/InternationalSettings.h"

QOString FormatValueText(double value, int precision)
{
    if (precision < 0) {
        precision = static_cast<int>(CurrentInternationalSettings()->fractionDigits);
    }
    // Precision and magnitude are bounded by what a double can show; size the buffer for both.
    const int length = std::snprintf(nullptr, 0, "%.*f", precision, value);
    if (length <= 0) {
        return QOString();
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", precision, value);
    text.resize(static_cast<size_t>(length));
    return QOString(std::string_view(text));
}
