-- The configuration database: the installation's machines, data servers, software
-- nodes, sites (gates and ports), devices, channels, device passwords, sources and
-- logical devices, as the network directory reads them.
--
-- Every column may be NULL and no table has keys or foreign keys: the readers decide
-- what a NULL or a dangling row means (a row without its partner drops out of a join).
-- A table whose changes are watched has LastUpdate, set by its triggers from the
-- database-wide counter of common.sql.
PRAGMA journal_mode = WAL;

-- The computers of the installation.
CREATE TABLE IF NOT EXISTS Machine (
    ID         INTEGER,
    Name       TEXT COLLATE NOCASE,
    LastUpdate BLOB
);
CREATE TRIGGER IF NOT EXISTS Machine_Inserted AFTER INSERT ON Machine BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Machine SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Machine_Updated AFTER UPDATE OF ID, Name ON Machine BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Machine SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- A data server is the machine of the same ID.
CREATE TABLE IF NOT EXISTS DataServer (
    ID         INTEGER,
    Enabled    BIT,
    LastUpdate BLOB
);
CREATE TRIGGER IF NOT EXISTS DataServer_Inserted AFTER INSERT ON DataServer BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE DataServer SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS DataServer_Updated AFTER UPDATE OF ID, Enabled ON DataServer BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE DataServer SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

