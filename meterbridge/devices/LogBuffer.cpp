#include "meterbridge/devices/LogBuffer.h"

#include <cstdio>

#include "kyr/objects/KYRObj.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "tools/utils/QOXmsg.h"

LogBuffer* LogBuffer::Instance()
{
    static LogBuffer* instance = new LogBuffer();
    return instance;
}

bool LogBuffer::IsLogRegister(uint32_t handle, const IRefPtr<TranslationTree>& tree)
{
    if (!tree) {
        return false;
    }
    TranslationTreeReader reader(tree);
    KYRObj* object = nullptr;
    return reader.Find(handle, object) && (object->classId == 30 || object->classId == 31);
}

QOString LogBuffer::KeyText(const QOString& protocol, uint32_t deviceId, uint32_t handle)
{
    char text[32];
    std::snprintf(text, sizeof(text), ".%u.0x%08x", deviceId, handle);
    return protocol + text;
}

PICType* LogBuffer::GetLogs(const QOString&, uint32_t, uint32_t, const IRefPtr<TranslationTree>&, PICType* request)
{
    RegisteredMemoryBlob* blob = request->Blob();
    VoidType none(blob);
    return new (blob) ExceptionType(5, none, "Not Available", blob);
}

PICType* LogBuffer::GetLogPosition(const QOString&, uint32_t, uint32_t, const IRefPtr<TranslationTree>&,
                                   PICType* request)
{
    return new (request->Blob()) UnsignedType(0, request->Blob());
}

bool LogBuffer::Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>&,
                       PICType*, uint64_t, uint32_t, double)
{
    throw QOXmsg(QOString("Unknown log register: ") + KeyText(protocol, deviceId, handle));
}

bool LogBuffer::Append(const QOString& protocol, uint32_t deviceId, uint32_t handle, const IRefPtr<TranslationTree>&,
                       uint64_t, uint32_t, uint32_t, double, std::vector<PICType*>)
{
    throw QOXmsg(QOString("Unknown log register: ") + KeyText(protocol, deviceId, handle));
}
