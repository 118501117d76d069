/*
 * Implements the ADO Connection, Recordset, Command, Parameters and Fields objects on top of the
 * provider's Session and Statement. A Connection owns the session and hands it out through
 * Session(), which may replace a lost one. Both Execute methods and Recordset::Open obtain a
 * session, run a statement on it and pass the two to Recordset::Attach, which reads the first row.
 * From then on the recordset moves forward one row at a time, and fields read the row it holds.
 * Values cross between VARIANT and DbValue in ToDbValue and ToVariant, and failures leave as
 * _com_error.
 */
#include "ado/ado.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ado/Provider.h"

using Ado::Provider::DbValue;

namespace
{

// Being noreturn, this and the helpers built on it can end a path that would otherwise have to
// return a value, as the default case of ToDbValue does.
[[noreturn]] void Raise(HRESULT hr, const char* text)
{
    throw _com_error(hr, text);
}

[[noreturn]] void RaiseClosed()
{
    Raise(adErrObjectClosed, "Operation is not allowed when the object is closed.");
}

[[noreturn]] void RaiseOpen()
{
    Raise(adErrObjectOpen, "Operation is not allowed when the object is open.");
}

[[noreturn]] void RaiseNoCurrentRecord()
{
    Raise(adErrNoCurrentRecord, "Either BOF or EOF is True, or the current record has been deleted. Requested "
                                "operation requires a current record.");
}

[[noreturn]] void RaiseNotFound()
{
    Raise(adErrItemNotFound, "Item cannot be found in the collection corresponding to the requested name or ordinal.");
}

[[noreturn]] void RaiseBadArgument()
{
    Raise(adErrInvalidArgument, "Arguments are of the wrong type, are out of acceptable range, or are in conflict "
                                "with one another.");
}

std::string Text(const _bstr_t& b)
{
    return b.str();
}

// Guards the collection lookups. Without it a VT_R8 index such as 1.7 would be converted to a
// whole number and quietly pick an item.
bool IsIntegerType(VARTYPE vt)
{
    switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Reduces the VARIANT types to the few that DbValue has, widening unsigned ones where needed: a
// VT_UI2 of 65535 fits I4, but a VT_UI4 of 4294967295 needs I8. A type without a case raises
// DISP_E_TYPEMISMATCH. Empty and null both become a database null.
DbValue ToDbValue(const VARIANT& v)
{
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return DbValue::Null();
    case VT_BOOL:
        // VARIANT_TRUE is -1, so a nonzero value is brought to 1 here.
        return DbValue::Int(DbValue::Type::Bool, v.boolVal != 0 ? 1 : 0);
    case VT_I2:
        return DbValue::Int(DbValue::Type::I2, v.iVal);
    case VT_I4:
    case VT_INT:
        return DbValue::Int(DbValue::Type::I4, v.lVal);
    case VT_UI1:
        return DbValue::Int(DbValue::Type::I4, v.bVal);
    case VT_UI2:
        return DbValue::Int(DbValue::Type::I4, v.uiVal);
    case VT_UI4:
    case VT_UINT:
        return DbValue::Int(DbValue::Type::I8, v.ulVal);
    case VT_I8:
        return DbValue::Int(DbValue::Type::I8, v.llVal);
    case VT_UI8:
        // The cast below would make 9223372036854775808 negative, so values above INT64_MAX are
        // refused.
        if (v.ullVal > static_cast<ULONGLONG>(INT64_MAX)) {
            Raise(DISP_E_OVERFLOW, "The parameter value is out of range");
        }
        return DbValue::Int(DbValue::Type::I8, static_cast<int64_t>(v.ullVal));
    case VT_R4:
        return DbValue::Real(DbValue::Type::R8, v.fltVal);
    case VT_R8:
        return DbValue::Real(DbValue::Type::R8, v.dblVal);
    case VT_DATE:
        return DbValue::Real(DbValue::Type::Date, v.date);
    case VT_BSTR:
        // SysStringLen returns 0 for a null BSTR, which therefore becomes empty text and not a
        // database null. Using the stored length also keeps embedded zero characters.
        return DbValue::Blob(DbValue::Type::Text,
                             std::string(v.bstrVal != nullptr ? v.bstrVal : "", SysStringLen(v.bstrVal)));
    case VT_ARRAY | VT_UI1: {
        void* data = nullptr;
        LONG lower = 0;
        LONG upper = -1;
        if (FAILED(SafeArrayGetLBound(v.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(v.parray, 1, &upper)) ||
            FAILED(SafeArrayAccessData(v.parray, &data))) {
            Raise(E_INVALIDARG, "The parameter's byte array cannot be read");
        }
        // Both bounds are inclusive, so 0 and 3 mean 4 bytes. An empty array has its upper bound
        // below the lower one, such as 0 and -1, and gives 0.
        const size_t n = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
        std::string bytes(static_cast<const char*>(data), n);
        SafeArrayUnaccessData(v.parray);
        return DbValue::Blob(DbValue::Type::Bytes, std::move(bytes));
    }
    default:
        Raise(DISP_E_TYPEMISMATCH, "The parameter's value type is not supported");
    }
}

// The reverse of ToDbValue, used for column values. A database null comes out as VT_NULL, not
// VT_EMPTY. In the two cases that allocate, vt is set after the allocation has succeeded, because
// the destructor of v frees whatever vt says it holds.
_variant_t ToVariant(const DbValue& d)
{
    _variant_t v;
    switch (d.type) {
    case DbValue::Type::Null:
        v.vt = VT_NULL;
        break;
    case DbValue::Type::Bool:
        v.vt = VT_BOOL;
        v.boolVal = d.integer != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case DbValue::Type::I2:
        v.vt = VT_I2;
        v.iVal = static_cast<SHORT>(d.integer);
        break;
    case DbValue::Type::I4:
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(d.integer);
        break;
    case DbValue::Type::I8:
        v.vt = VT_I8;
        v.llVal = d.integer;
        break;
    case DbValue::Type::R8:
        v.vt = VT_R8;
        v.dblVal = d.real;
        break;
    case DbValue::Type::Date:
        v.vt = VT_DATE;
        v.date = d.real;
        break;
    case DbValue::Type::Text: {
        BSTR b = SysAllocStringLen(d.bytes.data(), static_cast<UINT>(d.bytes.size()));
        if (b == nullptr) {
            Raise(E_OUTOFMEMORY, "Out of memory");
        }
        v.vt = VT_BSTR;
        v.bstrVal = b;
        break;
    }
    case DbValue::Type::Bytes: {
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(d.bytes.size()));
        if (a == nullptr) {
            Raise(E_OUTOFMEMORY, "Out of memory");
        }
        void* data = nullptr;
        SafeArrayAccessData(a, &data);
        // An empty array may have no data pointer, and memcpy must not get a null one even for
        // zero bytes.
        if (!d.bytes.empty()) {
            std::memcpy(data, d.bytes.data(), d.bytes.size());
        }
        SafeArrayUnaccessData(a);
        v.vt = VT_ARRAY | VT_UI1;
        v.parray = a;
        break;
    }
    }
    return v;
}

// Builds the values to bind, in order. Parameters passed to Execute replace the collection as a
// whole; the two are not merged. Even an empty VARIANT array counts as passed and yields no
// values, while a null pointer or VT_EMPTY falls back to the collection.
std::vector<DbValue> ParameterValues(const VARIANT* parameters, const Parameters* collection)
{
    std::vector<DbValue> values;
    if (parameters != nullptr && parameters->vt != VT_EMPTY) {
        // Only an array of VARIANTs is unpacked into several values. A byte array goes to the
        // branch below and is bound as one binary value.
        if (parameters->vt == (VT_ARRAY | VT_VARIANT)) {
            LONG lower = 0;
            LONG upper = -1;
            SafeArrayGetLBound(parameters->parray, 1, &lower);
            SafeArrayGetUBound(parameters->parray, 1, &upper);
            for (LONG i = lower; i <= upper; ++i) {
                _variant_t item;
                const HRESULT hr = SafeArrayGetElement(parameters->parray, &i, item.GetAddress());
                if (FAILED(hr)) {
                    Raise(hr, "The parameter array cannot be read");
                }
                values.push_back(ToDbValue(item));
            }
        } else {
            values.push_back(ToDbValue(*parameters));
        }
        return values;
    }
    if (collection != nullptr) {
        for (const _ParameterPtr& p : collection->Items()) {
            values.push_back(ToDbValue(p->GetValue()));
        }
    }
    return values;
}

// Accepts SQL text or an unspecified kind of command; table and stored procedure commands raise an
// error. For example, adCmdText with adExecuteNoRecords is 1 | 128 = 129, the mask leaves 1, and
// the call goes on.
void CheckCommandOptions(long options)
{
    // The default of -1 has all bits set, so it must be handled before the mask, which would turn
    // it into -129 and have it rejected.
    const long type = options == -1 ? static_cast<long>(adCmdUnknown)
                                    : options & ~static_cast<long>(adExecuteNoRecords);
    if (type != adCmdUnknown && type != adCmdText && type != 0) {
        RaiseBadArgument();
    }
}

// Gives the VARIANT type that CreateParameter converts a value to. VT_EMPTY means there is no
// mapping, and the value then keeps the type it came with.
VARTYPE VarTypeOf(DataTypeEnum type)
{
    switch (type) {
    // adTinyInt is signed and goes to the wider VT_I2, since ToDbValue has no case for VT_I1.
    case adSmallInt:
    case adTinyInt:
        return VT_I2;
    case adInteger:
        return VT_I4;
    case adBigInt:
        return VT_I8;
    case adUnsignedTinyInt:
        return VT_UI1;
    case adSingle:
        return VT_R4;
    case adDouble:
        return VT_R8;
    case adDate:
    case adDBTimeStamp:
        return VT_DATE;
    case adBoolean:
        return VT_BOOL;
    case adBSTR:
    case adChar:
    case adWChar:
    case adVarChar:
    case adLongVarChar:
    case adVarWChar:
    case adLongVarWChar:
        return VT_BSTR;
    case adBinary:
    case adVarBinary:
    case adLongVarBinary:
        return VT_ARRAY | VT_UI1;
    default:
        return VT_EMPTY;
    }
}

bool SameName(const std::string& a, const std::string& b)
{
    return Ado::KeyEquals(a, b);
}

} // namespace

