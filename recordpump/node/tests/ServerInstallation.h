// The installation text of the end-to-end tests that run the server against the
// communications-server stand-in: the fixture's configuration database, the password
// key, the stand-in's port, the own node's write password and a 1 s polling period.
#pragma once

#include <string>

#include "testing/NetworkFixture.h"
#include "testing/TestInstallation.h"

namespace servertest
{

// extra: further elements of the installation.
inline std::string ServerSettings(testing::NetworkFixture& fixture, const std::string& commServerPort,
                                  const char* writePassword, const std::string& extra = std::string())
{
    std::string settings = "<configuration connection=\"";
    settings += testing::TestInstallation::Escape(fixture.Database().ConnectionString());
    settings += "\"/><passwordKey file=\"passwordkey\"/><network commServerPort=\"";
    settings += commServerPort;
    settings += "\"/><ownNode writeUser=\"0\" writePassword=\"{{PASSWORD:ownNode:";
    settings += writePassword;
    settings += "}}\"/><settings RP_PollingPeriod_s=\"1\"/>";
    settings += extra;
    return testing::TestInstallation::Document(fixture.WithPasswords(settings));
}

} // namespace servertest
