// The log-schema stand-in over both backends, the time-of-use schedules and the
// default time zone.
#include <ado.h>
#include <suite.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/FixtureDatabase.h"
#include "testing/TestInstallation.h"

namespace
{

using testing::DatabaseBackend;
using testing::FixtureDatabase;
using testing::TestInstallation;

// Opens a connection of its own for every call, so the result shows what the schema object has
// committed, not what it still holds in an open transaction. It reads the first field of the first
// row, so the statement must return one; the tests use it for a single NextPosition as well as for
// counts.
long long Count(const FixtureDatabase& db, const std::string& sql)
{
    _ConnectionPtr connection(new Connection());
    connection->Open(db.ConnectionString().c_str(), "", "", adConnectUnspecified);
    const _RecordsetPtr rs = connection->Execute(sql.c_str());
    return static_cast<long long>(rs->GetFields()->GetItem(0L)->GetValue());
}

// The streamed operand of an assertion is evaluated only when that assertion fails, so the tests
// can append this without an extra call on the good path.
std::string ErrorText(const ILAMInteropPtr& schema)
{
    BSTR text = nullptr;
    schema->GetErrorDescription(&text);
    // Passing false attaches the string without copying it, which makes the _bstr_t its owner and
    // frees it on return. With true the original would leak.
    _bstr_t owned(text, false);
    return owned.str();
}

// A data source of the backend; a SQLite one lives in the installation's data/.
class DataSource
{
public:
    // For SQLite the fixture's file is copied into the installation, since the schema opens SQLite
    // files only below the data folder. For PostgreSQL the fixture's own connection string serves
    // both sides and copy_ stays null.
    explicit DataSource(DatabaseBackend backend)
        : installation_(TestInstallation::Document("")), db_(backend, {"datasource"})
    {
        if (backend == DatabaseBackend::SQLite) {
            // copy_file does not make missing folders, so data/ has to exist first.
            std::filesystem::create_directories(installation_.Directory() + "/data");
            std::filesystem::copy_file(db_.Name(), installation_.Directory() + "/data/lam.db");
            text_ = "Data Source=data/lam.db";
            // The copy is the one written; the fixture's text reads it.
            copy_ = std::make_unique<std::string>("Provider=SQLite;Data Source=" + installation_.Directory() +
                                                  "/data/lam.db");
        } else {
            text_ = db_.ConnectionString();
        }
    }

    const std::string& Text() const { return text_; }
    // Hides the free function of the same name inside the class, hence the ::Count below. A null
    // copy_ means that the schema writes straight to the fixture database; otherwise the rows are
    // in the copied file and must be counted there.
    long long Count(const std::string& sql) const
    {
        if (!copy_) {
            return ::Count(db_, sql);
        }
        _ConnectionPtr connection(new Connection());
        connection->Open(copy_->c_str(), "", "", adConnectUnspecified);
        const _RecordsetPtr rs = connection->Execute(sql.c_str());
        return static_cast<long long>(rs->GetFields()->GetItem(0L)->GetValue());
    }

    // The server ends every session of the PostgreSQL database but this call's own.
    void EndServerSessions() const
    {
        // pg_backend_pid() keeps the statement from ending the session that runs it. The second
        // argument of pg_terminate_backend is a wait in milliseconds: the call returns once the
        // session is gone or the time is up, so a test that goes on from here finds the old
        // connection dead and not still closing.
        _ConnectionPtr connection(new Connection());
        connection->Open(db_.ConnectionString().c_str(), "", "", adConnectUnspecified);
        connection->Execute("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }

    // Connect has to precede Open, or Open answers E_UNEXPECTED. The checks are EXPECT and not
    // ASSERT because ASSERT returns without a value, which a function with a result cannot do; the
    // caller therefore gets the object even when opening failed.
    ILAMInteropPtr Open() const
    {
        ILAMInteropPtr schema(kLAMInteropProgId);
        EXPECT_EQ(schema->Connect("RECORDPUMP.TEST"), S_OK);
        EXPECT_EQ(schema->Open(text_.c_str()), S_OK) << ErrorText(schema);
        return schema;
    }

private:
    // Members are initialised in this order, so the installation exists before the fixture
    // database and is destroyed after it.
    TestInstallation installation_;
    FixtureDatabase db_;
    // What the schema object is given: a path relative to the installation for SQLite, the
    // server's connection string for PostgreSQL.
    std::string text_;
    // The same SQLite file by its full path, for counting. Null for PostgreSQL, and Count chooses
    // its branch by that.
    std::unique_ptr<std::string> copy_;
};

// Runs each test once per backend. The injected failures and extra registers are set through
// static calls and outlive a schema object, so they are reset on both sides; TearDown also runs
// after an ASSERT has ended a test early.
class LAMInteropBackend : public ::testing::TestWithParam<DatabaseBackend>
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(GetParam());
        RegisterSuiteComponents();
        LAMInteropTesting::Reset();
    }
    void TearDown() override { LAMInteropTesting::Reset(); }
};

// Follows one stream from unknown to known: the first WriteRecorderInputs finds no position, the
// insert stores one, and the second call returns it. The values returned are the last two
// arguments of the insert, 9 and 46000.5, and not the last stored position, 8.
TEST_P(LAMInteropBackend, InsertedRecordsSeedTheStream)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();

