-- Configuration rows for one Alder meter served by the plug-in with the demo files
-- Alder/1/alder_meter.xml and Alder/1/alder_meter_map.xml (SQLite and PostgreSQL): the
-- translator row naming the plug-in's file, the device type, and the device at unit 1
-- on port 900 (demo/alder_meter.sql makes that port, to be loaded first).
INSERT INTO Translator (ID, Name, ProtocolID, DLL) VALUES (900, 'AlderMODTCP', 37, 'libmeterbridge.so');
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (900, 'AlderMODTCP', 900, 0, FALSE, 0, 'Alder', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (900, 'ALDER-DEMO', 900, 2, 900, '1', TRUE, 10, 200, 2000, 1, 0, 1, 30000, FALSE, NULL, NULL, NULL, NULL, NULL,
     'alder_meter.xml', 'alder_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (900, 1, 'ALDER-DEMO', 'Alder demo meter');
