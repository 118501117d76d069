-- Shared by every PostgreSQL schema of an installation; run before any other file.

-- Text columns are citext, so text compares without case as on the other backends.
CREATE EXTENSION IF NOT EXISTS citext;

-- The queries are written for a server whose ISNULL(a, b) is a function.
CREATE OR REPLACE FUNCTION isnull(anyelement, anyelement) RETURNS anyelement
    LANGUAGE sql IMMUTABLE
    AS 'SELECT coalesce($1, $2)';

-- One database-wide sequence behind every LastUpdate row version: 8 big-endian bytes,
-- set on insert and update by a table's trigger (qel_set_rowversion).
CREATE SEQUENCE IF NOT EXISTS qel_rowversion;

CREATE OR REPLACE FUNCTION qel_set_rowversion() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
    NEW.LastUpdate := int8send(nextval('qel_rowversion'));
    RETURN NEW;
END
$$;

-- bytea has no MAX of its own; bytes compare as unsigned, so the newest version wins.
CREATE OR REPLACE FUNCTION qel_bytea_larger(bytea, bytea) RETURNS bytea
    LANGUAGE sql IMMUTABLE STRICT
    AS 'SELECT CASE WHEN $1 >= $2 THEN $1 ELSE $2 END';

CREATE OR REPLACE AGGREGATE max(bytea) (
    SFUNC = qel_bytea_larger,
    STYPE = bytea
);