    VARIANT position;
    VARIANT time;
    ASSERT_EQ(schema->WriteRecorderInputs("METER.1", 0x1a, 0x10, "Data Recorder 1", "", 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, &position, &time, nullptr),
              S_OK)
        << ErrorText(schema);
    // VT_EMPTY, not a zero, is how a stream without records is reported, so a caller can tell it
    // from a stream that stands at position 0.
    EXPECT_EQ(position.vt, VT_EMPTY);
    EXPECT_EQ(time.vt, VT_EMPTY);

    const uint32_t positions[] = {7, 8};
    const double times[] = {46000.25, 46000.5};
    // Two rows of two columns. The four cells cover the forms a value can take here: 1.5, a byte
    // array, -2.0 and a cell left VT_EMPTY.
    VARIANT cells[4];
    for (VARIANT& cell : cells) {
        VariantInit(&cell);
    }
    cells[0].vt = VT_R8;
    cells[0].dblVal = 1.5;
    cells[1].vt = VT_ARRAY | VT_UI1;
    // The cell owns this array from here on, and the VariantClear loop below frees it.
    cells[1].parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    void* data = nullptr;
    // Locks the array while its bytes are written. The matching unaccess must come before
    // VariantClear, because a locked array cannot be destroyed.
    SafeArrayAccessData(cells[1].parray, &data);
    static_cast<unsigned char*>(data)[0] = 0xAB;
    static_cast<unsigned char*>(data)[1] = 0x01;
    SafeArrayUnaccessData(cells[1].parray);
    cells[2].vt = VT_R8;
    cells[2].dblVal = -2.0;
    // After the flag come the row count, positions and times, then the column count, the cell
    // count and the cells, and last the stream's next position and last time. The cell count must
    // be rows times columns, here 2 * 2 = 4.
    ASSERT_EQ(schema->InsertRecords("METER.1", 0x1a, "", VARIANT_TRUE, 2, positions, times, 2, 4, cells, 9, 46000.5),
              S_OK)
        << ErrorText(schema);
    for (VARIANT& cell : cells) {
        VariantClear(&cell);
    }

    ASSERT_EQ(schema->WriteRecorderInputs("METER.1", 0x1a, 0x10, "Data Recorder 1", "", 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, &position, &time, nullptr),
              S_OK);
    ASSERT_EQ(position.vt, VT_UI4);
    EXPECT_EQ(position.ulVal, 9u);
    ASSERT_EQ(time.vt, VT_R8);
    EXPECT_DOUBLE_EQ(time.dblVal, 46000.5);

    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record WHERE Position IN (7, 8)"), 2);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number = 1.5"), 1);
    // Bytes are stored as lower-case hexadecimal text: 0xAB, 0x01 becomes 'ab01'.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Text = 'ab01'"), 1);
    // The empty cell still gets a row of its own, with neither a number nor a text.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number IS NULL AND Text IS NULL"), 1);

    // Another stream of the same log keeps its own position.
    ASSERT_EQ(schema->WriteRecorderInputs("METER.1", 0x1a, 0x10, "Data Recorder 1", "METER.2", 0, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, &position, &time, nullptr),
              S_OK);
    EXPECT_EQ(position.vt, VT_EMPTY);
}

