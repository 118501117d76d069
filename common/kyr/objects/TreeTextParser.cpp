/*
 * Reads the text form of an object tree by recursive descent and fills an ObjList with the objects
 * it describes. ParseTreeText joins a scanner to a parser, whose Run takes the optional revision
 * lines and then record after record. A record is a common head followed by fields in a mostly
 * fixed order; its object is built and inserted only after the last field is read, and member
 * lists may hold whole records, which recurse. The parser looks one token ahead and charges nested
 * levels to a shared stack count. ParseFailed ends a parse and becomes a false result, while
 * NotQuotable passes through to the caller; either way, objects already inserted stay in the list.
 */
#include "kyr/objects/TreeTextParser.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kyr/objects/HYPType.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/LexConfigFile.h"

NotQuotable::NotQuotable() : QOXmsg("Value text not quotable")
{
}

NotQuotable::~NotQuotable() = default;

// Decodes the three escapes backslash-backslash, backslash-quote and backslash-n; the four
// characters a, backslash, n, b become a, line feed, b. A raw line feed, an unknown escape or a
// backslash at the very end throws NotQuotable.
QOString UnescapeValueText(std::string_view piece)
{
    // Without a backslash or a line feed there is nothing to decode and nothing to refuse, so the
    // piece is taken whole.
    if (piece.find_first_of("\\\n") == std::string_view::npos) {
        return QOString(piece);
    }
    std::string text;
    text.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '\n') {
            throw NotQuotable();
        }
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        // Moves on to the character after the backslash. The bound is tested first, so a trailing
        // backslash throws instead of reading past the piece.
        if (++i == piece.size()) {
            throw NotQuotable();
        }
        switch (piece[i]) {
        case '\\':
            text.push_back('\\');
            break;
        case '"':
            text.push_back('"');
            break;
        case 'n':
            text.push_back('\n');
            break;
        default:
            throw NotQuotable();
        }
    }
    return QOString(std::string_view(text));
}

// Each piece is decoded by itself, so an escape cannot span two pieces: a lone backslash ending
// one piece throws even if the next begins with n.
QOString JoinValueText(const std::vector<std::string_view>& pieces)
{
    QOString joined;
    for (std::string_view piece : pieces) {
        joined.Append(UnescapeValueText(piece));
    }
    return joined;
}

namespace
{

constexpr uint32_t CurrentRevision = 1005;
// With 2 entries for the file and 8 for each nested record, 18 nested levels use 146 entries and
// pass; the nineteenth would need 154 and fails. At level 18 even one array log, 5 entries more,
// is too much.
constexpr int StackSize = 150;
// Parser stack entries a nesting level holds while its inner part is read.
constexpr int FileEntries = 2;
constexpr int NestedRecordEntries = 8;
constexpr int NestedValueEntries = 5;
// The position becomes a vector index, so this limit caps an enumeration at 65536 entries whatever
// number the text gives.
constexpr uint32_t MaxEnumerationPosition = 65535;

// The parse ends; any message is already written.
struct ParseFailed
{
};

// A range test: it holds only while the record keywords are numbered without a gap or a stranger
// between these two. RegisterRecord refuses a kind it has no case for.
bool IsRecordKeyword(int token)
{
    return token >= Kwsaved_as_KYR && token <= Kwsaved_as_AddressRegister;
}

// Keeps references to the scanner and the list, so both must outlive it. The Accept, Expect and
// value readers below all go through Peek and Take, which keeps the lookahead consistent.
class TreeTextParser
{
public:
    TreeTextParser(LexConfigFile& scanner, ObjList& list) : scanner_(scanner), list_(list) {}

    bool Run();

private:
    // Holds parser stack entries for the extent of one nesting level.
    class StackEntries
    {
    public:
        // Counts first and tests afterwards. When it throws, its own destructor does not run, but
        // those of the enclosing levels do as the parse unwinds.
        StackEntries(TreeTextParser& parser, int entries) : parser_(parser), entries_(entries)
        {
            parser_.stack_ += entries_;
            if (parser_.stack_ > StackSize) {
                parser_.scanner_.ReportError("Parser stack overflow");
                throw ParseFailed();
            }
        }
        ~StackEntries() { parser_.stack_ -= entries_; }
        StackEntries(const StackEntries&) = delete;
        StackEntries& operator=(const StackEntries&) = delete;

    private:
        TreeTextParser& parser_;
        int entries_;
    };

    // The part every record kind starts with. A null pointer means the field was absent, which
    // differs from present but empty. The record methods release these pointers into the new
    // object; whatever is not released, as for a duplicate, is freed with the Head.
    struct Head
    {
        uint32_t handle = 0;
        uint32_t classId = 0;
        uint32_t parent = 0;
        QOString name;
        std::unique_ptr<QOString> label;
        std::unique_ptr<QOString> comment;
        std::unique_ptr<Descriptors> descriptors;
        std::unique_ptr<SecurityLevels> securityLevels;
    };

