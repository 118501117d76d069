// ADO-shaped objects, called in the ADO style through counted pointers:
//
//     _ConnectionPtr connection;
//     connection.CreateInstance("ADODB.Connection");
//     connection->Open(text, "", "", adConnectUnspecified);
//     _RecordsetPtr rs;
//     rs.CreateInstance("ADODB.Recordset");
//     rs->Open("SELECT ID FROM EventID", _variant_t(connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
//     while (!rs->GetEndOfFile()) { long id = rs->GetFields()->GetItem("ID")->GetValue(); rs->MoveNext(); }
//
// Every failure raises _com_error with the provider's message ("[SQLSTATE] text" for
// ODBC); no description holds the connection string.
#pragma once

#include <com.h>

#include <memory>
#include <string>
#include <vector>

namespace Ado::Provider
{
class Session;
class Statement;
struct DbValue;
} // namespace Ado::Provider

enum CursorLocationEnum
{
    adUseNone = 1,
    adUseServer = 2,
    adUseClient = 3
};
enum CursorTypeEnum
{
    adOpenUnspecified = -1,
    adOpenForwardOnly = 0,
    adOpenKeyset = 1,
    adOpenDynamic = 2,
    adOpenStatic = 3
};
enum LockTypeEnum
{
    adLockUnspecified = -1,
    adLockReadOnly = 1,
    adLockPessimistic = 2,
    adLockOptimistic = 3,
    adLockBatchOptimistic = 4
};
enum CommandTypeEnum
{
    adCmdUnspecified = -1,
    adCmdText = 1,
    adCmdTable = 2,
    adCmdStoredProc = 4,
    adCmdUnknown = 8
};
enum ExecuteOptionEnum
{
    adOptionUnspecified = -1,
    adExecuteNoRecords = 0x80
};
enum ConnectOptionEnum
{
    adConnectUnspecified = -1,
    adAsyncConnect = 0x10
};
enum ObjectStateEnum
{
    adStateClosed = 0,
    adStateOpen = 1
};
enum ParameterDirectionEnum
{
    adParamUnknown = 0,
    adParamInput = 1
};
enum DataTypeEnum
{
    adEmpty = 0,
    adSmallInt = 2,
    adInteger = 3,
    adSingle = 4,
    adDouble = 5,
    adDate = 7,
    adBSTR = 8,
    adBoolean = 11,
    adVariant = 12,
    adTinyInt = 16,
    adUnsignedTinyInt = 17,
    adBigInt = 20,
    adBinary = 128,
    adChar = 129,
    adWChar = 130,
    adDBTimeStamp = 135,
    adVarChar = 200,
    adLongVarChar = 201,
    adVarWChar = 202,
    adLongVarWChar = 203,
    adVarBinary = 204,
    adLongVarBinary = 205
};

// ADO's own failure codes.
constexpr HRESULT adErrInvalidArgument = static_cast<HRESULT>(0x800A0BB9u);
constexpr HRESULT adErrNoCurrentRecord = static_cast<HRESULT>(0x800A0BCDu);
constexpr HRESULT adErrItemNotFound = static_cast<HRESULT>(0x800A0CC1u);
constexpr HRESULT adErrObjectClosed = static_cast<HRESULT>(0x800A0E78u);
constexpr HRESULT adErrObjectOpen = static_cast<HRESULT>(0x800A0E79u);
constexpr HRESULT adErrProviderNotFound = static_cast<HRESULT>(0x800A0E7Au);

class Connection;
class Recordset;
class Command;
class Fields;
class Field;
class Parameter;
class Parameters;

using _Connection = Connection;
using _Recordset = Recordset;
using _Command = Command;
using _Parameter = Parameter;
using _ConnectionPtr = _com_ptr_t<Connection>;
using _RecordsetPtr = _com_ptr_t<Recordset>;
using _CommandPtr = _com_ptr_t<Command>;
using FieldsPtr = _com_ptr_t<Fields>;
using FieldPtr = _com_ptr_t<Field>;
using _ParameterPtr = _com_ptr_t<Parameter>;
using ParametersPtr = _com_ptr_t<Parameters>;