// Two refusals, one for a bad argument and one injected, must leave both the record and the stream
// table empty. The same arguments are then accepted, which shows that the injected failure alone
// stopped the second call.
TEST_P(LAMInteropBackend, AFailedInsertStoresNothing)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    const uint32_t positions[] = {1};
    const double times[] = {1.0};
    VARIANT cell;
    VariantInit(&cell);
    cell.vt = VT_R8;
    // Cells that do not fill the rows.
    EXPECT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 1, positions, times, 2, 1, &cell, 2, 1.0), E_INVALIDARG);
    // The injected code becomes the method's result and the injected text its error description.
    // It is set by operation name, so the name has to match the method called.
    LAMInteropTesting::FailOperation("InsertRecords", E_FAIL, "disk full");
    EXPECT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 1, positions, times, 1, 1, &cell, 2, 1.0), E_FAIL);
    EXPECT_EQ(ErrorText(schema), "disk full");
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record"), 0);
    // The stream row counts too: one left behind by a refused insert would give the stream a next
    // position for records that do not exist.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Stream"), 0);
    LAMInteropTesting::ClearFailures();
    EXPECT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 1, positions, times, 1, 1, &cell, 2, 1.0), S_OK);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record"), 1);
}

// A batch is all or nothing. If the first two rows stayed behind, the stream's position and its
// records would disagree after the error; the zero counts over all three tables rule that out.
TEST_P(LAMInteropBackend, ABatchThatFailsMidwayLeavesNothingAndTheSameBatchIsThenStoredWhole)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    const uint32_t positions[] = {1, 2, 3};
    const double times[] = {1.0, 2.0, 3.0};
    VARIANT cells[3];
    for (VARIANT& cell : cells) {
        VariantInit(&cell);
    }
    cells[0].vt = VT_R8;
    cells[0].dblVal = 0.5;
    // The last cell is neither a number nor a text: its row fails after two were written.
    cells[2].vt = VT_UNKNOWN;
    // A null interface pointer leaves nothing to release, so the cell can be turned into a string
    // below without a VariantClear between.
    cells[2].punkVal = nullptr;
    EXPECT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 3, positions, times, 1, 3, cells, 4, 3.0),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record"), 0);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue"), 0);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Stream"), 0);

    cells[2].vt = VT_BSTR;
    cells[2].bstrVal = SysAllocString("x");
    ASSERT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 3, positions, times, 1, 3, cells, 4, 3.0), S_OK)
        << ErrorText(schema);
    // Only this cell owns memory; a double and an empty cell need no clearing.
    VariantClear(&cells[2]);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record WHERE Position IN (1, 2, 3)"), 3);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue"), 3);
    // The three values are checked by kind: 0.5 as a number, the untouched middle cell as two
    // NULLs, and 'x' as a text. Together they account for the three rows counted above.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number = 0.5 AND Text IS NULL"), 1);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number IS NULL AND Text IS NULL"), 1);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number IS NULL AND Text = 'x'"), 1);
    // The table holds a single stream row at this point, so the query needs no condition. The 4 is
    // the next position given to the insert.
    EXPECT_EQ(source.Count("SELECT NextPosition FROM LAM_Stream"), 4);
}

