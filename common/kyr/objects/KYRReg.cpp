/*
 * Holds the register descriptions of a tree: the base class keeps the value as text, and its
 * subclasses add what calendars, arrays, logs, bounded numbers, enumerations, addresses and
 * booleans need. Text and XML output run down the inheritance chain: an override calls its direct
 * base first and then adds its own fields, so an event log passes through the log, array and
 * register steps before its own. The set of written handles is shared by a whole run and decides
 * between a full record and a bare handle. The helpers at the top split, quote and pick apart
 * value texts for both forms.
 */
#include "kyr/objects/KYRReg.h"

#include <cmath>
#include <cstring>
#include <ios>

#include "kyr/base/ClassTables.h"
#include "kyr/objects/TreeXmlNames.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "tools/utils/domhelpers.h"

namespace
{

// One bound and a blank; an infinity or a NaN as the words the reader takes.
void WriteBound(std::ostream& os, double value)
{
    // Streams print infinities and NaNs in their own spelling, so these take the other branch.
    // There the sign is always explicit: negative infinity becomes "-INF " and a NaN without a
    // sign bit "+NAN ".
    if (std::isfinite(value)) {
        os << value << ' ';
    } else {
        os << (std::signbit(value) ? '-' : '+') << (std::isnan(value) ? "NAN" : "INF") << ' ';
    }
}

// Fixed notation, as a register's value text is always written.
constexpr uint32_t kValueTextFlags = 8192;
constexpr int32_t kValueTextPrecision = 16;
// A blank or tab at this position of a piece or later ends the piece.
constexpr uint32_t kPieceBreakPosition = 62;
// The code of a register value that is not there.
constexpr uint32_t kNoValueCode = 5;

// Deep copy of an owned member, where null stays null. The copy constructors below need it because
// a unique_ptr cannot be copied.
template <class T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& source)
{
    return source ? std::make_unique<T>(*source) : nullptr;
}

// The bare word void marks a missing text. An empty text is still written with its length, so the
// two stay distinct, and so does a text that itself reads "void".
void WriteCountedOrVoid(std::ostream& os, const std::unique_ptr<QOString>& text)
{
    if (text) {
        WriteCountedText(os, *text);
    } else {
        os << "void";
    }
}

// Neither 'e' nor '+' may start a number. The 'e' matters because letters often come first: in
// "Value(12.5)" the search would otherwise stop at the end of the word "Value".
bool IsNumberStart(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Wider than the start test, so that an exponent such as the one in "1.5e+10" stays in one run.
bool IsNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
}

// Printable ASCII and the three usual white-space controls pass. Bytes from 0x80 up fail whether
// char is signed or not, since they compare either below the blank or above the tilde.
bool IsKeptQuotedChar(char c)
{
    return (c >= ' ' && c <= '~') || c == '\t' || c == '\n' || c == '\r';
}

// A missing text leaves the name off the element altogether, whereas an empty one is set as empty.
void SetOptionalText(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR name, const std::unique_ptr<QOString>& text)
{
    if (text) {
        TreeXml::SetText(doc, element, name, *text);
    }
}

void AppendOptionalText(IXMLDOMDocument* doc, IXMLDOMNode* element, BSTR tag, const std::unique_ptr<QOString>& text)
{
    if (text) {
        TreeXml::AppendText(doc, element, tag, *text);
    }
}

} // namespace

