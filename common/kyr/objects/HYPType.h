// HYPType: the structured value a register of a tree file may carry besides its value
// text (the last known log, event log, schedule, handle list, number or string), with
// its payload records and the indented text form the tree writer prints for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "kyr/base/CompleteObjectHandle.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

class HYPType;

struct HYPEventRecord
{
    uint8_t firstByte = 0;
    uint8_t secondByte = 0;
    CompleteObjectHandle firstHandle;
    QOString firstText;
    CompleteObjectHandle secondHandle;
    QOString secondText;
};

struct HYPAlarmRecord
{
    CompleteObjectHandle handle;
    uint32_t number = 0;
    uint8_t firstByte = 0;
    uint8_t secondByte = 0;
};

struct HYPLogRecord
{
    // Stamped with the current time.
    HYPLogRecord();

    uint32_t recordNumber = 0;
    // Seconds since 1 January 1970.
    int64_t time = 0;
    std::list<HYPType> values;
};

struct HYPLogArrayRecord
{
    // Empties the records and takes the number as the first; the third takes the
    // second's value.
    void SetFirst(uint32_t number);

    std::vector<HYPLogRecord> records;
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t third = 0;
};

// The alarms of an event log by handle, iterated in the order they were first inserted.
class HYPAlarmTable
{
public:
    HYPAlarmTable();
    // A later alarm with the same handle replaces the earlier one in its place.
    void Insert(const HYPAlarmRecord& alarm);
    const HYPAlarmRecord* Find(const CompleteObjectHandle& handle) const;
    size_t Entries() const noexcept { return alarms_.size(); }

    std::vector<HYPAlarmRecord>::const_iterator begin() const noexcept { return alarms_.begin(); }
    std::vector<HYPAlarmRecord>::const_iterator end() const noexcept { return alarms_.end(); }

private:
    std::vector<HYPAlarmRecord> alarms_;
    std::unordered_map<CompleteObjectHandle, size_t, CompleteObjectHandleHash> index_;
};

struct HYPEventLogRecord
{
    HYPAlarmTable alarms;
    HYPLogArrayRecord logArray;
};

struct HYPScheduleRecord
{
    static constexpr size_t CalendarEntries = 730;
    static constexpr size_t ProfileEntries = 60;
    static constexpr size_t LabelGroups = 8;
    static constexpr size_t LabelsPerGroup = 15;
    static constexpr size_t LabelEntries = LabelGroups * LabelsPerGroup;
    static constexpr size_t MaxActivities = 2400;

    // Starts on the current local date; calendar and profiles all bits set.
    HYPScheduleRecord();
    // From the parts a tree text gives. Lists longer than their room are cut; entries
    // not given keep the values of a new schedule (labels empty).
    HYPScheduleRecord(uint32_t year, uint32_t month, uint32_t day, const std::vector<uint32_t>& calendarEntries,
                      const std::vector<uint32_t>& profileEntries, const std::vector<QOString>& labelTexts,
                      const std::vector<uint32_t>& activityEntries);

    // Day number of the first day.
    uint32_t startDate = 0;
    std::array<uint32_t, CalendarEntries> calendar;
    std::array<uint32_t, ProfileEntries> profiles;
    std::array<QOString, LabelEntries> labels;
    std::array<uint32_t, MaxActivities> activities;
    uint32_t activityCount = 0;
};

using HYPHandleArray = std::vector<CompleteObjectHandle>;

class HYPType
{
public:
    static constexpr uint32_t KindVoid = 0;
    static constexpr uint32_t KindPointer = 1;
    static constexpr uint32_t KindBoolean = 2;
    static constexpr uint32_t KindUnsigned = 4;
    static constexpr uint32_t KindSigned = 8;
    static constexpr uint32_t KindFloat = 16;
    static constexpr uint32_t KindDouble = 32;
    static constexpr uint32_t KindLongDouble = 64;
    static constexpr uint32_t KindEvent = 128;
    static constexpr uint32_t KindString = 256;
    static constexpr uint32_t KindLogArray = 512;
    static constexpr uint32_t KindEventLog = 1024;
    static constexpr uint32_t KindSchedule = 2048;
    static constexpr uint32_t KindHandleArray = 4096;

    class BadAssignment : public QOXmsg
    {
    public:
        // "HYP value of wrong type".
        BadAssignment();
        ~BadAssignment() override;
    };

    // Kind 0, not available, no payload.
    HYPType() noexcept;
    // The kind with its empty record (readers build values this way); not available
    // until SetAvailable.
    explicit HYPType(uint32_t kind);
    // A deep copy.
    HYPType(const HYPType& other);
    // Takes the other's kind when this has none; another kind throws BadAssignment and
    // leaves this unchanged.
    HYPType& operator=(const HYPType& other);
    ~HYPType();

    // The kind's empty heap record; nothing for the inline kinds and kind 0.
    void Allocate();
    // Copies the payload of a value of the same kind.
    void CopyPayload(const HYPType& other);
    // Destroys the heap record; the kind stays.
    void Release() noexcept;

    uint32_t Kind() const noexcept { return kind_; }
    bool Available() const noexcept { return available_ != 0; }
    void SetAvailable(bool available) noexcept { available_ = available ? 1 : 0; }

    // Inline payloads; the setter of another kind throws BadAssignment.
    uint32_t Number() const noexcept { return inline_.u; }
    int32_t SignedNumber() const noexcept { return inline_.s; }
    bool Boolean() const noexcept { return inline_.b != 0; }
    float Float() const noexcept { return inline_.f; }
    double Double() const noexcept;
    void SetNumber(uint32_t value);
    void SetSignedNumber(int32_t value);
    void SetBoolean(bool value);
    void SetFloat(float value);
    void SetDouble(double value);

    // The heap records; null when this is another kind or the record is missing.
    QOString* String() const noexcept;
    HYPEventRecord* Event() const noexcept;
    HYPLogArrayRecord* LogArray() const noexcept;
    HYPEventLogRecord* EventLog() const noexcept;
    HYPScheduleRecord* Schedule() const noexcept;
    HYPHandleArray* HandleArray() const noexcept;

    // The event's first handle, second handle and second text; BadAssignment when this
    // is no event.
    void SetEventFirstHandle(const CompleteObjectHandle& handle);
    void SetEventSecondHandle(const CompleteObjectHandle& handle);
    void SetEventSecondText(const QOString& text);
    // The first number of a log array (kind 512) or of an event log's array (kind 1024).
    void SetLogArrayFirst(uint32_t number);

    // The indented text form, every line led by indentation tabs.
    void Print(std::ostream& os, uint32_t indentation) const;

private:
    void RequireKind(uint32_t kind) const;
    HYPLogArrayRecord* AnyLogArray() const noexcept;

    uint32_t kind_;
    uint8_t available_;
    union Inline {
        uint32_t u;
        int32_t s;
        uint8_t b;
        float f;
    } inline_;
    void* heap_;
};
