// The device's check of the security ping's password against its Security row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PingPasswords.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/ValueWriter.h"
#include "kyr/typescpp/picstmt.h"
#include "messaging/nmm_pic.h"
#include "network/NOMRecords.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

// Selects what OneStatement passes to the method. Boolean becomes BooleanType(1), and None becomes
// VoidType, which the cases below treat as a read.
enum class Argument
{
    Boolean,
    None
};

// A program of one statement.
PIC_Message OneStatement(uint32_t handle, uint32_t method, Argument argument)
{
    // The program and its parts are all placed in this arena, so it has to stay alive until
    // EncodeValue has walked them.
    RegisteredMemoryBlob arena;
    auto* program = new (&arena) Program(&arena);
    PICType* value = argument == Argument::Boolean ? static_cast<PICType*>(new (&arena) BooleanType(1, &arena))
                                                   : new (&arena) VoidType(&arena);
    program->Append(new (&arena) Statement(handle, new (&arena) MethodInvocation(method, value, &arena), &arena));
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    EncodeValue(*program, bytes, length, 0);
    PIC_Message message;
    message.SetProgram(bytes, length);
    // The encoded buffer belongs to the caller and is released here, before the message is
    // returned. The message must therefore not depend on these bytes after SetProgram.
    std::free(bytes);
    return message;
}

// The three pairs all differ, so a password taken from the wrong pair shows up as a wrong result.
NOMSecurity Row()
{
    NOMSecurity row;
    row.DeviceID = 40;
    row.ModuleNumber1 = "M1";
    row.Password1 = "alpha";
    row.ModuleNumber2 = "M2";
    row.Password2 = "bravo";
    row.ModuleNumber3 = "M3";
    row.Password3 = "4711";
    return row;
}

struct PingCase
{
    // Becomes the suffix of the test's name, so it must be unique in the suite and consist of
    // letters and digits.
    const char* name;
    bool hasRow;
    uint32_t handle;
    uint32_t method;
    Argument argument;
    const char* module; // null: no password
    const char* password;
    bool refused;
};

class PingPassword : public ::testing::TestWithParam<PingCase>
{
};

TEST_P(PingPassword, IsTakenOnlyAsTheSecurityRowForItsOperationSays)
{
    const PingCase c = GetParam();
    // Without a row the default-constructed object is tested, which must let a ping pass even when
    // it carries no password.
    const simnode::PingPasswords passwords = c.hasRow ? simnode::PingPasswords::FromRow(Row())
                                                      : simnode::PingPasswords();
    // A null module must not reach the two-argument constructor, so that case sends a default
    // VSIN_Password.
    const VSIN_Password sent = c.module != nullptr ? VSIN_Password(c.module, c.password) : VSIN_Password();
    EXPECT_EQ(passwords.Refuses(OneStatement(c.handle, c.method, c.argument), sent), c.refused);
}

// For handle 2 with a Boolean, method 1 takes pair M1 or M3 and method 1031 takes M2; swapping M1
// and M2 is refused. The last three cases send no password and change just the argument, the
// handle or the method, so each shows one condition that makes a statement a ping.
INSTANTIATE_TEST_SUITE_P(
    Pings, PingPassword,
    ::testing::Values(PingCase{"FirstOperation", true, 2, 1, Argument::Boolean, "M1", "alpha", false},
                      PingCase{"ThirdOperation", true, 2, 1, Argument::Boolean, "M3", "4711", false},
                      PingCase{"SecondOperationsPasswordOnMethod1", true, 2, 1, Argument::Boolean, "M2", "bravo", true},
                      PingCase{"WrongPassword", true, 2, 1, Argument::Boolean, "M1", "alphb", true},
                      PingCase{"NoPassword", true, 2, 1, Argument::Boolean, nullptr, nullptr, true},
                      PingCase{"SecondOperation", true, 2, 1031, Argument::Boolean, "M2", "bravo", false},
                      PingCase{"FirstOperationsPasswordOn1031", true, 2, 1031, Argument::Boolean, "M1", "alpha", true},
                      PingCase{"NoRowTakesAnyPing", false, 2, 1, Argument::Boolean, nullptr, nullptr, false},
                      PingCase{"AReadIsNoPing", true, 2, 1, Argument::None, nullptr, nullptr, false},
                      PingCase{"AnotherObjectIsNoPing", true, 3, 1, Argument::Boolean, nullptr, nullptr, false},
                      PingCase{"AnotherMethodIsNoPing", true, 2, 2, Argument::Boolean, nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<PingCase>& info) { return std::string(info.param.name); });

TEST(PingPasswordBytes, ThatDoNotDecodeAreNoPing)
{
    PIC_Message message;
    const uint8_t junk[] = {0xFF, 0xFF, 0xFF};
    message.SetProgram(junk, sizeof junk);
    // The row has passwords and none is sent, so a decodable ping would be refused here. False
    // shows that bytes which do not decode are not treated as one.
    EXPECT_FALSE(simnode::PingPasswords::FromRow(Row()).Refuses(message, VSIN_Password()));
}

} // namespace
