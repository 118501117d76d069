/*
 * Moves object lists to and from XML tree files; a save goes to a temporary file first, which
 * ReplaceFile then puts in place.
 */
#include "meterbridge/devices/RecorderXml.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <com.h>
#include <msxml.h>

#include "meterbridge/devices/DeviceFiles.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "tools/utils/domhelpers.h"

namespace devices_detail
{

void SaveTreeDocument(const ObjList& list, const QOString& path, const char* call, const char* file, uint32_t line)
{
    IXMLDOMDocument2Ptr document = WriteXMLKYRTree(list);
    // Starts as a failure so that a null document also reaches CheckHR as an error; a good save
    // whose replacement failed becomes E_FAIL below.
    HRESULT result = E_FAIL;
    if (document) {
        const bool replaced = ReplaceFile(std::string(path.View()), [&](const std::string& temporary) {
            result = document->save(_variant_t(temporary.c_str()));
            return SUCCEEDED(result);
        });
        if (!replaced && SUCCEEDED(result)) {
            result = E_FAIL;
        }
    }
    QELDOMHelpers::CheckHR(result, call, file, line);
}

std::unique_ptr<ObjList> LoadTreeDocument(const QOString& path)
{
    std::error_code error;
    // With the error code passed, a missing path gives false instead of an exception.
    if (!std::filesystem::is_regular_file(std::string(path.View()), error)) {
        return nullptr;
    }
    return std::unique_ptr<ObjList>(LoadXMLKYRTree(path));
}

} // namespace devices_detail
