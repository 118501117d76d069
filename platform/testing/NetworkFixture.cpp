/*
 * Sets up a configured installation for a test from a fixture directory. The constructor fills the
 * placeholders of seed.sql and loads it into a new FixtureDatabase, then puts that database's
 * connection string into installation.xml and writes it to a TestInstallation. The database comes
 * first because the installation needs its connection string. key_ holds the password key from the
 * fixture, used for the seed and later by WithPasswords, so both give values under the same key.
 * Failures to read a file or fill a placeholder are thrown as _com_error.
 */
#include "testing/NetworkFixture.h"

#include <com.h>
#include <suite.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/FreePort.h"
#include "win32/system.h"

namespace testing
{

namespace
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw _com_error(E_FAIL, ("Cannot read the fixture file " + path).c_str());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw _com_error(E_FAIL, ("Cannot write " + path).c_str());
    }
}

std::string Trimmed(const std::string& text)
{
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && space(text[begin])) {
        ++begin;
    }
    while (end > begin && space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string ComputerName()
{
    char buffer[512] = {};
    DWORD size = sizeof buffer;
    if (!GetComputerNameA(buffer, &size)) {
        throw _com_error(E_FAIL, "Cannot read the computer name");
    }
    return buffer;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// {{PASSWORD:<module>:<plain>}} -> a stored value of plain. The stored text is base64
// after the prefix, so it needs no quoting inside an SQL text literal.
std::string FillPasswords(std::string text, const std::string& key)
{
    static const std::string kOpen = "{{PASSWORD:";
    for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
        const size_t end = text.find("}}", at);
        const size_t colon = text.find(':', at + kOpen.size());
        if (end == std::string::npos || colon == std::string::npos || colon > end) {
            throw _com_error(E_FAIL, "seed.sql: a {{PASSWORD:module:plain}} placeholder is not closed");
        }
        // In {{PASSWORD:web:abc}} the opening takes 11 characters, the colon is at 14 and the
        // closing braces at 18: module web, plain text abc, 20 characters replaced.
        const std::string module = text.substr(at + kOpen.size(), colon - at - kOpen.size());
        const std::string plain = text.substr(colon + 1, end - colon - 1);
        // A second colon or a stray brace points to a mistyped placeholder, so it is refused
        // instead of being encrypted.
        if (plain.find_first_of(":{}") != std::string::npos || module.find_first_of("{}") != std::string::npos) {
            throw _com_error(E_FAIL, "seed.sql: a {{PASSWORD:module:plain}} placeholder is not well formed");
        }
        const std::string stored = Suite::EncryptPassword(key, module, plain);
        text.replace(at, end + 2 - at, stored);
        // Skips the stored value, so its text is not searched for placeholders.
        at += stored.size();
    }
    return text;
}

// {{CONSOLE_PORT_BASE:<node id>}} ->  diagnosticPortBase="<base>" (the attribute with
// its leading space), a base that puts that software node's debug-log console on a
// loopback port free a moment ago: tests running side by side share no console port.
std::string FillConsolePortBase(std::string text)
{
    static const std::string kOpen = "{{CONSOLE_PORT_BASE:";
    for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
        const size_t end = text.find("}}", at);
        const std::string node = end == std::string::npos ? ""
                                                          : text.substr(at + kOpen.size(), end - at - kOpen.size());
        // Five digits at most keep std::stoi within the range of int; an unclosed placeholder
        // leaves node empty and is refused here too.
        if (node.empty() || node.size() > 5 || node.find_first_not_of("0123456789") != std::string::npos) {
            throw _com_error(E_FAIL, "installation.xml: a {{CONSOLE_PORT_BASE:node}} placeholder is not well formed");
        }
        std::string attribute;
        try {
            // For node 7 and a free port 24507 the base is 24500, as FreeDiagnosticPortBase
            // subtracts the node id.
            attribute = FreeDiagnosticPortBase(std::stoi(node));
        } catch (const std::runtime_error& e) {
            throw _com_error(E_FAIL, e.what());
        }
        text.replace(at, end + 2 - at, attribute);
        at += attribute.size();
    }
    return text;
}

} // namespace

NetworkFixture::NetworkFixture(DatabaseBackend backend, const std::string& fixtureDir, const std::string& extraSql)
{
    // Trimmed because a line end at the close of the file is not part of the key.
    key_ = Trimmed(ReadFile(fixtureDir + "/passwordkey"));
    std::string seed = ReadFile(fixtureDir + "/seed.sql");
    ReplaceAll(seed, "{{COMPUTERNAME}}", ComputerName());
    seed = FillPasswords(std::move(seed), key_);
    database_ = std::make_unique<FixtureDatabase>(backend, std::vector<std::string>{"configuration"},
                                                  extraSql.empty() ? seed : seed + "\n" + extraSql);

    std::string installation = ReadFile(fixtureDir + "/installation.xml");
    // Escaped, because the connection string goes into XML and may hold quotes or ampersands.
    ReplaceAll(installation, "{{CONNECTION}}", TestInstallation::Escape(database_->ConnectionString()));
    installation = FillConsolePortBase(std::move(installation));
    // The key file first: the installation's settings are read when it is written.
    installation_ = std::make_unique<TestInstallation>(std::string());
    WriteFile(installation_->Directory() + "/passwordkey", ReadFile(fixtureDir + "/passwordkey"));
    installation_->Rewrite(installation);
}

NetworkFixture::~NetworkFixture() = default;

std::string NetworkFixture::WithPasswords(const std::string& text) const
{
    return FillPasswords(text, key_);
}

} // namespace testing
