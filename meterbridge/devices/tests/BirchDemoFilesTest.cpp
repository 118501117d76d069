// The demo translation files of a Birch meter load and hold what the translator looks up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "meterbridge/maps/MapFile.h"
#include "meterbridge/maps/XMLKYRTree.h"

namespace
{

// The build supplies the root folder as a macro; both tests add their file name to this path.
const std::string kFolder = std::string(QEL_DEMO_TRANSLATORS) + "/Birch/1/";

// The handles include settings the upload code looks up, such as 0x8100085 for the record limit
// and 0x8100086 for the refresh interval. A missing one is reported in hex and the loop goes on,
// so one run shows them all.
TEST(BirchDemoFilesTest, TheTreeHoldsTheLogsAndHandles)
{
    std::unique_ptr<ObjList> list(LoadXMLKYRTree(QOString((kFolder + "birch_meter.xml").c_str())));
    ASSERT_TRUE(list);
    for (uint32_t handle :
         {0x1000u, 0x8100001u, 0x8100004u, 0x8100005u, 0x810000Cu, 0x8100085u, 0x8100086u, 0x8100601u, 0x8100701u,
          0x8100702u, 0x8100704u, 0x8500001u, 0x8500A04u, 0x680u, 0x6C9u, 0x0A800202u, 0x0A80020Du, 0x08000001u}) {
        EXPECT_NE(list->Find(handle), nullptr) << std::hex << handle;
    }
    // Log handles are 0x100 apart, so m = 4 gives 0x8100401. Each log has class 30 and its parent
    // module 537; the asserts stop the test before a null pointer is followed.
    for (uint32_t m = 0; m <= 6; ++m) {
        KYRObj* log = list->Find(0x8100001 + 0x100 * m);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->classId, 30u);
        ASSERT_NE(list->Find(log->parent), nullptr);
        EXPECT_EQ(list->Find(log->parent)->classId, 537u);
    }
    for (uint32_t m = 0; m <= 10; ++m) {
        ASSERT_NE(list->Find(0x8500000 + 0x100 * m), nullptr);
        EXPECT_EQ(list->Find(0x8500000 + 0x100 * m)->classId, 536u);
    }
}

// Column lists hold short register numbers, so 1100 in a log needs the map address 401100.
TEST(BirchDemoFilesTest, TheMapHasTheColumnRegisters)
{
    IRefPtr<TranslationMap> map = ReadMapFile(QOString((kFolder + "birch_meter_map.xml").c_str()));
    ASSERT_TRUE(map);
    RefPtr<AddressDictionary> plain = map->GetAddressDictionary(true);
    ASSERT_TRUE(plain);
    for (const char* address : {"401100", "401104", "403037", "401120", "401124"}) {
        EXPECT_NE(plain->Find(address), nullptr) << address;
    }
}

} // namespace