// Events go through the same stream bookkeeping as records, but InsertEvents has no argument for
// the last time. The 46001.5 read back at the end can therefore only come from the times array.
TEST_P(LAMInteropBackend, EventsAreStoredWithTheStreamsNextPosition)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    const int32_t positions[] = {41, 42};
    const double times[] = {46001.0, 46001.5};
    const int32_t priorities[] = {128, 255};
    const int32_t states[] = {1, 0};
    VARIANT causes[2];
    VARIANT values[2];
    for (int i = 0; i < 2; ++i) {
        VariantInit(&causes[i]);
        VariantInit(&values[i]);
    }
    causes[0].vt = VT_BSTR;
    causes[0].bstrVal = SysAllocString("Over kW");
    values[0].vt = VT_R8;
    values[0].dblVal = 12.5;
    // The two arrays are passed for two pairs of arguments, and the null arrays after them stand
    // for details that the events do not have.
    ASSERT_EQ(schema->InsertEvents("METER.1", 0x30, "", 2, positions, times, priorities, states, causes, values, causes,
                                   values, nullptr, nullptr, 43),
              S_OK)
        << ErrorText(schema);
    // Cleared once although the array was passed twice: the call takes no ownership, and causes[0]
    // is the only element that holds a string.
    VariantClear(&causes[0]);
    // The cause value went in as the double 12.5 and is compared as text, since an event's values
    // are kept in text columns.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Event WHERE Position = 41 AND Priority = 128 AND State = 1 AND "
                           "CauseName = 'Over kW' AND CauseValue = '12.5' AND EffectDetail IS NULL"),
              1);
    // The second event's cause was left VT_EMPTY and has to come out as NULL, not as an empty
    // text.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Event WHERE Position = 42 AND CauseName IS NULL"), 1);

    VARIANT position;
    VARIANT time;
    ASSERT_EQ(schema->WriteRecorderInputs("METER.1", 0x30, 0x11, "Event Log", "", 0, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, &position, &time, nullptr),
              S_OK);
    ASSERT_EQ(position.vt, VT_UI4);
    EXPECT_EQ(position.ulVal, 43u);
    EXPECT_DOUBLE_EQ(time.dblVal, 46001.5);
}

// Batches as a device that began its log anew gives them: positions stored already with
// the same time come again, beside new times at old positions and new positions.
TEST_P(LAMInteropBackend, ARecordOrEventStoredAlreadyIsNotStoredAgain)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    // One delivery from the device. The positions need not ascend, and next may be lower than in
    // the batch before, as in the fourth one.
    struct Batch
    {
        std::vector<uint32_t> positions;
        std::vector<double> times;
        uint32_t next;
    };
    // A row counts as stored already when position and time both match. The batches add 3, 1, 0, 1
    // and 1 new rows, which makes the 6 expected below; the fourth adds 7 at 200.0, and the fifth
    // repeats that row and adds only 11.
    const Batch batches[] = {
        {{7, 8, 9}, {100.0, 100.25, 100.5}, 10},
        {{8, 9, 10}, {100.25, 100.5, 100.75}, 11}, // 8 and 9 again
        {{9, 10}, {100.5, 100.75}, 11}, // nothing new, in a later batch
        {{7, 8}, {200.0, 100.25}, 9}, // 7 at a new time: a record of its own
        {{11, 7}, {101.0, 200.0}, 12}, // not one run of positions
    };
    for (const Batch& b : batches) {
        const uint32_t rows = uint32_t(b.positions.size());
        std::vector<VARIANT> cells(rows);
        for (uint32_t i = 0; i < rows; ++i) {
            VariantInit(&cells[i]);
            cells[i].vt = VT_R8;
            // Each value is ten times its position, so a value stored with the wrong record shows
            // up. In the second batch the rows 8 and 9 are skipped, and 10 must still get 100 and
            // not the 80 of the first cell.
            cells[i].dblVal = b.positions[i] * 10.0;
        }
        ASSERT_EQ(schema->InsertRecords("METER.1", 0x1a, "", VARIANT_FALSE, rows, b.positions.data(), b.times.data(), 1,
                                        rows, cells.data(), b.next, b.times.back()),
                  S_OK)
            << ErrorText(schema);
        // Events take signed positions where records take unsigned ones, so the same numbers are
        // copied into a second vector.
        const std::vector<int32_t> positions(b.positions.begin(), b.positions.end());
        // Priorities and states do not matter here, so one vector of zeros serves for both.
        const std::vector<int32_t> numbers(rows, 0);
        ASSERT_EQ(schema->InsertEvents("METER.1", 0x30, "", rows, positions.data(), b.times.data(), numbers.data(),
                                       numbers.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, b.next),
                  S_OK)
            << ErrorText(schema);
    }
    for (const char* table : {"LAM_Record", "LAM_Event"}) {
        const std::string from = std::string(" FROM ") + table;
        EXPECT_EQ(source.Count("SELECT COUNT(*)" + from), 6) << table;
        // Position 7 is the only one held twice, at 100.0 and at 200.0. A second group would mean
        // that a repeated row got in; none would mean that the new time was taken for a repeat.
        EXPECT_EQ(source.Count("SELECT COUNT(*) FROM (SELECT Position" + from +
                               " GROUP BY NodeName, LogHandle, Stream, Position HAVING COUNT(*) > 1) AS twice"),
                  1)
            << table << ": only 7, at two times";
    }
    // Values of skipped rows must not be stored either, or they would raise this count above the
    // number of records.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue"), 6);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue v JOIN LAM_Record r ON r.RecordId = v.RecordId "
                           "WHERE v.Number = r.Position * 10"),
              6);
    // The handles are 0x1a = 26 for the records and 0x30 = 48 for the events. Each stream ends at
    // 12 although the fourth batch gave 9 after an 11: the position follows the batch given last,
    // not the highest one seen.
    EXPECT_EQ(source.Count("SELECT NextPosition FROM LAM_Stream WHERE LogHandle = 26"), 12) << "the last batch's";
    EXPECT_EQ(source.Count("SELECT NextPosition FROM LAM_Stream WHERE LogHandle = 48"), 12);
}

