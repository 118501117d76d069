// Value texts read back into typed values: the token rules, the grammar's forms, the
// reports on standard error, the limits and the round trip of printed values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "kyr/typescpp/ValueWriteBuffer.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "testing/StderrCapture.h"

namespace
{

// Holds the outcome of one Parse call. The value is a plain pointer made with the fixture's arena,
// and no test deletes it.
struct Parsed
{
    PICType* value;
    // Everything written to standard error during the parse, line ends included. An empty string
    // therefore means that the text was read without a report.
    std::string errors;
};

class ValueTextParserTest : public ::testing::Test
{
protected:
    // Copies the text into a QOString, starts the capture and only then parses, because reports
    // written before the capture exists would be missed. The captured text is read while the
    // capture is still alive. The source is a local that is gone once Parse returns, so a value
    // pointing into it would dangle in the checks that follow.
    Parsed Parse(const std::string& text)
    {
        const QOString source(std::string_view{text});
        testing::StderrCapture capture;
        PICType* value = ParseValueText(&source, blob_);
        return {value, capture.Text()};
    }

    // The characters of a Char08Array, its zero included.
    static std::string Characters(const PICType* value)
    {
        // A dynamic_cast of a null pointer gives null, so a missing value and a value of another
        // class both end in the marker text. The comparison then fails with a readable message
        // instead of crashing.
        const auto* array = dynamic_cast<const Char08Array*>(value);
        if (array == nullptr) {
            return "<not a Char08Array>";
        }
        std::string text;
        // The loop runs by the element count and does not stop at a zero character, so the closing
        // zero lands in the result and can be checked.
        for (uint32_t i = 0; i < array->Count(); ++i) {
            text += static_cast<char>(array->Element(i));
        }
        return text;
    }

