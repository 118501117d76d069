/*
 * Names an account for a service under test and gives a directory tree to it. Under root that is
 * nobody, otherwise the user running the test; HandTo changes nothing unless root runs it and the
 * account exists.
 */
#include "testing/ServiceUser.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing
{

std::string ServiceUser()
{
    if (::geteuid() == 0) {
        return "nobody";
    }
    const struct passwd* self = ::getpwuid(::geteuid());
    return self != nullptr ? self->pw_name : "";
}

void HandTo(const std::string& directory, const std::string& user)
{
    const struct passwd* account = ::getpwnam(user.c_str());
    if (::geteuid() != 0 || account == nullptr) {
        return;
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    if (::chown(directory.c_str(), uid, gid) != 0) {
        throw std::runtime_error("Cannot hand " + directory + " to " + user);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        // lchown changes a symbolic link itself, not the file it points to, which may lie outside
        // the tree.
        if (::lchown(entry.path().c_str(), uid, gid) != 0) {
            throw std::runtime_error("Cannot hand " + entry.path().string() + " to " + user);
        }
    }
}

} // namespace testing
