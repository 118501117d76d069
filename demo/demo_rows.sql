-- The demo's configuration rows (SQLite): this computer serves data server 1, which
-- runs the server's software node RECORDPUMP.DEMO and the tree-watch service; one
-- simulated device, DEMO-METER, with a data log and an event log, on the site DEMO-SITE.
-- demo/alder_meter.sql and translators/Alder/demo_rows.sql follow with the Alder meter.
INSERT INTO Machine (ID, Name) VALUES (1, '{{COMPUTERNAME}}');
INSERT INTO DataServer (ID, Enabled) VALUES (1, TRUE);
INSERT INTO SoftwareNodeType (ID, Type) VALUES (1, 'RECORDPUMP'), (3, 'TREEWATCH');
INSERT INTO SoftwareNode (ID, Name, MachineID, SoftwareNodeTypeID) VALUES
    (12, 'RECORDPUMP.DEMO', 1, 1),
    (14, 'TREEWATCH.DEMO', 1, 3);
INSERT INTO Gate (ID, Name, Address, EntityClassID, Enabled, ICMPTimeout, DataServerID) VALUES
    (1, 'DEMO-GATE', '127.0.0.1', 7, TRUE, NULL, 1);
INSERT INTO Port (ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, Baudrate,
                  Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled,
                  TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalT610, TimesyncIntervalKYR, ByteSize,
                  StopBits, Parity) VALUES
    (1, 'DEMO-SITE', NULL, 4, 1, 5, 0, 2, FALSE, NULL, TRUE, 10, 0, FALSE, FALSE, FALSE, NULL, NULL, NULL, 8, 1.0,
     NULL);
-- Every translator row has its protocol: the plug-in reads the whole table as numbers.
INSERT INTO Translator (ID, Name, ProtocolID) VALUES (1, 'NativeKYR', 1);
INSERT INTO DeviceType (ID, Type, TranslatorID, SecurityModules, UsesFlashFile, UnsolicitedTickPeriod_ms) VALUES
    (1, 'ION7650', 1, 0, FALSE, 0);
INSERT INTO Device (ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority,
                    OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum,
                    OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2,
                    CustomProperty3, CustomProperty4, CustomProperty5) VALUES
    (20, 'DEMO-METER', 1, 2, 1, '3', TRUE, 10, 200, 2500, 3, 3, 1, 30000, FALSE, NULL, NULL, NULL, NULL, NULL);
INSERT INTO SRC_Namespace (NamespaceId, Name) VALUES (1, 'KYRSuite');
INSERT INTO SRC_SourceType (SourceTypeID, Name) VALUES (1, 'Virtual Meter');
INSERT INTO SRC_Source (SourceID, NamespaceID, Name, DisplayName) VALUES
    (20, 1, 'DEMO-METER', 'Demo meter'),
    (12, 1, 'RECORDPUMP.DEMO', 'Record pump');