    // At most one of valueText and hypValue is set. Both stay null when the value is absent or
    // written as empty braces.
    struct RegisterFields
    {
        std::unique_ptr<QOString> valueText;
        std::unique_ptr<HYPType> hypValue;
        uint32_t time = 0;
    };

    // Asks the scanner for a token only when none is held, so repeated calls return the same token
    // until Take consumes it.
    int Peek()
    {
        if (!haveToken_) {
            token_ = scanner_.NextToken();
            value_ = scanner_.Value();
            haveToken_ = true;
        }
        return token_;
    }
    // Consumes the token without scanning the next one. token_ keeps the old number until the next
    // Peek.
    TreeTokenValue Take()
    {
        Peek();
        haveToken_ = false;
        return value_;
    }
    // The test for optional parts: on a mismatch the token stays in place for the next test.
    bool Accept(int token)
    {
        if (Peek() != token) {
            return false;
        }
        Take();
        return true;
    }
    // Judges by the token last peeked, so callers peek before they call it. For TokOverflow it
    // adds no message of its own.
    [[noreturn]] void SyntaxError()
    {
        if (token_ != TokOverflow) {
            scanner_.ReportError("Syntax error");
        }
        throw ParseFailed();
    }
    void Expect(int token)
    {
        if (Peek() != token) {
            SyntaxError();
        }
        Take();
    }
    void ExpectField(int keyword)
    {
        Expect(keyword);
        Expect('=');
    }
    // Gives the raw 32 bits and ignores the sign mark. A caller that wants a signed number casts:
    // -5 arrives as 4294967291 and becomes -5 again as int32_t.
    uint32_t Integer()
    {
        if (Peek() != TokInteger) {
            SyntaxError();
        }
        return Take().integer;
    }
    // An integer token is refused here; a field that allows both forms, such as the bounds, has to
    // test for TokInteger itself.
    double Floating()
    {
        if (Peek() != TokFloating) {
            SyntaxError();
        }
        return Take().floating;
    }
    // A class may be written by name or by number; both tokens carry the number in the same field.
    uint32_t Class()
    {
        if (Peek() != TokClassName && Peek() != TokInteger) {
            SyntaxError();
        }
        return Take().integer;
    }
    // The view points at the scanner's characters and leaves escapes undecoded; only JoinedTexts
    // decodes them. JoinedTexts also holds earlier views while it peeks further, so a token's
    // characters must outlast the tokens that follow.
    std::string_view RawText()
    {
        if (Peek() != TokText) {
            SyntaxError();
        }
        const TreeTokenValue v = Take();
        return std::string_view(v.text, v.length);
    }
    QOString Intern(std::string_view text);
    QOString* NewText(std::string_view text) { return new QOString(Intern(text)); }
    QOString JoinedTexts();
    CompleteObjectHandle Input();
    std::vector<CompleteObjectHandle>* Inputs();
    QOString* TextOrVoid();

    uint32_t Record();
    void ReadHead(Head& head);
    void ReadRegisterFields(RegisterFields& fields);
    bool Duplicate(uint32_t handle);
    uint32_t ModuleRecord(Head& head, bool manager);
    uint32_t RegisterRecord(Head& head, int kind);
    std::vector<uint32_t>* Members();
    InputClassesList* InputClasses();

    std::unique_ptr<HYPType> TypedValue();
    void ArrayLog(HYPLogArrayRecord& record);
    HYPLogRecord LogRecord();
    void AlarmTable(HYPAlarmTable& table);
    void Schedule(HYPScheduleRecord& schedule);
    void IntegerList(int keyword, size_t minimum, size_t maximum, std::vector<uint32_t>& values);

