/*
 * Attaching is run against the test program itself, to check what it does to the standard streams,
 * the system log's echo stream and failure hook, the blob ownership check and the stored module
 * name. The fixture saves this process-wide state before a test and puts it back afterwards, since
 * later tests share the process. Detaching must leave streams that swallow output, and a second
 * detach must do no harm.
 */
#include <suite.h>

#include <gtest/gtest.h>

#include <iostream>
#include <streambuf>

#include "meterbridge/maps/FileManager.h"
#include "meterbridge/maps/PluginOutput.h"
#include "meterbridge/xl/dli.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/SystemLog.h"

namespace
{

// Just its address is used: it lies in the test executable, so the module name found is that of
// the program.
void InThisProgram()
{
}

// What attach changes in the process, put back afterwards.
class AttachTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterSuiteComponents();
        out_ = std::cout.rdbuf();
        err_ = std::cerr.rdbuf();
        echo_ = SystemLogEchoStream;
        hook_ = SystemLogFailureHook;
        name_ = GetDllName();
    }
    void TearDown() override
    {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
        SystemLogEchoStream = echo_;
        SystemLogFailureHook = hook_;
        // Set to true rather than to a saved value, so the tests rely on the check being on
        // beforehand.
        MixinRegisteredBlob::SetCheckOwnership(true);
        SetDllName(name_);
    }

    std::streambuf* out_ = nullptr;
    std::streambuf* err_ = nullptr;
    std::ostream* echo_ = nullptr;
    SystemLogFailureHandler hook_ = nullptr;
    QOString name_;
};

TEST_F(AttachTest, AttachWiresTheStreamsAndNamesTheModuleThenDetachDiscards)
{
    AttachPlugin(reinterpret_cast<const void*>(&InThisProgram));
    EXPECT_EQ(GetDllName(), "METERBRIDGE_XL_TESTS");
    EXPECT_NE(std::cout.rdbuf(), out_);
    EXPECT_EQ(std::cerr.rdbuf(), std::cout.rdbuf());
    EXPECT_EQ(SystemLogEchoStream, &std::cerr);
    EXPECT_EQ(SystemLogFailureHook, &SystemLogWriteFailed);
    EXPECT_FALSE(MixinRegisteredBlob::CheckOwnership());

    DetachPlugin();
    EXPECT_EQ(std::cerr.rdbuf(), std::cout.rdbuf());
    // Both streams still share one buffer after the detach; writing to it must succeed without
    // setting an error state.
    std::cout << "discarded" << std::endl;
    EXPECT_TRUE(std::cout.good());
    DetachPlugin();
}

TEST_F(AttachTest, AnAddressInNoModuleHasNoNameAndChangesNothing)
{
    try {
        // Address 16 lies in no loaded module, so the name lookup fails, and it must do so before
        // a stream or hook is replaced.
        AttachPlugin(reinterpret_cast<const void*>(16));
        FAIL();
    } catch (const QOXmsg& failure) {
        EXPECT_EQ(failure.Text(), "Cannot find DLL name");
    }
    EXPECT_EQ(std::cout.rdbuf(), out_);
    EXPECT_EQ(std::cerr.rdbuf(), err_);
    EXPECT_EQ(SystemLogEchoStream, echo_);
    EXPECT_EQ(SystemLogFailureHook, hook_);
    EXPECT_TRUE(MixinRegisteredBlob::CheckOwnership());
}

TEST(DllNameTest, TheNameIsUpperCasedInTheCLocale)
{
    const QOString before = GetDllName();
    SetDllName("libMeter-bridge_2.so");
    EXPECT_EQ(GetDllName(), "LIBMETER-BRIDGE_2.SO");
    SetDllName(before);
}

} // namespace