// Cuts a value text into the pieces that WriteQuotedLines puts between quotes, one per output
// line. The pieces are already escaped, so they must not be escaped again. For example, the text
// say "hi", a line feed and bye give two pieces: say \"hi\"\n with the line feed as two visible
// characters, and bye.
std::vector<QOString> SplitValueLines(const QOString& text)
{
    std::vector<QOString> pieces;
    std::string piece;
    for (const char c : text.View()) {
        // A quote would end the quoted piece early and a backslash would be read as the start of
        // an escape. Each gets a backslash in front, and both characters count towards the length
        // of the piece.
        if (c == '"' || c == '\\') {
            piece += '\\';
            piece += c;
        } else if (c == '\n') {
            // The line feed turns into a backslash and an n and ends the piece whatever its
            // length, so no raw line feed gets between the quotes.
            piece += "\\n";
            pieces.emplace_back(piece);
            piece.clear();
        } else if (c == ' ' || c == '\t') {
            // The blank is added before the length is tested, so it stays at the end of its piece
            // and joining the pieces gives the text back unchanged. With 61 characters already
            // there, the blank makes 62 and the piece ends. A long run without blanks is never
            // cut.
            piece += c;
            if (piece.size() >= kPieceBreakPosition) {
                pieces.emplace_back(piece);
                piece.clear();
            }
        } else {
            piece += c;
        }
    }
    // Only a started piece is added here. A text that ends in a line feed therefore gets no empty
    // last piece, and an empty text gives no pieces at all.
    if (!piece.empty()) {
        pieces.emplace_back(piece);
    }
    return pieces;
}

// Writes the keyword once and then each piece in quotes on a line of its own. Later lines are
// indented by the length of the keyword, so "value = " puts eight blanks before them and the
// opening quotes line up. The depth parameter has no influence on the output.
void WriteQuotedLines(std::ostream& os, uint16_t&, const char* keyword, const QOString& text)
{
    const std::vector<QOString> pieces = SplitValueLines(text);
    os << keyword;
    // An empty text still needs its keyword and a pair of quotes. Without this branch the keyword
    // would stand alone, with no value and no line end.
    if (pieces.empty()) {
        os << "\"\"\n";
        return;
    }
    const std::string indent(std::strlen(keyword), ' ');
    bool first = true;
    for (const QOString& piece : pieces) {
        if (!first) {
            os << indent;
        }
        first = false;
        os << '"' << piece << "\"\n";
    }
}

// Takes the first run of number characters out of a value text: "Value(12.5)" skips to the 1, runs
// on to the closing parenthesis and gives "12.5". The run is not checked to be a well-formed
// number. Without any start character both positions end up at the end of the text and the result
// is empty.
QOString ValueNumberText(const QOString& text)
{
    const std::string_view view = text.View();
    size_t start = 0;
    while (start < view.size() && !IsNumberStart(view[start])) {
        ++start;
    }
    size_t end = start;
    while (end < view.size() && IsNumberChar(view[end])) {
        ++end;
    }
    return QOString(view.data() + start, end - start);
}

// Takes what lies between the first and the last quote of a value text. Quotes in between are
// kept, and so are backslashes, as nothing is unescaped here. Characters that fail the filter are
// dropped without a replacement.
QOString ValueQuotedText(const QOString& text)
{
    const std::string_view view = text.View();
    const size_t first = view.find('"');
    const size_t last = view.rfind('"');
    // Covers three cases: no quote at all, a single quote, where both positions are equal, and two
    // adjacent quotes with nothing between them. The test for no quote has to come first, because
    // npos + 1 wraps round to 0.
    if (first == std::string_view::npos || last <= first + 1) {
        return QOString();
    }
    std::string kept;
    for (size_t i = first + 1; i < last; ++i) {
        if (IsKeptQuotedChar(view[i])) {
            kept += view[i];
        }
    }
    return QOString(kept.data(), kept.size());
}

// ---- RegisterObj

RegisterObj::BlobCannotBeNull::BlobCannotBeNull() : QOXmsg("Blob Cannot Be Null")
{
}

RegisterObj::BlobCannotBeNull::~BlobCannotBeNull() = default;

// Takes ownership of the raw pointers, any of which may be null. Both the value text and the HYP
// value may be given; the text then takes precedence when the record is written.
RegisterObj::RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                         QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                         SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue)
    : KYRObj(handle, classId, parent, name, label, comment, descriptors, objectList, securityLevels), time(time),
      valueText(valueText), hypValue(hypValue)
{
}

RegisterObj::RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : KYRObj(handle, classId, parent, name)
{
}

// Unlike the full constructor, this one copies the text it is given, and the caller keeps its own.
RegisterObj::RegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name,
                         const QOString& valueText)
    : KYRObj(handle, classId, parent, name), valueText(std::make_unique<QOString>(valueText))
{
}

