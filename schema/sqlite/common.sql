-- Shared by every SQLite schema of an installation; run before any other file.

-- One database-wide counter behind every LastUpdate row version. A table's triggers
-- raise it and store its new value as 8 big-endian bytes (qel_rowversion_bytes, which
-- every connection of the platform registers), so MAX(LastUpdate) is the newest row.
CREATE TABLE IF NOT EXISTS RowVersion (
    Value INTEGER NOT NULL
);
INSERT INTO RowVersion (Value) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM RowVersion);
