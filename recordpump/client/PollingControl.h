// What the client asks of the polling control, which the log coordinators provide.
#pragma once

#include <cstdint>

#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

class IPollingControl : public RefBase
{
public:
    // Seconds between polls of the node; 0 or less: none configured.
    virtual int32_t GetPollingInterval(const QOString& node) = 0;
    virtual QOStringSet PollingDisabledNodes() = 0;
};

using PollingControlSource = IRefPtr<IPollingControl> (*)();

// Empty without a source.
void SetPollingControlSource(PollingControlSource source);
IRefPtr<IPollingControl> CurrentPollingControl();
