-- Configuration rows for one Birch meter and one CedarX meter served by the plug-in, both
-- with the demo files Birch/1/birch_meter.xml and Birch/1/birch_meter_map.xml (SQLite
-- and PostgreSQL).
INSERT INTO Translator (ID, Name, ProtocolID, DLL) VALUES (60, 'BirchMODTCP', 61, 'libmeterbridge.so');
INSERT INTO Translator (ID, Name, ProtocolID, DLL) VALUES (70, 'CedarMODTCP', 71, 'libmeterbridge.so');
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (60, 'BIRCH', 60, 0, FALSE, 0, 'Birch', '1');
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (70, 'CEDARX', 70, 0, FALSE, 0, 'Birch', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (61, 'BIRCH-61', 60, 2, 1, '1', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'birch_meter.xml',
     'birch_meter_map.xml');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (71, 'CEDARX-71', 70, 2, 1, '2', TRUE, 10, 200, 2500, 4, 5, 2, 40000, FALSE, '', '', '', '', '', 'birch_meter.xml',
     'birch_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES
    (61, 1, 'BIRCH-61', 'Birch demo meter'), (71, 1, 'CEDARX-71', 'CedarX demo meter');
