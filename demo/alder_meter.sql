-- One simulated Alder meter behind the translator plug-in: simmeter serves it on
-- 127.0.0.1:15020 ("simmeter --port 15020 --model Alder --unit 1"), commserver loads
-- libmeterbridge.so from the program folder for its type. Runs on a configuration
-- database that has data server 1 and the suite's source namespace 1 ("KYRSuite").
-- The type's translation files are translators/Alder/1/alder_meter.xml and
-- alder_meter_map.xml.
INSERT INTO Gate (ID, Name, Address, EntityClassID, Enabled, ICMPTimeout, DataServerID) VALUES
    (900, 'DEMO-GATE', '127.0.0.1', 7, TRUE, NULL, 1);
INSERT INTO Port (ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, Baudrate,
                  Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled,
                  TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalT610, TimesyncIntervalKYR, ByteSize,
                  StopBits, Parity) VALUES
    (900, 'DEMO-MODBUS-TCP', '127.0.0.1:15020', 4, 900, 5, 0, 2, FALSE, NULL, TRUE, 10, 0, FALSE, FALSE, FALSE, NULL,
     NULL, NULL, 8, 1.0, NULL);
INSERT INTO Translator (ID, Name, DLL, ProtocolID) VALUES (900, 'AlderMODTCP', 'libmeterbridge.so', 37);
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms, Package,
                        Version) VALUES (900, 'AlderMODTCP', 900, 0, FALSE, 0, 'Alder', '1');
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5, TreeFile, MapFile) VALUES
    (900, 'ALDER-DEMO', 900, 2, 900, '1', TRUE, 10, 200, 2000, 1, 0, 1, 30000, FALSE, NULL, NULL, NULL, NULL, NULL,
     'alder_meter.xml', 'alder_meter_map.xml');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES (900, 1, 'ALDER-DEMO', 'Alder demo meter');
