/*
 * Drives the query register through the object tree's invoke path, the way a caller with a handle
 * reaches it. A test opens a query with method 593, passes the returned handle to 591 for the
 * columns and to 595 for pages of rows, and ends it with 589. A fake cursor stands behind the
 * register and globals record which table and nodes its maker was asked for; the last test
 * installs the real tables instead. Open statements belong to the register's class, not to one
 * object, so the fixture closes them before and after each test. Due times and expiry follow a
 * manual clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "FailureValues.h"
#include "OwnTreeFixture.h"
#include "kyr/base/ClassTables.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/diag/DBRegister.h"
#include "recordpump/diag/DiagnosticsHooks.h"
#include "recordpump/node/KyrSubsystem.h"
#include "testing/ManualClock.h"

namespace
{
// The registers name the module as their parent. Reg exists in every test, CacheReg only where a
// test adds it.
constexpr uint32_t Module = 0x300;
constexpr uint32_t Reg = 0x301;
constexpr uint32_t CacheReg = 0x302;

// Rows numbered from 1, ten to a page; after a short page the next one starts again.
class FakeCursor : public RH_DiagMod::Cursor
{
public:
    explicit FakeCursor(uint32_t rows) : rows_(rows) {}
    uint32_t GetLastFetchTime() override { return static_cast<uint32_t>(lastFetch_); }
    void SetLastFetchTime(double seconds) override { lastFetch_ = seconds; }
    void Rewind() override
    {
        start_ = next_;
        // With 25 rows the pages hold 10, 10 and 5: at next_ 20, 25 - 20 leaves 5. The inner
        // minimum keeps the unsigned subtraction from wrapping below zero.
        page_ = std::min(rows_ - std::min(rows_, next_), PageSize());
        next_ += page_;
        row_ = 0;
    }
    const RH_DiagMod::ColumnSet& GetColumns() override
    {
        // Static, because the caller receives a reference that must outlive this call.
        static const RH_DiagMod::ColumnSet columns{{"Node", "recordID"},
                                                   {RH_DiagMod::kTextColumn, RH_DiagMod::kIntegerColumn}};
        return columns;
    }
    // A full page counts as more to come even if it was the last one: 20 rows give two full pages
    // and then an empty one.
    bool MoreToCome() override { return page_ >= PageSize(); }
    bool WriteRow(std::ostream&, char) override { return false; }
    PICTypeList* NextRow(RegisteredMemoryBlob* blob) override
    {
        // Null ends the page, not the table; the next Rewind moves on to the following page.
        if (row_ == page_) {
            return nullptr;
        }
        auto* row = new (blob) PICTypeList(blob);
        // Incremented before use, so the page that starts at 10 begins with row 11. The row has a
        // single cell although two columns are declared, which is enough for FetchIds.
        row->Append(new (blob) UnsignedType(start_ + ++row_, blob));
        return row;
    }
    // Leaves the current page alone; the new start takes effect at the next Rewind.
    void Restart() override { next_ = 0; }
    uint32_t PageRowCount() override { return page_; }

private:
    uint32_t rows_;
    uint32_t next_ = 0;
    uint32_t start_ = 0;
    uint32_t page_ = 0;
    uint32_t row_ = 0;
    double lastFetch_ = 0.0;
};

// What the last accepted query asked for.
std::string madeTable;
// Holds "-" when the query had no node list, otherwise the sorted names with a semicolon after
// each, such as "A;B;".
std::string madeNodes;
// Read when a cursor is made, so changing it does not affect statements that are already open.
uint32_t tableRows = 25;

// Makes a cursor for whatever table it is given and never returns null. A "No such table" answer
// in these tests therefore comes from the register, before or without this maker.
RH_DiagMod::CursorReference MakeFake(const DiagnosticQuery& query)
{
    madeTable = query.table.Data();
    madeNodes = "-";
    if (query.nodes) {
        std::vector<std::string> names;
        for (const QOString& name : *query.nodes) {
            names.emplace_back(name.Data());
        }
        // Sorted so that the expected text does not depend on the set's order.
        std::sort(names.begin(), names.end());
        madeNodes.clear();
        for (const std::string& name : names) {
            madeNodes += name + ";";
        }
    }
    RH_DiagMod::CursorReference cursor;
    RH_DiagMod::Cursor* made = new FakeCursor(tableRows);
    ReferenceCount<RH_DiagMod::Cursor>::Create(cursor, made);
    return cursor;
}

class DBRegisterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: the module comes before the register that names it as parent, and the
        // register's entry must be in the list before the KYRPtr is made for the object that
        // serves it.
        auto* module = new ModuleObj(Module, ClassId::FirstModule, 0x200, "module");
        module->outputs = std::make_unique<std::vector<uint32_t>>();
        tree.AddEntry(module);
        tree.AddEntry(new RegisterObj(Reg, ClassId::Register, Module, "Diagnostic Schema"));
        auto* reg = new RH_DiagMod::DBRegister(KYRPtr<RegisterObj*>(Reg, tree.List()));
        tree.Adopt(reg);
        // Statements left open by an earlier test would falsify the counts and use up part of the
        // cap.
        RH_DiagMod::DBRegister::CloseAll();
        RH_DiagMod::SetCursorMaker(MakeFake);
        tableRows = 25;
    }
    void TearDown() override
    {
        RH_DiagMod::DBRegister::CloseAll();
        // Takes out the maker the test used, be it the fake or the one installed by the last test.
        RH_DiagMod::SetCursorMaker(nullptr);
    }

    // Arguments are made in the fixture's blob, so the references returned here stay valid until
    // the test ends and are not deleted by the tests.
    const PICType& Void() { return *new (&blob) VoidType(&blob); }
    const PICType& Unsigned(uint32_t value) { return *new (&blob) UnsignedType(value, &blob); }
    const PICType& List(std::initializer_list<const PICType*> members)
    {
        auto* list = new (&blob) PICTypeList(&blob);
        for (const PICType* member : members) {
            list->Append(const_cast<PICType*>(member));
        }
        return *list;
    }
    // The query text is the second of exactly two members; the first is passed as void.
    const PICType& QueryArgument(const char* text) { return List({&Void(), MakeStringValue(&blob, text)}); }
    const PICType& Invoke(uint32_t method, const PICType& argument)
    {
        return HYP_KYR::InvokeOnObject(Reg, method, argument);
    }
    // The handle of an accepted query; 0 with the failure's text in refusal.
    uint32_t Open(const char* text)
    {
        // A refusal is not an UnsignedType, so the cast gives null and the result is 0. The tests
        // rely on a real handle never being 0.
        const PICType& result = Invoke(593, QueryArgument(text));
        refusal = FailureMessage(result);
        refusalCode = FailureCode(result);
        const auto* handle = dynamic_cast<const UnsignedType*>(&result);
        return handle ? static_cast<uint32_t>(handle->Raw()) : 0;
    }
    // The first cell of every row of a fetch, or the failure's text.
    std::string FetchIds(uint32_t handle)
    {
        const PICType& result = Invoke(595, Unsigned(handle));
        // A failure is not a list, which is how it is told apart from a page of rows.
        const auto* rows = dynamic_cast<const PICTypeList*>(&result);
        if (!rows) {
            return FailureMessage(result);
        }
        std::string ids;
        for (uint32_t i = 0; i < rows->Count(); ++i) {
            const auto* row = static_cast<const PICTypeList*>(rows->At(static_cast<int32_t>(i)));
            // The cast is unchecked and fits the fake cursor's numeric first cell. Rows of the
            // real tables begin with a node name and must not be read this way.
            ids += std::to_string(static_cast<const UnsignedType*>(row->At(0))->Raw()) + " ";
        }
        return ids;
    }
    // Asks whether a fetch would be due without performing it, so the cursor does not move.
    bool Due(uint32_t handle) { return HYP_KYR::AskObjectDue(Reg, 595, Unsigned(handle)); }

    // Declared ahead of the tree, so the clock is in place before anything in the tree is built
    // and outlasts it.
    testing::ManualClock clock;
    OwnTreeFixture tree;
    RegisteredMemoryBlob blob;
    std::string refusal;
    uint32_t refusalCode = 0;
};

struct QueryCase
{
    const char* name;
    const char* query;
    // The table and node list made, or the refusal's text.
    std::string outcome;
};

void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

class QueryTable : public DBRegisterTest, public testing::WithParamInterface<QueryCase>
{
};

TEST_P(QueryTable, OpensOrRefuses)
{
    // Cleared so that an accepted query must really have reached the maker to match its expected
    // outcome.
    madeTable.clear();
    uint32_t handle = Open(GetParam().query);
    if (handle != 0) {
        EXPECT_EQ(madeTable + " " + madeNodes, GetParam().outcome);
        EXPECT_EQ(RH_DiagMod::DBRegister::OpenStatements(), 1u);
    } else {
        EXPECT_EQ(refusalCode, 3u);
        EXPECT_EQ(refusal, GetParam().outcome);
        // A refused query must not leave a statement behind.
        EXPECT_EQ(RH_DiagMod::DBRegister::OpenStatements(), 0u);
    }
}

// The one condition accepted is the node column in a list of quoted texts. Table and column names
// match in any case, while the nodes' spelling is kept. Two rows fix the order of the checks: with
// table Foo an unsupported condition is reported first, and with a valid list the table is.
const QueryCase kQueries[] = {
    {"AllColumnsCapitals", "SELECT * FROM NODEPERF", "nodeperf -"},
    {"InListRestricts", "select Node from nodeperf where NODE in ('A', 'B') order by Node asc", "nodeperf A;B;"},
    {"NodeInfo", "select a from \"NodeInfo\"", "nodeinfo -"},
    {"LogPerf", "select * from logperf where node in ('X')", "logperf X;"},
    {"TwoTables", "select a from nodeperf union select b from logperf", "One table per query required"},
    {"Comparison", "select * from nodeperf where node = 'A'", "Unsupported WHERE condition"},
    {"Parenthesised", "select * from nodeperf where (node in ('A'))", "Unsupported WHERE condition"},
    {"OtherColumn", "select * from nodeperf where name in ('A')", "Unsupported WHERE condition"},
    {"QuotedNameInList", "select * from nodeperf where node in (\"A\")", "Unsupported WHERE condition"},
    {"NumberInList", "select * from nodeperf where node in ('A', 1)", "Unsupported WHERE condition"},
    {"CombinedWithAnd", "select * from nodeperf where node in ('A') and node in ('B')", "Unsupported WHERE condition"},
    {"WhereBeforeTable", "select * from Foo where node = 'A'", "Unsupported WHERE condition"},
    {"NoSuchTable", "select * from Foo", "No such table 'Foo'"},
    {"NoSuchTableInList", "select * from Foo where node in ('A')", "No such table 'Foo'"},
    {"Unparsable", "select * from nodeperf where (node in ('A')", "Unable to parse query"},
};

INSTANTIATE_TEST_SUITE_P(DBRegister, QueryTable, testing::ValuesIn(kQueries),
                         [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST_F(DBRegisterTest, QueryArgumentsAreCounted)
{
    // Count failures are plain messages, which the framework names with the method.
    EXPECT_THAT(FailureMessage(Invoke(593, List({MakeStringValue(&blob, "select * from nodeperf")}))),
                testing::HasSubstr("Caught Too few arguments"));
    EXPECT_THAT(FailureMessage(Invoke(593, List({&Void(), MakeStringValue(&blob, "select * from nodeperf"), &Void()}))),
                testing::HasSubstr("Caught Too many arguments"));
    // The second member has the wrong type here. The test requires a failure without fixing its
    // code.
    EXPECT_NE(FailureCode(Invoke(593, List({&Void(), &Unsigned(1)}))), 0u);
    EXPECT_EQ(RH_DiagMod::DBRegister::OpenStatements(), 0u);
}

TEST_F(DBRegisterTest, DescribeGivesColumnDescriptions)
{
    uint32_t handle = Open("select * from nodeperf");
    ASSERT_NE(handle, 0u);
    QOString text;
    Invoke(591, Unsigned(handle)).ToString(text, 0, 3, true);
    std::string printed(text.Data());
    EXPECT_NE(printed.find("Node"), std::string::npos) << printed;
    EXPECT_NE(printed.find("4294967295"), std::string::npos) << printed;
    // A cast to a reference throws on a wrong type, so an unexpected answer fails the test at this
    // point.
    const auto& columns = dynamic_cast<const PICTypeList&>(Invoke(591, Unsigned(handle)));
    ASSERT_EQ(columns.Count(), 2u);
    const auto& id = dynamic_cast<const PICTypeList&>(*columns.At(1));
    // Each column is described by five members. Member 1 is 4 for the integer column and
    // 4294967295, the largest uint32_t, for the text column; the last three are 0 for the integer
    // column.
    ASSERT_EQ(id.Count(), 5u);
    EXPECT_EQ(dynamic_cast<const UnsignedType&>(*id.At(1)).Raw(), 4u);
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(dynamic_cast<const UnsignedType&>(*id.At(i)).Raw(), 0u);
    }
    const auto& node = dynamic_cast<const PICTypeList&>(*columns.At(0));
    EXPECT_EQ(dynamic_cast<const UnsignedType&>(*node.At(1)).Raw(), 4294967295u);
}

TEST_F(DBRegisterTest, FetchPagesRestartsAndCloses)
{
    uint32_t handle = Open("select * from nodeperf");
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(FetchIds(handle), "1 2 3 4 5 6 7 8 9 10 ");
    EXPECT_EQ(FetchIds(handle), "11 12 13 14 15 16 17 18 19 20 ");
    EXPECT_EQ(FetchIds(handle), "21 22 23 24 25 ");
    // The page of 5 was short and ended the pass, so the same handle starts over at row 1.
    EXPECT_EQ(FetchIds(handle), "1 2 3 4 5 6 7 8 9 10 ");
    EXPECT_EQ(FailureCode(Invoke(589, Unsigned(handle))), 0u);
    EXPECT_EQ(FetchIds(handle), "Invalid statement handle");
    // Closing is not repeatable: a closed handle is answered like one that was never given out.
    EXPECT_EQ(FailureMessage(Invoke(589, Unsigned(handle))), "Invalid statement handle");
    EXPECT_EQ(FailureMessage(Invoke(591, Unsigned(handle))), "Invalid statement handle");
    EXPECT_EQ(FetchIds(12345), "Invalid statement handle");
    EXPECT_NE(FailureCode(Invoke(595, Void())), 0u);
}

TEST_F(DBRegisterTest, HandlesAreDistinctAndOtherStatementsStay)
{
    uint32_t first = Open("select * from nodeperf");
    uint32_t second = Open("select * from logperf");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(Open("select * from nowhere"), 0u);
    EXPECT_EQ(FetchIds(first), "1 2 3 4 5 6 7 8 9 10 ");
    EXPECT_EQ(FailureCode(Invoke(589, Unsigned(second))), 0u);
    // Each statement has its own cursor. Neither the refused query nor closing the second
    // statement moved the first, which goes on at row 11.
    EXPECT_EQ(FetchIds(first), "11 12 13 14 15 16 17 18 19 20 ");
}

TEST_F(DBRegisterTest, FixedAnswersAndRefusals)
{
    uint32_t handle = Open("select * from nodeperf");
    // These three methods give the same answer whatever the argument, so no open handle is needed.
    for (const PICType* argument : {&Void(), &Unsigned(7)}) {
        EXPECT_EQ(dynamic_cast<const UnsignedType&>(Invoke(586, *argument)).Raw(), 1u);
        EXPECT_EQ(dynamic_cast<const BooleanType&>(Invoke(587, *argument)).Raw(), 1u);
        EXPECT_EQ(dynamic_cast<const BooleanType&>(Invoke(594, *argument)).Raw(), 1u);
    }
    for (uint32_t method : {585u, 592u}) {
        EXPECT_EQ(FailureCode(Invoke(method, Void())), 4u);
        EXPECT_EQ(FailureMessage(Invoke(method, Void())), "");
    }
    EXPECT_EQ(FailureMessage(Invoke(590, Void())), "Not supported");
    EXPECT_EQ(FailureCode(Invoke(21, Void())), 4u);
    // The reference holds the object while the plain pointer taken from it is in use.
    HypKyrReference object = FindHypKyrByHandle(Reg);
    auto* reg = dynamic_cast<RH_DatabaseRegister*>(object.Get());
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(reg->IsQueryable());
    EXPECT_TRUE(reg->DatabaseName().IsEmpty());
    const auto& empty = dynamic_cast<const PICTypeList&>(Invoke(588, List({&Unsigned(handle), &Void()})));
    EXPECT_EQ(empty.Count(), 0u);
    // One statement is open, so the next number is no valid handle. This shows that 588 checks the
    // handle even though its answer is an empty list.
    EXPECT_EQ(FailureMessage(Invoke(588, List({&Unsigned(handle + 1), &Void()}))), "Invalid statement handle");
    EXPECT_THAT(FailureMessage(Invoke(588, List({&Unsigned(handle), &Void(), &Void(), &Void(), &Void()}))),
                testing::HasSubstr("Too many arguments"));
}

TEST_F(DBRegisterTest, DueAfterSixSecondsOrAtOnceWithMoreToCome)
{
    // Five rows make a short page with nothing more to come, so the elapsed time alone decides
    // below.
    tableRows = 5;
    uint32_t handle = Open("select * from nodeperf");
    ASSERT_NE(handle, 0u);
    // Never fetched: the last fetch lies in 1970.
    EXPECT_TRUE(Due(handle));
    EXPECT_EQ(FetchIds(handle), "1 2 3 4 5 ");
    EXPECT_FALSE(Due(handle));
    clock.Advance(5000);
    EXPECT_FALSE(Due(handle));
    // The two steps add up to 6000 ms since the fetch, the first moment at which it is due again;
    // at 5000 ms it was not.
    clock.Advance(1000);
    EXPECT_TRUE(Due(handle));

    tableRows = 15;
    uint32_t paged = Open("select * from logperf");
    EXPECT_EQ(FetchIds(paged), "1 2 3 4 5 6 7 8 9 10 ");
    // The page was full, so the next fetch is due although the clock has not moved. After the
    // short page of 5 the waiting time applies again.
    EXPECT_TRUE(Due(paged));
    EXPECT_EQ(FetchIds(paged), "11 12 13 14 15 ");
    EXPECT_FALSE(Due(paged));
    // Opening a query is never reported as due here, and neither is a fetch with an unknown
    // handle.
    EXPECT_FALSE(HYP_KYR::AskObjectDue(Reg, 593, Unsigned(paged)));
    EXPECT_FALSE(Due(paged + 100));
}

TEST_F(DBRegisterTest, OpenStatementsAreCapped)
{
    // Nothing is closed in between, so this fills the cap exactly and the next query must be
    // refused.
    for (uint32_t i = 0; i < RH_DiagMod::DBRegister::kMaxStatements; ++i) {
        ASSERT_NE(Open("select * from nodeinfo"), 0u) << i;
    }
    EXPECT_EQ(Open("select * from nodeinfo"), 0u);
    EXPECT_EQ(refusalCode, 3u);
    EXPECT_EQ(refusal, "Too many open statements");
}

TEST_F(DBRegisterTest, IdleStatementsExpire)
{
    uint32_t idle = Open("select * from nodeperf");
    uint32_t busy = Open("select * from logperf");
    clock.Advance(599000);
    // A fetch counts as use. One second later the idle statement has gone 600 seconds without any
    // and is dropped, while the busy one has waited only 1 second.
    EXPECT_EQ(FetchIds(busy), "1 2 3 4 5 6 7 8 9 10 ");
    clock.Advance(1000);
    EXPECT_EQ(FetchIds(idle), "Invalid statement handle");
    EXPECT_EQ(FetchIds(busy), "11 12 13 14 15 16 17 18 19 20 ");
    // The expired statement is removed from the count, not merely refused, and so makes room under
    // the cap.
    EXPECT_EQ(RH_DiagMod::DBRegister::OpenStatements(), 1u);
}

TEST_F(DBRegisterTest, OnlyTheOpenerUsesAStatement)
{
    uint32_t handle = 0;
    {
        // The caller's identity lasts as long as this object, hence the inner blocks: one caller
        // must end before the next begins.
        RemoteCallerScope caller(255, "NODE.A");
        handle = Open("select * from nodeperf");
        ASSERT_NE(handle, 0u);
    }
    {
        RemoteCallerScope other(255, "NODE.B");
        // Another node gets the answer of an unknown handle, so it cannot tell that the statement
        // exists.
        EXPECT_EQ(FetchIds(handle), "Invalid statement handle");
        EXPECT_EQ(FailureMessage(Invoke(591, Unsigned(handle))), "Invalid statement handle");
        EXPECT_EQ(FailureMessage(Invoke(589, Unsigned(handle))), "Invalid statement handle");
    }
    RemoteCallerScope caller(255, "NODE.A");
    // Ownership goes by the caller's node, so a new scope with the same name may continue. Page
    // one shows that the refused fetch did not move the cursor and the refused close did not end
    // the statement.
    EXPECT_EQ(FetchIds(handle), "1 2 3 4 5 6 7 8 9 10 ");
    EXPECT_EQ(FailureCode(Invoke(589, Unsigned(handle))), 0u);
}

TEST_F(DBRegisterTest, CacheRegistersHaveNoComputedValue)
{
    tree.AddEntry(new RegisterObj(CacheReg, ClassId::Register, Module, "Insert Cache Size"));
    tree.Adopt(new RH_DiagMod::SQLCacheCapacity(KYRPtr<RegisterObj*>(CacheReg, tree.List()), HYP_KYR::kWriteLevel));
    // A well-formed read fails with code 5 and no text, unlike the query register, which answers
    // the same method with code 4.
    EXPECT_EQ(FailureCode(HYP_KYR::InvokeOnObject(CacheReg, 21, Void())), 5u);
    EXPECT_EQ(FailureMessage(HYP_KYR::InvokeOnObject(CacheReg, 21, Void())), "");
    const PICType& wrong = HYP_KYR::InvokeOnObject(CacheReg, 21, *new (&blob) Float64Type(&blob, 1.0));
    // An argument of the wrong type gets a different failure, so it is not mistaken for the
    // missing value.
    EXPECT_NE(FailureCode(wrong), 5u);
    EXPECT_NE(FailureCode(wrong), 0u);
}
TEST_F(DBRegisterTest, InstalledTablesAnswerOverTheLiveStatistics)
{
    InstallKyrSubsystemTree(tree.List(), "RECORDPUMP.TEST");
    // Replaces the fixture's fake maker; the 17 columns below, against the fake's two, show that
    // the real table answers.
    InstallDiagnosticsHooks();
    uint32_t handle = Open("SELECT Node FROM nodeperf");
    ASSERT_NE(handle, 0u) << refusal;
    const auto& columns = dynamic_cast<const PICTypeList&>(Invoke(591, Unsigned(handle)));
    // The query names one column, yet all 17 are described: the select list does not narrow the
    // result.
    EXPECT_EQ(columns.Count(), 17u);
    // No log acquisition module in this tree: no rows.
    EXPECT_EQ(FetchIds(handle), "");
    EXPECT_NE(Open("select * from logperf"), 0u);
}
} // namespace
