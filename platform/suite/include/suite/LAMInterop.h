// "Ambrel.LogSubsystem.LAMInterop": the log-schema component. One instance writes one
// data source (the tables of schema/<backend>/datasource.sql): node information,
// recorder configurations and inputs, data records and events. Every operation
// answers an HRESULT; after a failure GetErrorDescription answers its text on the
// same thread. The instance serialises its own calls.
#pragma once

#include <com.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ILAMInterop : IUnknown
{
    static constexpr IID kIID = {0x5E1A7C31, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x11}};

    // After Connect. A text with "DSN=" or "Driver=" opens ODBC; otherwise its
    // "Data Source=" names a SQLite file, which must lie inside the installation's
    // data/ folder (relative names are taken against the installation).
    virtual HRESULT Open(const char* dataSource) = 0;
    // The writing server's node name; first call after creation.
    virtual HRESULT Connect(const char* nodeName) = 0;
    // status: 2 when the stored serial number or device type differs (the new ones are
    // stored), else 0. timeZone: IClockDefinition or null; texts may be null.
    virtual HRESULT WriteNodeInfo(const char* node, const char* deviceType, uint32_t deviceTypeHandle,
                                  const char* serialNumber, uint32_t serialNumberHandle, uint32_t setupCount,
                                  IUnknown* timeZone, const char* factory1, const char* factory2, const char* factory3,
                                  const char* factory4, const char* factory5, const char* phaseLabels,
                                  const char* voltsMode, int32_t* status) = 0;
    // Columns 1-7 and 8 of the register information. Answers the further registers
    // the data source wants described: *count of them in two arrays from
    // CoTaskMemAlloc (null for none), which the caller frees with each BSTR.
    virtual HRESULT WriteRecorderConfig(const char* node, uint32_t logHandle, const char* stream, int32_t count,
                                        const BSTR* nodeNames, const uint32_t* handles, const BSTR* labels,
                                        const BSTR* names, const uint32_t* classIds, const BSTR* sourceNames,
                                        const BSTR* hostNames, int32_t* extraCount, uint32_t** extraHandles,
                                        BSTR** extraNodes, const BSTR* sourceAliases) = 0;
    // Answers the stored next position (VT_UI4) and last time (VT_R8) of the stream,
    // both VT_EMPTY when none is stored.
    virtual HRESULT WriteRecorderInputs(const char* node, uint32_t logHandle, uint32_t moduleHandle,
                                        const char* moduleLabel, const char* stream, int32_t count,
                                        const BSTR* nodeNames, const uint32_t* handles, const BSTR* labels,
                                        const BSTR* names, const uint32_t* classIds, const BSTR* sourceNames,
                                        const BSTR* hostNames, VARIANT* lastPosition, VARIANT* lastTime,
                                        const BSTR* sourceAliases) = 0;
    // values: rows x columns cells, row by row. The rows and the stream's next position
    // and last time are stored together or not at all.
    virtual HRESULT InsertRecords(const char* node, uint32_t logHandle, const char* stream, VARIANT_BOOL firstUpload,
                                  uint32_t rows, const uint32_t* positions, const double* times, uint32_t columns,
                                  uint32_t cells, const VARIANT* values, uint32_t nextPosition, double lastTime) = 0;
    virtual HRESULT InsertEvents(const char* node, uint32_t logHandle, const char* stream, uint32_t count,
                                 const int32_t* positions, const double* times, const int32_t* priorities,
                                 const int32_t* states, const VARIANT* causeNames, const VARIANT* causeValues,
                                 const VARIANT* effectNames, const VARIANT* effectValues, const VARIANT* effectDetails,
                                 const VARIANT* causeDetails, uint32_t nextPosition) = 0;
    // The text of this thread's last failure of the component; S_FALSE and an empty
    // text when there was none.
    virtual HRESULT GetErrorDescription(BSTR* description) = 0;
};
using ILAMInteropPtr = _com_ptr_t<ILAMInterop>;

constexpr CLSID CLSID_LAMInterop = {0x5E1A7C11, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x11}};
constexpr const char* kLAMInteropProgId = "Ambrel.LogSubsystem.LAMInterop";

// Test seam; process-wide, default none.
namespace LAMInteropTesting
{

// Registers (node, handle) that WriteRecorderConfig answers for every call.
void SetExtraRegisters(std::vector<std::pair<std::string, uint32_t>> registers);
// Every call of the named operation ("Open", "InsertRecords", ...) fails with hr and
// the description until ClearFailures.
void FailOperation(const std::string& operation, HRESULT hr, const std::string& description);
void ClearFailures();
// Both of the above back to none.
void Reset();

} // namespace LAMInteropTesting
