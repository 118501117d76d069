/*
 * Exercises programs, which are lists of statements that pair an object handle with a method
 * invocation, together with the handle, node and security structures used beside them. Small
 * builders create the objects in a given blob, tables pair a builder with the expected bytes, text
 * or failure, and one loop per table runs the rows. Failures are compared as text, because Outcome
 * turns an exception into a string. Objects that refer to one another must come from the same
 * blob; the fixture supplies a second blob for copies and for comparisons across blobs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/picstmt.h"

using namespace typestest;

namespace
{

using Make = std::function<PICType*(RegisteredMemoryBlob*)>;

UnsignedType* U(RegisteredMemoryBlob* b, uint32_t n)
{
    return new (b) UnsignedType(n, b);
}

MethodInvocation* Call(RegisteredMemoryBlob* b, uint32_t method, PICType* argument)
{
    return new (b) MethodInvocation(method, argument, b);
}

// A call without argument holds a VoidType object, not a null pointer. On the wire that object
// leaves no bytes: method 5 is just 05, against 85 61 07 with the argument 7.
MethodInvocation* CallVoid(RegisteredMemoryBlob* b, uint32_t method)
{
    return Call(b, method, new (b) VoidType(b));
}

Statement* Stmt(RegisteredMemoryBlob* b, uint32_t handle, MethodInvocation* call)
{
    return new (b) Statement(handle, call, b);
}

// Appends in list order, which is also the order on the wire. The program and its statements must
// share blob b, otherwise Append throws FromWrongBlob.
Program* ProgramOf(RegisteredMemoryBlob* b, std::initializer_list<Statement*> statements)
{
    Program* program = new (b) Program(b);
    for (Statement* s : statements) {
        program->Append(s);
    }
    return program;
}

// Runs f and reports how it ended, "ok" or the exception's kind and text, so that failures can be
// table data. Handlers are tried from the top, so a class derived from another one listed here
// must stay above it. Exceptions of other types pass through to the caller.
template <class F>
std::string Outcome(F&& f)
{
    try {
        f();
    } catch (const PICType::InvalidType& e) {
        return "InvalidType: " + std::string(e.Text().View());
    } catch (const PICType::FromWrongBlob&) {
        return "FromWrongBlob";
    } catch (const PICType::BadIndex& e) {
        return "BadIndex: " + std::string(e.Text().View());
    } catch (const PICType::ParseError& e) {
        return "ParseError: " + std::string(e.Text().View());
    } catch (const QOXmsg& e) {
        return "QOXmsg: " + std::string(e.Text().View());
    } catch (PICErrors e) {
        // PICErrors is thrown as a plain enum value without text, so only its number can be
        // reported.
        return "PICErrors " + std::to_string(static_cast<int>(e));
    }
    return "ok";
}

class Programs : public BlobTest
{
protected:
    // Must be declared before other_, since members are initialised in declaration order and
    // other_ takes its pointer from here.
    std::unique_ptr<RegisteredMemoryBlob> otherOwner_ = std::make_unique<RegisteredMemoryBlob>();
    RegisteredMemoryBlob* other_ = otherOwner_.get();
};

// ---------------------------------------------------------------------------------------

struct NameCase
{
    Make make;
    const char* typeName;
    // Differs from the type name for several classes: programs, statements, invocations and single
    // handles report "noname", while the security structure and the arrays of structures other
    // than Statement repeat their type name.
    const char* structureName;
};

TEST_F(Programs, Names)
{
    const NameCase cases[] = {
        {[](auto* b) { return CallVoid(b, 1); }, "MethodInvocation", "noname"},
        {[](auto* b) { return Stmt(b, 1, CallVoid(b, 1)); }, "StatementType", "noname"},
        {[](auto* b) { return new (b) Program(b); }, "Program", "noname"},
        {[](auto* b) { return new (b) PICStrucArray<Statement>(b); }, "Program", "noname"},
        {[](auto* b) { return new (b) ExtendedHandleType(1u, QOString(), b); }, "ExtendedHandleType", "noname"},
        {[](auto* b) { return new (b) MethodSecurityType(U(b, 1), U(b, 2), b); }, "MethodSecurityType",
         "MethodSecurityType"},
        {[](auto* b) { return new (b) PICStrucArray<ExtendedHandleType>(b); }, "ExtendedHandleArrayType",
         "ExtendedHandleArrayType"},
        {[](auto* b) { return new (b) PICStrucArray<MethodSecurityType>(b); }, "MethodSecurityArrayType",
         "MethodSecurityArrayType"},
    };
    for (const NameCase& c : cases) {
        const PICType* value = c.make(blob_);
        EXPECT_EQ(value->TypeName(), c.typeName);
        EXPECT_EQ(value->StructureName(), c.structureName) << c.typeName;
    }
    // A program also has no real structure key and answers -1. The bare PICStrucArray<Statement>
    // in the table shares the type name "Program", so that name alone does not identify the class.
    const Program* program = new (blob_) Program(blob_);
    EXPECT_EQ(program->StructureKey(), -1);
}

// ---------------------------------------------------------------------------------------
// Wire form

struct WireCase
{
    const char* label;
    Make make;
    const char* bytes;
};

// A statement is a two-byte handle, a method number and, if there is one, the argument. An
// argument sets the top bit of the method: 5 is 05 alone and 85 with a value. Larger methods use
// FF and two bytes, with the same bit in the first of them: 200 is FF 00 C8 or FF 80 C8.
const WireCase kWireCases[] = {
    {"no statement", [](auto* b) { return ProgramOf(b, {}); }, "F6"},
    {"method 5 with an argument", [](auto* b) { return ProgramOf(b, {Stmt(b, 0x0102, Call(b, 5, U(b, 7)))}); },
     "F6 01 02 85 61 07"},
    {"method 5 without argument", [](auto* b) { return ProgramOf(b, {Stmt(b, 0x0102, CallVoid(b, 5))}); },
     "F6 01 02 05"},
    {"method 200 without argument", [](auto* b) { return ProgramOf(b, {Stmt(b, 0x0102, CallVoid(b, 200))}); },
     "F6 01 02 FF 00 C8"},
    {"method 200 with an argument", [](auto* b) { return ProgramOf(b, {Stmt(b, 0x0102, Call(b, 200, U(b, 7)))}); },
     "F6 01 02 FF 80 C8 61 07"},
    {"method 126 and 127 without argument",
     [](auto* b) {
         // 126 is the last method that fits one byte, 7E. 127 takes the long form even without an
         // argument, because 7F with the top bit set would be FF, the byte that opens the long
         // form.
         return ProgramOf(b, {Stmt(b, 1, CallVoid(b, 126)), Stmt(b, 2, CallVoid(b, 127))});
     },
     "F6 00 01 7E 00 02 FF 00 7F"},
    {"method 126 and 127 with arguments",
     [](auto* b) {
         // The same limit with arguments: 126 becomes 7E + 80 = FE, still one byte, and 127
         // becomes FF 80 7F. The bytes after each method, 60 and FF 02, are the arguments.
         return ProgramOf(b, {Stmt(b, 1, Call(b, 126, U(b, 0))), Stmt(b, 2, Call(b, 127, new (b) DeltaType(b)))});
     },
     "F6 00 01 FE 60 00 02 FF 80 7F FF 02"},
    {"method 32766 without argument", [](auto* b) { return ProgramOf(b, {Stmt(b, 1, CallVoid(b, 32766))}); },
     "F6 00 01 FF 7F FE"},
    {"handle 0x12345", [](auto* b) { return ProgramOf(b, {Stmt(b, 0x12345, CallVoid(b, 5))}); },
     "F6 FF FF 00 01 23 45 05"},
    {"handle 0xFFFE and 0xFFFF",
     [](auto* b) {
         // FF FF announces a four-byte handle, so 0xFFFE is the last one written in two bytes and
         // 0xFFFF itself must take the long form, FF FF 00 00 FF FF.
         return ProgramOf(b, {Stmt(b, 0xFFFE, CallVoid(b, 1)), Stmt(b, 0xFFFF, CallVoid(b, 1))});
     },
     "F6 FF FE 01 FF FF 00 00 FF FF 01"},
    {"statement alone", [](auto* b) { return Stmt(b, 0x0102, Call(b, 5, U(b, 7))); }, "01 02 85 61 07"},
    {"invocation alone", [](auto* b) { return CallVoid(b, 5); }, "05"},
    {"handle with a node", [](auto* b) { return new (b) ExtendedHandleType(0x1234u, QOString("PLC1"), b); },
     "73 62 12 34 FA 44 50 4C 43 31 F3"},
    {"handle with an empty node", [](auto* b) { return new (b) ExtendedHandleType(12u, QOString(), b); },
     "73 61 0C FA 00 F3"},
    {"handle value without node", [](auto* b) { return MakeHandleValue(CompleteObjectHandle(12), b); }, "73 61 0C F3"},
    {"handle array",
     [](auto* b) {
         // The first handle has no node and closes with F3 right after its number; the second
         // writes the node's four letters before its F3. F9 closes the array.
         return MakeExtendedHandleArray({CompleteObjectHandle(12), CompleteObjectHandle(0x1234, "PLC1")}, b);
     },
     "83 61 0C F3 62 12 34 FA 44 50 4C 43 31 F3 F9"},
    {"method security", [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 2), b); }, "79 61 05 61 02 F3"},
    {"method security with a member absent", [](auto* b) { return new (b) MethodSecurityType(U(b, 5), nullptr, b); },
     "79 61 05 F3"},
    {"method securities",
     [](auto* b) {
         // The same framing as for the handle array: each structure ends with F3 and the array
         // with F9.
         auto* array = new (b) PICStrucArray<MethodSecurityType>(b);
         array->Append(new (b) MethodSecurityType(U(b, 21), U(b, 3), b));
         return array;
     },
     "89 61 15 61 03 F3 F9"},
};

TEST_F(Programs, WireForm)
{
    for (const WireCase& c : kWireCases) {
        EXPECT_EQ(EncodeHex(*c.make(blob_)), c.bytes) << c.label;
    }
}

struct FailureCase
{
    const char* label;
    std::function<void(RegisteredMemoryBlob*)> run;
    // Text in the form that Outcome returns, so it has to change whenever the wording there does.
    const char* outcome;
};

// Writes the value the way a member of another value is written. The whole 64-byte area is
// returned, however much was filled; the failure rows only need the exception.
std::vector<uint8_t> NestedWrite(const PICType& value)
{
    std::vector<uint8_t> area(64);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    value.WriteBinaryNested(buffer);
    return area;
}

// Enters through write on the value itself. Unlike Encode, this path reports a numeric error as a
// ParseError with text, while a QOXmsg comes out unchanged.
void WriteThroughRoot(const PICType& value)
{
    std::vector<uint8_t> area(64);
    ValueWriteBuffer buffer;
    InitValueWriteBuffer(buffer, area.data(), area.size());
    value.write(buffer);
}

// Rows differ in when they fail. Encoding rows build a valid object and fail while writing; the
// blob and type rows fail in a constructor or in Append. In "buffer full", F6, the handle and the
// method take four bytes and the argument 0x123456 needs at least three more, which exceeds the 6
// passed to Encode.
const FailureCase kFailureCases[] = {
    {"statement handle 0xFFFFFFFF", [](auto* b) { Encode(*ProgramOf(b, {Stmt(b, 0xFFFFFFFF, CallVoid(b, 1))})); },
     "PICErrors 16"},
    {"method 0 without argument", [](auto* b) { Encode(*ProgramOf(b, {Stmt(b, 1, CallVoid(b, 0))})); }, "PICErrors 19"},
    {"method 0 with an argument", [](auto* b) { Encode(*ProgramOf(b, {Stmt(b, 1, Call(b, 0, U(b, 1)))})); },
     "PICErrors 19"},
    {"buffer full", [](auto* b) { Encode(*ProgramOf(b, {Stmt(b, 1, Call(b, 5, U(b, 0x123456)))}), 6); }, "PICErrors 6"},
    {"program as a member", [](auto* b) { NestedWrite(*ProgramOf(b, {})); }, "QOXmsg: CantWriteProgram picstmt "},
    {"program inside a list",
     [](auto* b) {
         // Appending a program to a list is accepted; the refusal comes when the list writes its
         // elements.
         auto* list = new (b) PICTypeList(b);
         list->Append(ProgramOf(b, {}));
         Encode(*list);
     },
     "QOXmsg: CantWriteProgram picstmt "},
    {"statement as a member", [](auto* b) { NestedWrite(*Stmt(b, 1, CallVoid(b, 1))); },
     "QOXmsg: CantWriteStatement picstmt "},
    {"invocation as an argument", [](auto* b) { Encode(*ProgramOf(b, {Stmt(b, 1, Call(b, 5, CallVoid(b, 2)))})); },
     "QOXmsg: CantWriteMethodInvocation picstmt "},
    {"write of a program", [](auto* b) { WriteThroughRoot(*ProgramOf(b, {})); }, "QOXmsg: CantWriteProgram picstmt "},
    {"write of an unknown structure array",
     [](auto* b) {
         // The outer list is written normally until it reaches the inner array, whose error number
         // 18 then appears inside the ParseError text.
         auto* list = new (b) PICTypeList(b);
         list->Append(new (b) PICStrucArray<UnknownStructure>(b));
         WriteThroughRoot(*list);
     },
     "ParseError: Parse Error Caught parse error 18 during PICType::write"},
    {"copy of an invocation", [](auto* b) { CallVoid(b, 1)->CopyToBlob(b); },
     "QOXmsg: Cant Duplicate MethodInvocation picstmt "},
    {"copy of a statement", [](auto* b) { Stmt(b, 1, CallVoid(b, 1))->CopyToBlob(b); },
     "QOXmsg: Cant Duplicate Statement picstmt "},
    {"copy of a program with a statement", [](auto* b) { ProgramOf(b, {Stmt(b, 1, CallVoid(b, 1))})->CopyToBlob(b); },
     "QOXmsg: Cant Duplicate Statement picstmt "},
    {"argument from another blob",
     [](auto* b) {
         // The local blob dies at the end of the lambda. That is harmless only as long as the
         // constructor refuses the argument and no object in b keeps a pointer to it.
         RegisteredMemoryBlob other;
         Call(b, 1, new (&other) VoidType(&other));
     },
     "FromWrongBlob"},
    {"invocation from another blob",
     [](auto* b) {
         RegisteredMemoryBlob other;
         Stmt(b, 1, CallVoid(&other, 1));
     },
     "FromWrongBlob"},
    {"statement from another blob",
     [](auto* b) {
         // The statement and its call agree on their blob, so both are built without complaint and
         // only Append to the program in b can object.
         RegisteredMemoryBlob other;
         ProgramOf(b, {Stmt(&other, 1, CallVoid(&other, 1))});
     },
     "FromWrongBlob"},
    {"program of a non-statement", [](auto* b) { (new (b) Program(b))->Append(CallVoid(b, 1)); },
     "InvalidType: Invalid Type"},
    {"handle from a float", [](auto* b) { new (b) ExtendedHandleType(*new (b) Float64Type(b, 1.0), b); },
     "InvalidType: Invalid Type"},
    {"handle member of another class",
     [](auto* b) { new (b) ExtendedHandleType(new (b) SignedType(1, b), nullptr, b); },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(SignedType)"},
    {"node member of another class",
     [](auto* b) { new (b) ExtendedHandleType(U(b, 1), new (b) Uint08Array(0, nullptr, b), b); },
     "InvalidType: InvalidType::Invalid dynamic_cast<Not a NewType>(Uint08Array)"},
    {"handle member from another blob",
     [](auto* b) {
         RegisteredMemoryBlob other;
         new (b) ExtendedHandleType(U(&other, 1), nullptr, b);
     },
     "FromWrongBlob"},
    {"security member from another blob",
     [](auto* b) {
         // The first member belongs to b, so the failure shows that the second one is checked as
         // well.
         RegisteredMemoryBlob other;
         new (b) MethodSecurityType(U(b, 1), U(&other, 2), b);
     },
     "FromWrongBlob"},
};

TEST_F(Programs, Failures)
{
    for (const FailureCase& c : kFailureCases) {
        EXPECT_EQ(Outcome([&] { c.run(blob_); }), c.outcome) << c.label;
    }
}

// Copying a program copies its statements, and a statement refuses to be copied, so only the empty
// program gets through. The result is the base class PICStrucArray<Statement>; it keeps the type
// name "Program" and still equals the source.
TEST_F(Programs, OnlyAnEmptyProgramCopiesAndTheCopyIsNoProgram)
{
    const Program* program = ProgramOf(blob_, {});
    const PICType* copy = program->CopyToBlob(other_);
    EXPECT_EQ(copy->TypeName(), "Program");
    EXPECT_EQ(dynamic_cast<const Program*>(copy), nullptr);
    EXPECT_NE(dynamic_cast<const PICStrucArray<Statement>*>(copy), nullptr);
    EXPECT_TRUE(copy->Equals(*program));
}

// ---------------------------------------------------------------------------------------
// Text form

TEST_F(Programs, StatementPrintsInHexadecimalAndLeavesTheStreamSo)
{
    const Statement* statement = Stmt(blob_, 26, Call(blob_, 5, U(blob_, 7)));
    std::ostringstream os;
    // Handle 26 comes out as 1a without a prefix, since only hexadecimal was switched on. The
    // stream stays that way, which is why 255 written afterwards is not decimal.
    statement->PrintIndented(os, "\n\t\t");
    os << 255;
    // The argument's member print leaves show-base on as well.
    EXPECT_EQ(os.str(), "1a 5  0x7u0xff");

    std::ostringstream viaOperator;
    // The operator prints the prefixes from the start and restores the stream, so 255 is decimal
    // again.
    viaOperator << *statement << 255;
    EXPECT_EQ(viaOperator.str(), "\n\t0x1a 0x5  0x7u255");
}

struct PrintCase
{
    const char* label;
    Make make;
    const char* text; // FormatText(0, 6, false)
};

// An invocation printed alone shows neither method nor argument, only the line break and tab;
// inside a program its statement prints both. A node adds "@" and its text, but an empty node adds
// nothing and looks like no node at all.
const PrintCase kPrintCases[] = {
    {"invocation", [](auto* b) { return Call(b, 5, U(b, 7)); }, "\n\t"},
    {"program",
     [](auto* b) {
         return ProgramOf(b, {Stmt(b, 0x102, Call(b, 5, U(b, 7))), Stmt(b, 3, CallVoid(b, 1))});
     },
     "\n\t\n\t\t0x102 0x5  0x7u\n\t\t0x3 0x1   void \n\t"},
    {"handle with a node", [](auto* b) { return new (b) ExtendedHandleType(26u, QOString("PLC1"), b); },
     "\n\t\n\t\t0x1a@PLC1"},
    {"handle with an empty node", [](auto* b) { return new (b) ExtendedHandleType(26u, QOString(), b); },
     "\n\t\n\t\t0x1a"},
    {"handle without node", [](auto* b) { return new (b) ExtendedHandleType(*U(b, 12), b); }, "\n\t\n\t\t0xc"},
    {"method security", [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 2), b); },
     "\n\tMethodSecurityType\n\t{\n\t\t5u\n\t\t2u\n\t\n\t}"},
    {"handle array", [](auto* b) { return MakeExtendedHandleArray({CompleteObjectHandle(1, "A")}, b); },
     "\n\tExtendedHandleArrayType\n\t{\n\t\t\n\t\t\t0x1@A\n\t\n\t}"},
};

TEST_F(Programs, TextForm)
{
    for (const PrintCase& c : kPrintCases) {
        // FormatText hands over a string that the caller must delete, so the unique_ptr takes it
        // at once. The assertion then stops the test before a null result is read.
        std::unique_ptr<QOString> text(c.make(blob_)->FormatText(0, 6, false));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text->View()), c.text) << c.label;
    }
}

TEST_F(Programs, HandlePrintAddsTheKeptFlagsBackBesideHexadecimal)
{
    const ExtendedHandleType* handle = new (blob_) ExtendedHandleType(26u, QOString("PLC1"), blob_);
    std::ostringstream os;
    os.setf(std::ios_base::uppercase);
    handle->PrintIndented(os, "\n\t");
    EXPECT_EQ(os.str(), "\n\t\t1A@PLC1");
    // The print adds hex and puts the earlier flags back without clearing it, so dec and hex are
    // both set. With both set, a standard stream prints integers in decimal, so code that needs
    // hexadecimal afterwards must set the base field itself.
    const std::ios_base::fmtflags flags = os.flags();
    EXPECT_TRUE(flags & std::ios_base::hex);
    EXPECT_TRUE(flags & std::ios_base::dec);
    EXPECT_TRUE(flags & std::ios_base::uppercase);
}

// ---------------------------------------------------------------------------------------
// Equality

struct EqualCase
{
    const char* label;
    Make a;
    Make b;
    bool equal;
};

// An absent node and an empty one are different here, although both print alike. Arguments compare
// by numeric value, so unsigned 7 equals the float 7.0, but a handle structure never equals the
// bare number it holds in these rows.
const EqualCase kEqualCases[] = {
    {"handle from a number and one without node", [](auto* b) { return new (b) ExtendedHandleType(*U(b, 12), b); },
     [](auto* b) { return new (b) ExtendedHandleType(U(b, 12), nullptr, b); }, true},
    {"handle without node and one with node x", [](auto* b) { return new (b) ExtendedHandleType(*U(b, 12), b); },
     [](auto* b) { return new (b) ExtendedHandleType(12u, QOString("x"), b); }, false},
    {"handle without node and one with an empty node", [](auto* b) { return new (b) ExtendedHandleType(*U(b, 12), b); },
     [](auto* b) { return new (b) ExtendedHandleType(12u, QOString(), b); }, false},
    {"handles with equal nodes", [](auto* b) { return new (b) ExtendedHandleType(12u, QOString("x"), b); },
     [](auto* b) { return new (b) ExtendedHandleType(12u, QOString("x"), b); }, true},
    {"handles with different numbers", [](auto* b) { return new (b) ExtendedHandleType(12u, QOString("x"), b); },
     [](auto* b) { return new (b) ExtendedHandleType(13u, QOString("x"), b); }, false},
    {"handle and number", [](auto* b) { return new (b) ExtendedHandleType(*U(b, 12), b); },
     [](auto* b) { return U(b, 12); }, false},
    {"securities equal", [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 2), b); },
     [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 2), b); }, true},
    {"securities differ", [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 2), b); },
     [](auto* b) { return new (b) MethodSecurityType(U(b, 5), U(b, 3), b); }, false},
    {"invocations equal", [](auto* b) { return Call(b, 5, U(b, 7)); },
     [](auto* b) { return Call(b, 5, new (b) Float64Type(b, 7.0)); }, true},
    {"invocations differ in the number", [](auto* b) { return Call(b, 5, U(b, 7)); },
     [](auto* b) { return Call(b, 6, U(b, 7)); }, false},
    {"invocations differ in the argument", [](auto* b) { return Call(b, 5, U(b, 7)); },
     [](auto* b) { return CallVoid(b, 5); }, false},
    {"statements equal", [](auto* b) { return Stmt(b, 3, CallVoid(b, 5)); },
     [](auto* b) { return Stmt(b, 3, CallVoid(b, 5)); }, true},
    {"statements differ in the handle", [](auto* b) { return Stmt(b, 3, CallVoid(b, 5)); },
     [](auto* b) { return Stmt(b, 4, CallVoid(b, 5)); }, false},
    {"programs equal", [](auto* b) { return ProgramOf(b, {Stmt(b, 3, CallVoid(b, 5))}); },
     [](auto* b) { return ProgramOf(b, {Stmt(b, 3, CallVoid(b, 5))}); }, true},
    {"programs differ", [](auto* b) { return ProgramOf(b, {Stmt(b, 3, CallVoid(b, 5))}); },
     [](auto* b) { return ProgramOf(b, {Stmt(b, 3, CallVoid(b, 6))}); }, false},
};

TEST_F(Programs, EqualityRules)
{
    for (const EqualCase& c : kEqualCases) {
        const PICType* a = c.a(blob_);
        // The second value is built in the other blob, so equality cannot come from shared
        // objects. Each pair is compared both ways because the classes may differ.
        const PICType* b = c.b(other_);
        EXPECT_EQ(a->Equals(*b), c.equal) << c.label;
        EXPECT_EQ(b->Equals(*a), c.equal) << c.label << " (reversed)";
    }
}

// ---------------------------------------------------------------------------------------
// Handle values

TEST_F(Programs, SetNodeCountsTheTextWithoutItsZero)
{
    ExtendedHandleType* handle = new (blob_) ExtendedHandleType(U(blob_, 1), nullptr, blob_);
    EXPECT_EQ(handle->Node(), nullptr);
    handle->SetNode("PLC1");
    ASSERT_NE(handle->Node(), nullptr);
    EXPECT_EQ(handle->Node()->TypeName(), "Char08Array");
    EXPECT_EQ(handle->Node()->Count(), 4u);
    // Five bytes are compared although Count is 4: the closing zero is stored behind the text but
    // not counted. MakeStringValue, in contrast, counts it.
    EXPECT_EQ(std::memcmp(handle->Node()->Storage(), "PLC1", 5), 0);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(handle->Node()->Storage()), blob_);

    // SetHandle changes the number inside the existing member instead of replacing it, so a
    // pointer obtained earlier stays valid and sees 77.
    UnsignedType* member = handle->Handle();
    handle->SetHandle(77);
    EXPECT_EQ(handle->Handle(), member);
    EXPECT_EQ(handle->HandleNumber(), 77u);
}

TEST_F(Programs, HandleValueCopiesMembersIntoItsBlob)
{
    const ExtendedHandleType* source = new (blob_) ExtendedHandleType(5u, QOString("N1"), blob_);
    // The members are duplicated into the new object's blob. Keeping the source's pointers would
    // tie the copy to the life of blob_ and break the rule that members share their owner's blob.
    const ExtendedHandleType* copied = new (other_) ExtendedHandleType(*source, other_);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copied->Handle()), other_);
    EXPECT_EQ(RegisteredMemoryBlob::FindOwner(copied->Node()), other_);
    EXPECT_TRUE(copied->Equals(*source));

    const PICType* duplicate = source->CopyToBlob(other_);
    EXPECT_EQ(duplicate->TypeName(), "ExtendedHandleType");
    EXPECT_EQ(Hex(Encode(*duplicate)), Hex(Encode(*source)));
}

struct CompleteCase
{
    const char* label;
    Make make;
    const char* outcome; // "handle@node" or the failure
};

// An unsigned value is a handle without node, and a structure supplies both parts: 0x1234 is 4660,
// giving "4660@PLC1". Float 12.0 and character 12 are refused although they hold the same number
// as the accepted unsigned 12. An empty node reads the same as none.
const CompleteCase kCompleteCases[] = {
    {"unsigned 12", [](auto* b) { return U(b, 12); }, "12@"},
    {"handle with node", [](auto* b) { return new (b) ExtendedHandleType(0x1234u, QOString("PLC1"), b); }, "4660@PLC1"},
    {"handle with an empty node", [](auto* b) { return new (b) ExtendedHandleType(7u, QOString(), b); }, "7@"},
    {"float", [](auto* b) { return new (b) Float64Type(b, 12.0); }, "InvalidType: Invalid Type"},
    {"char", [](auto* b) { return new (b) CharType(12, b); }, "InvalidType: Invalid Type"},
};

TEST_F(Programs, CompleteObjectHandleFromAHandleValue)
{
    // Baseline for leak detection: it is taken once, so a blob left behind by one row also makes
    // the following rows fail.
    const size_t blobsBefore = MemoryBlobSet::Count();
    for (const CompleteCase& c : kCompleteCases) {
        const PICType* value = c.make(blob_);
        std::string result;
        const std::string outcome = Outcome([&] {
            // The conversion is inside the lambda so that a throwing constructor is caught by
            // Outcome; result then stays empty and the outcome text is compared instead.
            const CompleteObjectHandle handle(*value);
            result = std::to_string(handle.handle) + "@" + std::string(handle.node.View());
        });
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.outcome) << c.label;
        // The scratch blob is gone, also after a failure.
        EXPECT_EQ(MemoryBlobSet::Count(), blobsBefore) << c.label;
    }
}

TEST_F(Programs, MakeHandleValueSetsTheNodeOnlyWhenGiven)
{
    const ExtendedHandleType* bare = MakeHandleValue(CompleteObjectHandle(12), blob_);
    EXPECT_EQ(bare->HandleNumber(), 12u);
    // Without node text the member stays null rather than becoming an empty array, which would
    // alter both the encoding and equality.
    EXPECT_EQ(bare->Node(), nullptr);
    EXPECT_EQ(CompleteObjectHandle(*bare), CompleteObjectHandle(12));

    const ExtendedHandleType* named = MakeHandleValue(CompleteObjectHandle(0x500, "X"), blob_);
    EXPECT_EQ(named->Node()->Count(), 1u);
    EXPECT_EQ(CompleteObjectHandle(*named), CompleteObjectHandle(0x500, "X"));

    // No handles still give an array object with count 0, not a null pointer.
    EXPECT_EQ(MakeExtendedHandleArray({}, blob_)->Count(), 0u);
}

// ---------------------------------------------------------------------------------------
// Handle lists

struct AccessorCase
{
    const char* label;
    Make make;
    // Returns text for numbers, nodes and failures alike; reads that are expected to throw wrap
    // themselves in Outcome.
    std::function<std::string(const HandleArrayAccessor&)> read;
    const char* outcome;
};

// Gives "none" for a null node, so that an absent node cannot be confused with an empty text. The
// result is copied into a std::string before the local QOString goes away.
std::string NodeText(const CharArrayBase* node)
{
    if (node == nullptr) {
        return "none";
    }
    QOString text;
    return std::string(node->ToString(text, 0, 0, false).View());
}

Make UnsignedList()
{
    return [](auto* b) { return MakeUnsignedArray({3, 4}, b); };
}

// Only the first handle has a node, so one list covers both answers of NodeAt.
Make HandleList()
{
    return [](auto* b) { return MakeExtendedHandleArray({CompleteObjectHandle(5, "A"), CompleteObjectHandle(6)}, b); };
}

// The accessor reads a plain unsigned array or an array of handle structures, and plain numbers
// have no node. Index 2 fails in both forms, but the message differs because the structure array
// adds the permitted range. Values of other classes are rejected when they are read, not when the
// accessor is made.
const AccessorCase kAccessorCases[] = {
    {"numbers: count", UnsignedList(), [](auto& a) { return std::to_string(a.Count()); }, "2"},
    {"numbers: handle 1", UnsignedList(), [](auto& a) { return std::to_string(a.HandleAt(1)); }, "4"},
    {"numbers: node 1", UnsignedList(), [](auto& a) { return NodeText(a.NodeAt(1)); }, "none"},
    {"numbers: handle 2", UnsignedList(), [](auto& a) { return Outcome([&] { a.HandleAt(2); }); },
     "BadIndex: Bad Index"},
    {"16-bit numbers",
     [](auto* b) {
         // Two bytes hold exactly one 16-bit element. With all bits set it must read as 65535,
         // which shows that it is widened without a sign.
         uint16_t* storage = static_cast<uint16_t*>(b->Allocate(2));
         storage[0] = 0xFFFF;
         return new (b) Uint16Array(1, storage, b);
     },
     [](auto& a) { return std::to_string(a.HandleAt(0)); }, "65535"},
    {"handles: count", HandleList(), [](auto& a) { return std::to_string(a.Count()); }, "2"},
    {"handles: handle 0", HandleList(), [](auto& a) { return std::to_string(a.HandleAt(0)); }, "5"},
    {"handles: node 0", HandleList(), [](auto& a) { return NodeText(a.NodeAt(0)); }, "A"},
    {"handles: handle 1", HandleList(), [](auto& a) { return std::to_string(a.HandleAt(1)); }, "6"},
    {"handles: node 1", HandleList(), [](auto& a) { return NodeText(a.NodeAt(1)); }, "none"},
    {"handles: handle 2", HandleList(), [](auto& a) { return Outcome([&] { a.HandleAt(2); }); },
     "BadIndex: Bad Index 2 Should be between 0 and 1"},
    {"float: count", [](auto* b) { return new (b) Float64Type(b, 1.0); },
     [](auto& a) { return Outcome([&] { a.Count(); }); }, "InvalidType: Invalid Type"},
    {"float: handle", [](auto* b) { return new (b) Float64Type(b, 1.0); },
     [](auto& a) { return Outcome([&] { a.HandleAt(0); }); }, "InvalidType: Invalid Type"},
    {"ranges: node", [](auto* b) { return new (b) PICStrucArray<RangeType>(b); },
     [](auto& a) { return Outcome([&] { a.NodeAt(0); }); }, "InvalidType: Invalid Type"},
};

TEST_F(Programs, HandleArrayAccessorReadsBothForms)
{
    for (const AccessorCase& c : kAccessorCases) {
        // Made outside Outcome, so the constructor must accept even the float and range rows; an
        // exception here would end the test.
        const HandleArrayAccessor accessor(c.make(blob_));
        EXPECT_EQ(c.read(accessor), c.outcome) << c.label;
    }
    // A null value can also be wrapped, and it is CheckValid that reports it.
    EXPECT_EQ(Outcome([] { HandleArrayAccessor(nullptr).CheckValid(); }), "InvalidType: Invalid Type");

    // An element appended after the accessor was made is still reached.
    PICStrucArray<ExtendedHandleType>* handles = MakeExtendedHandleArray({CompleteObjectHandle(5)}, blob_);
    // The accessor refers to the array and takes no snapshot: the count goes from 1 to 2 after the
    // Append, and index 1 finds handle 8 with node "B".
    const HandleArrayAccessor grown(handles);
    handles->Append(MakeHandleValue(CompleteObjectHandle(8, "B"), blob_));
    EXPECT_EQ(grown.Count(), 2u);
    EXPECT_EQ(grown.HandleAt(1), 8u);
    EXPECT_EQ(NodeText(grown.NodeAt(1)), "B");
}

} // namespace
