#include "tools/utils/ReportCaught.h"

#include <com.h>

#include "tools/utils/QOXmsg.h"
#include "tools/utils/StructuredException.h"
#include "tools/utils/SystemLog.h"

CaughtException CurrentCaught(const CaughtLines& lines, const CaughtStyle& style)
{
    try {
        throw;
    } catch (const _com_error& e) {
        if (style.kinds != CaughtKinds::XmsgOnly) {
            return {ComErrorText(e), lines.comError};
        }
    } catch (const QOXmsg& e) {
        return {e.Text(), lines.xmsg};
    } catch (const se_error& e) {
        if (style.kinds == CaughtKinds::All) {
            return {QOString(e.Description()), lines.structured};
        }
    } catch (...) {
        // Of no known kind: the place's own text below.
    }
    return {QOString(style.unknownText), lines.other};
}

QOString CaughtText(const CaughtStyle& style)
{
    return CurrentCaught(CaughtLines(0), style).text;
}

void ReportCaught(const QOString& source, const char* text, const char* file, int line,
                  const CaughtStyle& style) noexcept
{
    try {
        WriteSystemLog(style.priority, source, LogEventCode::Common,
                       SLMessage("Caught: '%s' file %s line %i", text, file, line), QOString(style.computer),
                       QOString());
    } catch (...) {
        // Only memory can fail before the write, which itself never throws.
    }
}

void ReportCurrentCaught(const QOString& source, const char* file, const CaughtLines& lines,
                         const CaughtStyle& style) noexcept
{
    try {
        const CaughtException caught = CurrentCaught(lines, style);
        ReportCaught(source, caught.text.Data(), file, caught.line, style);
    } catch (...) {
        // As in ReportCaught: the text could not be had, so there is nothing to write.
    }
}