// Copies the owned values deeply, so a clone can change its value without touching the source. An
// owned member added to the class has to be added here too, or clones come out without it.
RegisterObj::RegisterObj(const RegisterObj& other)
    : KYRObj(other), time(other.time), valueText(CopyOf(other.valueText)), hypValue(CopyOf(other.hypValue))
{
}

RegisterObj::~RegisterObj() = default;

// The caller owns the result. Each subclass overrides this with its own type; a subclass without
// an override would be cloned as its base and lose its added fields.
KYRObj* RegisterObj::Clone() const
{
    return new RegisterObj(*this);
}

QOString RegisterObj::ClassName() const
{
    return "RegisterObj";
}

// Overrides replace this line and do not call the base version, so a record names one kind only,
// that of the object's own class.
void RegisterObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_Register\n";
}

// Builds the value in the caller's arena. Without a value text the result is an exception value
// that wraps a void, where ParseValue returns null instead. The HYP value is not consulted in
// either method.
PICType* RegisterObj::MakeValue(RegisteredMemoryBlob* arena) const
{
    if (arena == nullptr) {
        throw BlobCannotBeNull();
    }
    if (valueText) {
        return ParseValueText(valueText.get(), arena);
    }
    // The void has to exist first, because the exception value is constructed from a reference to
    // it. Both are created with the arena's form of new, so neither is an object to delete on its
    // own.
    const VoidType* none = new (arena) VoidType(arena);
    return new (arena) ExceptionType(kNoValueCode, *none, arena);
}

// For callers that want to tell a missing value by a null result. A null arena throws even when
// there is no text to parse.
PICType* RegisterObj::ParseValue(RegisteredMemoryBlob* arena) const
{
    if (arena == nullptr) {
        throw BlobCannotBeNull();
    }
    return valueText ? ParseValueText(valueText.get(), arena) : nullptr;
}

// Keeps the value as formatted text only, not the object passed in, which remains the caller's.
// Null clears the text. The HYP value is left as it was, so after clearing, WriteText falls back
// to it if there is one.
void RegisterObj::SetValue(const PICType* value)
{
    if (value == nullptr) {
        valueText.reset();
        return;
    }
    // FormatText hands over a new string, which reset takes into ownership while deleting the old
    // text.
    valueText.reset(value->FormatText(kValueTextFlags, kValueTextPrecision, false));
}

// Decided by the first three letters of the name alone, not by the class. Both output forms use it
// to leave out the value text, so renaming a register can change what is written for it.
bool RegisterObj::IsSecurityRegister() const noexcept
{
    return name.BeginsWith("SEC") || name.BeginsWith("SOP");
}

void RegisterObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    // Has to be tested before the base call and again in each override. For a handle already
    // written the base writes only the handle, and the fields below would then follow that bare
    // reference as if they belonged to a record.
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    KYRObj::WriteText(os, depth, written);
    // The depth is the caller's own variable, passed by reference, so the increment must be undone
    // before returning. The early return above comes before it and needs no such step.
    ++depth;
    // The HYP value is written only when there is no text at all. For a security register that has
    // a text, the outer test still succeeds, so no value line of either kind appears.
    if (valueText) {
        if (!IsSecurityRegister()) {
            WriteQuotedLines(os, depth, "value = ", *valueText);
        }
    } else if (hypValue) {
        os << "value =\n{\n";
        hypValue->Print(os, depth + 1u);
        os << "}\n";
    }
    // A time of 0 gets no line. The switch to decimal is needed because std::hex, set when a
    // handle is written, stays in force on the stream.
    if (time != 0) {
        os << "time = " << std::dec << time << '\n';
    }
    --depth;
}

