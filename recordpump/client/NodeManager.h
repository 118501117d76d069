// The client's model of one node. So far: the settings all node managers obey.
#pragma once

#include <suite/ServerConfiguration.h>

class NodeManager
{
public:
    // Releases what the holder has, then makes the installation's configuration
    // component, runs it and takes its settings interface; on failure the holder is
    // null and the failing code is returned.
    static HRESULT CreateSettingsObject(IServerSettingsPtr& holder);

    // Re-reads the settings at most once per 30000 ms of tick count (always when
    // none were read yet). Errors leave the defaults in force, silently.
    static void RefreshSettings();
};
