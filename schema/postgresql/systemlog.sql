-- The system log: the events that the system-log server writes and the reader reads.

-- Empty, or one row holding the last ID given to an event.
CREATE TABLE IF NOT EXISTS EventID (
    ID integer NOT NULL
);

CREATE TABLE IF NOT EXISTS Event (
    ID          integer PRIMARY KEY,
    Timestamp   timestamp(3) NOT NULL,
    Priority    integer NOT NULL,
    EventCode   integer NOT NULL,
    Source      citext NOT NULL,
    Target      citext,
    Computer    citext NOT NULL,
    Description citext NOT NULL
);
