// The shared fixture tree answers as the later tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "FailureValues.h"
#include "OwnNodeTree.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICText.h"
#include "recordpump/node/KyrSubsystem.h"

namespace
{

// Folds both outcomes into one string so that a table row can name either: a value gives its text,
// a non-zero failure code gives for example "failure 3". The text is copied out, so nothing
// returned refers to the blob.
std::string Result(uint32_t handle, uint32_t method)
{
    RegisteredMemoryBlob blob;
    const PICType& result = HYP_KYR::InvokeOnObject(handle, method, *new (&blob) VoidType(&blob));
    if (FailureCode(result) != 0) {
        return "failure " + std::to_string(FailureCode(result));
    }
    QOString text;
    result.ToString(text, 0, 3, true);
    return text.Data();
}

TEST(OwnNodeTreeTest, EveryObjectAnswers)
{
    OwnNodeTree tree;
    EXPECT_EQ(KyrSubsystemNodeName(), "SERVER.NODE");
    const struct
    {
        uint32_t handle;
        uint32_t method;
        const char* expected;
    } cases[] = {
        {OwnNodeTree::kRoot, 2, "Own Node"},
        {OwnNodeTree::kModules, 2, "Test Modules"},
        {OwnNodeTree::kModules, 129, "failure 3"},
        {OwnNodeTree::kRegisterModule, 2, "Registers"},
        {OwnNodeTree::kEnumerated, 21, "Hourly"},
        {OwnNodeTree::kString, 21, "pump"},
        {OwnNodeTree::kNumeric, 21, "7"},
        {OwnNodeTree::kBounded, 2, "limit"},
        {OwnNodeTree::kBoolean, 2, "switch"},
        {OwnNodeTree::kDatabase, 2, "db"},
        {0x300, 2, "failure 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Result(c.handle, c.method), c.expected) << std::hex << c.handle << " " << std::dec << c.method;
    }
    // The third module of the manager.
    RegisteredMemoryBlob blob;
    // Each call of method 1500 makes one more module, 0x100 above the one before. The table above
    // expects "failure 9" from 0x300, so this loop has to come after it.
    for (uint32_t expected : {0x300u, 0x400u, 0x500u}) {
        const auto* handle = dynamic_cast<const UnsignedType*>(
            &HYP_KYR::InvokeOnObject(OwnNodeTree::kModules, 1500, *new (&blob) VoidType(&blob)));
        // A failure value is no UnsignedType, so a refused creation ends the test here instead of
        // being dereferenced.
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->Raw(), expected);
    }
    // Reads a register of the module made last, so it depends on all three creations.
    EXPECT_EQ(Result(0x500 + RecordingModule::SetupOffset, 21), "x");
}

} // namespace
