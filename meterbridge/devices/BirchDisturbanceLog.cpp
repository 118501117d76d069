// The Birch disturbance (sag/swell) log: two blocks of fifteen entries, announced by a
// four-word capture stamp, and the status block of its free and full answers.
#include "meterbridge/devices/BirchTranslator.h"

namespace XLKYR
{

// Entries of eight words, magnitude and duration in words 6 and 7; a used count above
// the 30 entries gives no free count.
const CorvexTranslator::DisturbanceLayout BirchTranslator::kSagSwellLayout = {
    kDisturbanceLog, 9551, 4, {0, 1, 2, 3}, 3212, 3213, 3238, {9600, 9720}, 15, 8, 6, 7, 9550, 2, 1, 30};

} // namespace XLKYR
