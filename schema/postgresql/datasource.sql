-- A log acquisition data source: what the log-schema component writes of the nodes,
-- their recorders and the records and events downloaded from them.

-- One row per node: its identity as last written. TzBias .. TzZone hold the offsets of
-- the node's time zone (NULL without one).
CREATE TABLE IF NOT EXISTS LAM_NodeInfo (
    NodeName           citext PRIMARY KEY NOT NULL,
    DeviceType         citext,
    DeviceTypeHandle   bigint NOT NULL,
    SerialNumber       citext,
    SerialNumberHandle bigint NOT NULL,
    SetupCount         bigint NOT NULL,
    TzBias             bigint,
    TzDaylightStart    bigint,
    TzDaylightBias     bigint,
    TzDaylightEnd      bigint,
    TzZone             bigint,
    Factory1           citext,
    Factory2           citext,
    Factory3           citext,
    Factory4           citext,
    Factory5           citext,
    PhaseLabels        citext,
    VoltsMode          citext,
    WrittenBy          citext
);

-- The recorded values of one stream of a log (Kind 1) and the further registers of its
-- inputs (Kind 2), in the order given (Ordinal from 0).
CREATE TABLE IF NOT EXISTS LAM_RecorderRegister (
    NodeName       citext NOT NULL,
    LogHandle      bigint NOT NULL,
    Stream         citext NOT NULL,
    Kind           bigint NOT NULL,
    Ordinal        bigint NOT NULL,
    ModuleHandle   bigint,
    ModuleLabel    citext,
    RegisterNode   citext,
    RegisterHandle bigint NOT NULL,
    Label          citext,
    Name           citext,
    ClassId        bigint NOT NULL,
    SourceName     citext,
    HostName       citext,
    SourceAlias    citext,
    PRIMARY KEY (NodeName, LogHandle, Stream, Kind, Ordinal)
);

-- Where each stream stands: the next position to download and the newest time stored.
CREATE TABLE IF NOT EXISTS LAM_Stream (
    NodeName     citext NOT NULL,
    LogHandle    bigint NOT NULL,
    Stream       citext NOT NULL,
    NextPosition bigint NOT NULL,
    LastTime     double precision NOT NULL,
    PRIMARY KEY (NodeName, LogHandle, Stream)
);

CREATE TABLE IF NOT EXISTS LAM_Record (
    RecordId   bigint PRIMARY KEY,
    NodeName   citext NOT NULL,
    LogHandle  bigint NOT NULL,
    Stream     citext NOT NULL,
    Position   bigint NOT NULL,
    RecordTime double precision NOT NULL
);

-- One cell of a record: a number, or a text (byte arrays as lower-case hexadecimal).
CREATE TABLE IF NOT EXISTS LAM_RecordValue (
    RecordId    bigint NOT NULL,
    ColumnIndex bigint NOT NULL,
    ValueType   bigint NOT NULL,
    Number      double precision,
    Text        text,
    PRIMARY KEY (RecordId, ColumnIndex)
);

CREATE TABLE IF NOT EXISTS LAM_Event (
    EventId     bigint PRIMARY KEY,
    NodeName    citext NOT NULL,
    LogHandle   bigint NOT NULL,
    Stream      citext NOT NULL,
    Position    bigint NOT NULL,
    EventTime   double precision NOT NULL,
    Priority    bigint NOT NULL,
    State       bigint NOT NULL,
    CauseName   text,
    CauseValue  text,
    EffectName  text,
    EffectValue text,
    EffectDetail text,
    CauseDetail text
);

-- The writer looks a record or event up by its stream and position before storing it,
-- so that one stored already is not stored again. Not unique: a log that rolls over
-- stores a position once per time it held it. Running this file again on an existing
-- data source adds the indexes and keeps the rows.
CREATE INDEX IF NOT EXISTS LAM_Record_Position ON LAM_Record (NodeName, LogHandle, Stream, Position);
CREATE INDEX IF NOT EXISTS LAM_Event_Position ON LAM_Event (NodeName, LogHandle, Stream, Position);
