-- The configuration database: the installation's machines, data servers, software
-- nodes, sites (gates and ports), devices, channels, device passwords, sources and
-- logical devices, as the network directory reads them.
--
-- Every column may be NULL and no table has keys or foreign keys: the readers decide
-- what a NULL or a dangling row means (a row without its partner drops out of a join).
-- A table whose changes are watched has LastUpdate, set by its trigger from the
-- database-wide sequence of common.sql; MAX(LastUpdate) uses common.sql's max(bytea).

-- The computers of the installation.
CREATE TABLE IF NOT EXISTS Machine (
    ID         integer,
    Name       citext,
    LastUpdate bytea
);
CREATE OR REPLACE TRIGGER Machine_RowVersion BEFORE INSERT OR UPDATE ON Machine
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

-- A data server is the machine of the same ID.
CREATE TABLE IF NOT EXISTS DataServer (
    ID         integer,
    Enabled    boolean,
    LastUpdate bytea
);
CREATE OR REPLACE TRIGGER DataServer_RowVersion BEFORE INSERT OR UPDATE ON DataServer
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

CREATE TABLE IF NOT EXISTS SoftwareNodeType (
    ID   integer,
    Type citext
);

CREATE TABLE IF NOT EXISTS SoftwareNode (
    ID                 integer,
    Name               citext,
    MachineID          integer,
    SoftwareNodeTypeID integer,
    LastUpdate         bytea
);
CREATE OR REPLACE TRIGGER SoftwareNode_RowVersion BEFORE INSERT OR UPDATE ON SoftwareNode
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

-- A gate carries ports and belongs to a data server.
CREATE TABLE IF NOT EXISTS Gate (
    ID            integer,
    Name          citext,
    Address       citext,
    EntityClassID integer,
    Enabled       boolean,
    ICMPTimeout   integer,
    DataServerID  integer,
    LastUpdate    bytea
);
CREATE OR REPLACE TRIGGER Gate_RowVersion BEFORE INSERT OR UPDATE ON Gate
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

-- A port with its gate is a site.
CREATE TABLE IF NOT EXISTS Port (
    ID                   integer,
    Name                 citext,
    Address              citext,
    EntityClassID        integer,
    GateID               integer,
    ByteTimeout          integer,
    PadByte              integer,
    NumPadByte           integer,
    UseAcknaks           boolean,
    Baudrate             citext,
    Enabled              boolean,
    ConnectAttempts      integer,
    TransmitDelay        integer,
    TimesyncT6XXEnabled  boolean,
    TimesyncT610Enabled  boolean,
    TimesyncKYREnabled   boolean,
    TimesyncIntervalT6XX integer,
    TimesyncIntervalT610 integer,
    TimesyncIntervalKYR  integer,
    ByteSize             integer,
    StopBits             double precision,
    Parity               citext,
    LastUpdate           bytea
);
CREATE OR REPLACE TRIGGER Port_RowVersion BEFORE INSERT OR UPDATE ON Port
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

CREATE TABLE IF NOT EXISTS Translator (
    ID   integer,
    Name citext,
    -- the plug-in file that translates for the translator, compared upper-cased
    DLL  citext,
    -- the protocol that the host's packets for the translator's devices carry
    ProtocolID integer
);

CREATE TABLE IF NOT EXISTS DeviceType (
    ID                       integer,
    Type                     citext,
    TranslatorID             integer,
    SecurityModules          integer,
    UsesFlashFile            boolean,
    UnsolicitedTickPeriod_ms integer,
    -- the folders of the type's translation files below a translator directory
    Package                  citext,
    Version                  citext
);

-- A device is loaded only when a source of its name is in the suite's namespace.
CREATE TABLE IF NOT EXISTS Device (
    ID                         integer,
    Name                       citext,
    DeviceTypeID               integer,
    EntityClassID              integer,
    PortID                     integer,
    Address                    citext,
    Enabled                    boolean,
    OnlineEventPriority        integer,
    OfflineEventPriority       integer,
    ReceiveTimeout             integer,
    MaxAttemptsMultiple        integer,
    AttemptIncrement           integer,
    OfflineAttemptNum          integer,
    OfflineTimeoutPeriod       integer,
    OfflineDeviceDriverEnabled boolean,
    CustomProperty1            citext,
    CustomProperty2            citext,
    CustomProperty3            citext,
    CustomProperty4            citext,
    CustomProperty5            citext,
    TreeFile                   citext,
    MapFile                    citext,
    LastUpdate                 bytea
);
CREATE OR REPLACE TRIGGER Device_RowVersion BEFORE INSERT OR UPDATE ON Device
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

CREATE TABLE IF NOT EXISTS ModemType (
    ID   integer,
    Type citext
);

CREATE TABLE IF NOT EXISTS Channel (
    ID             integer,
    Address        citext,
    EntityClassID  integer,
    DataServerID   integer,
    ModemTypeID    integer,
    RtsCts         boolean,
    UseDTR         boolean,
    Constraints    citext,
    Enabled        boolean,
    MaxConnections integer,
    LastUpdate     bytea
);
CREATE OR REPLACE TRIGGER Channel_RowVersion BEFORE INSERT OR UPDATE ON Channel
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

-- Password holds the stored form that the password-protection component decrypts, never the clear text.
CREATE TABLE IF NOT EXISTS Security (
    DeviceID              integer,
    UnattendedOperationID integer,
    ModuleNumber          citext,
    Password              citext,
    LastUpdate            bytea
);
CREATE OR REPLACE TRIGGER Security_RowVersion BEFORE INSERT OR UPDATE ON Security
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

-- The suite's own namespace is the row named "KYRSuite".
CREATE TABLE IF NOT EXISTS SRC_Namespace (
    NamespaceId integer,
    Name        citext
);

CREATE TABLE IF NOT EXISTS SRC_Source (
    SourceID    integer,
    NamespaceID integer,
    Name        citext,
    DisplayName citext,
    LastUpdate  bytea
);
CREATE OR REPLACE TRIGGER SRC_Source_RowVersion BEFORE INSERT OR UPDATE ON SRC_Source
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

CREATE TABLE IF NOT EXISTS SRC_SourceType (
    SourceTypeID integer,
    Name         citext
);

CREATE TABLE IF NOT EXISTS LogicalDevice (
    ID                  integer,
    Name                citext,
    LogicalDeviceTypeID integer,
    LastUpdate          bytea
);
CREATE OR REPLACE TRIGGER LogicalDevice_RowVersion BEFORE INSERT OR UPDATE ON LogicalDevice
    FOR EACH ROW EXECUTE FUNCTION qel_set_rowversion();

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