    // Must stay declared before blob_: members are initialized in declaration order, and blob_
    // takes its pointer from owner_. Googletest builds a new fixture for each test, so no arena is
    // shared between tests.
    std::unique_ptr<RegisteredMemoryBlob> owner_ = std::make_unique<RegisteredMemoryBlob>();
    RegisteredMemoryBlob* blob_ = owner_.get();
};

// Gives the form that Characters returns for a string value: "why" becomes four characters, the
// last one zero. The zero is added as a std::string of length one because appending the literal
// "\0" would be read as an empty C string and add nothing.
std::string Z(const std::string& text)
{
    return text + std::string(1, '\0');
}

using Expected = std::function<PICType*(RegisteredMemoryBlob*)>;

// One row of the edge table. The expected value is a function, not a pointer, so that each row
// builds its value in the arena of the running fixture at the moment of the comparison.
struct EdgeCase
{
    const char* name;
    std::string text;
    const char* typeName;
    Expected expected;
    // The complete expected report, compared character for character, with the line number in
    // front and the line ends at the back.
    const char* errors;
};

// Shortens the most frequent construction in the tables. The arena is passed twice, once to
// operator new and once to the constructor. Its place among the constructor arguments differs by
// class: UnsignedType and Float32Type take it last, Float64Type and Float80Type first.
PICType* U(RegisteredMemoryBlob* b, uint32_t n)
{
    return new (b) UnsignedType(n, b);
}

TEST_F(ValueTextParserTest, EdgeListGivesClassValueAndReports)
{
    const EdgeCase cases[] = {
        {"unsigned after indent", "\n\t7u", "UnsignedType", [](auto* b) { return U(b, 7); }, ""},
        {"double after indent", "\n\t1.5000000000000000", "Float64Type",
         [](auto* b) { return new (b) Float64Type(b, 1.5); }, ""},
        {"true after indent", "\n\ttrue", "BooleanType", [](auto* b) { return new (b) BooleanType(1, b); }, ""},
        {"negative", "-5", "SignedType", [](auto* b) { return new (b) SignedType(-5, b); }, ""},
        {"hexadecimal", "0x10", "UnsignedType", [](auto* b) { return U(b, 16); }, ""},
        {"octal", "017", "UnsignedType", [](auto* b) { return U(b, 15); }, ""},
        {"octal stops at 9", "09", "UnsignedType", [](auto* b) { return U(b, 0); }, ""},
        {"negative octal", "-010", "SignedType", [](auto* b) { return new (b) SignedType(-8, b); }, ""},
        {"too big clamps", "99999999999", "UnsignedType", [](auto* b) { return U(b, 4294967295u); }, ""},
        {"too small clamps", "-99999999999", "SignedType", [](auto* b) { return new (b) SignedType(INT32_MIN, b); },
         ""},
        {"void", "void", "VoidType", [](auto* b) { return new (b) VoidType(b); }, ""},
        {"printed delta", "\n\t", "Char08Array", [](auto* b) { return MakeStringValue(b, "\n\t"); },
         "2: Syntax error\n"},
        {"blank then double", " 1.5", "Char08Array", [](auto* b) { return MakeStringValue(b, " 1.5"); },
         "1: Syntax error\n"},
        {"unknown method", "5 NoSuchMethod 7", "Char08Array",
         [](auto* b) { return MakeStringValue(b, "5 NoSuchMethod 7"); }, "1: Invalid method.\n\n"},
        {"method zero", "5 (int32) 0 7", "Char08Array", [](auto* b) { return MakeStringValue(b, "5 (int32) 0 7"); },
         "1: Invalid method.\n\n"},
        {"value then junk", "true false", "BooleanType", [](auto* b) { return new (b) BooleanType(1, b); },
         "1: Syntax error\n"},
        {"uint8 does not narrow", "(uint8) 300", "UnsignedType", [](auto* b) { return U(b, 300); }, ""},
        {"char8 keeps low byte", "(char8) 200", "CharType", [](auto* b) { return new (b) CharType(4294967240u, b); },
         ""},
        {"char literal keeps backslash", "'\\n'", "CharType", [](auto* b) { return new (b) CharType(92, b); }, ""},
        {"empty unsigned array", "UnsignedArrayType { }", "Uint32Array",
         [](auto* b) { return MakeUnsignedArray({}, b); }, ""},
        {"unsigned array on lines", "UnsignedArrayType\n{\n1u\n2u\n}", "Uint32Array",
         [](auto* b) {
             // The elements 1u and 2u stand on lines of their own, so the line breaks inside the
             // braces must work as separators just as blanks do.
             return MakeUnsignedArray({1, 2}, b);
         },
         ""},
        {"empty text", "", "Char08Array", [](auto* b) { return MakeStringValue(b, ""); }, "1: Syntax error\n"},
        {"handle at node", "0x1a@a.b", "ExtendedHandleType",
         [](auto* b) { return new (b) ExtendedHandleType(0x1a, "a.b", b); }, ""},
        {"handle node stops at blank", "0x1a@a.b c", "ExtendedHandleType",
         [](auto* b) { return new (b) ExtendedHandleType(0x1a, "a.b", b); }, ""},
        {"infinite cast is zero", "(uint32) 1e999", "UnsignedType", [](auto* b) { return U(b, 0); }, ""},
        {"float80 builds a double", "(float80)\n2.5", "Float64Type",
         [](auto* b) { return new (b) Float64Type(b, 2.5); }, ""},
        {"cast on one line is a dotted word", "(float64) 2.5", "Char08Array",
         [](auto* b) { return MakeStringValue(b, "(float64) 2.5"); }, "1: Syntax error\n"},
        {"float short", "2.5f", "Float32Type", [](auto* b) { return new (b) Float32Type(2.5f, b); }, ""},
        {"keyword run is an identifier", "trueX", "Char08Array", [](auto* b) { return MakeStringValue(b, "trueX"); },
         "1: Syntax error\n"},
        {"comment skipped", "# note\n5u", "UnsignedType", [](auto* b) { return U(b, 5); }, ""},
        {"string literal keeps escapes", "\"a\\\"b\"", "Char08Array",
         [](auto* b) { return MakeStringValue(b, "a\\\"b"); }, ""},
        {"empty string literal", "\"\"", "Char08Array", [](auto* b) { return MakeStringValue(b, ""); }, ""},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = Parse(c.text);
        // Stops the whole test on null, since the next lines dereference the value. The checks
        // after it are EXPECT, so one wrong row does not hide the rows that follow.
        ASSERT_NE(parsed.value, nullptr);
        // The class needs a check of its own because Equals can hold across classes: the
        // round-trip tests expect a SignedType of 42 to equal the UnsignedType it is read back as.
        EXPECT_EQ(std::string(parsed.value->TypeName().View()), c.typeName);
        EXPECT_TRUE(parsed.value->Equals(*c.expected(blob_)));
        EXPECT_EQ(parsed.errors, c.errors);
    }
}

// Looks at the characters themselves instead of relying on Equals, so a lost leading blank or a
// missing closing zero shows up. "5 }" belongs here although 5 alone is a value: the brace after
// it turns the whole text into a string.
TEST_F(ValueTextParserTest, UnparsableTextIsTheWholeTextWithItsZero)
{
    const struct
    {
        std::string text;
        const char* errors;
    } cases[] = {
        {"\n\t", "2: Syntax error\n"},  {" 1.5", "1: Syntax error\n"},
        {"5 }", "1: Syntax error\n"},   {"RealType { 1u }", "1: Syntax error\n"},
        {"a = b", "1: Syntax error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed = Parse(c.text);
        EXPECT_EQ(Characters(parsed.value), Z(c.text));
        EXPECT_EQ(parsed.errors, c.errors);
    }
}

// Calls ParseValueText directly because Parse supplies both arguments. The text "5u" is readable,
// so in the second call the null result comes from the missing arena alone.
TEST_F(ValueTextParserTest, NullTextOrArenaGivesNull)
{
    const QOString text("5u");
    EXPECT_EQ(ParseValueText(nullptr, blob_), nullptr);
    EXPECT_EQ(ParseValueText(&text, nullptr), nullptr);
}

TEST_F(ValueTextParserTest, StatementsTakeNumbersOrMethodNames)
{
    // All five texts mean handle 5, method 21 and argument 7. The name is matched in whatever case
    // it is written, 0x15 is 16+5 = 21, a cast may stand in front of the handle, and the argument
    // may carry the suffix u or not.
    const char* texts[] = {"5 21 7", "5 Register_read_value 7", "5 REGISTER_READ_VALUE 7", "5 register_Read_Value 7",
                           "(uint32) 5 0x15 7u"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Parsed parsed = Parse(text);
        const auto* statement = dynamic_cast<const Statement*>(parsed.value);
        // Null here means that the text was read as another class, such as the string a failed
        // parse gives. The assertion ends the test before the pointer is used.
        ASSERT_NE(statement, nullptr);
        EXPECT_EQ(statement->Handle(), 5u);
        EXPECT_EQ(statement->Invocation()->Method(), 21u);
        EXPECT_TRUE(statement->Invocation()->Argument()->Equals(*U(blob_, 7)));
        EXPECT_EQ(parsed.errors, "");
    }
    // Braces without a class name in the argument's place make a container. Its items are
    // separated by blanks, and a number and a string may be mixed.
    const Parsed listed = Parse("5 21 { 1u \"a\" }");
    const auto* statement = dynamic_cast<const Statement*>(listed.value);
    ASSERT_NE(statement, nullptr);
    const auto* container = dynamic_cast<const PICTypeContainer*>(statement->Invocation()->Argument());
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->Count(), 2u);
}

TEST_F(ValueTextParserTest, LookAheadDecisions)
{
    // A lone unsigned value is the text; followed by anything it is a statement handle.
    EXPECT_EQ(std::string(Parse("5u").value->TypeName().View()), "UnsignedType");
    // Read as handle 5, method 1 and argument void. The reported name is "StatementType", which
    // differs from the C++ class name Statement.
    EXPECT_EQ(std::string(Parse("5u 1u void").value->TypeName().View()), "StatementType");

    // After the number of an extended handle: a literal is its node, a number makes the
    // first item a node reference.
    const Parsed named = Parse("ExtendedHandleType { 7u \"n.x\" }");
    EXPECT_TRUE(named.value->Equals(*new (blob_) ExtendedHandleType(7, "n.x", blob_)));
    // Here the node literal comes first and the number second, and the result must equal that of
    // the opposite order above.
    const Parsed byNode = Parse("ExtendedHandleType { \"n.x\" 7u }");
    EXPECT_TRUE(byNode.value->Equals(*new (blob_) ExtendedHandleType(7, "n.x", blob_)));
    const Parsed nodeForm = Parse("ExtendedHandleType { NodeHandleType { \"nd\" } 7u }");
    EXPECT_TRUE(nodeForm.value->Equals(*new (blob_) ExtendedHandleType(7, "nd", blob_)));
    // With two numbers the first is taken as the node reference and the second as the handle. The
    // 3 does not appear in the result: the handle is 7 and the node name is empty.
    const Parsed numberNode = Parse("ExtendedHandleType { 3u 7u }");
    EXPECT_TRUE(numberNode.value->Equals(*new (blob_) ExtendedHandleType(7, "", blob_)));
    // A string written with its class name and braces is accepted as the node too, and its
    // characters become the node name.
    const Parsed keywordNode = Parse("ExtendedHandleType { StringType { \"kw\" } 7u }");
    EXPECT_TRUE(keywordNode.value->Equals(*new (blob_) ExtendedHandleType(7, "kw", blob_)));

    // After the value of an exception: "}" means no text.
    const Parsed bare = Parse("ExceptionType { 5u 7u }");
    const auto* exception = dynamic_cast<const ExceptionType*>(bare.value);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->Message(), nullptr);
    // The first number is the code, so swapping the two numbers of the text would give 7 here.
    EXPECT_EQ(exception->Code()->AsUnsigned(), 5u);
    const Parsed withText = Parse("ExceptionType { 5u 7u \"why\" }");
    exception = dynamic_cast<const ExceptionType*>(withText.value);
    ASSERT_NE(exception, nullptr);
    ASSERT_NE(exception->Message(), nullptr);
    EXPECT_EQ(Characters(exception->Message()), Z("why"));
}

