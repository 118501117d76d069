/*
 * Loads the user's time, date and number formats from the [intl] profile and the default locale on
 * first use, and keeps them as one read-only record behind a mutex. Callers share ownership of
 * that record, so one they already hold survives a reload. Loading also sets the default fraction
 * digits for number texts, and a reload forgets these together with the record. Number texts are
 * then localised with the same record.
 */
#include "tools/utils/InternationalSettings.h"

#include <cstdlib>
#include <mutex>

namespace
{

std::string ProfileText(const char* key, const char* fallback, size_t keep)
{
    char buffer[256] = {};
    GetProfileStringA("intl", key, fallback, buffer, sizeof buffer);
    return std::string(buffer).substr(0, keep);
}

std::string LocaleText(LCTYPE type, const char* fallback, size_t keep)
{
    char buffer[256] = {};
    // Only a failed read gives the fallback; a value that is set but empty comes back empty.
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buffer, sizeof buffer) == 0) {
        return fallback;
    }
    return std::string(buffer).substr(0, keep);
}

// The leading number of a locale text ("3;0" gives 3); never negative.
UINT LocaleNumber(LCTYPE type, UINT fallback)
{
    const std::string text = LocaleText(type, "", 255);
    // The empty fallback above makes a failed read and an empty value look alike, and both take
    // the caller's number.
    if (text.empty()) {
        return fallback;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value < 0 ? 0 : value > 999999 ? 999999 : static_cast<UINT>(value);
}

std::shared_ptr<const InternationalSettings> Read()
{
    auto s = std::make_shared<InternationalSettings>();
    s->amDesignator = ProfileText("s1159", "AM", 4);
    s->pmDesignator = ProfileText("s2359", "PM", 4);
    s->timeSeparator = ProfileText("sTime", ":", 1);
    s->dateSeparator = ProfileText("sDate", "/", 1);
    s->timeFormat = static_cast<int>(GetProfileIntA("intl", "iTime", 0));
    s->dateOrder = static_cast<int>(GetProfileIntA("intl", "iDate", 0));
    s->decimalSeparator = LocaleText(LOCALE_SDECIMAL, ".", 4);
    s->thousandsSeparator = LocaleText(LOCALE_STHOUSAND, ",", 4);
    s->leadingZero = LocaleNumber(LOCALE_ILZERO, 1);
    s->grouping = LocaleNumber(LOCALE_SGROUPING, 3);
    s->negativeOrder = LocaleNumber(LOCALE_INEGNUMBER, 1);
    s->fractionDigits = LocaleNumber(LOCALE_IDIGITS, 2);
    // Runs while CurrentInternationalSettings holds its non-recursive mutex, so nothing called
    // from here may ask for the settings again.
    SetDefaultFractionDigits(static_cast<int>(s->fractionDigits));
    return s;
}

struct Holder
{
    std::mutex lock;
    std::shared_ptr<const InternationalSettings> settings;
};

Holder& TheHolder()
{
    static Holder holder;
    return holder;
}

} // namespace

std::shared_ptr<const InternationalSettings> CurrentInternationalSettings()
{
    Holder& h = TheHolder();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.settings) {
        h.settings = Read();
    }
    return h.settings;
}

void ReloadInternationalSettingsForTesting()
{
    Holder& h = TheHolder();
    std::lock_guard<std::mutex> guard(h.lock);
    h.settings.reset();
    ForgetDefaultFractionDigits();
}

void LocalizeNumberText(QOString& text, int digits)
{
    if (text.IsEmpty()) {
        return;
    }
    const std::shared_ptr<const InternationalSettings> s = CurrentInternationalSettings();
    const uint32_t point = text.Index(".");
    UINT fraction = 0;
    if (point != QOString::NPOS) {
        // With negative digits "12.345" gives 6 - 2 - 1 = 3; a text without a point keeps 0
        // whatever digits says.
        fraction = digits < 0 ? text.Length() - point - 1 : static_cast<UINT>(digits);
    }
    // The structure only points into the record's strings, so s must stay alive until the call
    // below returns.
    NUMBERFMTA format{fraction,
                      s->leadingZero,
                      s->grouping,
                      const_cast<LPSTR>(s->decimalSeparator.c_str()),
                      const_cast<LPSTR>(s->thousandsSeparator.c_str()),
                      s->negativeOrder};
    char result[100];
    if (GetNumberFormatA(LOCALE_USER_DEFAULT, 0, text.Data(), &format, result, sizeof result) > 0) {
        text = result;
    }
}
