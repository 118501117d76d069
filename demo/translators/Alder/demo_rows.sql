-- Configuration rows for one Alder meter served by the plug-in with the demo files
-- Alder/1/alder_meter.xml and Alder/1/alder_meter_map.xml (SQLite and PostgreSQL).
INSERT INTO Translator (ID, Name, ProtocolID, DLL) VALUES (50, 'AlderMODTCP', 51, 'libmeterbridge.so');
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (50, 'ALDER', 50, 0, FALSE, 0, 'Alder', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (51, 'ALDER-51', 50, 2, 1, '1', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'alder_meter.xml',
     'alder_meter_map.xml');