TEST_F(ValueTextParserTest, LongListsAndLimits)
{
    // Builds 600 elements, one to a line, so the list has to grow well past a handful. The values
    // are multiples of 7, up to 599*7 = 4193, and differ from each other, so a lost or swapped
    // element breaks the comparison.
    std::string text = "UnsignedArrayType {";
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < 600; ++i) {
        text.append("\n").append(std::to_string(i * 7)).append("u");
        numbers.push_back(i * 7);
    }
    text += "\n}";
    const Parsed array = Parse(text);
    EXPECT_TRUE(array.value->Equals(*MakeUnsignedArray(numbers, blob_)));
    EXPECT_EQ(std::string(array.value->TypeName().View()), "Uint32Array");

    std::string nested;
    for (int i = 0; i < 151; ++i) {
        nested += "PICTypeContainer { ";
    }
    const Parsed deep = Parse(nested);
    EXPECT_EQ(deep.errors, "1: Parser stack overflow\n");
    // Reaching the depth limit ends like a syntax error does: the whole text comes back as a
    // string.
    EXPECT_EQ(Characters(deep.value), Z(nested));

    // The counterpart to the deep case: two levels, both closed, give a real container, so nesting
    // as such is accepted.
    const std::string shallowText = "PICTypeContainer { PICTypeContainer { 1u } }";
    EXPECT_EQ(std::string(Parse(shallowText).value->TypeName().View()), "PICTypeContainer");

    // An unbroken run of 20000 letters is a single token, which is what strains the token buffer;
    // a text of that length made of short tokens would not test it.
    const std::string longToken(20000, 'a');
    const Parsed overflow = Parse(longToken);
    EXPECT_EQ(overflow.errors, "1: Token buffer overflow\n");
    EXPECT_EQ(Characters(overflow.value), Z(longToken));

    // A token just below the limit is read; the blank run before a value counts.
    const std::string longString = "\"" + std::string(10238, 'x') + "\"";
    // The token is 10238 characters plus two quotes, 10240 in all. Anyone changing the buffer size
    // has to adjust this number together with the 20000 above.
    const Parsed fits = Parse(longString);
    EXPECT_EQ(fits.errors, "");
    // The quotes are not part of the value, so 10238 characters and the closing zero are left.
    EXPECT_EQ(Characters(fits.value), Z(std::string(10238, 'x')));
}

