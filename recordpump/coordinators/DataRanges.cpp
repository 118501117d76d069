/*
 * Works out which positions a stream asks for next, what was lost before them and how many records
 * one request may cover. PendingRecords measures the backlog, NextRangeOf turns it into a first
 * and last position, and GapBefore compares that range with the held position. BatchLimit keeps
 * state of its own and adjusts it with each answer or refusal.
 */
#include "DataRanges.h"

#include <algorithm>
#include <cmath>

uint32_t Wrap(int64_t a, uint32_t modulus)
{
    // Only the low 32 bits count, so an unsigned difference that went below zero is read as
    // negative again: Wrap(-1, 1000) is -1 + 1000 = 999.
    const auto value = int32_t(uint32_t(a));
    if (modulus == 0) {
        return uint32_t(value);
    }
    const double m = modulus;
    const double wrapped = double(value) - std::floor(double(value) / m) * m;
    return uint32_t(int64_t(wrapped));
}

uint32_t PendingRecords(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus)
{
    if (!position) {
        // A log that does not wrap has none before position 0; one that wraps has no
        // more positions than its modulus.
        return std::min(depth, modulus == 0 ? current : modulus);
    }
    return std::min(Wrap(int64_t(uint32_t(current - *position)), modulus), depth);
}

NextRange NextRangeOf(uint32_t current, std::optional<uint32_t> position, uint32_t depth, uint32_t modulus,
                      uint32_t limit)
{
    NextRange range;
    range.count = PendingRecords(current, position, depth, modulus);
    if (range.count == 0) {
        return range;
    }
    // Taken before the limit cuts count, so the oldest records come first: current 5, held 995,
    // modulus 1000, ample depth and limit 4 give a backlog of 10, first 995 and last 998.
    range.first = Wrap(int64_t(uint32_t(current - range.count)), modulus);
    if (limit != 0 && range.count > limit) {
        range.count = limit;
    }
    range.last = Wrap(int64_t(uint32_t(range.first + range.count - 1)), modulus);
    return range;
}

std::optional<Gap> GapBefore(uint32_t current, std::optional<uint32_t> position, const NextRange& range,
                             uint32_t modulus)
{
    if (!position || range.count == 0 || range.first == *position) {
        return std::nullopt;
    }
    Gap gap;
    // A wrapping log that moved on by more than half its positions more likely went back.
    const bool back = modulus == 0 ? int32_t(current - *position) < 0
                                   : Wrap(int64_t(uint32_t(current - *position)), modulus) > modulus / 2;
    if (back) {
        gap.reset = true;
        gap.first = range.first;
        return gap;
    }
    // Held 1000, current 5000, depth 3000 and no modulus: the range begins at 2000, so 1000
    // records from position 1000 on are lost.
    gap.first = *position;
    gap.count = Wrap(int64_t(uint32_t(range.first - *position)), modulus);
    return gap;
}

uint32_t BatchLimit::Limit() const
{
    return limit_ == 0 || recordBytes_ == 0 ? limit_ : std::min(limit_, FitCount());
}

uint32_t BatchLimit::FitCount() const
{
    // With 65536 bytes and records of 200 bytes this gives 294.
    const double count = std::floor(answerBytes_ * kFillPercent / 100.0 / recordBytes_);
    return count < 1 ? 1 : count > double(UINT32_MAX) ? UINT32_MAX : uint32_t(count);
}

void BatchLimit::Answered(uint32_t count, AnswerSize size)
{
    if (limit_ == 0 || count == 0) {
        return;
    }
    if (size.records != 0 && size.bytes != 0) {
        recordBytes_ = double(size.bytes) / size.records;
        answerBytes_ = std::max(answerBytes_, double(size.bytes));
    }
    fits_ = std::max(fits_, count);
    if (count < limit_) {
        // The tail of a backlog: nothing learnt about the limit.
        return;
    }
    if (refused_ == 0) {
        limit_ = limit_ > UINT32_MAX / 2 ? 0 : limit_ * 2;
        return;
    }
    // Halves the interval: with 100 refused and 50 answered it tries 75, and if that is refused,
    // 62.
    if (refused_ - fits_ > 1) {
        limit_ = fits_ + (refused_ - fits_) / 2;
        settled_ = 0;
        return;
    }
    if (++settled_ >= kProbeAfter) {
        limit_ = refused_;
        refused_ = 0;
        settled_ = 0;
    }
}

void BatchLimit::Refused(uint32_t count)
{
    settled_ = 0;
    if (count <= 1) {
        fits_ = 0;
        refused_ = 0;
        limit_ = 1;
        return;
    }
    // What once fitted no longer does, so fits_ cannot stay the lower end of the search.
    if (fits_ >= count) {
        fits_ = 0;
    }
    refused_ = count;
    limit_ = fits_ != 0 ? fits_ + (count - fits_) / 2 : count / 2;
}