// Adds up to two forms of the value: a short one chosen by the register's class name, and the full
// text as a child element. A class not listed here gets the full text only.
void RegisterObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    KYRObj::WriteXml(doc, element, written);
    if (valueText && !IsSecurityRegister()) {
        const QOString className = ClassNameOf(classId);
        if (className == "Numeric_Register" || className == "NumericBounded_Register" ||
            className == "NumericVariable_Register" || className == "Pulse_Register") {
            TreeXml::SetText(doc, element, TreeXml::tVS, ValueNumberText(*valueText));
        } else if (className == "String_Register" || className == "Enumerated_Register") {
            TreeXml::SetText(doc, element, TreeXml::tVS, ValueQuotedText(*valueText));
        } else if (className == "Boolean_Register") {
            // Looks for the word anywhere in the text and in any case, so a text containing "TRUE"
            // gives "true". Everything else, an empty text included, gives "false".
            const bool isTrue = valueText->Index("true", 0, QOString::IgnoreCase) != QOString::NPOS;
            TreeXml::SetText(doc, element, TreeXml::tVS, isTrue ? "true" : "false");
        }
        // EscapeText changes its argument, so it works on a copy. Being in a const method would
        // not protect the original, since constness does not reach through the unique_ptr.
        QOString escaped = *valueText;
        QELDOMHelpers::EscapeText(escaped);
        TreeXml::AppendText(doc, element, TreeXml::tV, escaped);
    }
    if (time != 0) {
        TreeXml::AppendNumber(doc, element, TreeXml::tT, time);
    }
}

// ---- CalendarObj

CalendarObj::CalendarObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                         QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                         SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, uint32_t activityDepth,
                         QOString* calendarValue, QOString* profileValue, QOString* profileLabels,
                         QOString* profileNames)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      activityDepth(activityDepth), calendarValue(calendarValue), profileValue(profileValue),
      profileLabels(profileLabels), profileNames(profileNames)
{
}

CalendarObj::CalendarObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

// The four texts are copied one by one, each staying null where the source has none.
CalendarObj::CalendarObj(const CalendarObj& other)
    : RegisterObj(other), activityDepth(other.activityDepth), calendarValue(CopyOf(other.calendarValue)),
      profileValue(CopyOf(other.profileValue)), profileLabels(CopyOf(other.profileLabels)),
      profileNames(CopyOf(other.profileNames))
{
}

CalendarObj::~CalendarObj() = default;

KYRObj* CalendarObj::Clone() const
{
    return new CalendarObj(*this);
}

QOString CalendarObj::ClassName() const
{
    return "CalendarObj";
}

void CalendarObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_CalendarRegister\n";
}

// Adds the calendar texts after the register's own lines, in the same order as WriteXml. A missing
// text gets no line.
void CalendarObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, depth, written);
    ++depth;
    // The table holds references to the members, not copies, as unique_ptrs cannot be copied. It
    // is used only during this call. A further text needs one more row.
    const struct
    {
        const char* keyword;
        const std::unique_ptr<QOString>& text;
    } texts[] = {{"calendar_value = ", calendarValue},
                 {"profile_value = ", profileValue},
                 {"profile_names = ", profileNames},
                 {"profile_labels = ", profileLabels}};
    for (const auto& entry : texts) {
        if (entry.text) {
            WriteQuotedLines(os, depth, entry.keyword, *entry.text);
        }
    }
    // Written even when it is 0, unlike the time of the register.
    os << "activity_depth = " << std::dec << activityDepth << '\n';
    --depth;
}

void CalendarObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    AppendOptionalText(doc, element, TreeXml::tCV, calendarValue);
    AppendOptionalText(doc, element, TreeXml::tPV, profileValue);
    AppendOptionalText(doc, element, TreeXml::tPN, profileNames);
    AppendOptionalText(doc, element, TreeXml::tPL, profileLabels);
    TreeXml::AppendNumber(doc, element, TreeXml::tAD, activityDepth);
}

// ---- ArrayRegisterObj

ArrayRegisterObj::ArrayRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name,
                                   QOString* valueText, QOString* label, QOString* comment, Descriptors* descriptors,
                                   ObjList* objectList, SecurityLevels* securityLevels, uint32_t time,
                                   HYPType* hypValue, uint32_t depth, uint32_t rollover)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      depth(depth), rollover(rollover)
{
}

ArrayRegisterObj::ArrayRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

// The default is enough here: the base part goes through the deep copy of RegisterObj, and this
// class adds only plain numbers.
ArrayRegisterObj::ArrayRegisterObj(const ArrayRegisterObj& other) = default;

