// Arbitrary bytes as a connection string (settings and tree files hold them): only the
// parser's own E_FAIL may come out, and the items read, written again with braces,
// read back the same. The bytes are also a date text as a database gives it back, and,
// when they begin as a SQLite file does, a database whose every table is read row by
// row through a recordset: a date that parses writes back with the same fields, and
// the reads end in rows or in COM errors.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include <ado.h>
#include <com.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Provider.h"
#include "ado/ConnectionString.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_connection_string: %s\n", what);
        std::abort();
    }
}

std::string Braced(const std::string& value)
{
    std::string out = "{";
    for (const char c : value) {
        out += c;
        if (c == '}') {
            out += '}';
        }
    }
    return out + "}";
}

void CheckDateText(std::string_view text)
{
    double date = 0.0;
    if (!Ado::Provider::ParseDateText(text, date)) {
        return;
    }
    const std::string back = Ado::Provider::DateText(date);
    const size_t whole = std::min<size_t>(text.size(), 19);
    Check(back.compare(0, whole, text.substr(0, whole)) == 0, "a date that writes back with other fields");
}

// Every value of every row of every table; at most kRows rows in all.
void ReadTables(const std::string& path)
{
    constexpr int kRows = 1000;
    _ConnectionPtr connection;
    Check(SUCCEEDED(connection.CreateInstance("ADODB.Connection")), "no connection");
    try {
        connection->Open(("Provider=SQLite;Data Source=" + path).c_str(), "", "", adConnectUnspecified);
        std::vector<std::string> tables;
        _RecordsetPtr names;
        Check(SUCCEEDED(names.CreateInstance("ADODB.Recordset")), "no recordset");
        names->Open("SELECT name FROM sqlite_master WHERE type = 'table'", _variant_t(connection.GetInterfacePtr()),
                    adOpenForwardOnly, adLockReadOnly, adCmdText);
        for (; !names->GetEndOfFile() && tables.size() < 16; names->MoveNext()) {
            const _variant_t name = names->GetFields()->GetItem(0L)->GetValue();
            if (name.vt == VT_BSTR) {
                tables.emplace_back(static_cast<const char*>(_bstr_t(name)));
            }
        }
        int rows = 0;
        for (const std::string& table : tables) {
            std::string quoted = "\"";
            for (const char c : table) {
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            _RecordsetPtr rs;
            Check(SUCCEEDED(rs.CreateInstance("ADODB.Recordset")), "no recordset");
            try {
                rs->Open(("SELECT * FROM " + quoted + "\"").c_str(), _variant_t(connection.GetInterfacePtr()),
                         adOpenForwardOnly, adLockReadOnly, adCmdText);
                for (; !rs->GetEndOfFile() && rows < kRows; rs->MoveNext(), ++rows) {
                    FieldsPtr fields = rs->GetFields();
                    for (long i = 0; i < fields->GetCount(); ++i) {
                        const _variant_t value = fields->GetItem(i)->GetValue();
                        (void)value;
                    }
                }
            } catch (const _com_error&) {
                // A table that does not read; the next may.
            }
        }
        connection->Close();
    } catch (const _com_error&) {
    }
}

void CheckDatabase(const uint8_t* data, size_t size)
{
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qel-fuzz-db-" + std::to_string(getpid()) + ".db")).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
    ReadTables(path);
    std::filesystem::remove(path);
}

void CheckConnectionString(std::string_view text);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckDateText(text);
    static constexpr char kSqliteMagic[] = "SQLite format 3";
    if (size >= sizeof kSqliteMagic && std::memcmp(data, kSqliteMagic, sizeof kSqliteMagic) == 0) {
        CheckDatabase(data, size);
        return 0;
    }
    CheckConnectionString(text);
    return 0;
}

namespace
{

void CheckConnectionString(std::string_view text)
{
    Ado::ConnectionString parsed;
    try {
        parsed = Ado::ConnectionString::Parse(text);
    } catch (const _com_error& e) {
        Check(e.Error() == E_FAIL, "a refusal other than E_FAIL");
        Check(std::strncmp(e.Description(), "Connection string: item ", 24) == 0, "a refusal without its item");
        return;
    }
    std::string written;
    for (const Ado::ConnectionItem& item : parsed.Items()) {
        Check(!item.key.empty(), "an empty key");
        Check(item.key.find_first_of(";=") == std::string::npos, "a key holding a separator");
        const char first = item.key.front();
        const char last = item.key.back();
        Check(first != ' ' && first != '\t' && first != '\r' && first != '\n', "a key with leading blanks");
        Check(last != ' ' && last != '\t' && last != '\r' && last != '\n', "a key with trailing blanks");
        const std::string* found = parsed.Find(item.key);
        Check(found != nullptr, "a key that Find misses");
        written += item.key + "=" + Braced(item.value) + ";";
    }
    if (!parsed.Items().empty()) {
        Check(parsed.Find(parsed.Items().back().key) == &parsed.Items().back().value, "the last item does not win");
    }
    const Ado::ConnectionString again = Ado::ConnectionString::Parse(written);
    Check(again.Items().size() == parsed.Items().size(), "written items read back to another count");
    for (size_t i = 0; i < again.Items().size(); ++i) {
        Check(again.Items()[i].key == parsed.Items()[i].key, "a key reads back changed");
        Check(again.Items()[i].value == parsed.Items()[i].value, "a value reads back changed");
    }
}

} // namespace
