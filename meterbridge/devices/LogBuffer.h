// The process-wide log buffer whose recorders keep the devices' log records and
// positions. Until the recorders exist no register has one: reads answer "Not
// Available" or position 0, appends fail.
#pragma once

#include <cstdint>
#include <vector>

#include "kyr/typescpp/PICType.h"
#include "meterbridge/maps/TranslationTree.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class LogBuffer
{
public:
    class LogPosition;

    static LogBuffer* Instance();

    // A data-log (class 30) or event-log (class 31) register of the tree.
    static bool IsLogRegister(uint32_t handle, const IRefPtr<TranslationTree>& tree);
    // "protocol.device.0xhhhhhhhh"
    static QOString KeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle);

    // Method 21 of a log register, made in the request's blob.
    PICType* GetLogs(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                     PICType* request);
    // Method 40 of a log register, made in the request's blob.
    PICType* GetLogPosition(const QOString& protocol, uint32_t deviceId, uint32_t handle,
                            const IRefPtr<TranslationTree>& tree, PICType* request);
    // An event or waveform record; record ID 0 or channel 0: no ID.
    bool Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                PICType* value, uint64_t recordId, uint32_t channel, double time);
    // A data record.
    bool Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>& tree,
                uint64_t recordId, uint32_t channel, uint32_t flag, double time, std::vector<PICType*> values);

private:
    LogBuffer() = default;
};
