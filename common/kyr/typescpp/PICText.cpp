/*
 * Renders typed values as indented text and builds text values inside a blob. The stream operator,
 * ToString and FormatText all lead to PrintValue, which writes the indentation, structure name and
 * braces and leaves the contents to the value's own PrintIndented. ToString and FormatText print
 * into a private stream; the operator works on the caller's stream and puts its flags back.
 */
#include "kyr/typescpp/PICText.h"

#include <cstring>
#include <new>
#include <regex>
#include <sstream>

#include "tools/utils/QOStringRegex.h"

namespace
{

// The one-line form: every newline, return and tab a blank, then doubled blanks single,
// one pass each (so three blanks become two).
void FoldToOneLine(QOString& text)
{
    static const std::regex kLineBreaks("[\n\r\t]");
    static const std::regex kDoubleBlank("  ");
    // Breaks go first so the second pass sees the blanks they leave: "\n\t" becomes two blanks,
    // then one.
    ReplaceAllMatches(text, kLineBreaks, " ");
    ReplaceAllMatches(text, kDoubleBlank, " ");
}

QOString PrintToText(const PICType& value, uint32_t flags, int32_t precision)
{
    std::ostringstream os;
    os.setf(PICStreamFlags(flags));
    os.precision(precision);
    PrintValue(os, &value, "\n\t");
    return QOString(std::string_view(os.view()));
}

} // namespace

bool IsCompositeValue(const PICType& value)
{
    const QOString structure = value.StructureName();
    return structure != "noname" && structure != "string";
}

void PrintValue(std::ostream& os, const PICType* value, const char* indent)
{
    if (value == nullptr) {
        return;
    }
    const bool composite = IsCompositeValue(*value);
    os.setf(std::ios_base::showbase);
    os << indent;
    if (composite) {
        os << value->StructureName() << indent << "{";
        os.flush();
    }
    value->PrintIndented(os, indent);
    // The suffix makes an unsigned number read back as one.
    if (value->TypeName() == "UnsignedType") {
        os << "u";
        os.flush();
    }
    if (composite) {
        os << indent << "}";
        os.flush();
    }
}

std::ostream& operator<<(std::ostream& os, const PICType& value)
{
    if (os.good() && os.tie() != nullptr && os.tie() != &os) {
        os.tie()->flush();
    }
    // PrintValue leaves showbase set, so the flags are put back on the normal and the throwing
    // path alike.
    const std::ios_base::fmtflags saved = os.flags();
    try {
        PrintValue(os, &value, "\n\t");
    } catch (...) {
        os.flags(saved);
        throw;
    }
    os.flags(saved);
    if (os.flags() & std::ios_base::unitbuf) {
        os.flush();
    }
    return os;
}

std::ostream& PrintValueToStream(std::ostream& os, const PICType* value)
{
    if (value == nullptr) {
        return os;
    }
    return os << *value;
}

QOString& PICType::ToString(QOString& result, uint32_t flags, int32_t precision, bool oneLine) const
{
    result = PrintToText(*this, flags, precision);
    if (oneLine) {
        FoldToOneLine(result);
    }
    return result;
}

QOString* PICType::FormatText(uint32_t flags, int32_t precision, bool oneLine) const
{
    // Null only when the string object cannot be allocated; a failure while printing still throws.
    // The caller owns the result.
    QOString* result = new (std::nothrow) QOString(PrintToText(*this, flags, precision));
    if (result != nullptr && oneLine) {
        FoldToOneLine(*result);
    }
    return result;
}

char* DuplicateStringInBlob(RegisteredMemoryBlob* blob, const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(blob->Allocate(size));
    std::memcpy(copy, text, size);
    return copy;
}

Char08Array* MakeStringValue(RegisteredMemoryBlob* blob, const QOString& text)
{
    const uint32_t length = text.Length();
    uint8_t* storage = static_cast<uint8_t*>(blob->Allocate(static_cast<size_t>(length) + 1));
    std::memcpy(storage, text.Data(), length);
    storage[length] = 0;
    // The count includes the zero: "ABC" takes 4 bytes and gives an array of 4.
    return new (blob) Char08Array(length + 1, storage, blob);
}

PICIndent::PICIndent(const char* indent)
{
    size_t length = std::strlen(indent);
    // The text is cut to 254 characters, so the tab lands at most on index 254 and the zero on
    // 255, the last place in text_. Beyond that depth the indentation stops growing.
    if (length > kMax - 1) {
        length = kMax - 1;
    }
    std::memcpy(text_, indent, length);
    text_[length] = '\t';
    text_[length + 1] = 0;
}
