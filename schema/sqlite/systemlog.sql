-- The system log: the events that the system-log server writes and the reader reads.
PRAGMA journal_mode = WAL;

-- Empty, or one row holding the last ID given to an event.
CREATE TABLE IF NOT EXISTS EventID (
    ID INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS Event (
    ID          INTEGER PRIMARY KEY NOT NULL,
    Timestamp   DATETIME NOT NULL,
    Priority    INTEGER NOT NULL,
    EventCode   INTEGER NOT NULL,
    Source      TEXT COLLATE NOCASE NOT NULL,
    Target      TEXT COLLATE NOCASE,
    Computer    TEXT COLLATE NOCASE NOT NULL,
    Description TEXT COLLATE NOCASE NOT NULL
);
