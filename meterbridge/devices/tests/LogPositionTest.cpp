/*
 * Checks the file that keeps the log positions, byte for byte and in damaged forms. A table reads
 * the file of its folder when constructed, takes positions by key, and writes them out on
 * WritePositionFile. The file is a 16-byte header (magic, version, total length, entry count), 16
 * bytes for each entry, and a CRC of 2 bytes, with the high byte first throughout. A file that
 * fails a check leaves the table empty and gives one trace line naming the check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DevicesTestEnvironment.h"
#include "meterbridge/devices/DeviceFiles.h"
#include "meterbridge/devices/LogPosition.h"
#include "testing/DebugOutputCapture.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Device 5, handle 0x1000, position 7; the CRC worked out apart from the code.
const Bytes kOneEntry = {0x3C, 0xEB, 0x76, 0x2F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22,
                         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x10, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x97, 0x70};

constexpr uint64_t Key(uint32_t device, uint32_t handle)
{
    // Device in the high half, handle in the low one: device 5 and handle 0x1000 give
    // 0x0000000500001000. Written high byte first, this puts the device before the handle in the
    // entry.
    return (uint64_t(device) << 32) | handle;
}

class LogPositionFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One folder for each test. The name of a parameterised test holds a slash, as in
        // IsRefusedWithItsLine/Magic, so its cases get nested folders, and a file from one case
        // cannot reach another.
        folder_ = devices_testing::InstallationDirectory() + "/positions/" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    std::string Path() const { return folder_ + "log_position.dat"; }
    void Write(const Bytes& bytes) const
    {
        std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    Bytes Read() const
    {
        std::ifstream in(Path(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string folder_;
};

TEST(Crc16Modbus, TheCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(devices_detail::Crc16Modbus(reinterpret_cast<const uint8_t*>(text), 9), 0x4B37);
}

TEST_F(LogPositionFile, OneEntryIsThirtyFourBytes)
{
    LogBuffer::LogPosition table(QOString(folder_.c_str()));
    table.SetPosition(Key(5, 0x1000), 3);
    // The same key again replaces the value, so the file holds one entry with position 7.
    table.SetPosition(Key(5, 0x1000), 7);
    table.WritePositionFile();
    EXPECT_EQ(Read(), kOneEntry);
}

TEST_F(LogPositionFile, EntriesReadBackInAFreshTable)
{
    {
        LogBuffer::LogPosition table(QOString(folder_.c_str()));
        EXPECT_EQ(table.Entries(), 0u);
        table.WritePositionFile(); // empty: no file
        EXPECT_FALSE(std::filesystem::exists(Path()));
        table.SetPosition(Key(5, 0x1000), 7);
        // Device, handle and position all have their top bit set, which shows a sign extension on
        // the way to the file or back.
        table.SetPosition(Key(0xFFFFFFFF, 0x80000001), 0xFFFFFFFE);
        table.WritePositionFile();
    }
    // 16 for the header, 2 * 16 for the entries and 2 for the CRC.
    EXPECT_EQ(Read().size(), 50u);
    LogBuffer::LogPosition table(QOString(folder_.c_str()));
    EXPECT_EQ(table.GetPosition(Key(5, 0x1000)), 7u);
    EXPECT_EQ(table.GetPosition(Key(0xFFFFFFFF, 0x80000001)), 0xFFFFFFFEu);
    EXPECT_EQ(table.GetPosition(Key(5, 0x1001)), 0u);
}

struct DamageCase
{
    const char* name;
    // Null means that no file is written before the table is made.
    std::function<Bytes()> make;
    const char* line; // null: no file at all
};

void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

// The CRC is left as it was, so a changed byte also breaks the CRC; the trace line then tells
// which check came first.
Bytes Changed(size_t offset, uint8_t value)
{
    Bytes bytes = kOneEntry;
    bytes[offset] = value;
    return bytes;
}

class LogPositionDamage : public LogPositionFile, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(LogPositionDamage, IsRefusedWithItsLine)
{
    const DamageCase& c = GetParam();
    if (c.make) {
        Write(c.make());
    }
    testing::DebugOutputCapture capture;
    LogBuffer::LogPosition table(QOString(folder_.c_str()));
    // The constructor reads with the trace off; read again with it on.
    EXPECT_TRUE(capture.Lines().empty());
    table.trace.enabled = true;
    table.ReadPositionFile();
    EXPECT_EQ(table.Entries(), 0u);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{std::string("LOGPOS: ") + c.line + "\n"});
}

const char* const kSize1 = "Bad file size 1 occurred in LogBuffer::LogPosition::ReadPositionFile";
const char* const kVersion = "Previous version of file LogBuffer::LogPosition::ProcessBody";
const char* const kContents1 = "Invalid contents of file 1 LogBuffer::LogPosition::ProcessBody";
const char* const kContents2 = "Invalid contents of file 2 LogBuffer::LogPosition::ProcessBody";

// The cases pin the order of the checks. The size comes first: 31 bytes with a good start and
// 8000001 zeros both give the size line. Then magic and version, then the length field and the
// count against the real size: 35 does not match 34 bytes, and a count of 2 would need 50. The
// last cases keep a consistent header, so only the CRC can refuse them, whether the changed byte
// is in an entry or in the CRC itself.
INSTANTIATE_TEST_SUITE_P(
    Files, LogPositionDamage,
    ::testing::Values(DamageCase{"ThirtyOneBytes", [] { return Bytes(kOneEntry.begin(), kOneEntry.begin() + 31); },
                                 kSize1},
                      DamageCase{"EightMillionAndOne", [] { return Bytes(8000001, 0); }, kSize1},
                      DamageCase{"Magic", [] { return Changed(0, 0x3D); }, kVersion},
                      DamageCase{"Version", [] { return Changed(7, 0x02); }, kVersion},
                      DamageCase{"LengthField", [] { return Changed(11, 0x23); }, kContents1},
                      DamageCase{"Count", [] { return Changed(15, 0x02); }, kContents1},
                      DamageCase{"EntryDevice", [] { return Changed(19, 0x06); }, kContents2},
                      DamageCase{"EntryPosition", [] { return Changed(31, 0x08); }, kContents2},
                      DamageCase{"Crc", [] { return Changed(33, 0x71); }, kContents2},
                      DamageCase{"Missing", nullptr, "Could not open log position file for reading"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

} // namespace