// Connection

Connection::Connection() = default;
Connection::~Connection() = default;

// Stores the value for the next time a provider session is opened; a session that is already open
// is not touched. A "Connect Timeout" item in the connection string overrides it in Open.
void Connection::PutConnectionTimeout(long seconds)
{
    if (seconds < 0) {
        RaiseBadArgument();
    }
    timeout_ = seconds;
}

// The connection is marked open after the provider has succeeded, so a throw from the provider
// leaves it closed. The string, user and password are kept because Session() needs them to open a
// replacement session later.
HRESULT Connection::Open(const _bstr_t& connectionString, const _bstr_t& userId, const _bstr_t& password, long)
{
    if (open_) {
        RaiseOpen();
    }
    const std::string text = Text(connectionString);
    const Ado::ConnectionString cs = Ado::ConnectionString::Parse(text);
    if (const std::string* item = cs.Find("Connect Timeout")) {
        char* end = nullptr;
        const long seconds = std::strtol(item->c_str(), &end, 10);
        // The whole item must be a number: "15" sets 15, while "15s" stops at the s and is
        // ignored. The empty check is needed because strtol then leaves end on the terminator,
        // which would pass as a valid 0.
        if (!item->empty() && *end == '\0' && seconds >= 0) {
            timeout_ = seconds;
        }
    }
    session_ = Ado::Provider::Open(cs, Text(userId), Text(password), timeout_);
    connectionString_ = text;
    user_ = Text(userId);
    password_ = Text(password);
    open_ = true;
    inTransaction_ = false;
    return S_OK;
}