// Status 2 reports a difference from the node information stored before. A first write gives 0
// since there is nothing to compare with, and a changed type with the same serial number gives 2
// as well.
TEST_P(LAMInteropBackend, AChangedSerialNumberIsAReplacedDevice)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    ITimeConversionPtr conversion(kTimeConversionProgId);
    const IClockDefinitionPtr zone = conversion->DefineClock(-60, 3, -60, 10, 0, 4);

    struct Step
    {
        const char* type;
        const char* serial;
        int32_t status;
    };
    // Each step is compared with the one before it, so the order matters: the repeated last step
    // returns to 0 only because the fourth has stored its new type.
    const Step steps[] = {{"ION8600", "PA-0001", 0},
                          {"ION8600", "PA-0001", 0},
                          {"ION8600", "PA-0002", 2},
                          {"ION8650", "PA-0002", 2},
                          {"ION8650", "PA-0002", 0}};
    for (const Step& step : steps) {
        // Starts at a value that no step expects, so a call that leaves the status unwritten fails
        // the check.
        int32_t status = -1;
        ASSERT_EQ(schema->WriteNodeInfo("METER.1", step.type, 0x10, step.serial, 0x11, 5, zone, "1.000", nullptr,
                                        nullptr, nullptr, nullptr, "A,B,C", nullptr, &status),
                  S_OK)
            << ErrorText(schema);
        EXPECT_EQ(status, step.status) << step.type << " " << step.serial;
    }
    // Three steps wrote this serial number and one row holds it, so a repeated write replaces the
    // row. The zone's numbers come from DefineClock, and a null argument is stored as NULL.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_NodeInfo WHERE SerialNumber = 'PA-0002' AND TzBias = -60 AND "
                           "TzDaylightEnd = 10 AND TzZone = 4 AND Factory2 IS NULL"),
              1);
}