ArrayRegisterObj::~ArrayRegisterObj() = default;

KYRObj* ArrayRegisterObj::Clone() const
{
    return new ArrayRegisterObj(*this);
}

QOString ArrayRegisterObj::ClassName() const
{
    return "ArrayRegisterObj";
}

void ArrayRegisterObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_ArrayRegister\n";
}

// The nesting parameter is called level because depth is a member of this class; the line below
// prints the member. A parameter named depth would hide it, and the nesting level would be written
// instead.
void ArrayRegisterObj::WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, level, written);
    os << "depth = " << std::dec << depth << '\n';
    os << "rollover = " << std::dec << rollover << '\n';
}

void ArrayRegisterObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    TreeXml::AppendNumber(doc, element, TreeXml::tDp, depth);
    TreeXml::AppendNumber(doc, element, TreeXml::tR, rollover);
}

// ---- LogRegisterObj

LogRegisterObj::LogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name,
                               QOString* valueText, QOString* label, QOString* comment, Descriptors* descriptors,
                               ObjList* objectList, SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue,
                               uint32_t depth, uint32_t rollover, uint32_t position)
    : ArrayRegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList,
                       securityLevels, time, hypValue, depth, rollover),
      position(position)
{
}

LogRegisterObj::LogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : ArrayRegisterObj(handle, classId, parent, name)
{
}

LogRegisterObj::LogRegisterObj(const LogRegisterObj& other) = default;

LogRegisterObj::~LogRegisterObj() = default;

KYRObj* LogRegisterObj::Clone() const
{
    return new LogRegisterObj(*this);
}

QOString LogRegisterObj::ClassName() const
{
    return "LogRegisterObj";
}

void LogRegisterObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_LogRegister\n";
}

// For a log the added lines come out as depth, rollover and then position, since the array step
// runs first.
void LogRegisterObj::WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    ArrayRegisterObj::WriteText(os, level, written);
    os << "position = " << std::dec << position << '\n';
}

void LogRegisterObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    ArrayRegisterObj::WriteXml(doc, element, written);
    TreeXml::AppendNumber(doc, element, TreeXml::tPs, position);
}

// ---- EventLogRegisterObj

EventLogRegisterObj::EventLogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name,
                                         QOString* valueText, QOString* label, QOString* comment,
                                         Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
                                         uint32_t time, HYPType* hypValue, uint32_t depth, uint32_t rollover,
                                         uint32_t position, uint32_t alarmRollover)
    : LogRegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                     time, hypValue, depth, rollover, position),
      alarmRollover(alarmRollover)
{
}

EventLogRegisterObj::EventLogRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : LogRegisterObj(handle, classId, parent, name)
{
}

EventLogRegisterObj::EventLogRegisterObj(const EventLogRegisterObj& other) = default;

EventLogRegisterObj::~EventLogRegisterObj() = default;

KYRObj* EventLogRegisterObj::Clone() const
{
    return new EventLogRegisterObj(*this);
}

QOString EventLogRegisterObj::ClassName() const
{
    return "EventLogRegisterObj";
}

void EventLogRegisterObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_EventLogRegister\n";
}

// The last step of the longest chain. Each base version repeats the test of the written set, and
// the handle must not be added to the set before the record is written, or the bases would write a
// reference instead.
void EventLogRegisterObj::WriteText(std::ostream& os, uint16_t& level, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    LogRegisterObj::WriteText(os, level, written);
    os << "alarm_rollover = " << std::dec << alarmRollover << '\n';
}

void EventLogRegisterObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    LogRegisterObj::WriteXml(doc, element, written);
    TreeXml::AppendNumber(doc, element, TreeXml::tAR, alarmRollover);
}

// ---- BoundedObj

BoundedObj::BoundedObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                       QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                       SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, std::vector<double>* bounds)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      bounds(bounds)
{
}

BoundedObj::BoundedObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

// Copies the vector itself, so a clone's bounds can be changed independently.
BoundedObj::BoundedObj(const BoundedObj& other) : RegisterObj(other), bounds(CopyOf(other.bounds))
{
}