// Reports what the caller did with Open and Close, not whether the session is alive. A lost
// session still shows as open, since Session() can replace it.
long Connection::GetState() const
{
    return open_ ? adStateOpen : adStateClosed;
}

HRESULT Connection::Close()
{
    if (!open_) {
        RaiseClosed();
    }
    // An open transaction ends with the session, rolled back.
    session_.reset();
    open_ = false;
    inTransaction_ = false;
    return S_OK;
}

// Callers should fetch the session here for each operation and not store it, as this is where a
// lost one is replaced. If reopening throws, open_ stays true and session_ stays null, so the next
// call tries again.
std::shared_ptr<Ado::Provider::Session> Connection::Session()
{
    if (!open_) {
        RaiseClosed();
    }
    // Inside a transaction a new session would silently lose its earlier statements.
    if (session_ && !inTransaction_ && session_->Lost()) {
        session_.reset();
    }
    if (!session_) {
        session_ = Ado::Provider::Open(Ado::ConnectionString::Parse(connectionString_), user_, password_, timeout_);
    }
    return session_;
}

_RecordsetPtr Connection::Execute(const _bstr_t& commandText, VARIANT* recordsAffected, long options)
{
    CheckCommandOptions(options);
    const auto session = Session();
    auto statement = session->ExecuteBatch(Text(commandText));
    // The count has to be read before the statement is moved into the recordset, which also closes
    // it when it has no columns.
    if (recordsAffected != nullptr) {
        VariantClear(recordsAffected);
        recordsAffected->vt = VT_I4;
        recordsAffected->lVal = static_cast<LONG>(statement->RowsAffected());
    }
    _RecordsetPtr rs(new Recordset());
    rs->Attach(session, std::move(statement), nullptr);
    return rs;
}

