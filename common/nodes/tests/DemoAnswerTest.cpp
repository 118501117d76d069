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
#include "kyr/typescpp/picarry.h"
#include "nodes/demoanswer.h"
#include "testing/TestInstallation.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

std::string TextOf(const PICType* value)
{
    if (value == nullptr) {
        return "null";
    }
    QOString text;
    value->ToString(text, 0, 3, true);
    return text.Data();
}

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
        std::filesystem::create_directories(trees);
        {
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
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 5), nullptr) << "off at start";
        EXPECT_EQ(DemoAnswerTesting::Attempts("setT630"), 0u);

        DemoAnswerTesting::SetEnabled(true);
        DemoAnswerTesting::Seed(5);
        EXPECT_EQ(TextOf(DemoAnswer(1, 1, &arena, node, 5)), "520");
        EXPECT_EQ(TextOf(DemoAnswer(2, 1, &arena, node, 5)), "CNT1");
        EXPECT_EQ(TextOf(DemoAnswer(3, 1, &arena, node, 5)), "CNT1");
        EXPECT_EQ(TextOf(DemoAnswer(131, 1, &arena, node, 5)), "2");
        EXPECT_EQ(TextOf(DemoAnswer(129, 1, &arena, node, 5)), "1");
        EXPECT_EQ(TextOf(DemoAnswer(80, 500, &arena, node, 5)), "7");
        EXPECT_EQ(DemoAnswer(1005, 500, &arena, node, 5), nullptr) << "no update period";
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(128, 1, &arena, node, 5)), nullptr);
        EXPECT_NE(dynamic_cast<DemoFloat64Type*>(DemoAnswer(21, 20, &arena, node, 99)), nullptr);
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(300, 20, &arena, node, 99)), nullptr);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 99), nullptr) << "no such object";
        EXPECT_EQ(DemoAnswer(999, 1, &arena, node, 5), nullptr);
        EXPECT_EQ(DemoAnswerTesting::Attempts("setT630"), 1u);

        // A model without a file is tried once and answers only the register defaults.
        const QOString other("METER.T610");
        EXPECT_EQ(DemoAnswer(2, 1, &arena, other, 5), nullptr);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, other, 5), nullptr);
        EXPECT_NE(dynamic_cast<BooleanType*>(DemoAnswer(22, 20, &arena, other, 5)), nullptr);
        EXPECT_EQ(DemoAnswerTesting::Attempts("rk20"), 1u);

        // A corrupt file reaches the caller as the tree reader's exception.
        {
            std::ofstream out(trees + "/setT650.dat");
            out << "not a tree\n";
        }
        EXPECT_THROW(DemoAnswer(2, 1, &arena, QOString("M.T650"), 5), BadDataFile);

        DemoAnswerTesting::SetEnabled(false);
        EXPECT_EQ(DemoAnswer(2, 1, &arena, node, 5), nullptr);
    });
}

} // namespace