    LexConfigFile& scanner_;
    ObjList& list_;
    int token_ = TokEnd;
    bool haveToken_ = false;
    TreeTokenValue value_;
    int stack_ = 0;
    std::unordered_map<std::string_view, QOString> interned_;
};

// Gives equal texts one stored string for the length of the parse, which suits descriptors, input
// names and enumeration texts that recur in many records.
QOString TreeTextParser::Intern(std::string_view text)
{
    if (auto it = interned_.find(text); it != interned_.end()) {
        return it->second;
    }
    QOString stored(text);
    // The key is a view of the stored characters, not a copy. It depends on the QOString kept in
    // the map sharing its characters with stored, which goes away on return.
    interned_.emplace(stored.View(), stored);
    return stored;
}

// Adjacent text tokens form one value: "ab" followed by "cd" reads as abcd. A single token, tested
// first, needs no vector.
QOString TreeTextParser::JoinedTexts()
{
    const std::string_view first = RawText();
    if (Peek() != TokText) {
        return UnescapeValueText(first);
    }
    std::vector<std::string_view> pieces{first};
    while (Peek() == TokText) {
        pieces.push_back(RawText());
    }
    return JoinValueText(pieces);
}

// The qualifier is optional; a handle without one gives a handle-only CompleteObjectHandle.
CompleteObjectHandle TreeTextParser::Input()
{
    const uint32_t handle = Integer();
    if (Peek() == TokQualifier) {
        const TreeTokenValue v = Take();
        return CompleteObjectHandle(handle, QOString(v.text, v.length));
    }
    return CompleteObjectHandle(handle);
}

// The caller owns the returned vector. Until the closing brace is seen a unique_ptr holds it, so a
// syntax error midway frees it.
std::vector<CompleteObjectHandle>* TreeTextParser::Inputs()
{
    Expect('{');
    auto inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
    while (Peek() == TokInteger) {
        inputs->push_back(Input());
    }
    Expect('}');
    return inputs.release();
}

// Null stands for the keyword void and differs from an empty text. The caller owns the result.
QOString* TreeTextParser::TextOrVoid()
{
    if (Accept(Kwvoid)) {
        return nullptr;
    }
    return NewText(RawText());
}

// Returns true when the text was read to its end, even if warnings or duplicate messages were
// written on the way.
bool TreeTextParser::Run()
{
    try {
        StackEntries file(*this, FileEntries);
        bool revision = false;
        if (Accept(Kwtree_revision)) {
            Expect('=');
            list_.SetTreeRevision(QOString(RawText()));
            // A tree revision must be followed directly by REVISION, although either line may be
            // left out when the tree revision is absent.
            if (Peek() != KwREVISION) {
                SyntaxError();
            }
        }
        if (Accept(KwREVISION)) {
            Expect('=');
            const uint32_t number = Integer();
            // Another revision number only draws a warning; reading goes on with the same grammar.
            if (number != CurrentRevision) {
                scanner_.ReportError("\nDAT PARSER WARNING: Wrong revision, got %lu, expected %lu.\n",
                                     static_cast<unsigned long>(number), static_cast<unsigned long>(CurrentRevision));
            }
            revision = true;
        }
        // At least one record is required, so an empty text is a syntax error.
        if (!IsRecordKeyword(Peek())) {
            SyntaxError();
        }
        while (IsRecordKeyword(Peek())) {
            Record();
        }
        // An end marker finishes the tree as well as the end of input does; nothing after it is
        // looked at.
        if (Peek() != TokEnd && Peek() != TokEndMarker) {
            SyntaxError();
        }
        // Reached only after all records were read, so a text that fails earlier never gets this
        // warning.
        if (!revision) {
            scanner_.ReportError("\nDAT PARSER WARNING: No revision number in file\n");
        }
        return true;
    } catch (const ParseFailed&) {
        return false;
    }
}

// Handle, class, parent and name are required in this order. The optional fields after them may
// come in any order, and a repeated one replaces the earlier value. The first other token ends the
// head and stays unread for the record method.
void TreeTextParser::ReadHead(Head& head)
{
    head.handle = Integer();
    ExpectField(Kwclassid);
    head.classId = Class();
    ExpectField(Kwparent);
    head.parent = Integer();
    ExpectField(Kwname);
    head.name = QOString(RawText());
    for (;;) {
        switch (Peek()) {
        case Kwlabel:
            Take();
            Expect('=');
            head.label = std::make_unique<QOString>(RawText());
            break;
        case Kwcomment:
            Take();
            Expect('=');
            head.comment = std::make_unique<QOString>(RawText());
            break;
        case Kwdescriptors: {
            Take();
            Expect('=');
            Expect('{');
            auto descriptors = std::make_unique<Descriptors>();
            for (;;) {
                if (Peek() == TokText) {
                    descriptors->push_back(Intern(RawText()));
                } else if (Peek() == TokInteger) {
                    // A number is kept as its decimal text, 12 as "12". Intern copies the
                    // characters, so the temporary string may end with the statement.
                    descriptors->push_back(Intern(std::to_string(Take().integer)));
                } else {
                    break;
                }
            }
            Expect('}');
            head.descriptors = std::move(descriptors);
            break;
        }
        case Kwsecuritylevels: {
            Take();
            Expect('=');
            Expect('{');
            auto levels = std::make_unique<SecurityLevels>();
            while (Peek() == TokMethod || Peek() == TokInteger) {
                // The method is read in a statement of its own because the order in which call
                // arguments are evaluated is not fixed; the level has to be the second token.
                const uint32_t method = Take().integer;
                levels->Set(method, Integer());
            }
            Expect('}');
            head.securityLevels = std::move(levels);
            break;
        }
        default:
            return;
        }
    }
}

// Reports a handle that is already in the list but does not stop the parse: the first definition
// stays. Callers ask only after the record's last field, so that the parser then stands at
// whatever follows the record.
bool TreeTextParser::Duplicate(uint32_t handle)
{
    if (list_.Find(handle) == nullptr) {
        return false;
    }
    scanner_.ReportError("\nDuplicate definition for handle: %d\n", static_cast<int>(handle));
    return true;
}

// Returns the record's handle even when it was a duplicate, so a member list still refers to the
// object that was defined first.
uint32_t TreeTextParser::Record()
{
    const int kind = Peek();
    Take();
    Head head;
    ReadHead(head);
    // A plain object has no fields beyond the head.
    if (kind == Kwsaved_as_KYR) {
        if (!Duplicate(head.handle)) {
            list_.Insert(head.handle, new KYRObj(head.handle, head.classId, head.parent, head.name,
                                                 head.label.release(), head.comment.release(),
                                                 head.descriptors.release(), &list_, head.securityLevels.release()));
        }
        return head.handle;
    }
    if (kind == Kwsaved_as_Module || kind == Kwsaved_as_Manager) {
        return ModuleRecord(head, kind == Kwsaved_as_Manager);
    }
    return RegisterRecord(head, kind);
}

// A member is either a bare handle or a whole record, which is inserted into the list and counts
// by its handle: 12 followed by a record with handle 30 gives {12, 30}. Nested objects are thus
// inserted before the module that contains them. The caller owns the vector.
std::vector<uint32_t>* TreeTextParser::Members()
{
    Expect('{');
    auto members = std::make_unique<std::vector<uint32_t>>();
    for (;;) {
        if (Peek() == TokInteger) {
            members->push_back(Take().integer);
        } else if (IsRecordKeyword(Peek())) {
            // Held for this one member only, so the count grows with depth and not with the number
            // of siblings.
            StackEntries nested(*this, NestedRecordEntries);
            members->push_back(Record());
        } else {
            break;
        }
    }
    Expect('}');
    return members.release();
}

// Each inner brace group becomes one flat row: range start, range end, input type, then the class
// numbers. The caller owns the returned list.
InputClassesList* TreeTextParser::InputClasses()
{
    Expect('{');
    auto list = std::make_unique<InputClassesList>();
    while (Accept('{')) {
        std::vector<uint32_t> values;
        bool range = false;
        if (Accept(Kwstart_range)) {
            Expect('=');
            values.push_back(Integer());
            ExpectField(Kwend_range);
            values.push_back(Integer());
            ExpectField(Kwinput_type);
            const int type = Peek();
            // The type is stored as its distance from the first type keyword, so these keywords
            // must stay numbered in sequence, with Kwpre_programmed giving 0.
            if (type < Kwpre_programmed || type > Kwextended_only) {
                SyntaxError();
            }
            Take();
            values.push_back(static_cast<uint32_t>(type - Kwpre_programmed));
            range = true;
        }
        while (Peek() == TokClassName || Peek() == TokInteger) {
            values.push_back(Take().integer);
        }
        Expect('}');
        // A group without a range gets one of 1 to 1 put in front. Classes 10 and 11 give {1, 1,
        // InputLocalOnly, 10, 11}; an empty group gives {1, 1, InputPreProgrammed}. The type is
        // chosen before the insertion, while an empty row can still be recognised.
        if (!range) {
            const uint32_t type = values.empty() ? InputPreProgrammed : InputLocalOnly;
            values.insert(values.begin(), {1, 1, type});
        }
        list->Append(std::move(values));
    }
    Expect('}');
    return list.release();
}

// Reads modules and managers, whose fields agree up to the input classes. The fields come in a
// fixed order; the setup count and the state are required. Everything is held in unique_ptrs until
// the object is made, so a failure in a later field frees the earlier ones.
uint32_t TreeTextParser::ModuleRecord(Head& head, bool manager)
{
    std::unique_ptr<std::vector<CompleteObjectHandle>> inputs;
    std::unique_ptr<std::vector<uint32_t>> outputs;
    std::unique_ptr<std::vector<uint32_t>> setups;
    std::unique_ptr<QOString> updatePeriod;
    std::unique_ptr<std::vector<QOString>> inputNames;
    std::unique_ptr<InputClassesList> inputClasses;
    uint32_t updateCount = 0;
    uint32_t managedClass = 0;
    uint32_t aggregate = 0;

    if (Accept(Kwinputs)) {
        Expect('=');
        inputs.reset(Inputs());
    }
    if (Accept(Kwoutputs)) {
        Expect('=');
        outputs.reset(Members());
    }
    if (Accept(Kwsetups)) {
        Expect('=');
        setups.reset(Members());
    }
    ExpectField(Kwsetupcount);
    const uint32_t setupCount = Integer();
    if (Accept(Kwupdatecount)) {
        Expect('=');
        updateCount = Integer();
    }
    if (Accept(Kwupdate_period)) {
        Expect('=');
        updatePeriod.reset(NewText(RawText()));
    }
    ExpectField(Kwstate);
    const bool state = Integer() != 0;
    if (Accept(Kwinputnames)) {
        Expect('=');
        Expect('{');
        inputNames = std::make_unique<std::vector<QOString>>();
        for (;;) {
            if (Peek() == TokText) {
                inputNames->push_back(Intern(RawText()));
            } else if (Peek() == TokInteger) {
                inputNames->push_back(Intern(std::to_string(Take().integer)));
            } else {
                break;
            }
        }
        Expect('}');
    }
    // Managed class and input classes may come in either order, each at most once. A repeat is not
    // accepted here and so meets whatever the grammar expects next, which makes it a syntax error.
    bool seenManaged = false;
    bool seenClasses = false;
    for (;;) {
        if (!seenManaged && Accept(Kwmanagedclass)) {
            Expect('=');
            managedClass = Class();
            seenManaged = true;
        } else if (!seenClasses && Accept(Kwinputclasses)) {
            Expect('=');
            inputClasses.reset(InputClasses());
            seenClasses = true;
        } else {
            break;
        }
    }
    // A plain module may carry a managed class in the text, but only ManagerObj receives it.
    if (!manager) {
        if (!Duplicate(head.handle)) {
            list_.Insert(head.handle,
                         new ModuleObj(head.handle, head.classId, head.parent, head.name, head.label.release(),
                                       head.comment.release(), head.descriptors.release(), &list_,
                                       head.securityLevels.release(), state, setupCount, updateCount,
                                       updatePeriod.release(), inputClasses.release(), inputs.release(),
                                       outputs.release(), setups.release(), inputNames.release()));
        }
        return head.handle;
    }
    if (Accept(Kwaggregate_setup_counter)) {
        Expect('=');
        aggregate = Integer();
    }
    ExpectField(Kwcollective_state);
    // The collective state is signed: -1 is read as 4294967295 and the cast restores it.
    const int32_t collective = static_cast<int32_t>(Integer());
    ExpectField(Kwcapacity);
    const uint32_t capacity = Integer();
    if (!Duplicate(head.handle)) {
        list_.Insert(head.handle,
                     new ManagerObj(head.handle, head.classId, head.parent, head.name, head.label.release(),
                                    head.comment.release(), head.descriptors.release(), &list_,
                                    head.securityLevels.release(), state, setupCount, updateCount,
                                    updatePeriod.release(), inputClasses.release(), inputs.release(), outputs.release(),
                                    setups.release(), inputNames.release(), managedClass, aggregate, capacity,
                                    collective));
    }
    return head.handle;
}

// Value and time are both optional, but in this order; a missing time leaves 0. A braced value is
// typed, any other is one or more joined texts.
void TreeTextParser::ReadRegisterFields(RegisterFields& fields)
{
    if (Accept(Kwvalue)) {
        Expect('=');
        if (Accept('{')) {
            // Empty braces are accepted and leave both value fields null, as if no value had been
            // given.
            if (!Accept('}')) {
                fields.hypValue = TypedValue();
                Expect('}');
            }
        } else {
            fields.valueText = std::make_unique<QOString>(JoinedTexts());
        }
    }
    if (Accept(Kwtime)) {
        Expect('=');
        fields.time = Integer();
    }
}

// Reads the fields that all registers share, then those of the given kind, and only then tests for
// a duplicate. For a duplicate, made stays null and nothing is inserted.
uint32_t TreeTextParser::RegisterRecord(Head& head, int kind)
{
    RegisterFields f;
    ReadRegisterFields(f);
    KYRObj* made = nullptr;
    switch (kind) {
    case Kwsaved_as_Register:
        if (!Duplicate(head.handle)) {
            made = new RegisterObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                   head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                                   head.securityLevels.release(), f.time, f.hypValue.release());
        }
        break;
    case Kwsaved_as_CalendarRegister: {
        std::unique_ptr<QOString> calendar, profile, names, labels;
        if (Accept(Kwcalendar_value)) {
            Expect('=');
            calendar = std::make_unique<QOString>(JoinedTexts());
        }
        if (Accept(Kwprofile_value)) {
            Expect('=');
            profile = std::make_unique<QOString>(JoinedTexts());
        }
        if (Accept(Kwprofile_names)) {
            Expect('=');
            names = std::make_unique<QOString>(JoinedTexts());
        }
        if (Accept(Kwprofile_labels)) {
            Expect('=');
            labels = std::make_unique<QOString>(JoinedTexts());
        }
        ExpectField(Kwactivity_depth);
        const uint32_t activityDepth = Integer();
        if (!Duplicate(head.handle)) {
            // The text gives profile names before profile labels, whereas the constructor takes
            // labels before names. Both are QOString pointers, so the compiler would not notice a
            // swap.
            made = new CalendarObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                   head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                                   head.securityLevels.release(), f.time, f.hypValue.release(), activityDepth,
                                   calendar.release(), profile.release(), labels.release(), names.release());
        }
        break;
    }
    // The three kinds build on each other: all have depth and rollover, the two logs add a
    // position, and the event log adds an alarm rollover.
    case Kwsaved_as_ArrayRegister:
    case Kwsaved_as_LogRegister:
    case Kwsaved_as_EventLogRegister: {
        ExpectField(Kwdepth);
        const uint32_t depth = Integer();
        ExpectField(Kwrollover);
        const uint32_t rollover = Integer();
        uint32_t position = 0;
        uint32_t alarmRollover = 0;
        if (kind != Kwsaved_as_ArrayRegister) {
            ExpectField(Kwposition);
            position = Integer();
        }
        if (kind == Kwsaved_as_EventLogRegister) {
            ExpectField(Kwalarm_rollover);
            alarmRollover = Integer();
        }
        if (Duplicate(head.handle)) {
            break;
        }
        if (kind == Kwsaved_as_ArrayRegister) {
            made = new ArrayRegisterObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                        head.label.release(), head.comment.release(), head.descriptors.release(),
                                        &list_, head.securityLevels.release(), f.time, f.hypValue.release(), depth,
                                        rollover);
        } else if (kind == Kwsaved_as_LogRegister) {
            made = new LogRegisterObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                      head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                                      head.securityLevels.release(), f.time, f.hypValue.release(), depth, rollover,
                                      position);
        } else {
            made = new EventLogRegisterObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                           head.label.release(), head.comment.release(), head.descriptors.release(),
                                           &list_, head.securityLevels.release(), f.time, f.hypValue.release(), depth,
                                           rollover, position, alarmRollover);
        }
        break;
    }
    case Kwsaved_as_NumericBoundedRegister: {
        // Stays null when the options are absent and is empty for empty braces; otherwise it holds
        // exactly two numbers, each an integer or a floating one.
        std::unique_ptr<std::vector<double>> bounds;
        if (Accept(Kwboundsoptions)) {
            Expect('=');
            Expect('{');
            bounds = std::make_unique<std::vector<double>>();
            if (!Accept('}')) {
                for (int k = 0; k < 2; ++k) {
                    if (Peek() == TokInteger) {
                        // A negative integer keeps its sign.
                        const TreeTokenValue v = Take();
                        // The sign mark decides how the 32 bits are read: -5 is held as 4294967291
                        // and becomes -5.0, while an unmarked 4000000000 stays 4000000000.0 and
                        // does not turn negative.
                        bounds->push_back(v.negative ? static_cast<double>(static_cast<int32_t>(v.integer))
                                                     : static_cast<double>(v.integer));
                    } else {
                        bounds->push_back(Floating());
                    }
                }
                Expect('}');
            }
        }
        if (!Duplicate(head.handle)) {
            made = new BoundedObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                  head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                                  head.securityLevels.release(), f.time, f.hypValue.release(), bounds.release());
        }
        break;
    }
    case Kwsaved_as_EnumeratedRegister: {
        std::unique_ptr<Enumerations> enumerations;
        if (Accept(Kwenumoptions)) {
            Expect('=');
            Expect('{');
            enumerations = std::make_unique<Enumerations>();
            while (Peek() == TokText) {
                const QOString text = Intern(RawText());
                Expect('=');
                const uint32_t position = Integer();
                // Tested before the vector grows. This ends the parse without writing a message.
                if (position > MaxEnumerationPosition) {
                    throw ParseFailed();
                }
                // Positions may come in any order and leave gaps: texts at 0 and 3 give a size of
                // 4, with 1 and 2 as resize made them. A repeated position takes the later text.
                if (enumerations->size() <= position) {
                    enumerations->resize(size_t(position) + 1);
                }
                (*enumerations)[position] = text;
                // The comma between entries is optional, but once written it must be followed by
                // another text.
                if (Accept(',') && Peek() != TokText) {
                    SyntaxError();
                }
            }
            Expect('}');
        }
        if (!Duplicate(head.handle)) {
            made = new EnumObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                               head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                               head.securityLevels.release(), f.time, f.hypValue.release(), enumerations.release());
        }
        break;
    }
    case Kwsaved_as_BooleanRegister: {
        ExpectField(Kwboolnames);
        Expect('{');
        std::unique_ptr<QOString> onName(TextOrVoid());
        std::unique_ptr<QOString> offName(TextOrVoid());
        Expect('}');
        ExpectField(Kwbooloptions);
        Expect('{');
        std::unique_ptr<QOString> onLabel(TextOrVoid());
        std::unique_ptr<QOString> offLabel(TextOrVoid());
        Expect('}');
        if (!Duplicate(head.handle)) {
            // The text lists the two names before the two options, but the constructor takes the
            // option labels first. All four are QOString pointers, so their order here needs care.
            made = new BoolObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                               head.label.release(), head.comment.release(), head.descriptors.release(), &list_,
                               head.securityLevels.release(), f.time, f.hypValue.release(), onLabel.release(),
                               offLabel.release(), onName.release(), offName.release());
        }
        break;
    }
    case Kwsaved_as_AddressRegister: {
        // Null when the field is absent, an empty vector for empty braces.
        std::unique_ptr<std::vector<uint32_t>> allowed;
        if (Accept(Kwallowedclasses)) {
            Expect('=');
            Expect('{');
            allowed = std::make_unique<std::vector<uint32_t>>();
            while (Peek() == TokClassName || Peek() == TokInteger) {
                allowed->push_back(Take().integer);
            }
            Expect('}');
        }
        if (!Duplicate(head.handle)) {
            made = new AddressRegisterObj(head.handle, head.classId, head.parent, head.name, f.valueText.release(),
                                          head.label.release(), head.comment.release(), head.descriptors.release(),
                                          &list_, head.securityLevels.release(), f.time, f.hypValue.release(),
                                          allowed.release());
        }
        break;
    }
    default:
        SyntaxError();
    }
    if (made != nullptr) {
        list_.Insert(head.handle, made);
    }
    return head.handle;
}