// The registers come back in two arrays allocated by the callee, which the caller has to free
// along with the strings in the second one.
TEST_P(LAMInteropBackend, ExtraRegistersComeBackInTaskMemory)
{
    DataSource source(GetParam());
    const ILAMInteropPtr schema = source.Open();
    LAMInteropTesting::SetExtraRegisters({{"METER.2", 0x4000}, {"", 0x21}});
    const _bstr_t node("METER.1");
    const _bstr_t label("kW");
    // These arrays only borrow the pointers; node and label own the strings and must outlive the
    // calls.
    BSTR nodes[] = {node.GetBSTR()};
    BSTR texts[] = {label.GetBSTR()};
    const uint32_t handles[] = {0x4001};
    const uint32_t classes[] = {20};
    int32_t count = -1;
    uint32_t* extraHandles = nullptr;
    BSTR* extraNodes = nullptr;
    ASSERT_EQ(schema->WriteRecorderConfig("METER.1", 0x1a, "", 1, nodes, handles, texts, texts, classes, texts, texts,
                                          &count, &extraHandles, &extraNodes, texts),
              S_OK)
        << ErrorText(schema);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(extraHandles[0], 0x4000u);
    // True makes a copy here, so the original string remains for the SysFreeString below.
    // Attaching it would free it twice.
    EXPECT_EQ(_bstr_t(extraNodes[0], true).str(), "METER.2");
    EXPECT_EQ(extraHandles[1], 0x21u);
    // The strings go first, since their pointers are read from the array that is freed after the
    // loop.
    for (int32_t i = 0; i < count; ++i) {
        SysFreeString(extraNodes[i]);
    }
    CoTaskMemFree(extraHandles);
    CoTaskMemFree(extraNodes);
    // 16385 is 0x4001, the one handle passed in. The extra registers are only returned here.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecorderRegister WHERE RegisterHandle = 16385 AND Kind = 1"), 1);

    // Without extra registers the count is 0 and the handle array null, so there is nothing to
    // free. The pointers still hold freed addresses at this point, and the call must overwrite
    // them.
    LAMInteropTesting::Reset();
    ASSERT_EQ(schema->WriteRecorderConfig("METER.1", 0x1a, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, &count, &extraHandles, &extraNodes, nullptr),
              S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(extraHandles, nullptr);
    // Writing a configuration replaces the previous one: the register from the first call is gone
    // after a call with none.
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecorderRegister"), 0);
}

// Runs outside the fixture because it concerns one backend only, so it does the registration and
// the reset itself.
TEST(LAMInteropPostgres, AfterTheServerEndedItsConnectionRowsGoInOnTheConnectionOpenedAnew)
{
    QEL_NEED_BACKEND(DatabaseBackend::PostgreSQL);
    RegisterSuiteComponents();
    LAMInteropTesting::Reset();
    DataSource source(DatabaseBackend::PostgreSQL);
    const ILAMInteropPtr schema = source.Open();
    const uint32_t positions[] = {1, 2, 3};
    const double times[] = {1.0, 2.0, 3.0};
    VARIANT cells[3];
    for (uint32_t i = 0; i < 3; ++i) {
        VariantInit(&cells[i]);
        cells[i].vt = VT_R8;
        cells[i].dblVal = i + 0.5;
    }
    // Stores row 1 over a live connection, so the failure that follows is due to the ended
    // sessions and not to a connection that never worked.
    ASSERT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 1, positions, times, 1, 1, cells, 2, 1.0), S_OK)
        << ErrorText(schema);
    source.EndServerSessions();
    // The first call hears that the connection is gone; the next one opens it anew.
    EXPECT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 1, positions + 1, times + 1, 1, 1, cells + 1, 3, 2.0),
              E_FAIL);
    // Sends row 2 again, which the failed call did not store, together with row 3. The offsets
    // select positions 2 and 3 with the values 1.5 and 2.5, and the next position moves to 4.
    ASSERT_EQ(schema->InsertRecords("N", 1, "", VARIANT_FALSE, 2, positions + 1, times + 1, 1, 2, cells + 1, 4, 3.0),
              S_OK)
        << ErrorText(schema);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_Record"), 3);
    EXPECT_EQ(source.Count("SELECT COUNT(*) FROM LAM_RecordValue WHERE Number IN (0.5, 1.5, 2.5)"), 3);
    EXPECT_EQ(source.Count("SELECT NextPosition FROM LAM_Stream"), 4);
}

// The generator turns the backend into the test's suffix; GoogleTest requires such names to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, LAMInteropBackend,
                         ::testing::Values(DatabaseBackend::SQLite, DatabaseBackend::PostgreSQL),
                         [](const ::testing::TestParamInfo<DatabaseBackend>& info) {
                             return std::string(testing::BackendName(info.param));
                         });