BoundedObj::~BoundedObj() = default;

KYRObj* BoundedObj::Clone() const
{
    return new BoundedObj(*this);
}

QOString BoundedObj::ClassName() const
{
    return "BoundedObj";
}

void BoundedObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_NumericBoundedRegister\n";
}

// Without bounds there is no line at all, while a vector with fewer than two values gives empty
// braces. Bounds of 0 and 100 give "boundsoptions = { 0 100 }"; the blank before the closing brace
// comes from WriteBound. Values after the second are ignored.
void BoundedObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, depth, written);
    if (bounds) {
        os << "boundsoptions = { ";
        // Fewer than two values have no pair to write.
        if (bounds->size() >= 2) {
            WriteBound(os, (*bounds)[0]);
            WriteBound(os, (*bounds)[1]);
        }
        os << "}\n";
    }
}

void BoundedObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    // The element is added even when there are no bounds, and then stays without its two values.
    // The text form leaves its line out in that case.
    IXMLDOMNodePtr options = TreeXml::AppendElement(doc, element, TreeXml::tBO);
    if (bounds && bounds->size() >= 2) {
        TreeXml::SetReal(doc, options, TreeXml::tLB, (*bounds)[0]);
        TreeXml::SetReal(doc, options, TreeXml::tUB, (*bounds)[1]);
    }
}

// ---- EnumObj

EnumObj::EnumObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                 QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                 SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, Enumerations* enumerations)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      enumerations(enumerations)
{
}

EnumObj::EnumObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

EnumObj::EnumObj(const EnumObj& other) : RegisterObj(other), enumerations(CopyOf(other.enumerations))
{
}

EnumObj::~EnumObj() = default;

KYRObj* EnumObj::Clone() const
{
    return new EnumObj(*this);
}

QOString EnumObj::ClassName() const
{
    return "EnumObj";
}

void EnumObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_EnumeratedRegister\n";
}

// An entry's number is its position in the vector, so reordering or removing entries renumbers the
// rest. The names Off and On give: enumoptions = {"Off" = 0 "On" = 1 }, with a blank after each
// entry.
void EnumObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, depth, written);
    if (enumerations) {
        os << "enumoptions = {";
        for (size_t i = 0; i < enumerations->size(); ++i) {
            WriteQuotedOrCountedText(os, (*enumerations)[i]);
            os << " = " << std::dec << i << ' ';
        }
        os << "}\n";
    }
}

void EnumObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    // A missing list adds no element, but an empty list adds one without entries.
    if (enumerations) {
        IXMLDOMNodePtr options = TreeXml::AppendElement(doc, element, TreeXml::tEO);
        for (size_t i = 0; i < enumerations->size(); ++i) {
            IXMLDOMNodePtr entry = TreeXml::AppendElement(doc, options, TreeXml::tE);
            TreeXml::SetText(doc, entry, TreeXml::tEV, (*enumerations)[i]);
            // The same position as in the text form, stored explicitly, so the number of an entry
            // does not depend on the order of the elements.
            TreeXml::SetUnsigned(doc, entry, TreeXml::tOd, static_cast<uint32_t>(i));
        }
    }
}

// ---- AddressRegisterObj

AddressRegisterObj::AddressRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name,
                                       QOString* valueText, QOString* label, QOString* comment,
                                       Descriptors* descriptors, ObjList* objectList, SecurityLevels* securityLevels,
                                       uint32_t time, HYPType* hypValue, std::vector<uint32_t>* allowedClasses)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      allowedClasses(allowedClasses)
{
}

AddressRegisterObj::AddressRegisterObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

AddressRegisterObj::AddressRegisterObj(const AddressRegisterObj& other)
    : RegisterObj(other), allowedClasses(CopyOf(other.allowedClasses))
{
}

AddressRegisterObj::~AddressRegisterObj() = default;

KYRObj* AddressRegisterObj::Clone() const
{
    return new AddressRegisterObj(*this);
}

QOString AddressRegisterObj::ClassName() const
{
    return "AddressRegisterObj";
}

void AddressRegisterObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_AddressRegister\n";
}