long Connection::BeginTrans()
{
    if (!open_) {
        RaiseClosed();
    }
    if (inTransaction_) {
        Raise(E_FAIL, "Transactions do not nest");
    }
    // Session() may swap in a fresh session first, which is still harmless before Begin. The flag
    // is set after Begin returns, so a failed Begin leaves no transaction marked.
    Session()->Begin();
    inTransaction_ = true;
    // ADO returns the nesting level of the new transaction, and without nesting that is 1.
    return 1;
}

HRESULT Connection::CommitTrans()
{
    if (!open_) {
        RaiseClosed();
    }
    if (!inTransaction_) {
        Raise(E_FAIL, "No transaction is active");
    }
    // Cleared before anything below can throw, so that after a failure Session() is free to
    // replace a lost session and BeginTrans can be called again.
    inTransaction_ = false;
    // A transaction on a database that is gone (a file moved or replaced) would be
    // lost or land where nobody reads it.
    if (session_->Lost()) {
        try {
            session_->Rollback();
        } catch (const _com_error&) {
            // On a lost database the rollback may fail too; the loss is what the caller hears.
        }
        Raise(E_FAIL, "The connection to the database was lost during the transaction");
    }
    // Uses session_ directly because the transaction lives in that very session. It cannot be null
    // here: Session() set it before Begin and does not drop it while inTransaction_ is true.
    session_->Commit();
    return S_OK;
}

HRESULT Connection::RollbackTrans()
{
    if (!open_) {
        RaiseClosed();
    }
    if (!inTransaction_) {
        Raise(E_FAIL, "No transaction is active");
    }
    inTransaction_ = false;
    session_->Rollback();
    return S_OK;
}

// Recordset

Recordset::Recordset() = default;

// The statement goes before its session.
Recordset::~Recordset()
{
    ReleaseStatement();
}

