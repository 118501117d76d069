/*
 * Reads events back over one ADO connection that is opened on first use and kept between calls.
 * Both reads go through Connect and then Query, turn exceptions into status codes with a text, and
 * hand over results only at the end. The connection is shared state without a lock, so calls must
 * not overlap.
 */
#include "tools/utils/SystemLogClient.h"

#include <climits>

#include "tools/utils/MSecTime.h"
#include "tools/utils/VersionInfo.h"

namespace
{

// Converting a NULL variant raises _com_error, so a column that may be NULL has to be tested
// before it comes here.
QOString Text(const _variant_t& value)
{
    const _bstr_t text(value);
    return QOString(static_cast<const char*>(text), text.length());
}

} // namespace

SystemLogClient::SystemLogClient() = default;

SystemLogClient::~SystemLogClient()
{
    try {
        Disconnect();
    } catch (...) {
        // A destructor must not throw: the connection is dropped below either way.
    }
    m_connection = nullptr;
}

void SystemLogClient::Connect()
{
    if (!m_connection) {
        const HRESULT hr = m_connection.CreateInstance("ADODB.Connection");
        if (FAILED(hr)) {
            throw _com_error(hr);
        }
    }
    if (m_connection->GetState() == adStateOpen) {
        return;
    }
    const QOString connectionText = VersionInfo().SystemLogConnection();
    try {
        m_connection->Open(_bstr_t(connectionText.View()), "", "", 0);
    } catch (...) {
        // A connection that failed to open is dropped, so the next call starts with a new object.
        m_connection = nullptr;
        throw;
    }
}

void SystemLogClient::Disconnect()
{
    if (m_connection && m_connection->GetState() == adStateOpen) {
        m_connection->Close();
        m_connection = nullptr;
    }
}

_RecordsetPtr SystemLogClient::Query(const QOString& sql)
{
    _RecordsetPtr rs;
    const HRESULT hr = rs.CreateInstance("ADODB.Recordset");
    if (FAILED(hr)) {
        throw _com_error(hr);
    }
    // Needs an open connection, so callers run Connect first. The recordset can only be read front
    // to back.
    rs->Open(_bstr_t(sql.View()), _variant_t(m_connection), adOpenForwardOnly, adLockReadOnly, adCmdUnknown);
    return rs;
}

int SystemLogClient::ReadEvent(int32_t id, MSecTime& time, uint16_t& priority, QOString& source, QOString& target,
                               QOString& computer, QOString& description, QOString& errorText)
{
    try {
        Connect();
        // Only a decimal number joins the query.
        const _RecordsetPtr rs = Query("SELECT * FROM Event WHERE ID=" + NumberToText(id));
        if (rs->GetEndOfFile()) {
            // Not treated as a failed read: errorText is left as it was.
            return NoSuchEvent;
        }
        const FieldsPtr fields = rs->GetFields();
        // Everything is read and converted into locals first, so a column that fails to convert
        // throws before any output is changed.
        const double date = fields->GetItem("Timestamp")->GetValue();
        const long readPriority = fields->GetItem("Priority")->GetValue();
        const QOString readSource = Text(fields->GetItem("Source")->GetValue());
        const _variant_t readTarget = fields->GetItem("Target")->GetValue();
        const QOString targetText = readTarget.vt == VT_NULL ? QOString() : Text(readTarget);
        const QOString readComputer = Text(fields->GetItem("Computer")->GetValue());
        const QOString readDescription = Text(fields->GetItem("Description")->GetValue());

        time = MSecTime(MSecTime::FromDate(date));
        priority = static_cast<uint16_t>(readPriority);
        source = readSource;
        target = targetText;
        computer = readComputer;
        description = readDescription;
        return Success;
    } catch (const _com_error& e) {
        errorText = ComErrorText(e);
        return ComError;
    } catch (...) {
        errorText = "Unknown exception caught";
        return UnknownException;
    }
}

int SystemLogClient::ReadNextEventId(int32_t& id, QOString& errorText)
{
    try {
        Connect();
        const _RecordsetPtr rs = Query("SELECT ID FROM EventID");
        // Wider than the result, so the addition cannot wrap: a last number of 41 gives 42, while
        // 2147483647 gives 2147483648, which the check below turns into ComError instead of a
        // negative number.
        long long next = 1;
        if (!rs->GetEndOfFile()) {
            const long last = rs->GetFields()->GetItem(0L)->GetValue();
            next = static_cast<long long>(last) + 1;
        }
        if (next > INT32_MAX) {
            throw _com_error(DISP_E_OVERFLOW);
        }
        id = static_cast<int32_t>(next);
        return Success;
    } catch (const _com_error& e) {
        errorText = ComErrorText(e);
        return ComError;
    } catch (...) {
        errorText = "Unknown exception caught";
        return UnknownException;
    }
}