TEST_F(ValueTextParserTest, FixedPointOutOfRangeEscapesAndReleasesTheLock)
{
    // The cast and the number can share a line because 3e9 has no dot. With a dot, as in
    // "(float64) 2.5" of the edge table, the line would be read as one dotted word and no
    // conversion would take place.
    const QOString text("(FixedPointType) 3e9");
    // The exception leaves ParseValueText itself and is not turned into a report with a string
    // value, so callers have to expect it.
    EXPECT_THROW(ParseValueText(&text, blob_), FixedPoint::FloatOutOfRange);
    // A second parse right after the exception shows that the parser can be entered again. The
    // line break after the cast is needed because 1.5 contains a dot.
    const Parsed next = Parse("(FixedPointType)\n1.5");
    EXPECT_EQ(std::string(next.value->TypeName().View()), "FixedPointType");
    EXPECT_DOUBLE_EQ(dynamic_cast<NumericType*>(next.value)->AsDouble(), 1.5);
    // No entry may remain in the parser's string list once the failed and the good parse are both
    // over.
    EXPECT_EQ(ParserStringList::Count(), 0u);
}

// The second number has no suffix, and it must still arrive as a full member that can be compared
// and written, not as null.
TEST_F(ValueTextParserTest, MethodSecurityWithBareNumberHasBothMembers)
{
    const Parsed parsed = Parse("MethodSecurityType { 21u 3 }");
    const auto* security = dynamic_cast<const MethodSecurityType*>(parsed.value);
    ASSERT_NE(security, nullptr);
    ASSERT_NE(security->Second(), nullptr);
    EXPECT_EQ(security->Second()->AsUnsigned(), 3u);
    auto* expected = new (blob_)
        MethodSecurityType(new (blob_) UnsignedType(21, blob_), new (blob_) UnsignedType(3, blob_), blob_);
    EXPECT_TRUE(security->Equals(*expected));
    // The buffer is set up over this memory, so the vector has to outlive it. Initialization must
    // come before WriteBinary, which otherwise would have no area to write to.
    std::vector<uint8_t> area(256);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    EXPECT_NO_THROW(security->WriteBinary(buffer));
    EXPECT_GT(buffer.Length(), 0u);
}

