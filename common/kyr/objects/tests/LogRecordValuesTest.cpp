/*
 * Exercises log records and stored register values across two memory blobs, arena and other.
 * Values made in one blob and handed to a record in the other show when the record copies and when
 * it refuses; Contains tells which blob an object lies in. The steps build on each other: the
 * container three, filled first, is used again to build the records compared later.
 */
#include <gtest/gtest.h>

#include "kyr/objects/KYRReg.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/PICTypeContainer.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

TEST(LogRecordValues, BuildingAddingComparingAndParsing)
{
    RegisteredMemoryBlob arena, other;

    // An empty record; a container's values arrive as copies, in order.
    auto* record = new (&arena) LogRecordType(&arena);
    EXPECT_EQ(record->RecordNumber(), 0u);
    EXPECT_EQ(record->TimeValue()->AsUnsigned(), 0u);
    EXPECT_EQ(record->Values()->Count(), 0u);
    auto* three = new (&other) PICTypeContainer(&other);
    for (uint32_t v : {7u, 8u, 9u}) {
        three->Append(new (&other) UnsignedType(v, &other));
    }
    record->AddValues(three);
    ASSERT_EQ(record->Values()->Count(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const PICType* value = record->Values()->At(int32_t(i));
        EXPECT_TRUE(arena.Contains(value));
        EXPECT_EQ(dynamic_cast<const UnsignedType*>(value)->AsUnsigned(), 7u + i);
    }

    // A single value from another arena is refused and nothing changes.
    EXPECT_THROW(record->AddValues(new (&other) UnsignedType(1, &other)), PICType::FromWrongBlob);
    EXPECT_EQ(record->Values()->Count(), 3u);
    record->AddValues(new (&arena) UnsignedType(10, &arena));
    EXPECT_EQ(record->Values()->Count(), 4u);

    // Equal records, and a record against a number.
    const Float64Type& time = *new (&other) Float64Type(&other, 1700000000.5);
    auto* first = new (&arena) LogRecordType(12, time, *three, &arena);
    auto* second = new (&other) LogRecordType(12, time, *three, &other);
    EXPECT_TRUE(first->Equals(*second));
    auto* later = new (&other) LogRecordType(13, time, *three, &other);
    EXPECT_FALSE(first->Equals(*later));
    EXPECT_FALSE(first->Equals(*new (&other) UnsignedType(12, &other)));
    // A container stands where the time belongs here, which the constructor refuses by type.
    EXPECT_THROW(new (&arena) LogRecordType(1, *three, *three, &arena), PICType::InvalidType);

    // Stored register values.
    const RegisterObj numeric(16, 23, 5, "V", "1.5");
    const PICType* parsed = numeric.ParseValue(&arena);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(arena.Contains(parsed));
    EXPECT_DOUBLE_EQ(dynamic_cast<const NumericType*>(parsed)->AsDouble(), 1.5);
    // Without a stored value the result is null rather than an exception, but a null blob is
    // refused even then, when there is nothing to parse.
    const RegisterObj empty(17, 23, 5, "W");
    EXPECT_EQ(empty.ParseValue(&arena), nullptr);
    EXPECT_THROW(empty.ParseValue(nullptr), RegisterObj::BlobCannotBeNull);
}

} // namespace
