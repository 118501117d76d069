/*
 * Checks a log buffer whose tree yields no recorder: which registers count as logs, and what reads
 * and appends then do. The two log registers have parent 0, so no recorder module stands behind
 * them. Reads come back as ordinary values allocated from the request's blob, while appends throw
 * a QOXmsg that carries the recorder's key.
 */
#include "meterbridge/devices/LogBuffer.h"

#include <gtest/gtest.h>

#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"

namespace
{

IRefPtr<TranslationTree> LogTree()
{
    auto* list = new ObjList();
    list->Insert(0x1000, new EventLogRegisterObj(0x1000, 31, 0, "Events"));
    list->Insert(0x2000, new LogRegisterObj(0x2000, 30, 0, "Data"));
    list->Insert(0x3000, new RegisterObj(0x3000, 23, 0, "Volts"));
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

// A handle missing from the tree (0x4000) and a null tree both answer false, so a caller needs no
// check of its own first.
TEST(LogBufferTest, OnlyDataAndEventLogRegistersAreLogRegisters)
{
    const IRefPtr<TranslationTree> tree = LogTree();
    EXPECT_TRUE(LogBuffer::IsLogRegister(0x1000, tree));
    EXPECT_TRUE(LogBuffer::IsLogRegister(0x2000, tree));
    EXPECT_FALSE(LogBuffer::IsLogRegister(0x3000, tree));
    EXPECT_FALSE(LogBuffer::IsLogRegister(0x4000, tree));
    EXPECT_FALSE(LogBuffer::IsLogRegister(0x1000, nullptr));
}

TEST(LogBufferTest, WithoutRecordersReadsAnswerNotAvailableAndPositionZero)
{
    const IRefPtr<TranslationTree> tree = LogTree();
    RegisteredMemoryBlob blob;
    PICType* request = new (&blob) VoidType(&blob);
    auto* logs = dynamic_cast<ExceptionType*>(LogBuffer::Instance()->GetLogs("Alder", 20, 0x2000, tree, request));
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->Code()->AsUnsigned(), 5u);
    QOString text;
    EXPECT_EQ(logs->Message()->ToString(text, 0, -1, true), "Not Available");
    // The answer lives in the blob of the request, so it lasts as long as the request does.
    EXPECT_EQ(logs->Blob(), &blob);
    auto* position = dynamic_cast<UnsignedType*>(
        LogBuffer::Instance()->GetLogPosition("Alder", 20, 0x2000, tree, request));
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->AsUnsigned(), 0u);
}

TEST(LogBufferTest, AppendsFailNamingTheRecordersKey)
{
    const IRefPtr<TranslationTree> tree = LogTree();
    RegisteredMemoryBlob blob;
    try {
        LogBuffer::Instance()->Append("Birch", 20, 0x1000, tree, new (&blob) VoidType(&blob), 1, 1, 0.0);
        FAIL();
    } catch (const QOXmsg& failure) {
        // The key text is name, device ID and handle, the handle as eight hexadecimal digits:
        // 0x1000 gives 0x00001000.
        EXPECT_EQ(failure.Text(), "Unknown log register: Birch.20.0x00001000");
    }
    try {
        LogBuffer::Instance()->Append("Cedar", 65535, 0x2000, tree, 0, 0, 1, 0.0, {});
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Unknown log register: Cedar.65535.0x00002000");
    }
}

} // namespace