// Values whose printed form reads back, with the class they come back as.
struct RoundTrip
{
    const char* name;
    std::function<PICType*(RegisteredMemoryBlob*)> make;
};

TEST_F(ValueTextParserTest, PrintedValuesReadBack)
{
    // Shared by several rows below. These builder lambdas take the arena as an argument, so they
    // hold no state and can be copied into the rows and into one another.
    auto handle = [](RegisteredMemoryBlob* b, uint32_t n, const char* node) {
        return new (b) ExtendedHandleType(n, node, b);
    };
    // The second string contains a blank, so the quotes must keep it together as one element when
    // it is read back.
    auto strings = [](RegisteredMemoryBlob* b) {
        auto* array = new (b) StringArrayType(b);
        array->Append(MakeStringValue(b, "one"));
        array->Append(MakeStringValue(b, "two words"));
        return array;
    };
    // Mixes a number, a string and a negative double, so each item has to be recognized by its own
    // form within one list.
    auto values = [](RegisteredMemoryBlob* b) {
        auto* container = new (b) PICTypeContainer(b);
        container->Append(U(b, 1));
        container->Append(MakeStringValue(b, "x"));
        container->Append(new (b) Float64Type(b, -2.25));
        return container;
    };
    auto record = [values](RegisteredMemoryBlob* b, uint32_t n) {
        return new (b) LogRecordType(new (b) UnsignedType(n, b), new (b) Float64Type(b, 45000.5), values(b), b);
    };
    // Covers both shapes of an alarm: four members with a handle at a node, or three members with
    // a plain number as the handle.
    auto alarm = [handle](RegisteredMemoryBlob* b, bool four) -> AlarmType* {
        if (four) {
            return new (b) AlarmType(handle(b, 0x12, "n.a"), new (b) UnsignedType(2, b), new (b) UnsignedType(3, b),
                                     new (b) UnsignedType(4, b), b);
        }
        return new (b) AlarmType(U(b, 0x13), new (b) UnsignedType(5, b), new (b) UnsignedType(6, b), b);
    };
    auto date = [](RegisteredMemoryBlob* b) {
        return new (b)
            DateType(new (b) UnsignedType(1, b), new (b) UnsignedType(2, b), new (b) UnsignedType(2024, b), b);
    };
    // The floating values, such as 1234.0625 = 1234 + 1/16, are exact in binary, so printing and
    // reading them loses nothing and Equals can hold. 4000000000 lies above the signed 32-bit
    // range, so it fails if it is read through a signed type.
    const RoundTrip cases[] = {
        {"unsigned", [](auto* b) { return U(b, 4000000000u); }},
        {"signed", [](auto* b) { return new (b) SignedType(-42, b); }},
        {"positive signed", [](auto* b) { return new (b) SignedType(42, b); }},
        {"char", [](auto* b) { return new (b) CharType(65, b); }},
        {"boolean", [](auto* b) { return new (b) BooleanType(0, b); }},
        {"double", [](auto* b) { return new (b) Float64Type(b, 1234.0625); }},
        {"negative double", [](auto* b) { return new (b) Float64Type(b, -0.5); }},
        {"float", [](auto* b) { return new (b) Float32Type(0.75f, b); }},
        {"float80", [](auto* b) { return new (b) Float80Type(b, 3.5); }},
        {"fixed point", [](auto* b) { return new (b) FixedPointType(b, FixedPoint(2.5)); }},
        {"void", [](auto* b) { return new (b) VoidType(b); }},
        {"string", [](auto* b) { return MakeStringValue(b, "Hello, world."); }},
        {"unsigned array",
         [](auto* b) {
             return MakeUnsignedArray({1, 2, 0xFFFFFFFF}, b);
         }},
        {"empty unsigned array", [](auto* b) { return MakeUnsignedArray({}, b); }},
        {"signed array",
         [](auto* b) {
             // The element storage comes from the arena as well, three elements of four bytes, and
             // is not freed by the test. The values cover a negative number, zero and a positive
             // one.
             auto* storage = static_cast<int32_t*>(b->Allocate(3 * sizeof(int32_t)));
             storage[0] = -1;
             storage[1] = 0;
             storage[2] = 7;
             return new (b) Sint32Array(3, storage, b);
         }},
        {"string array", strings},
        {"container", values},
        {"range", [](auto* b) { return new (b) RangeType(3, 9, b); }},
        {"date", date},
        {"calendar",
         [date](auto* b) {
             return new (b) CalendarType(date(b), MakeUnsignedArray({5, 6}, b), b);
         }},
        {"profile",
         [](auto* b) {
             return new (b) ProfileType(MakeUnsignedArray({1, 2}, b), MakeUnsignedArray({3}, b), b);
         }},
        {"event",
         [handle](auto* b) {
             return new (b) EventType(new (b) UnsignedType(2, b), new (b) UnsignedType(1, b), handle(b, 0x20, "a.b"),
                                      new (b) Float64Type(b, 7.5), U(b, 0x21), MakeStringValue(b, "on"), b);
         }},
        {"alarm of four", [alarm](auto* b) { return alarm(b, true); }},
        {"alarm of three", [alarm](auto* b) { return alarm(b, false); }},
        {"alarm array",
         [alarm](auto* b) {
             // Puts both alarm shapes into one array, so the reader has to tell three members from
             // four for each element separately.
             auto* array = new (b) PICStrucArray<AlarmType>(b);
             array->Append(alarm(b, true));
             array->Append(alarm(b, false));
             return array;
         }},
        {"log record", [record](auto* b) { return record(b, 9); }},
        {"log array",
         [record](auto* b) {
             auto* array = new (b) PICStrucArray<LogRecordType>(b);
             array->Append(record(b, 1));
             array->Append(record(b, 2));
             return array;
         }},
        {"exception", [](auto* b) { return new (b) ExceptionType(7, *U(b, 3), QOString("went wrong"), b); }},
        {"handle with dotted node", [handle](auto* b) { return handle(b, 0x2a, "node.one"); }},
        {"statement",
         [](auto* b) {
             auto* invocation = new (b) MethodInvocation(21, U(b, 7), b);
             return new (b) Statement(0x105, invocation, b);
         }},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are declared outside the try block because the text and the original are
        // needed after it. FormatText hands over a heap object, which the unique_ptr deletes.
        PICType* original = nullptr;
        std::unique_ptr<QOString> text;
        try {
            original = c.make(blob_);
            text.reset(original->FormatText(PIC_FIXED, 16, false));
        } catch (const QOXmsg& e) {
            // FAIL returns from the test function, so a value that cannot be built or printed ends
            // the test with the exception's text, and the later rows do not run.
            FAIL() << e.Text().View();
        }
        // Adds the printed text to failure messages, since the row name alone does not show what
        // the parser was given.
        SCOPED_TRACE(std::string(text->View()));
        const Parsed parsed = Parse(std::string(text->View()));
        ASSERT_NE(parsed.value, nullptr);
        EXPECT_EQ(parsed.errors, "");
        // Only equality is asked for, not the same class. The class name is printed on failure,
        // and the class changes that are accepted are pinned in the next test.
        EXPECT_TRUE(parsed.value->Equals(*original)) << parsed.value->TypeName().View();
    }
}

