-- A log acquisition data source: what the log-schema component writes of the nodes,
-- their recorders and the records and events downloaded from them.
PRAGMA journal_mode = WAL;

-- One row per node: its identity as last written. TzBias .. TzZone hold the offsets of
-- the node's time zone (NULL without one).
CREATE TABLE IF NOT EXISTS LAM_NodeInfo (
    NodeName           TEXT COLLATE NOCASE PRIMARY KEY NOT NULL,
    DeviceType         TEXT COLLATE NOCASE,
    DeviceTypeHandle   INTEGER NOT NULL,
    SerialNumber       TEXT COLLATE NOCASE,
    SerialNumberHandle INTEGER NOT NULL,
    SetupCount         INTEGER NOT NULL,
    TzBias             INTEGER,
    TzDaylightStart    INTEGER,
    TzDaylightBias     INTEGER,
    TzDaylightEnd      INTEGER,
    TzZone             INTEGER,
    Factory1           TEXT COLLATE NOCASE,
    Factory2           TEXT COLLATE NOCASE,
    Factory3           TEXT COLLATE NOCASE,
    Factory4           TEXT COLLATE NOCASE,
    Factory5           TEXT COLLATE NOCASE,
    PhaseLabels        TEXT COLLATE NOCASE,
    VoltsMode          TEXT COLLATE NOCASE,
    WrittenBy          TEXT COLLATE NOCASE
);

-- The recorded values of one stream of a log (Kind 1) and the further registers of its
-- inputs (Kind 2), in the order given (Ordinal from 0).
CREATE TABLE IF NOT EXISTS LAM_RecorderRegister (
    NodeName       TEXT COLLATE NOCASE NOT NULL,
    LogHandle      INTEGER NOT NULL,
    Stream         TEXT COLLATE NOCASE NOT NULL,
    Kind           INTEGER NOT NULL,
    Ordinal        INTEGER NOT NULL,
    ModuleHandle   INTEGER,
    ModuleLabel    TEXT COLLATE NOCASE,
    RegisterNode   TEXT COLLATE NOCASE,
    RegisterHandle INTEGER NOT NULL,
    Label          TEXT COLLATE NOCASE,
    Name           TEXT COLLATE NOCASE,
    ClassId        INTEGER NOT NULL,
    SourceName     TEXT COLLATE NOCASE,
    HostName       TEXT COLLATE NOCASE,
    SourceAlias    TEXT COLLATE NOCASE,
    PRIMARY KEY (NodeName, LogHandle, Stream, Kind, Ordinal)
);

-- Where each stream stands: the next position to download and the newest time stored.
CREATE TABLE IF NOT EXISTS LAM_Stream (
    NodeName     TEXT COLLATE NOCASE NOT NULL,
    LogHandle    INTEGER NOT NULL,
    Stream       TEXT COLLATE NOCASE NOT NULL,
    NextPosition INTEGER NOT NULL,
    LastTime     REAL NOT NULL,
    PRIMARY KEY (NodeName, LogHandle, Stream)
);

CREATE TABLE IF NOT EXISTS LAM_Record (
    RecordId   INTEGER PRIMARY KEY NOT NULL,
    NodeName   TEXT COLLATE NOCASE NOT NULL,
    LogHandle  INTEGER NOT NULL,
    Stream     TEXT COLLATE NOCASE NOT NULL,
    Position   INTEGER NOT NULL,
    RecordTime REAL NOT NULL
);

-- One cell of a record: a number, or a text (byte arrays as lower-case hexadecimal).
CREATE TABLE IF NOT EXISTS LAM_RecordValue (
    RecordId    INTEGER NOT NULL,
    ColumnIndex INTEGER NOT NULL,
    ValueType   INTEGER NOT NULL,
    Number      REAL,
    Text        TEXT,
    PRIMARY KEY (RecordId, ColumnIndex)
);

CREATE TABLE IF NOT EXISTS LAM_Event (
    EventId     INTEGER PRIMARY KEY NOT NULL,
    NodeName    TEXT COLLATE NOCASE NOT NULL,
    LogHandle   INTEGER NOT NULL,
    Stream      TEXT COLLATE NOCASE NOT NULL,
    Position    INTEGER NOT NULL,
    EventTime   REAL NOT NULL,
    Priority    INTEGER NOT NULL,
    State       INTEGER NOT NULL,
    CauseName   TEXT,
    CauseValue  TEXT,
    EffectName  TEXT,
    EffectValue TEXT,
    EffectDetail TEXT,
    CauseDetail TEXT
);

-- The writer looks a record or event up by its stream and position before storing it,
-- so that one stored already is not stored again. Not unique: a log that rolls over
-- stores a position once per time it held it. Running this file again on an existing
-- data source adds the indexes and keeps the rows.
CREATE INDEX IF NOT EXISTS LAM_Record_Position ON LAM_Record (NodeName, LogHandle, Stream, Position);
CREATE INDEX IF NOT EXISTS LAM_Event_Position ON LAM_Event (NodeName, LogHandle, Stream, Position);
