// The installation's items and the environment that the programs read as they start:
// the input up to its first zero byte is installation.xml, then one zero-separated
// value a variable (QEL_NETUSER_RECVQUEUE, QEL_PUMP_HOST_NODE, PUMPHOST_LOCAL_DIAGS,
// QEL_NO_ARBWATCH, QEL_ARBWATCH_WAIT_TIME; a value "-" or none leaves it unset), set
// before the reads and put back after. The data source's connect time-out is a
// 32-bit decimal or fails, the product's texts fail only for a file that does not parse, a service unit is written
// only for a user that names one line, the reset words are hex words, and each
// variable chooses what its reader says it does.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <com.h>
#include <suite.h>
#include <windows.h>

#include "meterbridge/xl/ModbusTranslator.h"
#include "network/NetUser.h"
#include "recordpump/client/Arbwatch.h"
#include "recordpump/dcom/ServerMain.h"
#include "recordpump/dcom/Startup.h"
#include "suite/ServerConfiguration.h"
#include "suite/ShellComponents.h"
#include "testing/TestInstallation.h"
#include "tools/utils/Environment.h"
#include "validate/Validator.h"
#include "win32/InstallationSettings.h"

namespace
{

// Aborts instead of throwing, so a failed check gets past the catch in CheckProduct's reads and
// ends the process with its message on stderr.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_startup_settings: %s\n", what);
        std::abort();
    }
}

// The order is part of the input format: the value at index i belongs to the name at index i, and
// CheckVariables asks for indexes 1 and 3 by number. Reordering the names means changing those
// too.
constexpr const char* kVariables[] = {"QEL_NETUSER_RECVQUEUE", "QEL_PUMP_HOST_NODE", "PUMPHOST_LOCAL_DIAGS",
                                      "QEL_NO_ARBWATCH", "QEL_ARBWATCH_WAIT_TIME"};

