// The user a test's service unit names, and an installation handed to that user as an
// administrator hands one to its service user.
#pragma once

#include <string>

namespace testing
{

// The caller's own user, or "nobody" for a caller that is root (no unit runs as root).
std::string ServiceUser();
// Makes the directory and everything in it the user's; only root can, for others it is
// theirs already. Throws std::runtime_error when a change of owner fails.
void HandTo(const std::string& directory, const std::string& user);

} // namespace testing