// The leading values are written as decimal numbers and the rest as class names, one to a line.
// With five values the first three are numbers and the last two names; with two values both are
// numbers.
void AddressRegisterObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, depth, written);
    if (allowedClasses) {
        os << "allowedclasses = \n{\n";
        const std::vector<uint32_t>& values = *allowedClasses;
        // Without the three header values every value is written as a number.
        const size_t header = values.size() >= InputClassesList::FirstClassPosition
                                  ? InputClassesList::FirstClassPosition
                                  : values.size();
        for (size_t i = 0; i < values.size(); ++i) {
            if (i < header) {
                os << std::dec << values[i] << '\n';
            } else {
                os << ClassNameOf(values[i]) << '\n';
            }
        }
        os << "}\n";
    }
}

void AddressRegisterObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    // Null means no list and adds no element, while an empty vector adds an empty one.
    if (allowedClasses) {
        IXMLDOMNodePtr list = TreeXml::AppendElement(doc, element, TreeXml::tAC);
        for (const uint32_t value : *allowedClasses) {
            TreeXml::AppendText(doc, list, TreeXml::tCI, ClassNameOf(value));
        }
    }
}

// ---- BoolObj

BoolObj::BoolObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name, QOString* valueText,
                 QOString* label, QOString* comment, Descriptors* descriptors, ObjList* objectList,
                 SecurityLevels* securityLevels, uint32_t time, HYPType* hypValue, QOString* onLabel,
                 QOString* offLabel, QOString* onName, QOString* offName)
    : RegisterObj(handle, classId, parent, name, valueText, label, comment, descriptors, objectList, securityLevels,
                  time, hypValue),
      onLabel(onLabel), offLabel(offLabel), onName(onName), offName(offName)
{
}

BoolObj::BoolObj(uint32_t handle, uint32_t classId, uint32_t parent, const QOString& name)
    : RegisterObj(handle, classId, parent, name)
{
}

BoolObj::BoolObj(const BoolObj& other)
    : RegisterObj(other), onLabel(CopyOf(other.onLabel)), offLabel(CopyOf(other.offLabel)),
      onName(CopyOf(other.onName)), offName(CopyOf(other.offName))
{
}

BoolObj::~BoolObj() = default;

KYRObj* BoolObj::Clone() const
{
    return new BoolObj(*this);
}

QOString BoolObj::ClassName() const
{
    return "BoolObj";
}

void BoolObj::WriteSavedAs(std::ostream& os, uint16_t&) const
{
    os << "saved_as_BooleanRegister\n";
}

// Both lines are always written, with the "on" text before the "off" text. The texts carry no
// keyword of their own, so their order is all that tells them apart, and void has to hold the
// place of a missing one.
void BoolObj::WriteText(std::ostream& os, uint16_t& depth, Uint32Bag& written) const
{
    if (written.Contains(handle)) {
        os << std::hex << handle << '\n';
        return;
    }
    RegisterObj::WriteText(os, depth, written);
    os << "boolnames = {";
    WriteCountedOrVoid(os, onName);
    os << ' ';
    WriteCountedOrVoid(os, offName);
    os << "}\n";
    os << "booloptions = {";
    WriteCountedOrVoid(os, onLabel);
    os << ' ';
    WriteCountedOrVoid(os, offLabel);
    os << "}\n";
}

void BoolObj::WriteXml(IXMLDOMDocument* doc, IXMLDOMNode* element, Uint32Bag& written) const
{
    RegisterObj::WriteXml(doc, element, written);
    // Names and labels use the same two tags, so only the parent element distinguishes them. Both
    // parents are added even when they have nothing to hold.
    IXMLDOMNodePtr names = TreeXml::AppendElement(doc, element, TreeXml::tBN);
    SetOptionalText(doc, names, TreeXml::tOn, onName);
    SetOptionalText(doc, names, TreeXml::tOf, offName);
    IXMLDOMNodePtr labels = TreeXml::AppendElement(doc, element, TreeXml::tBL);
    SetOptionalText(doc, labels, TreeXml::tOn, onLabel);
    SetOptionalText(doc, labels, TreeXml::tOf, offLabel);
}
