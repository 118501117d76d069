// The communicators' statements and result callbacks, on programs and groups that
// never reach a node.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NodesTestSupport.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "kyr/typescpp/ValueReader.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/kyrcomm.h"
#include "nodes/methodnames.h"
#include "nodes/pgmgroup.h"

namespace
{

using nodestest::RecordingProgram;

// The program's statements as "method" or "129(level)" texts; "@handle" follows when
// the handle is not the expected one.
std::vector<std::string> Statements(KYRProgram& program, uint32_t handle, std::vector<std::string>* arguments = nullptr)
{
    // The program is built to bytes and decoded again, so the tests compare what would be sent.
    // The buffer is released with std::free on the early return too, and the texts returned do not
    // depend on the arena.
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    program.BuildProgram(bytes, length);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(bytes, &std::free);
    RegisteredMemoryBlob arena;
    RegisteredMemoryBlob* a = &arena;
    auto* decoded = dynamic_cast<Program*>(DecodeValue(bytes, length, a));
    std::vector<std::string> out;
    // Bytes that do not decode to a program give an empty list, the same as a program without
    // statements.
    if (decoded == nullptr) {
        return out;
    }
    decoded->ForEach([&](PICType* value) {
        auto* statement = static_cast<Statement*>(value);
        const uint32_t method = statement->Invocation()->Method();
        std::string text = std::to_string(method);
        PICType* argument = statement->Invocation()->Argument();
        // Several reads of one sequence can use method 129 and differ only in the argument, so the
        // number goes into the text: argument 22 gives "129(22)". The argument has to be numeric.
        if (method == 129) {
            text += "(" + std::to_string(dynamic_cast<NumericType*>(argument)->AsUnsigned()) + ")";
        }
        if (statement->Handle() != handle) {
            text += "@" + std::to_string(statement->Handle());
        }
        // Pushed once for each statement, so arguments[i] belongs to the i-th text returned.
        if (arguments != nullptr) {
            arguments->push_back(argument->TypeName().Data());
        }
        out.push_back(text);
    });
    return out;
}

using Maker = std::function<KyrCommunicator*(uint32_t handle, ProgramGroup* group)>;

// Turns a communicator type into a value, so that rows of one table can construct different kinds.
template <class K>
Maker Make()
{
    return [](uint32_t handle, ProgramGroup* group) { return new K(handle, group); };
}

// One row of the sequence table. The handle serves twice: the communicator is made for it, and a
// statement on another handle would show up with an "@" in the comparison.
struct SequenceCase
{
    std::string name;
    Maker make;
    // False leaves out the base reads but keeps the kind's own: a register then has just "21" and
    // "129(22)", and a plain object has nothing.
    bool retrieve;
    bool displayName;
    uint32_t handle;
    std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name; without
// it a failure would show the bytes of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

// The reads that close a sequence when retrieve is true. Handle 2 goes without "131", and asking
// for the display name puts "4" in front of "129(128)".
const std::vector<std::string> kBase = {"1", "2", "3", "129(128)", "131"};

// Takes the first list by value, so the shared constants stay as they are. Then({"520"},
// Then(kRegister, kBase)) gives 520, 21, 129(22), 1, 2, 3, 129(128), 131.
std::vector<std::string> Then(std::vector<std::string> own, const std::vector<std::string>& rest)
{
    own.insert(own.end(), rest.begin(), rest.end());
    return own;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase>
{
};

TEST_P(SequenceTest, RetrieveStatementsInOrder)
{
    const SequenceCase& c = GetParam();
    RecordingProgram program;
    // Without a group the test owns the communicator and has to delete it.
    std::unique_ptr<KyrCommunicator> communicator(c.make(c.handle, nullptr));
    communicator->SetReadsDisplayName(c.displayName);
    KYRProgram* current = &program;
    EXPECT_TRUE(communicator->BuildRetrieveStatements(&current, c.retrieve));
    // The builder gets the address of the pointer and could move on to another program; these
    // sequences must stay in the first one.
    EXPECT_EQ(current, &program);
    EXPECT_EQ(Statements(program, c.handle), c.expected);
}

// The read of the value, followed by the security level of 22, the method that writes it.
const std::vector<std::string> kRegister = {"21", "129(22)"};
// A plain module reads this list and then kModuleAll. A manager puts its own list in this place
// and shares only kModuleAll.
const std::vector<std::string> kModuleOnly = {"1000", "1007", "1002", "1003", "1005", "129(1001)"};
const std::vector<std::string> kModuleAll = {"1030", "1004", "80"};

// The rows fix the order: a kind's own reads first, then those it shares with related kinds, then
// the base. The two log kinds go without kRegister, so they do not read the register's value. Row
// names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SequenceTest,
    ::testing::Values(
        SequenceCase{"PlainWithoutRetrieve", Make<KyrCommunicator>(), false, false, 7, {}},
        SequenceCase{"Plain", Make<KyrCommunicator>(), true, false, 7, kBase},
        SequenceCase{
            "PlainDisplayName", Make<KyrCommunicator>(), true, true, 7, {"1", "2", "3", "4", "129(128)", "131"}},
        SequenceCase{"RootHasNoParentRead", Make<KyrCommunicator>(), true, false, 2, {"1", "2", "3", "129(128)"}},
        SequenceCase{"RegisterWithoutRetrieve", Make<RegisterCommunicator>(), false, false, 7, kRegister},
        SequenceCase{"Register", Make<RegisterCommunicator>(), true, false, 7, Then(kRegister, kBase)},
        SequenceCase{"Enum", Make<EnumCommunicator>(), true, false, 7, Then({"520"}, Then(kRegister, kBase))},
        SequenceCase{"Address", Make<AddrCommunicator>(), true, false, 7, Then({"627"}, Then(kRegister, kBase))},
        SequenceCase{"Boolean", Make<BooleanCommunicator>(), true, false, 7,
                     Then({"29", "28", "31", "30", "129(500)", "129(501)"}, Then(kRegister, kBase))},
        SequenceCase{"Bounded", Make<BoundedCommunicator>(), false, false, 7, Then({"540"}, kRegister)},
        SequenceCase{"Log", Make<LogRegCommunicator>(), true, false, 7, Then({"40", "35", "37"}, kBase)},
        SequenceCase{"EventLog", Make<EventRegCommunicator>(), true, false, 7, Then({"560", "35", "37"}, kBase)},
        SequenceCase{"EventLogWithoutRetrieve", Make<EventRegCommunicator>(), false, false, 7, {"560", "35", "37"}},
        SequenceCase{"Module", Make<ModuleCommunicator>(), true, false, 7, Then(kModuleOnly, Then(kModuleAll, kBase))},
        SequenceCase{"Manager", Make<ManagerCommunicator>(), true, false, 7,
                     Then({"1502", "1506", "129(1500)", "129(1501)", "100", "1505"}, Then(kModuleAll, kBase))}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// The change check puts single reads for several objects into one program. Handle 9 is the
// expected one, so the statements for 3 and 30 carry their handles in the text.
TEST(SequenceTest, SingleReadsOfTheChangeCheck)
{
    RecordingProgram program;
    ProgramGroup group(nullptr, ProgramGroup::CheckManagers, QOString());
    auto* manager = new ManagerCommunicator(9, &group);
    manager->AddAggregateSetupCounterRead(&program);
    auto* factory = new ModuleCommunicator(3, &group);
    factory->AddSetupHandlesRead(&program);
    // No communicator is constructed here, yet the group holds three afterwards: the static call
    // makes one for handle 30, of kind 20.
    RegisterCommunicator::ReadValueOf(&program, 30, &group);
    EXPECT_EQ(Statements(program, 9), (std::vector<std::string>{"100", "1004@3", "21@30"}));
    EXPECT_EQ(group.Communicators().size(), 3u);
    EXPECT_EQ(group.CommunicatorFor(30)->KindClass(), 20u);
}

TEST(SequenceTest, InvalidHandleStopsTheBuilding)
{
    RecordingProgram program;
    KyrCommunicator communicator(0xFFFFFFFFu, nullptr);
    KYRProgram* current = &program;
    // The exception must come before the first statement is added, so that no partly built program
    // is left behind.
    EXPECT_THROW(communicator.BuildRetrieveStatements(&current, true), ClientStatement::NotValidKYRHandle);
    EXPECT_EQ(program.StatementCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Write statements.

QOString Marks(std::initializer_list<uint32_t> methods, bool reset = false)
{
    // The object's comment is where pending writes are noted. This builds one with each method's
    // name followed by a space, or with the reset names, which ask for a void argument instead of
    // a value.
    QOString comment;
    for (uint32_t method : methods) {
        comment = comment + (reset ? MethodResetName(method) : MethodName(method)) + " ";
    }
    return comment;
}

// One communicator fills three programs, with only the comment changing: a reset mark writes void,
// a plain mark writes a value of another type, and a text without marks writes nothing.
TEST(WriteTest, LabelResetAndPlainLabel)
{
    RecordingProgram program;
    KyrCommunicator c(7, nullptr);
    c.Object()->name = "A";
    c.Object()->SetComment(new QOString(Marks({128}, true)));
    KYRProgram* current = &program;
    c.BuildWriteStatements(&current);
    std::vector<std::string> arguments;
    EXPECT_EQ(Statements(program, 7, &arguments), (std::vector<std::string>{"128"}));
    EXPECT_EQ(arguments, (std::vector<std::string>{VoidTypeName().Data()}));

    RecordingProgram plain;
    c.Object()->SetComment(new QOString(Marks({128})));
    current = &plain;
    c.BuildWriteStatements(&current);
    // Statements appends to the vector, so without this arguments[0] would still be the void type
    // of the first program.
    arguments.clear();
    EXPECT_EQ(Statements(plain, 7, &arguments), (std::vector<std::string>{"128"}));
    EXPECT_NE(arguments[0], VoidTypeName().Data());

    RecordingProgram none;
    c.Object()->SetComment(new QOString("nothing pending"));
    current = &none;
    c.BuildWriteStatements(&current);
    EXPECT_EQ(none.StatementCount(), 0u);
}

TEST(WriteTest, BooleanOffLabelResetComesFirst)
{
    RecordingProgram program;
    BooleanCommunicator c(7, nullptr);
    // Both marks sit in one comment: the off label's reset goes out first with a void argument,
    // and the on label's plain write follows.
    c.Object()->SetComment(new QOString(Marks({501}, true) + Marks({500})));
    KYRProgram* current = &program;
    c.BuildWriteStatements(&current);
    std::vector<std::string> arguments;
    EXPECT_EQ(Statements(program, 7, &arguments), (std::vector<std::string>{"501", "500"}));
    EXPECT_EQ(arguments[0], VoidTypeName().Data());
}

TEST(WriteTest, InputHandlesSuppressTheCounterAndNamedInputsUseStructures)
{
    RecordingProgram program;
    ModuleCommunicator c(7, nullptr);
    auto* module = static_cast<ModuleObj*>(c.Object());
    module->inputs->push_back(CompleteObjectHandle(20));
    // One input with a node name is enough to make the whole list go out as structures, even
    // though 20 has none.
    module->inputs->push_back(CompleteObjectHandle(21, QOString("OTHER")));
    // Both writes are marked, but only 1001 may come out; the next program shows that 1020 is
    // written when it is marked alone.
    module->SetComment(new QOString(Marks({1001, 1020})));
    KYRProgram* current = &program;
    c.BuildWriteStatements(&current);
    std::vector<std::string> arguments;
    EXPECT_EQ(Statements(program, 7, &arguments), (std::vector<std::string>{"1001"}));
    RegisteredMemoryBlob arena;
    // An empty extended array has the same type name as a filled one, so this checks the form of
    // the argument and not its contents.
    EXPECT_EQ(arguments[0], MakeExtendedHandleArray({}, &arena)->TypeName().Data());

    RecordingProgram counter;
    module->SetComment(new QOString(Marks({1020})));
    current = &counter;
    c.BuildWriteStatements(&current);
    EXPECT_EQ(Statements(counter, 7), (std::vector<std::string>{"1020"}));

    // A null list is not an empty one: with the input write marked and no list to send, the
    // building throws.
    module->inputs.reset();
    module->SetComment(new QOString(Marks({1001})));
    RecordingProgram refused;
    current = &refused;
    EXPECT_THROW(c.BuildWriteStatements(&current), QOXmsg);
}

TEST(WriteTest, UnmakeableValueStillWritesTimeAndLabel)
{
    RecordingProgram program;
    RegisterCommunicator c(7, nullptr);
    auto* reg = static_cast<RegisterObj*>(c.Object());
    // The register has no value text yet, so no argument can be made for 22. That write is left
    // out, and the other two must not be lost with it.
    reg->SetComment(new QOString(Marks({22, 300, 128})));
    KYRProgram* current = &program;
    c.BuildWriteStatements(&current);
    EXPECT_EQ(Statements(program, 7), (std::vector<std::string>{"300", "128"}));

    RecordingProgram made;
    // The comment is not set again: building leaves the marks in place, so the same three now all
    // come out, the value first.
    reg->SetValueText(new QOString("42"));
    current = &made;
    c.BuildWriteStatements(&current);
    EXPECT_EQ(Statements(made, 7), (std::vector<std::string>{"22", "300", "128"}));
}

// ---------------------------------------------------------------------------------------
// Result callbacks.

class ResultTest : public ::testing::Test
{
protected:
    // Keeps the outcomes by handle and method. Each test gets a new fixture, so records do not
    // carry over from one test to another.
    ProgramGroup group{nullptr, ProgramGroup::RetrieveObjects, QOString()};
    // Holds the arguments and results that the helpers below make, and outlasts the calls that use
    // them.
    RegisteredMemoryBlob arena;

    PICType* Text(const char* text) { return MakeStringValue(&arena, QOString(text)); }
    PICType* Unsigned(uint32_t v) { return new (&arena) UnsignedType(v, &arena); }
    PICType* Boolean(bool v) { return new (&arena) BooleanType(v ? 1 : 0, &arena); }
    PICType* Void() { return new (&arena) VoidType(&arena); }
    PICType* Failure(uint32_t code = 3) { return new (&arena) ExceptionType(code, *Unsigned(0), &arena); }
    PICType* Texts(std::initializer_list<const char*> texts)
    {
        auto* array = new (&arena) StringArrayType(&arena);
        for (const char* text : texts) {
            array->Append(MakeStringValue(&arena, QOString(text)));
        }
        return array;
    }

    // Absent: no record; "ok": answered; "failed": a failure recorded.
    std::string Outcome(uint32_t handle, uint32_t method)
    {
        const KyrMethodResults* results = group.ResultsFor(handle);
        if (results == nullptr || results->count(method) == 0) {
            return "absent";
        }
        // The stored pointer is the failure, so an entry that holds null means success.
        return results->at(method) == nullptr ? "ok" : "failed";
    }
};

TEST_F(ResultTest, PlainAttributesAndTheRules)
{
    auto* c = new KyrCommunicator(7, &group);
    c->TakeResult(7, 2, Void(), Text("Volts"));
    // A label equal to the name is not kept as a label, so "Volts" after the name "Volts" leaves
    // it null, while "Phase A" is stored. The comparison needs the name to arrive first.
    c->TakeResult(7, 3, Void(), Text("Volts"));
    EXPECT_STREQ(c->Object()->name.Data(), "Volts");
    EXPECT_EQ(c->Object()->Label(), nullptr);
    c->TakeResult(7, 3, Void(), Text("Phase A"));
    ASSERT_NE(c->Object()->Label(), nullptr);
    EXPECT_STREQ(c->Object()->Label()->Data(), "Phase A");

    // A failure of 4 is tolerated and recorded as answered, unlike the failure of 131 further
    // down.
    c->TakeResult(7, 4, Void(), Failure());
    EXPECT_EQ(Outcome(7, 4), "ok");
    // A result of the wrong type is no failure either: the method counts as answered and the class
    // stays 0.
    c->TakeResult(7, 1, Void(), Text("not a number"));
    EXPECT_EQ(Outcome(7, 1), "ok");
    EXPECT_EQ(c->Object()->classId, 0u);
    c->TakeResult(7, 131, Void(), Failure());
    EXPECT_EQ(Outcome(7, 131), "failed");
    // The later success does not clear the recorded failure, but its value is still taken over.
    c->TakeResult(7, 131, Void(), Unsigned(9));
    EXPECT_EQ(Outcome(7, 131), "failed") << "an earlier failure stays recorded";
    EXPECT_EQ(c->Object()->parent, 9u);
    // The argument says which method the level belongs to, and the result is the level itself: 4
    // for method 128.
    c->TakeResult(7, 129, Unsigned(128), Unsigned(4));
    EXPECT_EQ(c->Object()->HasSecurityLevel(128), 4u);
    // A result of true with a void argument confirms a label reset, so "Phase A" is removed from
    // the object.
    c->TakeResult(7, 128, Void(), Boolean(true));
    EXPECT_EQ(c->Object()->Label(), nullptr);
}

TEST_F(ResultTest, RegisterKinds)
{
    auto* values = new RegisterCommunicator(20, &group);
    values->TakeResult(20, 21, Void(), Failure(5));
    EXPECT_EQ(Outcome(20, 21), "failed");
    EXPECT_FALSE(static_cast<RegisterObj*>(values->Object())->valueText);
    // An answer after a failure still fills in the value text that the failure left unset.
    values->TakeResult(20, 21, Void(), Unsigned(42));
    ASSERT_TRUE(static_cast<RegisterObj*>(values->Object())->valueText);

    auto* enums = new EnumCommunicator(22, &group);
    // The old entry shows that an answer replaces the list; if it were appended to, four texts
    // would remain.
    static_cast<EnumObj*>(enums->Object())->enumerations->push_back(QOString("old"));
    enums->TakeResult(22, 520, Void(), Texts({"Off", "On", "Auto"}));
    const Enumerations expected{QOString("Off"), QOString("On"), QOString("Auto")};
    EXPECT_EQ(*static_cast<EnumObj*>(enums->Object())->enumerations, expected);

    auto* flag = new BooleanCommunicator(21, &group);
    // The on label equals the on name and is dropped. No off name was delivered, so "Opened" has
    // nothing to equal and is kept.
    flag->TakeResult(21, 28, Void(), Text("Closed"));
    flag->TakeResult(21, 30, Void(), Text("Closed"));
    flag->TakeResult(21, 31, Void(), Text("Opened"));
    auto* b = static_cast<BoolObj*>(flag->Object());
    EXPECT_FALSE(b->onLabel);
    ASSERT_TRUE(b->offLabel) << "a missing off name counts as different";
    EXPECT_STREQ(b->offLabel->Data(), "Opened");

    auto* log = new EventRegCommunicator(31, &group);
    // Results 35 and 37 are delivered through the array base and 560 through the event log kind;
    // they all end up in the same object.
    static_cast<ArrayRegCommunicator*>(log)->TakeResult(31, 35, Void(), Unsigned(100));
    log->TakeResult(31, 560, Void(), Unsigned(7));
    // A text where a number belongs is ignored and still counts as answered.
    static_cast<ArrayRegCommunicator*>(log)->TakeResult(31, 37, Void(), Text("x"));
    auto* e = static_cast<EventLogRegisterObj*>(log->Object());
    EXPECT_EQ(e->classId, 31u);
    EXPECT_EQ(e->depth, 100u);
    EXPECT_EQ(e->alarmRollover, 7u);
    EXPECT_EQ(Outcome(31, 37), "ok");
}

TEST_F(ResultTest, ModuleAndManagerKinds)
{
    auto* module = new ModuleCommunicator(10, &group);
    // Plain numbers become inputs with an empty node name, the form for objects on the same node.
    module->TakeResult(10, 1000, Void(), MakeUnsignedArray({20, 21}, &arena));
    auto* m = static_cast<ModuleObj*>(module->Object());
    ASSERT_EQ(m->inputs->size(), 2u);
    EXPECT_EQ((*m->inputs)[1].handle, 21u);
    EXPECT_TRUE((*m->inputs)[1].node.IsEmpty());

    auto* classes = new (&arena) UnsignedArrayArrayType(&arena);
    classes->Append(MakeUnsignedArray({21, 22}, &arena));
    // The empty row is dropped on arrival, so three rows give two entries and {30} moves from the
    // third place to the second.
    classes->Append(MakeUnsignedArray({}, &arena));
    classes->Append(MakeUnsignedArray({30}, &arena));
    module->TakeResult(10, 1002, Void(), classes);
    ASSERT_EQ(m->inputClasses->Entries(), 2u);
    EXPECT_EQ((*m->inputClasses)[0], (std::vector<uint32_t>{21, 22}));
    EXPECT_EQ((*m->inputClasses)[1], (std::vector<uint32_t>{30}));

    module->TakeResult(10, 1005, Void(), Failure());
    EXPECT_EQ(Outcome(10, 1005), "failed");
    // The same failure of the same method gives two outcomes: it is recorded for handle 10 and
    // tolerated for handle 3.
    auto* factory = new ModuleCommunicator(3, &group);
    factory->TakeResult(3, 1005, Void(), Failure());
    EXPECT_EQ(Outcome(3, 1005), "ok");

    auto* manager = new ManagerCommunicator(9, &group);
    auto* g = static_cast<ManagerObj*>(manager->Object());
    // A manager's object starts without an input list, whereas a module's has one from the start.
    EXPECT_EQ(g->inputs, nullptr);
    manager->TakeResult(9, 1506, Void(), Unsigned(12));
    EXPECT_EQ(g->capacity, 12u);
    // A failure does not leave the earlier 12 standing: the capacity goes to 0xFFFFFFFF and the
    // failure is recorded.
    manager->TakeResult(9, 1506, Void(), Failure());
    EXPECT_EQ(g->capacity, 0xFFFFFFFFu);
    EXPECT_EQ(Outcome(9, 1506), "failed");
    manager->TakeResult(9, 100, Void(), Unsigned(77));
    EXPECT_EQ(g->aggregateSetupCounter, 77u);
    // The handle comes from the argument, not from the result: 40 answered with true puts 40 on
    // the list.
    manager->TakeResult(9, 1501, Unsigned(40), Boolean(true));
    ASSERT_NE(manager->ChangedHandles(), nullptr);
    EXPECT_EQ(*manager->ChangedHandles(), std::vector<uint32_t>{40});
}

TEST_F(ResultTest, KindTableOfTheNodeCommunicator)
{
    // The first two fields go in and the last two are expected. Classes 30 and 31 share the
    // communicator kind 27, yet their objects keep their own class. Class 0 gives the plain kind 1
    // when full is set.
    struct Row
    {
        uint32_t classId;
        bool full;
        uint32_t kind;
        uint32_t objectClass;
    } rows[] = {{500, false, 500, 500}, {2000, false, 2000, 2000}, {21, false, 21, 21},
                {22, false, 22, 22},    {24, false, 24, 24},       {30, false, 27, 30},
                {31, false, 27, 31},    {46, false, 46, 46},       {49, false, 49, 49},
                {0, true, 1, 0}};
    // Raised before each use, so the ten rows get handles 101 to 110 and no two communicators in
    // the group share one.
    uint32_t handle = 100;
    for (const Row& row : rows) {
        KyrCommunicator* c = MakeCommunicator(++handle, row.classId, row.full, &group);
        ASSERT_NE(c, nullptr) << row.classId;
        EXPECT_EQ(c->KindClass(), row.kind) << row.classId;
        EXPECT_EQ(c->Object()->classId, row.objectClass) << row.classId;
    }
    // Class 0 without full, and a class the table does not know, give null, so callers have to
    // test the result.
    EXPECT_EQ(MakeCommunicator(++handle, 0, false, &group), nullptr);
    EXPECT_EQ(MakeCommunicator(++handle, 123456, false, &group), nullptr);
}

} // namespace
