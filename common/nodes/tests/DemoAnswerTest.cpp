/*
 * Checks the answers DemoAnswer gives from a saved object tree, and when it gives none. The
 * stateful tests run in a child process, save an ObjList under trees in a temporary installation,
 * switch answering on and then ask by method, class, node name and handle. DemoFileWord turns the
 * node name into the word that names both the file and its attempt counter. The file has to be
 * there before the first question for its word, because later questions do not try it again.
 */
#include <suite.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "NodesTestSupport.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjectTreeFile.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStrucArray.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"
#include "nodes/demoanswer.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// A null answer becomes the word "null", so a missing value shows up as a readable mismatch
// instead of a crash.
std::string TextOf(const PICType* value)
{
    if (value == nullptr) {
        return "null";
    }
    QOString text;
    value->ToString(text, 0, 3, true);
    return text.Data();
}

// The match is found anywhere in the name, with or without dots, and is case-sensitive: "t610"
// matches nothing and falls back to setT630. A name holding both T610 and T650 gives rk20, so the
// last part does not decide.
TEST(DemoAnswerTest, FileWordByNodeName)
{
    EXPECT_STREQ(DemoFileWord(QOString("A.T610.T650")), "rk20");
    EXPECT_STREQ(DemoFileWord(QOString("T650")), "setT650");
    EXPECT_STREQ(DemoFileWord(QOString("xT620y")), "setT620");
    EXPECT_STREQ(DemoFileWord(QOString("t610")), "setT630");
}

TEST(DemoAnswerTest, OffByDefaultThenAnswersFromTheModelFile)
{
    nodestest::InChild([] {
        RegisterSuiteComponents();
        testing::TestInstallation installation(testing::TestInstallation::Document(""));
        const std::string trees = installation.Directory() + "/trees";
        // The output stream does not create directories, so this has to come before the file is
        // opened.
        std::filesystem::create_directories(trees);
        {
            // The inner block closes the stream, so the whole file is on disk before a question
            // can read it.
            ObjList list;
            list.Insert(2, new KYRObj(2, 1, 0, "Node"));
            auto* module = new ModuleObj(5, 520, 2, "CNT1");
            module->setupCount = 7;
            list.Insert(5, module);
            std::ofstream out(trees + "/setT630.dat");
            SaveObjectTree(list, out);
        }
        RegisteredMemoryBlob arena;
        const QOString node("METER.T630");
        // The answer is null although the file for this node already exists.
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 5), nullptr) << "off at start";
        EXPECT_EQ(DemoAnswerTesting::Attempts("setT630"), 0u);

        DemoAnswerTesting::SetEnabled(true);
        DemoAnswerTesting::Seed(5);
        // Object 5 was saved with class 520 but is asked as class 1 here and as class 500 below.
        // Method 1 returns the saved class, while 2 and 3 both return the name.
        EXPECT_EQ(TextOf(DemoAnswer(1, 1, &arena, node, 5)), "520");
        EXPECT_EQ(TextOf(DemoAnswer(2, 1, &arena, node, 5)), "CNT1");
        EXPECT_EQ(TextOf(DemoAnswer(3, 1, &arena, node, 5)), "CNT1");
        // Reads back the third constructor argument of the module, which is the handle of the node
        // object.
        EXPECT_EQ(TextOf(DemoAnswer(131, 1, &arena, node, 5)), "2");
        EXPECT_EQ(TextOf(DemoAnswer(129, 1, &arena, node, 5)), "1");
        EXPECT_EQ(TextOf(DemoAnswer(80, 500, &arena, node, 5)), "7");
        EXPECT_EQ(DemoAnswer(1005, 500, &arena, node, 5), nullptr) << "no update period";
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(128, 1, &arena, node, 5)), nullptr);
        // Handle 99 is not in the tree, yet a register question still gets a value: these defaults
        // need no object. Only the type is checked, not the value.
        EXPECT_NE(dynamic_cast<DemoFloat64Type*>(DemoAnswer(21, 20, &arena, node, 99)), nullptr);
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(300, 20, &arena, node, 99)), nullptr);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 99), nullptr) << "no such object";
        EXPECT_EQ(DemoAnswer(999, 1, &arena, node, 5), nullptr);
        // All the questions since switching on cost one attempt, so the loaded tree is reused.
        EXPECT_EQ(DemoAnswerTesting::Attempts("setT630"), 1u);

        // A model without a file is tried once and answers only the register defaults.
        const QOString other("METER.T610");
        EXPECT_EQ(DemoAnswer(2, 1, &arena, other, 5), nullptr);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, other, 5), nullptr);
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(22, 20, &arena, other, 5)), nullptr);
        // The counter goes by file word, and METER.T610 maps to rk20.
        EXPECT_EQ(DemoAnswerTesting::Attempts("rk20"), 1u);

        // A corrupt file reaches the caller as the tree reader's exception.
        {
            std::ofstream out(trees + "/setT650.dat");
            out << "not a tree\n";
        }
        EXPECT_THROW(DemoAnswer(2, 1, &arena, QOString("M.T650"), 5), BadDataFile);

        // Switching off silences even a node whose tree has already been loaded.
        DemoAnswerTesting::SetEnabled(false);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 5), nullptr);
    });
}

