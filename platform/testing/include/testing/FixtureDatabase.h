// Throw-away databases for tests, built from the schema/ files: a SQLite file in a
// directory of its own, or a PostgreSQL database of its own in the cluster that
// QEL_TEST_PG_ODBC names, so tests may run in parallel. Removed with the object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testing
{

enum class DatabaseBackend
{
    SQLite,
    PostgreSQL
};

const char* BackendName(DatabaseBackend backend);
inline void PrintTo(DatabaseBackend backend, std::ostream* os)
{
    *os << BackendName(backend);
}

class FixtureDatabase
{
public:
    // common.sql, then schema/<backend>/<name>.sql for each name, then extraSql.
    // Failures raise _com_error.
    FixtureDatabase(DatabaseBackend backend, const std::vector<std::string>& schemas, const std::string& extraSql = {});
    ~FixtureDatabase();
    FixtureDatabase(const FixtureDatabase&) = delete;
    FixtureDatabase& operator=(const FixtureDatabase&) = delete;

    DatabaseBackend Backend() const { return backend_; }
    // The connection string an ADO Connection opens the database with.
    const std::string& ConnectionString() const { return connection_; }
    // A directory that lives as long as the database (SQLite: it holds the file).
    const std::string& Directory() const { return directory_; }
    // SQLite: the file; PostgreSQL: the database name.
    const std::string& Name() const { return name_; }

    // Runs SQL text of one or more statements on a connection of its own.
    void Execute(const std::string& sql) const;

    // QEL_TEST_PG_ODBC is set.
    static bool PostgresConfigured();
    // QEL_REQUIRE_PG is set: a test that needs PostgreSQL fails instead of skipping.
    static bool PostgresRequired();

private:
    DatabaseBackend backend_;
    std::string directory_;
    std::string name_;
    std::string connection_;
};

} // namespace testing

// In a test body or SetUp: skips (or, with QEL_REQUIRE_PG, fails) a PostgreSQL test
// when no cluster is configured.
#define QEL_NEED_BACKEND(backend)                                                                                      \
    do {                                                                                                               \
        if ((backend) == ::testing::DatabaseBackend::PostgreSQL &&                                                     \
            !::testing::FixtureDatabase::PostgresConfigured()) {                                                       \
            if (::testing::FixtureDatabase::PostgresRequired()) {                                                      \
                FAIL() << "QEL_REQUIRE_PG is set but QEL_TEST_PG_ODBC is not";                                         \
            }                                                                                                          \
            GTEST_SKIP() << "QEL_TEST_PG_ODBC is not set";                                                             \
        }                                                                                                              \
    } while (false)