// Registered as "ADODB.Connection", "ADODB.Recordset" and "ADODB.Command".
constexpr CLSID CLSID_Connection = {0x3A8C1E01, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};
constexpr CLSID CLSID_Recordset = {0x3A8C1E02, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};
constexpr CLSID CLSID_Command = {0x3A8C1E03, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

namespace Ado
{

// Registers the three classes once; every later call does nothing. CoInitializeEx
// registers them too (built-in classes of COM).
void RegisterClasses();

// The base of the ADO objects: reference counting and QueryInterface for IUnknown,
// IDispatch and the class's own interface identity T::kIID.
template <class T>
class AdoObject : public ComPlatform::Object<IDispatch>
{
protected:
    void* FindMore(REFIID riid) override { return riid == T::kIID ? static_cast<T*>(this) : nullptr; }
};

} // namespace Ado

class Connection : public Ado::AdoObject<Connection>
{
public:
    static constexpr IID kIID = {0x3A8C1E11, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    Connection();
    ~Connection() override;

    // Seconds; 0 waits without limit. Default 15; a "Connect Timeout" item of the
    // connection string wins.
    long GetConnectionTimeout() const { return timeout_; }
    void PutConnectionTimeout(long seconds);
    // A non-empty user or password wins over the connection string's own. A
    // connection whose provider lost the database (the server went away, the SQLite
    // file was moved or replaced) stays open: its next call outside a transaction
    // opens the database anew, and raises the provider's error while it cannot.
    HRESULT Open(const _bstr_t& connectionString, const _bstr_t& userId = "", const _bstr_t& password = "",
                 long options = adConnectUnspecified);
    long GetState() const;
    HRESULT Close();
    // Runs text of one or more statements; the recordset holds the rows of a query.
    _RecordsetPtr Execute(const _bstr_t& commandText, VARIANT* recordsAffected = nullptr, long options = adCmdUnknown);
    // Returns the nesting level, 1; transactions do not nest. SQLite begins IMMEDIATE
    // (the write lock at once, waiting up to the time-out).
    long BeginTrans();
    HRESULT CommitTrans();
    HRESULT RollbackTrans();

    // For the other objects of this layer: the session, opened anew first when the
    // provider lost the last one.
    std::shared_ptr<Ado::Provider::Session> Session();

private:
    long timeout_ = 15;
    std::shared_ptr<Ado::Provider::Session> session_;
    bool open_ = false;
    bool inTransaction_ = false;
    // What Open was given, for opening the database anew.
    std::string connectionString_;
    std::string user_;
    std::string password_;
};

class Recordset : public Ado::AdoObject<Recordset>
{
public:
    static constexpr IID kIID = {0x3A8C1E12, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    Recordset();
    ~Recordset() override;

    // Accepted; every recordset reads forward only.
    void PutCursorLocation(CursorLocationEnum location) { location_ = location; }
    CursorLocationEnum GetCursorLocation() const { return location_; }
    // source: the query text; activeConnection: an open Connection, or a connection
    // string for a connection of the recordset's own. Cursor and lock types are
    // accepted and read forward only; options adCmdUnknown, adCmdText or unspecified.
    HRESULT Open(const _variant_t& source, const _variant_t& activeConnection,
                 CursorTypeEnum cursorType = adOpenForwardOnly, LockTypeEnum lockType = adLockReadOnly,
                 long options = adCmdUnknown);
    long GetState() const { return open_ ? adStateOpen : adStateClosed; }
    HRESULT Close();
    VARIANT_BOOL GetEndOfFile() const;
    HRESULT MoveNext();
    FieldsPtr GetFields();

    // For Fields and Field.
    long ColumnCount() const;
    long ColumnIndex(const _variant_t& index) const;
    _bstr_t ColumnName(long column) const;
    _variant_t ColumnValue(long column) const;

    // For Connection and Command: takes over an executed statement. A statement that
    // its command keeps is closed when the recordset lets it go.
    void Attach(std::shared_ptr<Ado::Provider::Session> session, std::shared_ptr<Ado::Provider::Statement> statement,
                _ConnectionPtr ownConnection);

private:
    void RequireOpen() const;
    void ReadRow();
    void ReleaseStatement();

    CursorLocationEnum location_ = adUseServer;
    _ConnectionPtr ownConnection_;
    std::shared_ptr<Ado::Provider::Session> session_;
    std::shared_ptr<Ado::Provider::Statement> statement_;
    std::vector<std::string> columns_;
    std::vector<Ado::Provider::DbValue> row_;
    bool open_ = false;
    bool eof_ = true;
};

class Field : public Ado::AdoObject<Field>
{
public:
    static constexpr IID kIID = {0x3A8C1E13, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    Field(_RecordsetPtr recordset, long column) : recordset_(std::move(recordset)), column_(column) {}

    _bstr_t GetName() const { return recordset_->ColumnName(column_); }
    // The value in the current row.
    _variant_t GetValue() const { return recordset_->ColumnValue(column_); }

private:
    _RecordsetPtr recordset_;
    long column_;
};

class Fields : public Ado::AdoObject<Fields>
{
public:
    static constexpr IID kIID = {0x3A8C1E14, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    explicit Fields(_RecordsetPtr recordset) : recordset_(std::move(recordset)) {}

    long GetCount() const { return recordset_->ColumnCount(); }
    // By name (compared without case) or by position from 0; an unknown one raises
    // adErrItemNotFound.
    FieldPtr GetItem(const _variant_t& index) const;

private:
    _RecordsetPtr recordset_;
};

class Parameter : public Ado::AdoObject<Parameter>
{
public:
    static constexpr IID kIID = {0x3A8C1E15, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    Parameter(const _bstr_t& name, DataTypeEnum type, const _variant_t& value) : name_(name), type_(type), value_(value)
    {
    }

    _bstr_t GetName() const { return name_; }
    DataTypeEnum GetType() const { return type_; }
    _variant_t GetValue() const { return value_; }
    void PutValue(const _variant_t& value) { value_ = value; }

private:
    _bstr_t name_;
    DataTypeEnum type_;
    _variant_t value_;
};

class Parameters : public Ado::AdoObject<Parameters>
{
public:
    static constexpr IID kIID = {0x3A8C1E16, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    HRESULT Append(Parameter* parameter);
    long GetCount() const { return static_cast<long>(items_.size()); }
    // By position from 0, or by name.
    _ParameterPtr GetItem(const _variant_t& index) const;
    HRESULT Delete(const _variant_t& index);

    const std::vector<_ParameterPtr>& Items() const { return items_; }

private:
    std::vector<_ParameterPtr> items_;
};

class Command : public Ado::AdoObject<Command>
{
public:
    static constexpr IID kIID = {0x3A8C1E17, 0x6F2B, 0x4D1E, {0x9B, 0x01, 0x51, 0x45, 0x4C, 0x41, 0x44, 0x4F}};

    Command();
    ~Command() override;

    void PutRefActiveConnection(Connection* connection);
    void PutActiveConnection(const _variant_t& connection);
    _ConnectionPtr GetActiveConnection() const { return connection_; }
    void PutCommandText(const _bstr_t& text) { text_ = text; }
    _bstr_t GetCommandText() const { return text_; }
    void PutCommandType(CommandTypeEnum type);
    CommandTypeEnum GetCommandType() const { return type_; }
    // Accepted.
    void PutCommandTimeout(long seconds) { timeout_ = seconds; }
    long GetCommandTimeout() const { return timeout_; }

    // The value is converted to the type given (NULL stays NULL; a missing value is NULL).
    _ParameterPtr CreateParameter(const _bstr_t& name, DataTypeEnum type, ParameterDirectionEnum direction, long size,
                                  const _variant_t& value = vtMissing);
    ParametersPtr GetParameters() const { return parameters_; }

    // One value per "?" of the text, in order: the Parameters collection, or
    // parameters (a VT_ARRAY|VT_VARIANT, or one value) when given. The statement stays
    // prepared on the connection's session: the next Execute with the same text binds
    // it anew, after a failure too, unless the last recordset still reads it or the
    // session was opened anew.
    _RecordsetPtr Execute(VARIANT* recordsAffected = nullptr, VARIANT* parameters = nullptr,
                          long options = adCmdUnknown);

private:
    void ForgetPrepared();

    _ConnectionPtr connection_;
    // The session the kept statement was prepared on; it ends the statement with itself.
    std::weak_ptr<Ado::Provider::Session> preparedOn_;
    _bstr_t text_;
    CommandTypeEnum type_ = adCmdUnknown;
    long timeout_ = 30;
    ParametersPtr parameters_;
};