CREATE TABLE IF NOT EXISTS SoftwareNodeType (
    ID   INTEGER,
    Type TEXT COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS SoftwareNode (
    ID                 INTEGER,
    Name               TEXT COLLATE NOCASE,
    MachineID          INTEGER,
    SoftwareNodeTypeID INTEGER,
    LastUpdate         BLOB
);
CREATE TRIGGER IF NOT EXISTS SoftwareNode_Inserted AFTER INSERT ON SoftwareNode BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE SoftwareNode SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS SoftwareNode_Updated AFTER UPDATE OF ID, Name, MachineID, SoftwareNodeTypeID ON SoftwareNode BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE SoftwareNode SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- A gate carries ports and belongs to a data server.
CREATE TABLE IF NOT EXISTS Gate (
    ID            INTEGER,
    Name          TEXT COLLATE NOCASE,
    Address       TEXT COLLATE NOCASE,
    EntityClassID INTEGER,
    Enabled       BIT,
    ICMPTimeout   INTEGER,
    DataServerID  INTEGER,
    LastUpdate    BLOB
);
CREATE TRIGGER IF NOT EXISTS Gate_Inserted AFTER INSERT ON Gate BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Gate SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Gate_Updated AFTER UPDATE OF ID, Name, Address, EntityClassID, Enabled, ICMPTimeout, DataServerID ON Gate BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Gate SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- A port with its gate is a site.
CREATE TABLE IF NOT EXISTS Port (
    ID                   INTEGER,
    Name                 TEXT COLLATE NOCASE,
    Address              TEXT COLLATE NOCASE,
    EntityClassID        INTEGER,
    GateID               INTEGER,
    ByteTimeout          INTEGER,
    PadByte              INTEGER,
    NumPadByte           INTEGER,
    UseAcknaks           BIT,
    Baudrate             TEXT COLLATE NOCASE,
    Enabled              BIT,
    ConnectAttempts      INTEGER,
    TransmitDelay        INTEGER,
    TimesyncT6XXEnabled  BIT,
    TimesyncT610Enabled  BIT,
    TimesyncKYREnabled   BIT,
    TimesyncIntervalT6XX INTEGER,
    TimesyncIntervalT610 INTEGER,
    TimesyncIntervalKYR  INTEGER,
    ByteSize             INTEGER,
    StopBits             REAL,
    Parity               TEXT COLLATE NOCASE,
    LastUpdate           BLOB
);
CREATE TRIGGER IF NOT EXISTS Port_Inserted AFTER INSERT ON Port BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Port SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Port_Updated AFTER UPDATE OF ID, Name, Address, EntityClassID, GateID, ByteTimeout, PadByte, NumPadByte, UseAcknaks, Baudrate, Enabled, ConnectAttempts, TransmitDelay, TimesyncT6XXEnabled, TimesyncT610Enabled, TimesyncKYREnabled, TimesyncIntervalT6XX, TimesyncIntervalT610, TimesyncIntervalKYR, ByteSize, StopBits, Parity ON Port BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Port SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

CREATE TABLE IF NOT EXISTS Translator (
    ID   INTEGER,
    Name TEXT COLLATE NOCASE,
    -- the plug-in file that translates for the translator, compared upper-cased
    DLL  TEXT COLLATE NOCASE,
    -- the protocol that the host's packets for the translator's devices carry
    ProtocolID INTEGER
);

CREATE TABLE IF NOT EXISTS DeviceType (
    ID                       INTEGER,
    Type                     TEXT COLLATE NOCASE,
    TranslatorID             INTEGER,
    SecurityModules          INTEGER,
    UsesFlashFile            BIT,
    UnsolicitedTickPeriod_ms INTEGER,
    -- the folders of the type's translation files below a translator directory
    Package                  TEXT COLLATE NOCASE,
    Version                  TEXT COLLATE NOCASE
);

-- A device is loaded only when a source of its name is in the suite's namespace.
CREATE TABLE IF NOT EXISTS Device (
    ID                         INTEGER,
    Name                       TEXT COLLATE NOCASE,
    DeviceTypeID               INTEGER,
    EntityClassID              INTEGER,
    PortID                     INTEGER,
    Address                    TEXT COLLATE NOCASE,
    Enabled                    BIT,
    OnlineEventPriority        INTEGER,
    OfflineEventPriority       INTEGER,
    ReceiveTimeout             INTEGER,
    MaxAttemptsMultiple        INTEGER,
    AttemptIncrement           INTEGER,
    OfflineAttemptNum          INTEGER,
    OfflineTimeoutPeriod       INTEGER,
    OfflineDeviceDriverEnabled BIT,
    CustomProperty1            TEXT COLLATE NOCASE,
    CustomProperty2            TEXT COLLATE NOCASE,
    CustomProperty3            TEXT COLLATE NOCASE,
    CustomProperty4            TEXT COLLATE NOCASE,
    CustomProperty5            TEXT COLLATE NOCASE,
    TreeFile                   TEXT COLLATE NOCASE,
    MapFile                    TEXT COLLATE NOCASE,
    LastUpdate                 BLOB
);
CREATE TRIGGER IF NOT EXISTS Device_Inserted AFTER INSERT ON Device BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Device SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Device_Updated AFTER UPDATE OF ID, Name, DeviceTypeID, EntityClassID, PortID, Address, Enabled, OnlineEventPriority, OfflineEventPriority, ReceiveTimeout, MaxAttemptsMultiple, AttemptIncrement, OfflineAttemptNum, OfflineTimeoutPeriod, OfflineDeviceDriverEnabled, CustomProperty1, CustomProperty2, CustomProperty3, CustomProperty4, CustomProperty5 ON Device BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Device SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

CREATE TABLE IF NOT EXISTS ModemType (
    ID   INTEGER,
    Type TEXT COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS Channel (
    ID             INTEGER,
    Address        TEXT COLLATE NOCASE,
    EntityClassID  INTEGER,
    DataServerID   INTEGER,
    ModemTypeID    INTEGER,
    RtsCts         BIT,
    UseDTR         BIT,
    Constraints    TEXT COLLATE NOCASE,
    Enabled        BIT,
    MaxConnections INTEGER,
    LastUpdate     BLOB
);
CREATE TRIGGER IF NOT EXISTS Channel_Inserted AFTER INSERT ON Channel BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Channel SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Channel_Updated AFTER UPDATE OF ID, Address, EntityClassID, DataServerID, ModemTypeID, RtsCts, UseDTR, Constraints, Enabled, MaxConnections ON Channel BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Channel SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- Password holds the stored form that the password-protection component decrypts, never the clear text.
CREATE TABLE IF NOT EXISTS Security (
    DeviceID              INTEGER,
    UnattendedOperationID INTEGER,
    ModuleNumber          TEXT COLLATE NOCASE,
    Password              TEXT COLLATE NOCASE,
    LastUpdate            BLOB
);
CREATE TRIGGER IF NOT EXISTS Security_Inserted AFTER INSERT ON Security BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Security SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS Security_Updated AFTER UPDATE OF DeviceID, UnattendedOperationID, ModuleNumber, Password ON Security BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE Security SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- The suite's own namespace is the row named "KYRSuite".
CREATE TABLE IF NOT EXISTS SRC_Namespace (
    NamespaceId INTEGER,
    Name        TEXT COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS SRC_Source (
    SourceID    INTEGER,
    NamespaceID INTEGER,
    Name        TEXT COLLATE NOCASE,
    DisplayName TEXT COLLATE NOCASE,
    LastUpdate  BLOB
);
CREATE TRIGGER IF NOT EXISTS SRC_Source_Inserted AFTER INSERT ON SRC_Source BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE SRC_Source SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS SRC_Source_Updated AFTER UPDATE OF SourceID, NamespaceID, Name, DisplayName ON SRC_Source BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE SRC_Source SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

CREATE TABLE IF NOT EXISTS SRC_SourceType (
    SourceTypeID INTEGER,
    Name         TEXT COLLATE NOCASE
);

CREATE TABLE IF NOT EXISTS LogicalDevice (
    ID                  INTEGER,
    Name                TEXT COLLATE NOCASE,
    LogicalDeviceTypeID INTEGER,
    LastUpdate          BLOB
);
CREATE TRIGGER IF NOT EXISTS LogicalDevice_Inserted AFTER INSERT ON LogicalDevice BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE LogicalDevice SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS LogicalDevice_Updated AFTER UPDATE OF ID, Name, LogicalDeviceTypeID ON LogicalDevice BEGIN
    UPDATE RowVersion SET Value = Value + 1;
    UPDATE LogicalDevice SET LastUpdate = (SELECT qel_rowversion_bytes(Value) FROM RowVersion)
        WHERE rowid = NEW.rowid;
END;

-- The join keys; none is unique, so a repeated or NULL key loads as the readers say.
CREATE INDEX IF NOT EXISTS Machine_ID ON Machine (ID);
CREATE INDEX IF NOT EXISTS DataServer_ID ON DataServer (ID);
CREATE INDEX IF NOT EXISTS SoftwareNodeType_ID ON SoftwareNodeType (ID);
CREATE INDEX IF NOT EXISTS SoftwareNode_MachineID ON SoftwareNode (MachineID);
CREATE INDEX IF NOT EXISTS Gate_ID ON Gate (ID);
CREATE INDEX IF NOT EXISTS Port_GateID ON Port (GateID);
CREATE INDEX IF NOT EXISTS Translator_ID ON Translator (ID);
CREATE INDEX IF NOT EXISTS DeviceType_ID ON DeviceType (ID);
CREATE INDEX IF NOT EXISTS Device_Name ON Device (Name);
CREATE INDEX IF NOT EXISTS ModemType_ID ON ModemType (ID);
CREATE INDEX IF NOT EXISTS Security_DeviceID ON Security (DeviceID);
CREATE INDEX IF NOT EXISTS SRC_Namespace_NamespaceId ON SRC_Namespace (NamespaceId);
CREATE INDEX IF NOT EXISTS SRC_Source_Name ON SRC_Source (Name);
CREATE INDEX IF NOT EXISTS SRC_SourceType_SourceTypeID ON SRC_SourceType (SourceTypeID);
CREATE INDEX IF NOT EXISTS LogicalDevice_Name ON LogicalDevice (Name);