TEST_F(ValueTextParserTest, ClassChangesOnReadBack)
{
    // These rows are equal after the round trip but change class, because the printed form does
    // not carry it: 42 prints without a sign and so reads as unsigned, and a float, float80 or
    // fixed point prints as a plain decimal number, which reads as Float64Type.
    const struct
    {
        const char* name;
        std::function<PICType*(RegisteredMemoryBlob*)> make;
        const char* typeName;
    } cases[] = {
        {"positive signed", [](auto* b) { return new (b) SignedType(42, b); }, "UnsignedType"},
        {"char", [](auto* b) { return new (b) CharType(65, b); }, "UnsignedType"},
        {"float", [](auto* b) { return new (b) Float32Type(0.75f, b); }, "Float64Type"},
        {"float80", [](auto* b) { return new (b) Float80Type(b, 3.5); }, "Float64Type"},
        {"fixed point", [](auto* b) { return new (b) FixedPointType(b, FixedPoint(2.5)); }, "Float64Type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QOString> text(c.make(blob_)->FormatText(PIC_FIXED, 16, false));
        EXPECT_EQ(std::string(Parse(std::string(text->View())).value->TypeName().View()), c.typeName);
    }
}

TEST_F(ValueTextParserTest, KeptLimitationsOfTheTextForm)
{
    // Literals keep their backslashes, so a quote inside a string does not read back whole.
    std::unique_ptr<QOString> quoted(MakeStringValue(blob_, "say \"hi\"")->FormatText(PIC_FIXED, 16, false));
    // Fixes only that the result differs from the original, not what comes back instead.
    EXPECT_FALSE(Parse(std::string(quoted->View())).value->Equals(*MakeStringValue(blob_, "say \"hi\"")));

    // Floating elements share a line, so a floating array becomes a string.
    auto* storage = static_cast<float*>(blob_->Allocate(2 * sizeof(float)));
    storage[0] = 1.5f;
    storage[1] = 2.5f;
    auto* floats = new (blob_) Float32Array(2, storage, blob_);
    std::unique_ptr<QOString> floatText(floats->FormatText(PIC_FIXED, 16, false));
    const Parsed parsedFloats = Parse(std::string(floatText->View()));
    EXPECT_EQ(std::string(parsedFloats.value->TypeName().View()), "Char08Array");

    // An empty string prints "" and reads back with its zero counted.
    auto* empty = new (blob_) Char08Array(0, nullptr, blob_);
    std::unique_ptr<QOString> emptyText(empty->FormatText(PIC_FIXED, 16, false));
    const Parsed parsedEmpty = Parse(std::string(emptyText->View()));
    const auto* array = dynamic_cast<const Char08Array*>(parsedEmpty.value);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->Count(), 1u);
}

TEST_F(ValueTextParserTest, StringEndingInABackslashDoesNotReadBackWhole)
{
    // The C++ literal stands for four characters: d, i, r and one backslash.
    const PICType* original = MakeStringValue(blob_, "dir\\");
    std::unique_ptr<QOString> text(original->FormatText(PIC_FIXED, 16, false));
    const std::string printed(text->View());
    // Secures the premise of the test: the print ends in a quote, dir, one backslash and a quote,
    // six characters, so the backslash is not doubled. Comparing only the tail leaves room for an
    // indent in front.
    ASSERT_EQ(printed.substr(printed.size() - 6), "\"dir\\\"");

    const Parsed back = Parse(printed);
    ASSERT_NE(back.value, nullptr);
    EXPECT_FALSE(back.value->Equals(*original));
    // The final quote is taken as escaped, so the literal never ends: the whole printed
    // text comes back as the string.
    EXPECT_EQ(Characters(back.value), Z(printed));
    // Searches for the message instead of comparing the whole report, so the line number in front
    // of it is left open.
    EXPECT_NE(back.errors.find("Syntax error"), std::string::npos);
}

} // namespace
