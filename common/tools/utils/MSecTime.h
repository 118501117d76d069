// A point in time with milliseconds: seconds since 1970-01-01 00:00 UTC as a double,
// and its date and time-of-day texts in the user's international format.
#pragma once

#include "tools/utils/QOString.h"

class MSecTime
{
public:
    // Now, from the platform's UTC clock (milliseconds included).
    MSecTime();
    explicit MSecTime(double seconds) : m_time(seconds) {}
    MSecTime(const MSecTime&) = default;
    MSecTime& operator=(const MSecTime&) = default;
    virtual ~MSecTime();

    // The seconds since 1970 of an OLE automation date (days since 1899-12-30).
    static double FromDate(double date);

    double Seconds() const noexcept { return m_time; }
    void SetSeconds(double seconds) noexcept { m_time = seconds; }

    // The local time of day: hours, minutes and seconds, then the digits fractional
    // digits of the seconds (none for 0), then in 12-hour mode a blank and the
    // designator. "??" and the number when there is no such time.
    QOString FormatTime(int digits) const;
    // The local date in the order and with the separator of the user's format.
    QOString FormatDate() const;
    // FormatDate, a blank, FormatTime(digits).
    QOString Format(int digits) const;

private:
    double m_time;
};
