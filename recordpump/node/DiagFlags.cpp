/*
 * Parses the argument of a diagnostic option and hands the work to the derived class. Set expects
 * on or off first and passes the remaining words to SetTargets; Dump accepts an optional leading
 * dump and passes the rest to Show. Both supply Mask() as the bits concerned and return whatever
 * the derived class wrote to the stream.
 */
#include "DiagFlags.h"

#include <sstream>

#include "qodl/DiagStream.h"

namespace
{

// A start index at or past the end gives an empty text, which is how "on" with no target reaches
// SetTargets.
QOString Joined(const std::vector<QOString>& words, size_t from)
{
    QOString text;
    for (size_t i = from; i < words.size(); ++i) {
        if (!text.IsEmpty()) {
            text += " ";
        }
        text += words[i];
    }
    return text;
}

} // namespace

RH_DiagFlags::RH_DiagFlags(uint32_t mask, const QOString& description) : mask_(mask), description_(description)
{
}

RH_DiagFlags::~RH_DiagFlags() = default;

bool RH_DiagFlags::IsEnabled(int) const
{
    return true;
}

QOString RH_DiagFlags::Name(int) const
{
    return description_;
}

std::vector<QOString> RH_DiagFlags::Words(const QOString& text)
{
    std::vector<QOString> words;
    std::string_view rest = text.View();
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \t\r\n");
        words.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end);
    }
    return words;
}

QOString RH_DiagFlags::Set(const QOString& argument, QODiagnostic&)
{
    const std::vector<QOString> words = Words(argument);
    bool on = false;
    if (!words.empty() && words[0].CompareTo("on", QOString::IgnoreCase) == 0) {
        // An empty argument or any other first word returns the usage text, and no target is
        // touched.
        on = true;
    } else if (words.empty() || words[0].CompareTo("off", QOString::IgnoreCase) != 0) {
        return ArgumentUsage(SetMode);
    }
    std::ostringstream report;
    SetTargets(Joined(words, 1), report, Mask(), on);
    return QOString(report.str().c_str());
}

QOString RH_DiagFlags::Dump(const QOString& argument, QODiagnostic& group)
{
    const std::vector<QOString> words = Words(argument);
    // Without the word dump the first word is already a target, so joining starts at 0 instead of
    // 1.
    const bool dump = !words.empty() && words[0].CompareTo("dump", QOString::IgnoreCase) == 0;
    std::ostringstream listing;
    Show(Joined(words, dump ? 1 : 0), listing, Mask());
    if (dump) {
        DiagStream(group) << listing.str();
    }
    return QOString(listing.str().c_str());
}