struct PathCase
{
    const char* name;
    const char* text; // %s: the installation directory
    bool opens;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the type. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

// The refused cases each rule out a weaker check. "database" begins with "data", so comparing
// prefixes without the separator would let it in, and "data/../data/lam.db" is refused although it
// leads to a permitted file.
const PathCase kPathCases[] = {
    {"Relative", "Data Source=data/lam.db", true},
    {"AbsoluteInside", "Data Source=%s/data/lam.db", true},
    {"QuotedInside", "Data Source=\"data/lam.db\"", true},
    {"ProviderGiven", "Provider=SQLite;Data Source=data/lam.db", true},
    {"AbsoluteElsewhere", "Data Source=%s/lam.db", false},
    {"Climbs", "Data Source=data/../lam.db", false},
    {"ClimbsBackIn", "Data Source=data/../data/lam.db", false},
    {"DataFolderItself", "Data Source=data", false},
    {"SiblingFolder", "Data Source=database/lam.db", false},
};

class LAMInteropPath : public ::testing::TestWithParam<PathCase>
{
protected:
    void SetUp() override { RegisterSuiteComponents(); }
};

TEST_P(LAMInteropPath, SqliteOpensOnlyInsideTheDataFolder)
{
    const PathCase& c = GetParam();
    FixtureDatabase db(DatabaseBackend::SQLite, {"datasource"});
    TestInstallation installation(TestInstallation::Document(""));
    std::filesystem::create_directories(installation.Directory() + "/data");
    std::filesystem::create_directories(installation.Directory() + "/database");
    // A real database is put at each place, so a refused case cannot fail merely because the file
    // is absent.
    for (const char* at : {"/data/lam.db", "/lam.db", "/database/lam.db"}) {
        std::filesystem::copy_file(db.Name(), installation.Directory() + at);
    }
    std::string text = c.text;
    // Only the cases with an absolute path have the placeholder, and the folder is not known
    // before the installation exists. The 2 is the length of "%s".
    if (const size_t at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, installation.Directory());
    }
    ILAMInteropPtr schema(kLAMInteropProgId);
    ASSERT_EQ(schema->Connect("RECORDPUMP.TEST"), S_OK);
    const HRESULT hr = schema->Open(text.c_str());
    if (c.opens) {
        EXPECT_EQ(hr, S_OK) << ErrorText(schema);
        return;
    }
    // This is E_ACCESSDENIED; the cast is needed because the literal is unsigned and HRESULT is
    // signed.
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070005u));
    const std::string why = ErrorText(schema);
    EXPECT_NE(why.find("data folder"), std::string::npos) << why;
    // The message names the rule but must not repeat the file name it was given.
    EXPECT_EQ(why.find("lam.db"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, LAMInteropPath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The object passes through two stages, Connect and then Open, and a call made too early answers
// E_UNEXPECTED instead of touching a database. The error text can be read even from an object that
// was never opened.
TEST(LAMInterop, OpenComesAfterConnectAndOtherCallsAfterOpen)
{
    RegisterSuiteComponents();
    ILAMInteropPtr schema(kLAMInteropProgId);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->Open("Data Source=data/lam.db"), E_UNEXPECTED);
    int32_t status = 0;
    EXPECT_EQ(schema->WriteNodeInfo("N", "T", 1, "S", 2, 3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &status),
              E_UNEXPECTED);
    EXPECT_EQ(ErrorText(schema), "The data source is not open");
    LAMInteropTesting::FailOperation("Connect", E_OUTOFMEMORY, "no room");
    EXPECT_EQ(schema->Connect("RECORDPUMP.TEST"), E_OUTOFMEMORY);
    EXPECT_EQ(ErrorText(schema), "no room");
    // There is no TearDown here, so the injected Connect failure has to be removed by hand or it
    // would reach later tests.
    LAMInteropTesting::Reset();
}

// The three bool members set up the schedule, and the three with _out are the answers expected for
// it.
struct ScheduleCase
{
    const char* name;
    bool present;
    bool active;
    bool changed;
    VARIANT_BOOL defined_out;
    VARIANT_BOOL active_out;
    VARIANT_BOOL changed_out;
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

// A schedule that is not known is reported as not defined and yet active, so a caller that looks
// at the active flag alone treats it as in force.
const ScheduleCase kScheduleCases[] = {
    {"Unknown", false, false, false, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE},
    {"Active", true, true, false, VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE},
    {"Inactive", true, false, false, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE},
    {"ChangedActive", true, true, true, VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE},
};

class TariffScheduleState : public ::testing::TestWithParam<ScheduleCase>
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        TariffScheduleTesting::Reset();
    }
    void TearDown() override { TariffScheduleTesting::Reset(); }
};

