/*
 * Makes a throwaway database for a test on SQLite or PostgreSQL and removes it again. The
 * constructor makes a temporary directory, joins the common schema, the requested schemas and the
 * extra SQL into one script, and runs that over a provider connection. SQLite keeps its file in
 * the directory, while PostgreSQL gets a new database on the cluster named by QEL_TEST_PG_ODBC.
 * RunBatch opens a session per call, and Execute goes through it too.
 */
#include "testing/FixtureDatabase.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/ado/Provider.h"

namespace testing
{

namespace
{

std::string ReadSchema(DatabaseBackend backend, const std::string& name)
{
    const std::string path = std::string(QEL_SCHEMA_DIR) + "/" +
                             (backend == DatabaseBackend::SQLite ? "sqlite" : "postgresql") + "/" + name + ".sql";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Ado::Provider::RaiseError(Ado::Provider::kFail, "Cannot read the schema file " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process id tells apart test programs running side by side, the counter the fixtures within
// one program, and the random part covers a process id used again. A database name comes out like
// qel_t4711_0_52817.
std::string UniqueSuffix()
{
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
           std::to_string(rd() % 100000);
}

// The cluster's connection string with another database.
std::string WithDatabase(const std::string& connection, const std::string& database)
{
    const Ado::ConnectionString cs = Ado::ConnectionString::Parse(connection);
    std::string out;
    for (const Ado::ConnectionItem& item : cs.Items()) {
        // Both spellings of the key are dropped, so the database appended at the end is the one
        // left. Server=db;Database=postgres with qel_t1 becomes Server={db};Database=qel_t1.
        if (Ado::KeyEquals(item.key, "Database") || Ado::KeyEquals(item.key, "Initial Catalog")) {
            continue;
        }
        out += item.key + "={" + item.value + "};";
    }
    return out + "Database=" + database;
}

void RunBatch(const std::string& connection, const std::string& sql)
{
    const Ado::ConnectionString cs = Ado::ConnectionString::Parse(connection);
    auto session = Ado::Provider::Open(cs, {}, {}, 15);
    session->ExecuteBatch(sql);
}

} // namespace

const char* BackendName(DatabaseBackend backend)
{
    return backend == DatabaseBackend::SQLite ? "SQLite" : "PostgreSQL";
}

bool FixtureDatabase::PostgresConfigured()
{
    const char* v = std::getenv("QEL_TEST_PG_ODBC");
    return v != nullptr && *v != '\0';
}

bool FixtureDatabase::PostgresRequired()
{
    const char* v = std::getenv("QEL_REQUIRE_PG");
    // Unset, empty and 0 mean no; other text means yes.
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

FixtureDatabase::FixtureDatabase(DatabaseBackend backend, const std::vector<std::string>& schemas,
                                 const std::string& extraSql)
    : backend_(backend)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-db.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        Ado::Provider::RaiseError(Ado::Provider::kFail, "Cannot make a directory for the fixture database");
    }
    directory_ = tmpl;

    // The common schema goes first and the extra SQL last, so later parts can build on earlier
    // ones.
    std::string script = ReadSchema(backend, "common");
    for (const std::string& schema : schemas) {
        script += '\n';
        script += ReadSchema(backend, schema);
    }
    script += '\n';
    script += extraSql;

    if (backend == DatabaseBackend::SQLite) {
        name_ = directory_ + "/fixture.db";
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(name_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // Closed before the result is looked at: a failed open can still hand back a handle, and
        // closing null does nothing.
        sqlite3_close_v2(db);
        connection_ = "Provider=SQLite;Data Source=" + name_;
        try {
            if (rc != SQLITE_OK || !std::filesystem::exists(name_)) {
                Ado::Provider::RaiseError(Ado::Provider::kFail, "Cannot create the fixture database " + name_);
            }
            // Through the provider, whose connections know the row-version function.
            RunBatch(connection_, script);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the directory
            // has to go here.
            std::filesystem::remove_all(directory_);
            throw;
        }
        return;
    }

    const char* cluster = std::getenv("QEL_TEST_PG_ODBC");
    if (cluster == nullptr || *cluster == '\0') {
        std::filesystem::remove_all(directory_);
        Ado::Provider::RaiseError(Ado::Provider::kFail, "QEL_TEST_PG_ODBC is not set");
    }
    name_ = "qel_t" + UniqueSuffix();
    try {
        // Sent over the cluster's own connection, since the new database cannot be connected to
        // before it exists.
        RunBatch(cluster, "CREATE DATABASE " + name_);
        connection_ = WithDatabase(cluster, name_);
        RunBatch(connection_, script);
    } catch (...) {
        try {
            // FORCE ends sessions still connected to the database, which would otherwise make the
            // drop fail.
            RunBatch(cluster, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
            // The failure of the making is the one rethrown; a database left over has a unique name.
        }
        std::filesystem::remove_all(directory_);
        throw;
    }
}

FixtureDatabase::~FixtureDatabase()
{
    if (backend_ == DatabaseBackend::PostgreSQL) {
        try {
            RunBatch(std::getenv("QEL_TEST_PG_ODBC"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
            // A destructor must not throw; a database left over has a unique name and goes with the cluster.
        }
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(directory_, ec);
}

void FixtureDatabase::Execute(const std::string& sql) const
{
    RunBatch(connection_, sql);
}

} // namespace testing
