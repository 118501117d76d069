// "SysJournal.Journal2": the system-log server. Each event becomes one row of Event
// with the next number of EventID, in the database of the installation's
// system-log connection.
#pragma once

#include <com.h>

struct IJournal2 : IDispatch
{
    static constexpr IID kIID = {0x5E1A7C23, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x03}};

    // Stores one event stamped with the current UTC time (ms); an empty target is
    // stored as NULL. Failures raise _com_error with the database's message.
    virtual void Write(LONG priority, const _bstr_t& source, LONG eventCode, const _bstr_t& text,
                       const _bstr_t& computer, const _bstr_t& target) = 0;
};
using IJournal2Ptr = _com_ptr_t<IJournal2>;

constexpr CLSID CLSID_Journal2 = {0x5E1A7C03, 0x93B4, 0x4C0E, {0xA1, 0x7D, 0x51, 0x45, 0x4C, 0x53, 0x49, 0x03}};
constexpr const char* kJournal2ProgId = "SysJournal.Journal2";