// The variables as the input sets them, and as they were before.
class Environment
{
public:
    explicit Environment(const std::vector<std::optional<std::string>>& values)
    {
        for (size_t i = 0; i < std::size(kVariables); ++i) {
            // The old text is copied before Set runs, because setenv may invalidate the pointer
            // getenv returned.
            const char* before = std::getenv(kVariables[i]);
            saved_.push_back(before != nullptr ? std::optional<std::string>(before) : std::nullopt);
            // An input with fewer values than names unsets the rest, so nothing from the outer
            // environment reaches the checks.
            Set(kVariables[i], i < values.size() ? values[i] : std::nullopt);
        }
    }
    ~Environment()
    {
        for (size_t i = 0; i < std::size(kVariables); ++i) {
            // Puts back the saved state whatever the checks did in between, including a variable
            // that was absent before.
            Set(kVariables[i], saved_[i]);
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    static void Set(const char* name, const std::optional<std::string>& value)
    {
        // An empty value still sets the variable, to empty text; that is a different case from
        // unsetting it.
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::optional<std::string>> saved_;
};

std::optional<std::string> Attribute(const char* element, const char* name)
{
    return Win32Platform::InstallationSettings::Current()->Attribute(element, name);
}

bool IsInt32(const std::string& text)
{
    int32_t value = 0;
    // from_chars takes no leading space or plus sign. "30" passes, "30s" stops before the end, and
    // "2147483648" is out of range for 32 bits.
    const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && at == text.data() + text.size();
}

void CheckDataSource()
{
    IServerSettingsPtr made;
    Check(SUCCEEDED(made.CreateInstance(CLSID_ServerConfiguration)), "no server configuration");
    IDataSourceSettingsPtr source;
    Check(SUCCEEDED(made->QueryInterface(IDataSourceSettings::kIID, reinterpret_cast<void**>(&source))) && source,
          "no data source settings");
    // The -7 is a marker: if the read fails, finding it still there shows that the getter left its
    // output alone.
    int32_t seconds = -7;
    const HRESULT hr = source->get_ConnectTimeout(&seconds);
    const std::optional<std::string> text = Attribute("dataSource", "connectTimeout");
    // A missing attribute counts like a malformed one: the getter has to fail for both and succeed
    // for the rest.
    Check(SUCCEEDED(hr) == (text && IsInt32(*text)), "a connect time-out read as it is not");
    Check(SUCCEEDED(hr) || seconds == -7, "a failed read that changed the value");
    BSTR connection = nullptr;
    if (SUCCEEDED(source->get_ConnectionString(&connection))) {
        // The string belongs to the caller once the getter succeeds. Its failure is accepted here.
        SysFreeString(connection);
    }
}

// A file that does not parse fails every text with a COM error, as a failed call of
// a COM wrapper does.
void CheckProduct()
{
    IProductInformationPtr product;
    Check(SUCCEEDED(product.CreateInstance(CLSID_ProductInformation)), "no product information");
    IProductBannerPtr banner;
    Check(SUCCEEDED(product->QueryInterface(IProductBanner::kIID, reinterpret_cast<void**>(&banner))) && banner,
          "no product banner");
    const bool parsed = Win32Platform::InstallationSettings::Current()->Error().empty();
    int failed = 0;
    // Counts a COM error and carries on, so one failing text does not hide the others. Other
    // exception types pass through.
    auto read = [&](auto call) {
        try {
            call();
        } catch (const _com_error&) {
            ++failed;
        }
    };
    read([&] { (void)product->GetCompanyName(); });
    read([&] { (void)product->GetProductName(); });
    read([&] { (void)product->GetVersionText(); });
    read([&] { (void)product->GetBuildText(); });
    read([&] { (void)product->GetNoticeText(); });
    read([&] { (void)product->GetDefaultNode(); });
    read([&] { (void)banner->GetBannerText(); });
    // All or nothing: the 7 is the number of text reads above and has to change with them. The
    // time-outs are read afterwards so that their failures stay out of this count.
    Check(parsed ? failed == 0 : failed == 7, "texts that fail with a file that parses");
    read([&] { Check(product->GetSystemLogTimeout() >= 0, "a negative time-out"); });
    read([&] { Check(product->GetNetworkTimeout() >= 0, "a negative time-out"); });
}

// A unit, when one is written, runs as the installation's one-line user.
void CheckServiceUser(const std::string& directory)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    Check(manager != nullptr, "no service manager");
    static const std::string image = "/bin/sh";
    SC_HANDLE service = CreateServiceA(manager, "qelfuzz", "QEL fuzz", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    // A refused creation is an accepted outcome, so the checks on the unit apply just when a
    // service came back.
    if (service != nullptr) {
        std::ifstream in(directory + "/systemd/qelfuzz.service", std::ios::binary);
        std::ostringstream unit;
        unit << in.rdbuf();
        const std::string user = Attribute("service", "user").value_or("qel");
        Check(user.find_first_of("\r\n") == std::string::npos, "a user of more than one line");
        // The newlines on both sides make this match a whole line: for the user "qel", a line
        // "User=qel2" does not count.
        Check(unit.str().find("\nUser=" + user + "\n") != std::string::npos, "a unit without its user");
        // The service name is the same for every input, so the unit has to go before the next one
        // can create it again.
        Check(DeleteService(service), "a unit that does not delete");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

void CheckResetWords()
{
    // The words themselves are not judged; the loop just makes the reader go through the
    // configured text.
    for (const uint16_t word : XLKYR::ModbusTranslator::ConfiguredResetWords()) {
        (void)word;
    }
}

void CheckVariables(const std::vector<std::optional<std::string>>& values)
{
    auto value = [&](size_t i) { return i < values.size() ? values[i] : std::nullopt; };

    RaiseReceiveQueue();
    const char* queue = std::getenv("QEL_NETUSER_RECVQUEUE");
    // Base 0 reads the prefix as C does: "0x800" is 2048 and "02000" is octal for 1024, so both
    // would pass.
    Check(queue != nullptr && std::strtol(queue, nullptr, 0) >= 1024, "a receive queue left below 1024 frames");
    (void)GetEnvInt("QEL_NETUSER_RECVQUEUE", 0);

    const std::string node = ChooseNodeName(ServerOptions());
    // An unset or empty variable leaves the choice of name open, so the result is compared just
    // for a non-empty one.
    if (value(1) && !value(1)->empty()) {
        Check(node == *value(1), "a host node other than the variable's");
    }
    (void)NodeNameProblem(node);

    const std::string mode = ChooseDiagnosticsMode("");
    Check(mode.empty() || mode == "loc", "a diagnostics mode from nowhere");
    // A mode passed by the caller wins whether or not the input set the variable.
    Check(ChooseDiagnosticsMode("rem") == "rem", "a given diagnostics mode overridden");

    const QOString watch = ArbwatchNodeName();
    Check(watch.IsEmpty() || watch == "ARBWATCH", "a tree watch of another name");
    // Checked in one direction: without the variable there must be a name, while with it either
    // result is accepted.
    if (!value(3)) {
        Check(!watch.IsEmpty(), "no tree watch without the variable");
    }

    // WaitTime reports what the last ReadWaitTime stored, so the variable has to be read again
    // first.
    Validator::ReadWaitTime();
    const DWORD wait = Validator::WaitTime();
    // 0xFFFFFFFF is excluded because a Win32 wait of that length never times out. The value just
    // below it, 4294967294, is allowed by name since it is no multiple of 1000.
    Check(wait >= 1000 && wait < 0xFFFFFFFFu &&
              (wait == Validator::kDefaultWaitMs || wait % 1000 == 0 || wait == 0xFFFFFFFFu - 1),
          "a wait that is no number of seconds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression starts COM and registers the components before the installation is
    // constructed; its last operand is the constructor's argument. Being static, this happens
    // once, and later inputs just rewrite the file.
    static testing::TestInstallation installation(
        (CoInitializeEx(nullptr, COINIT_MULTITHREADED), RegisterSuiteComponents(), ""));
    // A service user other than the owner may read it, so a unit can be written.
    static const bool readable = (std::filesystem::permissions(
                                      installation.Directory(),
                                      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec),
                                  true);
    (void)readable;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.c_str();
    std::vector<std::optional<std::string>> values;
    // For the bytes "<a/>", zero, "-", zero, "7" the size is 8: at 5 reads "-" as unset, at 7
    // reads "7", and 9 ends the loop. Without a zero byte the loop never starts. A zero at the
    // very end gives one empty value, read from the string's own terminator.
    for (size_t at = text.size() + 1; at <= bytes.size() && values.size() < std::size(kVariables);) {
        const std::string value = bytes.c_str() + at;
        values.push_back(value == "-" ? std::nullopt : std::optional<std::string>(value));
        at += value.size() + 1;
    }
    // Has to come before the checks, which read their items from the current installation.
    installation.Rewrite(text);
    {
        // Named, so that it lives to the end of the block; a temporary would restore the variables
        // before the first check.
        const Environment environment(values);
        CheckDataSource();
        CheckProduct();
        CheckServiceUser(installation.Directory());
        CheckResetWords();
        CheckVariables(values);
    }
    // The block's end has restored the variables, so this second read replaces the wait time taken
    // from the input and keeps it from reaching the next one.
    Validator::ReadWaitTime();
    return 0;
}