// Runs one statement as SQL text. The connection may be an object or a connection string; a string
// opens a private Connection, which is handed to Attach as own so that it lives as long as the
// recordset needs it. The cursor and lock types are ignored: reading is forward only.
HRESULT Recordset::Open(const _variant_t& source, const _variant_t& activeConnection, CursorTypeEnum, LockTypeEnum,
                        long options)
{
    if (open_) {
        RaiseOpen();
    }
    CheckCommandOptions(options);
    if (source.vt != VT_BSTR) {
        RaiseBadArgument();
    }
    _ConnectionPtr connection;
    _ConnectionPtr own;
    if (activeConnection.vt == VT_UNKNOWN || activeConnection.vt == VT_DISPATCH) {
        // punkVal serves VT_DISPATCH too, since the VARIANT members share storage and IDispatch
        // derives from IUnknown.
        connection.QueryFrom(activeConnection.punkVal);
    } else if (activeConnection.vt == VT_BSTR) {
        own = new Connection();
        own->Open(_bstr_t(activeConnection.bstrVal, true));
        connection = own;
    }
    if (!connection) {
        RaiseBadArgument();
    }
    const auto session = connection->Session();
    if (!session) {
        RaiseClosed();
    }
    const std::string sql(source.bstrVal != nullptr ? source.bstrVal : "", SysStringLen(source.bstrVal));
    auto statement = session->Prepare(sql);
    statement->Execute();
    Attach(session, std::move(statement), own);
    return S_OK;
}

// Takes over an executed statement and stands on its first row. The old statement is released
// first, while session_ still holds the session it belongs to. The column names are copied, so
// lookups by name do not go back to the statement.
void Recordset::Attach(std::shared_ptr<Ado::Provider::Session> session,
                       std::shared_ptr<Ado::Provider::Statement> statement, _ConnectionPtr ownConnection)
{
    ReleaseStatement();
    columns_.clear();
    const int n = statement->ColumnCount();
    for (int i = 0; i < n; ++i) {
        columns_.push_back(statement->ColumnName(i));
    }
    session_ = std::move(session);
    statement_ = std::move(statement);
    ownConnection_ = std::move(ownConnection);
    // A statement without columns gives a closed recordset, as in ADO.
    open_ = n > 0;
    eof_ = true;
    if (open_) {
        ReadRow();
    } else {
        // Nothing can be fetched, so the statement is closed at once and no session or private
        // connection is held by a closed recordset.
        ReleaseStatement();
        session_.reset();
        ownConnection_ = nullptr;
    }
}

void Recordset::ReleaseStatement()
{
    // A kept statement would otherwise hold its rows, and SQLite its read lock, until
    // its command runs again.
    if (statement_) {
        statement_->Close();
        statement_.reset();
    }
}

// Fetches one row ahead, which is how EOF is known before the caller asks for a value. With two
// rows, Attach reads the first, MoveNext reads the second, the next MoveNext sets eof_, and one
// more raises adErrNoCurrentRecord.
void Recordset::ReadRow()
{
    if (statement_->Fetch()) {
        row_ = statement_->Row();
        eof_ = false;
    } else {
        row_.clear();
        eof_ = true;
    }
}

void Recordset::RequireOpen() const
{
    if (!open_) {
        RaiseClosed();
    }
}

HRESULT Recordset::Close()
{
    RequireOpen();
    // Same order as in the destructor: the statement first, then the session, then the private
    // connection.
    ReleaseStatement();
    session_.reset();
    ownConnection_ = nullptr;
    columns_.clear();
    row_.clear();
    open_ = false;
    eof_ = true;
    return S_OK;
}

VARIANT_BOOL Recordset::GetEndOfFile() const
{
    RequireOpen();
    return eof_ ? VARIANT_TRUE : VARIANT_FALSE;
}

HRESULT Recordset::MoveNext()
{
    RequireOpen();
    if (eof_) {
        RaiseNoCurrentRecord();
    }
    ReadRow();
    return S_OK;
}

FieldsPtr Recordset::GetFields()
{
    return FieldsPtr(new Fields(_RecordsetPtr(this)));
}

