// The factories of the suite's classes, registered by RegisterSuiteComponents.
#pragma once

#include <com.h>

namespace Suite
{

// Callers get a factory and not the class itself: Directories, Journal2 and LAMInterop each live
// in an unnamed namespace of their own source, so the function declared here is the way to reach
// them from another source.
ComPlatform::ClassFactory SystemInformationFactory();
ComPlatform::ClassFactory DirectoriesFactory();
ComPlatform::ClassFactory Journal2Factory();
ComPlatform::ClassFactory SettingsStoreFactory();
ComPlatform::ClassFactory PasswordProtectionFactory();
ComPlatform::ClassFactory NodeBookRegistrarFactory();
ComPlatform::ClassFactory TimeConversionFactory();
ComPlatform::ClassFactory WirekeepWriteLogMsgFactory();
ComPlatform::ClassFactory ServerConfigurationFactory();
ComPlatform::ClassFactory LAMInteropFactory();
ComPlatform::ClassFactory TariffScheduleFactory();
ComPlatform::ClassFactory LocalTimeZoneFactory();

} // namespace Suite
