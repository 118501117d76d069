/*
 * Writes a text to the Windows event log as an information event of the source "Wirekeep", opening
 * and closing the source within each call.
 */
#include <suite.h>

#include <windows.h>

#include <string>

#include "Components.h"

namespace
{

class WirekeepWriteLogMsg : public ComPlatform::Object<IWirekeepWriteLogMsg>
{
public:
    HRESULT WriteLogMsg(BSTR text) override
    {
        HANDLE source = RegisterEventSourceA(nullptr, "Wirekeep");
        if (source == nullptr) {
            return E_FAIL;
        }
        // SysStringLen answers 0 for a null BSTR, so null text is logged as an empty message.
        const std::string message(text != nullptr ? text : "", SysStringLen(text));
        LPCSTR strings[] = {message.c_str()};
        const BOOL reported = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        // Closed before the result is examined, so a failed report releases the handle too.
        DeregisterEventSource(source);
        return reported ? S_OK : E_FAIL;
    }
};

} // namespace

namespace Suite
{

ComPlatform::ClassFactory WirekeepWriteLogMsgFactory()
{
    return ComPlatform::FactoryOf<WirekeepWriteLogMsg>();
}

} // namespace Suite