long Recordset::ColumnCount() const
{
    return static_cast<long>(columns_.size());
}

// Turns a name or a zero-based position into a column number. Names ignore ASCII case, and among
// duplicate names the first column wins. With three columns, positions 0 to 2 are accepted; -1, 3
// and index types that are neither string nor integer raise adErrItemNotFound.
long Recordset::ColumnIndex(const _variant_t& index) const
{
    RequireOpen();
    if (index.vt == VT_BSTR) {
        const std::string name(index.bstrVal != nullptr ? index.bstrVal : "", SysStringLen(index.bstrVal));
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (SameName(columns_[i], name)) {
                return static_cast<long>(i);
            }
        }
        RaiseNotFound();
    }
    if (!IsIntegerType(index.vt)) {
        RaiseNotFound();
    }
    const long long position = static_cast<long long>(index);
    if (position < 0 || position >= static_cast<long long>(columns_.size())) {
        RaiseNotFound();
    }
    return static_cast<long>(position);
}

_bstr_t Recordset::ColumnName(long column) const
{
    RequireOpen();
    return _bstr_t(columns_.at(static_cast<size_t>(column)));
}

// Reads the row held in row_, so the same Field gives a new value after MoveNext. The column is
// expected to come from ColumnIndex.
_variant_t Recordset::ColumnValue(long column) const
{
    RequireOpen();
    if (eof_) {
        RaiseNoCurrentRecord();
    }
    return ToVariant(row_.at(static_cast<size_t>(column)));
}

// The name is resolved once, here, so an unknown name or a closed recordset raises before a Field
// exists.
FieldPtr Fields::GetItem(const _variant_t& index) const
{
    return FieldPtr(new Field(recordset_, recordset_->ColumnIndex(index)));
}

// Parameters

HRESULT Parameters::Append(Parameter* parameter)
{
    if (parameter == nullptr) {
        RaiseBadArgument();
    }
    items_.emplace_back(parameter);
    return S_OK;
}

// Follows the same lookup rules as Recordset::ColumnIndex: names ignore ASCII case and the first
// match wins, positions start at 0.
_ParameterPtr Parameters::GetItem(const _variant_t& index) const
{
    if (index.vt == VT_BSTR) {
        const std::string name(index.bstrVal != nullptr ? index.bstrVal : "", SysStringLen(index.bstrVal));
        for (const _ParameterPtr& p : items_) {
            if (SameName(p->GetName().str(), name)) {
                return p;
            }
        }
        RaiseNotFound();
    }
    if (!IsIntegerType(index.vt)) {
        RaiseNotFound();
    }
    const long long position = static_cast<long long>(index);
    if (position < 0 || position >= static_cast<long long>(items_.size())) {
        RaiseNotFound();
    }
    return items_[static_cast<size_t>(position)];
}

HRESULT Parameters::Delete(const _variant_t& index)
{
    const _ParameterPtr p = GetItem(index);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        // Compares objects, not names. If two parameters are both called "id", Delete(1) gets the
        // second from GetItem and removes that one, not the first.
        if (it->GetInterfacePtr() == p.GetInterfacePtr()) {
            items_.erase(it);
            break;
        }
    }
    return S_OK;
}

// Command

Command::Command() : parameters_(new Parameters())
{
}

// The session keeps the prepared statement under this object's address, so the entry must go
// before the address can be reused by another Command.
Command::~Command()
{
    ForgetPrepared();
}

// preparedOn_ does not keep the session alive. If the session is already gone, lock() gives null
// and there is nothing to drop.
void Command::ForgetPrepared()
{
    if (const auto session = preparedOn_.lock()) {
        session->ForgetKept(this);
    }
    preparedOn_.reset();
}

void Command::PutRefActiveConnection(Connection* connection)
{
    // The kept statement belongs to a session of the old connection, so it is dropped before the
    // connection changes.
    ForgetPrepared();
    connection_ = connection;
}