// The first token after an optional unavailable mark selects the kind. An unavailable value is
// still read in full and keeps its kind and content. Log records hold values of this same form, so
// the method can be re-entered through ArrayLog and LogRecord.
std::unique_ptr<HYPType> TreeTextParser::TypedValue()
{
    const bool available = !Accept(TokUnavailable);
    std::unique_ptr<HYPType> value;
    const int form = Peek();
    switch (form) {
    case Kwvoid:
        Take();
        value = std::make_unique<HYPType>(HYPType::KindVoid);
        break;
    case KwP:
    case KwU:
        Take();
        value = std::make_unique<HYPType>(form == KwP ? HYPType::KindPointer : HYPType::KindUnsigned);
        value->SetNumber(Integer());
        break;
    case KwS:
        Take();
        value = std::make_unique<HYPType>(HYPType::KindSigned);
        // The 32 bits are taken as signed here, while the P and U forms above keep them unsigned.
        value->SetSignedNumber(static_cast<int32_t>(Integer()));
        break;
    case Kwtrue:
    case Kwfalse:
        Take();
        value = std::make_unique<HYPType>(HYPType::KindBoolean);
        value->SetBoolean(form == Kwtrue);
        break;
    case KwF: {
        Take();
        value = std::make_unique<HYPType>(HYPType::KindFloat);
        double d = Floating();
        // Narrowing a double beyond the float range is undefined; it saturates.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
            // The sign is kept: 1e39 becomes positive infinity and -1e39 negative infinity.
            // Infinities and NaN fail the isfinite test and are passed on as they are.
            d = std::copysign(HUGE_VAL, d);
        }
        value->SetFloat(static_cast<float>(d));
        break;
    }
    case KwD:
    case KwL:
        Take();
        value = std::make_unique<HYPType>(form == KwD ? HYPType::KindDouble : HYPType::KindLongDouble);
        value->SetDouble(Floating());
        break;
    case TokText:
        value = std::make_unique<HYPType>(HYPType::KindString);
        *value->String() = QOString(RawText());
        break;
    case KwEvent: {
        Take();
        value = std::make_unique<HYPType>(HYPType::KindEvent);
        HYPEventRecord& event = *value->Event();
        Expect('{');
        // The casts keep the low 8 bits, so 300 would be stored as 44.
        event.firstByte = static_cast<uint8_t>(Integer());
        event.secondByte = static_cast<uint8_t>(Integer());
        event.firstHandle = Input();
        event.firstText = QOString(RawText());
        event.secondHandle = Input();
        event.secondText = QOString(RawText());
        Expect('}');
        break;
    }
    case KwArrayLogRecord:
        value = std::make_unique<HYPType>(HYPType::KindLogArray);
        // The keyword is not taken here, because ArrayLog expects it itself; the same holds for
        // Schedule below.
        ArrayLog(*value->LogArray());
        break;
    case KwEventLog: {
        // The array log inside and each of its log records charge their own entries too, so an
        // event log with records needs 15 free entries.
        StackEntries nested(*this, NestedValueEntries);
        Take();
        value = std::make_unique<HYPType>(HYPType::KindEventLog);
        Expect('{');
        ArrayLog(value->EventLog()->logArray);
        AlarmTable(value->EventLog()->alarms);
        Expect('}');
        break;
    }
    case KwSchedule:
        value = std::make_unique<HYPType>(HYPType::KindSchedule);
        Schedule(*value->Schedule());
        break;
    case KwHandleArray:
        Take();
        value = std::make_unique<HYPType>(HYPType::KindHandleArray);
        {
            // Inputs hands over a heap vector; its content is moved into the value and the emptied
            // vector is freed at the end of the block.
            std::unique_ptr<std::vector<CompleteObjectHandle>> inputs(Inputs());
            *value->HandleArray() = std::move(*inputs);
        }
        break;
    default:
        SyntaxError();
    }
    // Set once after the switch, so the mark applies to every kind.
    value->SetAvailable(available);
    return value;
}

