// The suite's COM components that the system only calls: system information,
// installation directories, other settings, the system-log server and password
// decryption. Callers include the interfaces; the deliverables' start and the tests
// register the classes.
#pragma once

#include "suite/DataSelector.h"
#include "suite/Directories.h"
#include "suite/Journal.h"
#include "suite/LAMInterop.h"
#include "suite/LocalTimeZone.h"
#include "suite/NodeBookRegistrar.h"
#include "suite/PasswordProtection.h"
#include "suite/ServerConfiguration.h"
#include "suite/SettingsStore.h"
#include "suite/ShellComponents.h"
#include "suite/SystemInformation.h"
#include "suite/TariffSchedule.h"
#include "suite/TimeConversion.h"
#include "suite/WirekeepWriteLogMsg.h"

// Registers every component under its class id and ProgID (and the ADO classes);
// while registered, later calls do nothing.
void RegisterSuiteComponents();
// Revokes what RegisterSuiteComponents registered, so that tests can see the
// components missing; a later RegisterSuiteComponents registers them again.
void RevokeSuiteComponents();