TEST_P(TariffScheduleState, AnswersTheTable)
{
    const ScheduleCase& c = GetParam();
    // Nothing is set for the unknown case; the Reset in SetUp ensures that no "Peak" is left from
    // another case.
    if (c.present) {
        TariffScheduleTesting::SetSchedule("Peak", c.active, c.changed);
    }
    ITariffSchedulePtr schedules(kTariffScheduleProgId);
    ASSERT_TRUE(schedules);
    // Each output starts opposite to what at least one case expects, so an output that is never
    // written is caught: defined by the known schedules, active by the inactive one, changed by
    // the unchanged ones.
    VARIANT_BOOL defined = VARIANT_FALSE;
    VARIANT_BOOL active = VARIANT_TRUE;
    VARIANT_BOOL changed = VARIANT_TRUE;
    // The temporary strings live until the whole call expression ends, so the raw pointers stay
    // valid during the call.
    ASSERT_EQ(schedules->GetScheduleState(_bstr_t("Peak").GetBSTR(), _bstr_t("Active").GetBSTR(), -1, &defined, &active,
                                          &changed),
              S_OK);
    EXPECT_EQ(defined, c.defined_out);
    EXPECT_EQ(active, c.active_out);
    EXPECT_EQ(changed, c.changed_out);
}

INSTANTIATE_TEST_SUITE_P(Cases, TariffScheduleState, ::testing::ValuesIn(kScheduleCases),
                         [](const ::testing::TestParamInfo<ScheduleCase>& info) {
                             return std::string(info.param.name);
                         });

// "Active" is the state the table above accepts, and "Open" is refused as a bad argument. The
// injected failure then applies to a call that would otherwise succeed.
TEST(TariffSchedule, AnInjectedFailureAndAnotherStateAreRefused)
{
    RegisterSuiteComponents();
    ITariffSchedulePtr schedules(kTariffScheduleProgId);
    VARIANT_BOOL defined = VARIANT_FALSE;
    VARIANT_BOOL active = VARIANT_TRUE;
    VARIANT_BOOL changed = VARIANT_FALSE;
    EXPECT_EQ(schedules->GetScheduleState(_bstr_t("Peak").GetBSTR(), _bstr_t("Open").GetBSTR(), -1, &defined, &active,
                                          &changed),
              E_INVALIDARG);
    TariffScheduleTesting::SetFailure(E_FAIL);
    EXPECT_EQ(schedules->GetScheduleState(_bstr_t("Peak").GetBSTR(), _bstr_t("Active").GetBSTR(), -1, &defined, &active,
                                          &changed),
              E_FAIL);
    TariffScheduleTesting::Reset();
}

// The zone information is replaced only while the object is created and is restored before the
// checks, so the values must have been taken at creation.
TEST(LocalTimeZone, HoldsTheLocalOffsets)
{
    RegisterSuiteComponents();
    TIME_ZONE_INFORMATION info{};
    info.Bias = -60;
    info.DaylightBias = -60;
    info.StandardDate.wMonth = 10;
    info.StandardDate.wDay = 5;
    info.StandardDate.wHour = 3;
    info.DaylightDate.wMonth = 3;
    info.DaylightDate.wDay = 5;
    info.DaylightDate.wHour = 2;
    Win32Platform::SetTimeZoneInformationForTesting(&info);
    IClockDefinitionPtr zone(kLocalTimeZoneProgId);
    Win32Platform::SetTimeZoneInformationForTesting(nullptr);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->GetBias(), -60);
    EXPECT_EQ(zone->GetDaylightBias(), -60);
    // Stays 0 although the information names March and October: the object carries the offsets
    // over, but not the dates of the change.
    EXPECT_EQ(zone->GetDaylightStart(), 0);
    EXPECT_EQ(zone->GetZoneNumber(), 0);
}

TEST(ServerConfiguration, ReadsTheDumpLevelOfPollingControl)
{
    RegisterSuiteComponents();
    TestInstallation installation(TestInstallation::Document(R"(<settings RP_DebugDumpLogAcquisitionControl="2"/>)"));
    IServerSettingsPtr settings(kServerConfigurationProgId);
    // Both this and the default passed to ReadInt are 0, so a 2 can only have come from the
    // document.
    int32_t value = 0;
    EXPECT_EQ(settings->ReadInt(_bstr_t("RP_DebugDumpLogAcquisitionControl").GetBSTR(), 0, &value), S_OK);
    EXPECT_EQ(value, 2);
}

} // namespace
