// Saving and loading the XML files of the event and waveform recorders.
#pragma once

#include <cstdint>
#include <memory>

#include "kyr/objects/ObjList.h"
#include "tools/utils/QOString.h"

namespace devices_detail
{

// Writes the list as an XML tree document to the path through a replaced file; a
// failing save raises the DOM helpers' exception with the call text, file and line.
void SaveTreeDocument(const ObjList& list, const QOString& path, const char* call, const char* file, uint32_t line);

// The file's list, or null when it is missing or does not load.
std::unique_ptr<ObjList> LoadTreeDocument(const QOString& path);

} // namespace devices_detail