// Used for a value of its own and inside an event log, so it takes the keyword itself. The record
// must come in with no log records, as new ones are appended.
void TreeTextParser::ArrayLog(HYPLogArrayRecord& record)
{
    StackEntries nested(*this, NestedValueEntries);
    Expect(KwArrayLogRecord);
    Expect('{');
    const uint32_t first = Integer();
    const uint32_t second = Integer();
    const uint32_t third = Integer();
    record.SetFirst(first);
    record.second = second;
    record.third = third;
    while (Peek() == KwLogRecord) {
        record.records.push_back(LogRecord());
    }
    Expect('}');
}

// Values may again be array logs. Each such round costs 10 entries, so in a top-level record 14
// rounds use 142 and the log record of the fifteenth, at 152, ends the parse.
HYPLogRecord TreeTextParser::LogRecord()
{
    StackEntries nested(*this, NestedValueEntries);
    Expect(KwLogRecord);
    Expect('{');
    HYPLogRecord record;
    record.recordNumber = Integer();
    record.time = static_cast<int32_t>(Integer());
    // This cannot run on at the end of input: TypedValue refuses any token that does not start a
    // value.
    while (Peek() != '}') {
        std::unique_ptr<HYPType> value = TypedValue();
        record.values.push_back(*value);
    }
    Take();
    return record;
}

