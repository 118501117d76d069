// The plug-in's exports and its load and unload steps.
#include <suite.h>

#include <cstdint>
#include <cstdio>

#include "meterbridge/calc/CalculationEngine.h"
#include "meterbridge/devices/FamilyTranslators.h"
#include "meterbridge/xl/dli.h"
#include "tools/utils/QOXmsg.h"

#define QEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

bool attached = false;

} // namespace

QEL_EXPORT bool Init();
QEL_EXPORT bool Terminate();
QEL_EXPORT bool Process(void* context, const uint8_t* request, int32_t requestLength, uint8_t* response,
                        uint32_t* responseLength, HostCallback callback);

__attribute__((constructor)) static void AttachLibrary()
{
    try {
        // The suite's components live in this library's own copy of the platform.
        RegisterSuiteComponents();
        // Before the first host call, which may come without Init.
        RegisterDeviceFamilies();
        RegisterCalculationModules();
        AttachPlugin(reinterpret_cast<const void*>(&Process));
        attached = true;
    } catch (const QOXmsg& failure) {
        // The suite's components, the system log among them, may be what failed: the host's
        // standard error is all there is.
        std::fprintf(stderr, "%s\n", failure.Text().Data());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}

__attribute__((destructor)) static void DetachLibrary()
{
    if (attached) {
        DetachPlugin();
    }
}

bool Init()
{
    return attached;
}

bool Terminate()
{
    return attached;
}

bool Process(void* context, const uint8_t* request, int32_t requestLength, uint8_t* response, uint32_t* responseLength,
             HostCallback callback)
{
    if (!attached) {
        return false;
    }
    return ProcessHostRequest(context, request, requestLength, response, responseLength, callback);
}