// Takes a connection object, or empty or null to detach. A connection string is refused, unlike in
// Recordset::Open.
void Command::PutActiveConnection(const _variant_t& connection)
{
    ForgetPrepared();
    if (connection.vt == VT_UNKNOWN || connection.vt == VT_DISPATCH) {
        _ConnectionPtr c;
        c.QueryFrom(connection.punkVal);
        if (!c) {
            RaiseBadArgument();
        }
        connection_ = c;
    } else if (connection.vt == VT_EMPTY || connection.vt == VT_NULL) {
        connection_ = nullptr;
    } else {
        RaiseBadArgument();
    }
}

void Command::PutCommandType(CommandTypeEnum type)
{
    if (type != adCmdText && type != adCmdUnknown && type != adCmdUnspecified) {
        RaiseBadArgument();
    }
    type_ = type;
}

// Only input parameters are supported, and the size is ignored. The value is converted to the
// declared type at once, so a bad value fails here and not in Execute: adInteger with the string
// "42" stores a VT_I4 of 42. A value left empty becomes null.
_ParameterPtr Command::CreateParameter(const _bstr_t& name, DataTypeEnum type, ParameterDirectionEnum direction, long,
                                       const _variant_t& value)
{
    if (direction != adParamInput && direction != adParamUnknown) {
        RaiseBadArgument();
    }
    _variant_t v = value;
    const VARTYPE target = VarTypeOf(type);
    if (v.vt == VT_EMPTY) {
        v.vt = VT_NULL;
    } else if (v.vt != VT_NULL && target != VT_EMPTY && v.vt != target) {
        v.ChangeType(target);
    }
    return _ParameterPtr(new Parameter(name, type, v));
}

// Runs the command with a statement that the session keeps for it, so repeated calls can reuse the
// prepared statement. The parameter values are read anew on each call.
_RecordsetPtr Command::Execute(VARIANT* recordsAffected, VARIANT* parameters, long options)
{
    if (!connection_) {
        Raise(adErrObjectClosed, "The command has no open connection.");
    }
    CheckCommandOptions(options);
    const auto session = connection_->Session();
    // Differs on the first run and after the connection has replaced its session. In the second
    // case an old session that is still alive, for instance through an open recordset, is told to
    // drop its entry.
    if (preparedOn_.lock() != session) {
        ForgetPrepared();
    }
    const std::shared_ptr<Ado::Provider::Statement> statement = session->PrepareKept(this, text_.str());
    preparedOn_ = session;
    try {
        statement->Bind(ParameterValues(parameters, parameters_.GetInterfacePtr()));
        statement->Execute();
    } catch (...) {
        // Reset, so that a failed run holds no lock and the next one starts clean.
        statement->Close();
        throw;
    }
    // Read before Attach, which closes a statement that has no columns.
    if (recordsAffected != nullptr) {
        VariantClear(recordsAffected);
        recordsAffected->vt = VT_I4;
        recordsAffected->lVal = static_cast<LONG>(statement->RowsAffected());
    }
    _RecordsetPtr rs(new Recordset());
    rs->Attach(session, statement, nullptr);
    return rs;
}

// Registration

namespace Ado
{

// The once flag makes repeated calls harmless, including calls from several threads. Parameters
// and Fields are not registered; they are reached through Command and Recordset.
void RegisterClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ComPlatform::RegisterClass(CLSID_Connection, "ADODB.Connection", ComPlatform::FactoryOf<Connection>());
        ComPlatform::RegisterClass(CLSID_Recordset, "ADODB.Recordset", ComPlatform::FactoryOf<Recordset>());
        ComPlatform::RegisterClass(CLSID_Command, "ADODB.Command", ComPlatform::FactoryOf<Command>());
    });
}

namespace
{
// Hooks RegisterClasses in during static initialization. The comma expression makes the call and
// then yields true, as a namespace-scope variable needs a value to initialize it.
const bool g_added = (ComPlatform::AddBuiltInClasses(&RegisterClasses), true);
} // namespace

} // namespace Ado