TEST(DemoAnswerTest, EnumerationsBoundsAndModuleLists)
{
    nodestest::InChild([] {
        RegisterSuiteComponents();
        testing::TestInstallation installation(testing::TestInstallation::Document(""));
        const std::string trees = installation.Directory() + "/trees";
        std::filesystem::create_directories(trees);
        {
            ObjList list;
            // Handle 2, the third argument, is not in this list, and neither are 8 and 9 used
            // below. Saving and answering work without the objects these numbers refer to.
            auto* module = new ModuleObj(5, 500, 2, "M");
            module->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{8});
            module->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{6, 7});
            module->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
            module->inputs->emplace_back(9, QOString("OTHER"));
            module->inputClasses = std::make_unique<InputClassesList>();
            module->inputClasses->Append({21, 22});
            list.Insert(5, module);
            auto* e = new EnumObj(6, 22, 5, "E");
            e->enumerations = std::make_unique<Enumerations>(Enumerations{QOString("Off"), QOString("On")});
            list.Insert(6, e);
            auto* b = new BoundedObj(7, 24, 5, "B");
            b->bounds = std::make_unique<std::vector<double>>(std::vector<double>{-1.5, 2.5});
            list.Insert(7, b);
            std::ofstream out(trees + "/setT630.dat");
            SaveObjectTree(list, out);
        }
        DemoAnswerTesting::SetEnabled(true);
        RegisteredMemoryBlob arena;
        const QOString node("METER.T630");
        auto* texts = dynamic_cast<StringArrayType*>(DemoAnswer(520, 22, &arena, node, 6));
        ASSERT_NE(texts, nullptr);
        // Stops the scenario here if the count is wrong, because the next check indexes element 1.
        ASSERT_EQ(texts->Count(), 2u);
        EXPECT_EQ(TextOf(texts->At(1)), "On");
        auto* bounds = dynamic_cast<SimpleArray*>(DemoAnswer(540, 24, &arena, node, 7));
        ASSERT_NE(bounds, nullptr);
        // Both bounds are exact in binary floating point, so they can be compared without a
        // tolerance.
        EXPECT_EQ(bounds->ElementAsDouble(0), -1.5);
        EXPECT_EQ(bounds->ElementAsDouble(1), 2.5);
        // The accessor reads inputs, setups and outputs alike; inputs also carry a node name for
        // each handle.
        HandleArrayAccessor inputs(DemoAnswer(1000, 500, &arena, node, 5));
        ASSERT_EQ(inputs.Count(), 1u);
        EXPECT_EQ(inputs.HandleAt(0), 9u);
        EXPECT_EQ(TextOf(inputs.NodeAt(0)), "OTHER");
        PICType* setups = DemoAnswer(1004, 500, &arena, node, 5);
        ASSERT_NE(dynamic_cast<PICStrucArray<ExtendedHandleType>*>(setups), nullptr);
        HandleArrayAccessor setupHandles(setups);
        ASSERT_EQ(setupHandles.Count(), 2u);
        EXPECT_EQ(setupHandles.HandleAt(1), 7u);
        EXPECT_EQ(HandleArrayAccessor(DemoAnswer(1003, 500, &arena, node, 5)).HandleAt(0), 8u);
        auto* classes = dynamic_cast<UnsignedArrayArrayType*>(DemoAnswer(1002, 500, &arena, node, 5));
        ASSERT_NE(classes, nullptr);
        ASSERT_EQ(classes->Count(), 1u);
        // The file form may add the range header before the classes.
        const SimpleArrayTBase<PICULong>* first = classes->At(0);
        // With fewer than two elements, the subtractions below would not give valid indexes.
        ASSERT_GE(first->Count(), 2u);
        // Counting from the end finds 21 and 22 whether or not a header precedes them.
        EXPECT_EQ(first->Element(first->Count() - 2), 21u);
        EXPECT_EQ(first->Element(first->Count() - 1), 22u);
        DemoAnswerTesting::SetEnabled(false);
    });
}

} // namespace
