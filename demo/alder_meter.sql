-- One simulated Alder meter behind the translator plug-in: simmeter serves it on
-- 127.0.0.1:15020 ("simmeter --port 15020 --model Alder --unit 1"), commserver loads
-- libmeterbridge.so from the program folder for its type. Runs on a configuration
-- database that has data server 1 and the suite's source namespace 1 ("KYRSuite").
-- These are the gate and the port; translators/Alder/demo_rows.sql, loaded after
-- this file, holds the translator, device type and device rows on port 900.
INSERT INTO Gate (ID, Name, Address, EntityClassID, Enabled, ICMPTimeout, DataServerID) VALUES
    (900, 'DEMO-GATE', '127.0.0.1', 7, TRUE, NULL, 1);
INSERT INTO Port (ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, Baudrate,
                  Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled,
                  TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalT610, TimesyncIntervalKYR, ByteSize,
                  StopBits, Parity) VALUES
    (900, 'DEMO-MODBUS-TCP', '127.0.0.1:15020', 4, 900, 5, 0, 2, FALSE, NULL, TRUE, 10, 0, FALSE, FALSE, FALSE, NULL,
     NULL, NULL, 8, 1.0, NULL);