// Reads alarms until something else comes; an empty table is valid. The byte fields keep only the
// low 8 bits of their numbers.
void TreeTextParser::AlarmTable(HYPAlarmTable& table)
{
    Expect(KwAlarmTable);
    Expect('{');
    while (Accept(KwAlarm)) {
        Expect('{');
        HYPAlarmRecord alarm;
        alarm.handle = Input();
        alarm.firstByte = static_cast<uint8_t>(Integer());
        alarm.number = Integer();
        alarm.secondByte = static_cast<uint8_t>(Integer());
        Expect('}');
        table.Insert(alarm);
    }
    Expect('}');
}

// The vector must be empty on entry, since its size is measured against both limits. Too few
// numbers are a syntax error; one too many ends the parse without a message.
void TreeTextParser::IntegerList(int keyword, size_t minimum, size_t maximum, std::vector<uint32_t>& values)
{
    Expect(keyword);
    Expect('{');
    while (Peek() == TokInteger) {
        if (values.size() == maximum) {
            throw ParseFailed();
        }
        values.push_back(Take().integer);
    }
    if (values.size() < minimum) {
        SyntaxError();
    }
    Expect('}');
}

// All parts are required and come in this order, though the activities may be an empty list. The
// target is assigned only once everything has been read, so a failure leaves it unchanged.
void TreeTextParser::Schedule(HYPScheduleRecord& schedule)
{
    Expect(KwSchedule);
    Expect('{');
    Expect(KwStartDate);
    Expect('{');
    const uint32_t year = Integer();
    const uint32_t month = Integer();
    const uint32_t day = Integer();
    Expect('}');
    std::vector<uint32_t> calendar, profiles, activities;
    IntegerList(KwCalendar, 1, HYPScheduleRecord::CalendarEntries, calendar);
    IntegerList(KwProfiles, 1, HYPScheduleRecord::ProfileEntries, profiles);
    IntegerList(KwActivities, 0, HYPScheduleRecord::MaxActivities, activities);
    Expect(Kwprofile_labels);
    Expect('{');
    std::vector<QOString> labels;
    while (Peek() == TokText) {
        // At least one label is needed and LabelEntries is the most; a further one ends the parse
        // without a message.
        if (labels.size() == HYPScheduleRecord::LabelEntries) {
            throw ParseFailed();
        }
        labels.push_back(QOString(RawText()));
    }
    if (labels.empty()) {
        SyntaxError();
    }
    Expect('}');
    Expect('}');
    schedule = HYPScheduleRecord(year, month, day, calendar, profiles, labels, activities);
}

} // namespace

// Scanner and parser live for one call, so lookahead, stack count and interned texts start afresh
// each time. The scanner is declared first because the parser refers to it.
bool ParseTreeText(std::istream& input, std::ostream& messages, ObjList& list)
{
    LexConfigFile scanner(input, messages);
    TreeTextParser parser(scanner, list);
    return parser.Run();
}
