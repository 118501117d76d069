// Reads the system log back from its database: the number the next event will get,
// and one event by its number. Used by one thread at a time.
#pragma once

#include <ado.h>

#include <cstdint>

#include "tools/utils/QOString.h"

class MSecTime;

class SystemLogClient
{
public:
    enum Status
    {
        Success = 0,
        UnknownException = -1,
        ComError = -2,
        NoSuchEvent = -4
    };

    SystemLogClient();
    virtual ~SystemLogClient();
    SystemLogClient(const SystemLogClient&) = delete;
    SystemLogClient& operator=(const SystemLogClient&) = delete;

    // Opens the connection named by the suite's version information when it is not
    // open; a failure raises _com_error and leaves no connection behind.
    void Connect();
    void Disconnect();

    // The event with this number into the outputs (untouched unless the status is
    // Success); a NULL target gives the empty text. errorText gets the reason of a
    // failed read.
    int ReadEvent(int32_t id, MSecTime& time, uint16_t& priority, QOString& source, QOString& target,
                  QOString& computer, QOString& description, QOString& errorText);
    // The last number given + 1, or 1 when none was given yet.
    int ReadNextEventId(int32_t& id, QOString& errorText);

private:
    _RecordsetPtr Query(const QOString& sql);

    _ConnectionPtr m_connection;
};
