// A configuration database and an installation directory for one test, built from a
// fixture folder holding installation.xml, passwordkey and seed.sql.
#pragma once

#include <memory>
#include <string>

#include "testing/FixtureDatabase.h"
#include "testing/TestInstallation.h"

namespace testing
{

class NetworkFixture
{
public:
    // Builds FixtureDatabase(backend, {"configuration"}, seed) where seed is
    // <fixtureDir>/seed.sql with its placeholders filled:
    //   {{COMPUTERNAME}}              -> this computer's name (GetComputerNameA)
    //   {{PASSWORD:<module>:<plain>}} -> EncryptPassword(key, module, plain), key = the
    //                                    fixture's passwordkey file text (trimmed)
    //   (module and plain hold no ':' '{' '}' characters)
    // then a TestInstallation whose installation.xml is <fixtureDir>/installation.xml
    // with {{CONNECTION}} replaced by the database's connection string (XML-escaped),
    // and a copy of <fixtureDir>/passwordkey in the installation directory.
    // extraSql runs after the seed. Failures raise _com_error.
    NetworkFixture(DatabaseBackend backend, const std::string& fixtureDir, const std::string& extraSql = {});
    ~NetworkFixture();
    NetworkFixture(const NetworkFixture&) = delete;
    NetworkFixture& operator=(const NetworkFixture&) = delete;

    const FixtureDatabase& Database() const { return *database_; }
    TestInstallation& Installation() { return *installation_; }
    void Execute(const std::string& sql) const { database_->Execute(sql); }
    // The fixture key text.
    const std::string& PasswordKey() const { return key_; }
    // text with its {{PASSWORD:<module>:<plain>}} placeholders filled as the seed's are.
    std::string WithPasswords(const std::string& text) const;

private:
    std::string key_;
    std::unique_ptr<FixtureDatabase> database_;
    std::unique_ptr<TestInstallation> installation_;
};

} // namespace testing
