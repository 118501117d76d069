// Where the three billing logs of file 4 lie and which position holds the next record.
#include "meterbridge/devices/BirchTranslator.h"

namespace XLKYR
{

// Keeps a pointer to the header, which must therefore outlive the locator. Initialise is left to
// the derived constructors, since a virtual call made here would not reach their overrides.
BillingLogRecordLocator::BillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded)
    : header_(&header), lastUploaded_(lastUploaded)
{
}

BillingLogRecordLocator::~BillingLogRecordLocator() = default;

uint16_t BillingLogRecordLocator::LastRecord() const
{
    return uint16_t(FirstRecord() + RecordCount() - 1);
}

// The newest record sits at the last position, and oldest_ is the number just before the oldest
// one kept. With newest 500, 50 records and last position 150, an upload up to 497 gives 151 - 3 =
// 148. A number outside 451 to 500 starts at 151 - 50 = 101.
void BillingLogRecordLocator::Initialise()
{
    newest_ = LatestRecord();
    const uint16_t count = RecordCount();
    oldest_ = uint16_t(newest_ - (newest_ < count ? newest_ : count));
    const uint16_t last = LastRecord();
    if (oldest_ < lastUploaded_ && lastUploaded_ <= newest_) {
        next_ = uint16_t(last + 1 - (newest_ - lastUploaded_));
    } else {
        next_ = uint16_t(last + 1 - (newest_ - oldest_));
    }
}

MonthlyBillingLogRecordLocator::MonthlyBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded)
    : BillingLogRecordLocator(header, lastUploaded)
{
    Initialise();
}

DailyBillingLogRecordLocator::DailyBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded)
    : BillingLogRecordLocator(header, lastUploaded)
{
    Initialise();
}

MinuteBillingLogRecordLocator::MinuteBillingLogRecordLocator(const BirchFileHeader& header, uint16_t lastUploaded)
    : BillingLogRecordLocator(header, lastUploaded)
{
    Initialise();
}

// The computed end must match the header's newest word; a mismatch throws out of the constructor.
uint16_t MinuteBillingLogRecordLocator::LastRecord() const
{
    const uint16_t last = BillingLogRecordLocator::LastRecord();
    if (last != header_->Word(kBirchHeaderWords.newest)) {
        throw QOXmsg("Billing log incorrect configuration detected");
    }
    return last;
}

} // namespace XLKYR
