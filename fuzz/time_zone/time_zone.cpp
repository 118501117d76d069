// Arbitrary bytes as the zone the process runs in: a text starting "TZif" is a zone
// file named by TZ (its footer holds the rule), anything else is the TZ rule itself.
// GetTimeZoneInformation never reads outside the file or the text, and what it gives
// is a zone Windows could hold: names ended within their fields, rules of real dates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include <windows.h>

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_time_zone: %s\n", what);
        std::abort();
    }
}

// TZDIR points at a directory of the target's own, so names that are no rule look
// there and nowhere else.
struct ZoneDirectory
{
    ZoneDirectory()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qel-tz.XXXXXX").string();
        Check(::mkdtemp(tmpl.data()) != nullptr, "no zone directory");
        path = tmpl;
        ::setenv("TZDIR", path.c_str(), 1);
    }
    ~ZoneDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
    unsigned files = 0;
};

void CheckName(const WCHAR (&name)[32])
{
    bool ended = false;
    for (const WCHAR c : name) {
        ended = ended || c == 0;
    }
    Check(ended, "a zone name without its zero");
}

void CheckDate(const SYSTEMTIME& date)
{
    Check(date.wYear == 0, "a rule with a year");
    Check(date.wMonth >= 1 && date.wMonth <= 12, "a rule month outside the year");
    Check(date.wDay >= 1 && date.wDay <= 5, "a rule week outside the month");
    Check(date.wDayOfWeek <= 6, "a rule weekday outside the week");
    Check(date.wHour < 24 && date.wMinute < 60 && date.wSecond < 60, "a rule time outside the day");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ZoneDirectory zones;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.rfind("TZif", 0) == 0) {
        // A fresh name each time, as the zone is cached by the TZ text.
        const std::string path = zones.path + "/zone" + std::to_string(zones.files++ % 2);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        text = ":" + path;
    } else {
        text = text.substr(0, text.find('\0'));
        // Rules only: names of other files stay out.
        if (text.find("..") != std::string::npos || (!text.empty() && (text[0] == ':' || text[0] == '/'))) {
            return 0;
        }
    }
    ::setenv("TZ", text.c_str(), 1);
    TIME_ZONE_INFORMATION info;
    std::memset(&info, 0x55, sizeof info);
    const DWORD id = GetTimeZoneInformation(&info);
    if (id == TIME_ZONE_ID_INVALID) {
        Check(GetLastError() == ERROR_INVALID_DATA, "a refused zone without its error");
        return 0;
    }
    Check(id == TIME_ZONE_ID_UNKNOWN || id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT, "an unknown id");
    CheckName(info.StandardName);
    Check(info.Bias >= -(25 * 60) && info.Bias <= 25 * 60, "a bias beyond a day");
    if (id == TIME_ZONE_ID_UNKNOWN) {
        return 0;
    }
    CheckName(info.DaylightName);
    CheckDate(info.StandardDate);
    CheckDate(info.DaylightDate);
    Check(info.StandardBias == 0, "a standard bias");
    return 0;
}
