// The position arithmetic of a download stream: positions wrap at the log register's
// rollover plus one (the modulus; 0: they do not wrap), and a stream asks for at most
// the log's depth of records before the log's current position, and at most as many as
// one answer of the device has been seen to hold.
#pragma once

#include <cstdint>
#include <optional>

// a taken as signed; a small negative a gives modulus + a.
uint32_t Wrap(int64_t a, uint32_t modulus);

// The records between the held position (none: the depth's worth, but a log that does
// not wrap has none before position 0, and one that wraps no more than its modulus)
// and the current one, at most the depth.
uint32_t PendingRecords(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus);

struct NextRange
{
    uint32_t count = 0; // 0: nothing to ask for, first and last unset
    uint32_t first = 0;
    uint32_t last = 0;
};
// The pending records, so an empty log that does not wrap asks for nothing. At most
// limit records (0: any).
NextRange NextRangeOf(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus,
                      uint32_t limit = 0);

// What a range that does not begin at the held position leaves unread: the device
// wrote past its depth (the positions from the held one up to the range), or its log
// went back (a reset; which of its new positions came before the range is not known).
struct Gap
{
    bool reset = false;
    uint32_t first = 0; // the first position missed
    uint32_t count = 0; // positions missed; 0 for a reset
};
// None when no position is held, nothing is asked for or the range begins at the
// position. A log that wraps is taken to have gone back when it seems to have moved on
// by more than half its positions.
std::optional<Gap> GapBefore(uint32_t current, std::optional<uint32_t> position, const NextRange& range,
                             uint32_t modulus);

// The records of one answer and the bytes of their encoding.
struct AnswerSize
{
    uint32_t records = 0;
    uint64_t bytes = 0;
};

// How many records one request may ask for. Any number until a device could not build
// the answer to a range; then the largest count known to fit, found by halving the
// refused count and probing between what fitted and what did not as batches are
// answered. Once settled it tries the refused count again now and then, so a limit
// set by large records grows back when the records get smaller. Once an answer's size
// is known, since each probe of a count that does not fit costs the device a whole
// answer: never more records of the latest answer's size than fill kFillPercent of what
// an answer holds (kReplyBytes, or the most answered). Not locked.
class BatchLimit
{
public:
    static constexpr uint32_t kProbeAfter = 32; // settled answers before the refused count is tried again
    static constexpr uint32_t kReplyBytes = 65536; // the most one answer of a device holds
    static constexpr uint32_t kFillPercent = 90; // later records may encode longer

    // At most this many of count records; 0 stays 0.
    uint32_t Clip(uint32_t count) const
    {
        const uint32_t limit = Limit();
        return limit != 0 && count > limit ? limit : count;
    }
    // 0: none.
    uint32_t Limit() const;
    // A request for count records was answered; size: what its records took (none:
    // not measured).
    void Answered(uint32_t count, AnswerSize size = {});
    // A request for count records could not be answered. A single record is stepped
    // over by its stream: it says nothing of the size, so what was learnt goes, and the
    // limit grows again from one record.
    void Refused(uint32_t count);

private:
    uint32_t FitCount() const;

    uint32_t limit_ = 0; // of the counts alone
    uint32_t fits_ = 0; // the largest count answered since it last failed; 0: none
    uint32_t refused_ = 0; // the smallest count refused above fits_; 0: none
    uint32_t settled_ = 0; // answers at a limit that has nothing left to probe
    double recordBytes_ = 0; // of the latest answer measured; 0: none
    double answerBytes_ = kReplyBytes; // the most an answer was seen to hold
};
