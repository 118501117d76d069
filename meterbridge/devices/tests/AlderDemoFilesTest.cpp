// The demo translation files of an Alder meter load and hold what the translator
// looks up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kyr/objects/KYRObj.h"
#include "kyr/objects/ObjList.h"
#include "meterbridge/devices/AlderTranslator.h"
#include "meterbridge/maps/MapFile.h"
#include "meterbridge/maps/XMLKYRTree.h"

namespace
{

// Loads the demo tree and the demo address map from one folder and checks that the handles, class
// ids, recorder inputs and addresses named below are there. Each test reads its XML file afresh,
// so the tests share only this path and can run in any order.
const std::string kFolder = std::string(QEL_DEMO_TRANSLATORS) + "/Alder/1/";

TEST(AlderDemoFilesTest, TheTreeHoldsTheLogsAndHandles)
{
    std::unique_ptr<ObjList> list(LoadXMLKYRTree(QOString((kFolder + "alder_meter.xml").c_str())));
    ASSERT_TRUE(list);
    // Handles are written in hex or decimal but printed in hex on a failure, so 26808 shows up as
    // 68b8 and 154140676 as 9300004.
    for (uint32_t handle :
         {0x1000u, 0x8100001u, 0x8100005u, 0x8500001u, 0x8500064u, 0x8101001u, 0x8101201u, 0x8101101u, 0x8101301u,
          154140676u, 0x0A800205u, 0x08000001u, 0x09F00001u, 0x680u, 26808u, 0x0A000501u, 0x0A002101u, 0x0A800001u}) {
        EXPECT_NE(list->Find(handle), nullptr) << std::hex << handle;
    }
    KYRObj* log = list->Find(0x8100001);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->classId, 30u);
    KYRObj* module = list->Find(log->parent);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->classId, 537u);
    EXPECT_EQ(list->Find(0x8500000)->classId, 536u);
}

// A recorder input that names no object of the tree makes the server warn at every
// start and leaves the recorder's source unknown.
TEST(AlderDemoFilesTest, EveryRecorderInputIsAnObjectOfTheTree)
{
    std::unique_ptr<ObjList> list(LoadXMLKYRTree(QOString((kFolder + "alder_meter.xml").c_str())));
    ASSERT_TRUE(list);
    size_t inputs = 0;
    // The list holds objects of mixed classes. The cast gives null for an object that is not a
    // ModuleObj, and a module without inputs is passed over as well.
    for (const auto& entry : *list) {
        const auto* module = dynamic_cast<const ModuleObj*>(entry.second.get());
        if (module == nullptr || !module->inputs) {
            continue;
        }
        for (const CompleteObjectHandle& input : *module->inputs) {
            ++inputs;
            EXPECT_NE(list->Find(input.handle), nullptr) << std::hex << input.handle << " of " << module->handle;
        }
    }
    // Without this floor the test would pass on a tree with no recorder inputs, because the loop
    // would then check nothing.
    EXPECT_GE(inputs, 23u);
}

TEST(AlderDemoFilesTest, TheMapHasTheLookedUpAddresses)
{
    IRefPtr<TranslationMap> map = ReadMapFile(QOString((kFolder + "alder_meter_map.xml").c_str()));
    ASSERT_TRUE(map);
    RefPtr<AddressDictionary> plain = map->GetAddressDictionary(true);
    ASSERT_TRUE(plain);
    for (const char* address : {"401100", "401104", "403037", "401120"}) {
        EXPECT_NE(plain->Find(address), nullptr) << address;
    }
    EXPECT_TRUE(map->DaylightSaving()) << "LOCAL";
}

} // namespace
