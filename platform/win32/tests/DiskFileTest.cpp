/*
 * Tests files and directories on a real disk through the Win32 calls: dispositions, the file
 * pointer, appending, symbolic links, handle errors, file times and directory creation. Each test
 * works in a temporary directory of its own, which the fixture makes and removes. Files are
 * prepared and checked with the standard library, so the calls under test are not their own
 * witness. Errors are read straight after the call that set them, because a later call may replace
 * the thread's last error.
 */
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

class DiskFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer, and
        // pattern is a real path only after the call.
        std::string pattern = (fs::temp_directory_path() / "qel-disk.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string Path(const char* name) const { return dir_ + "/" + name; }
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void Write(const std::string& path, const std::string& text)
    {
        // The temporary stream replaces any earlier content and is closed at the end of the
        // statement, so the text is in the file before the next call.
        std::ofstream(path, std::ios::binary) << text;
    }
    static HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                           nullptr);
    }
    // A failed ASSERT here returns from Put alone, and the calling test goes on.
    static void Put(HANDLE file, const std::string& text)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        EXPECT_EQ(written, text.size());
    }

    std::string dir_;
};

TEST_F(DiskFileTest, DispositionsCreateOpenAndTruncateAsWindowsDoes)
{
    const std::string path = Path("f.txt");
    // One open attempt and what it must leave behind. The error is checked on success too:
    // CREATE_ALWAYS and OPEN_ALWAYS give a valid handle on an existing file and still report
    // ERROR_ALREADY_EXISTS.
    struct Case
    {
        const char* name;
        bool existsBefore;
        DWORD disposition;
        bool opens;
        DWORD error;
        const char* after; // nullptr: no file
    };
    const Case cases[] = {
        {"new on nothing", false, CREATE_NEW, true, ERROR_SUCCESS, ""},
        {"new on a file", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
        {"always on nothing", false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        {"always on a file", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {"existing on nothing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"existing on a file", true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
        {"open always on nothing", false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {"open always on a file", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
        {"truncate on a file", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {"truncate on nothing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        // Removes what the previous case left, so existsBefore alone decides the starting state.
        fs::remove(path);
        if (c.existsBefore) {
            Write(path, "old");
        }
        const HANDLE file = Open(path, GENERIC_WRITE, c.disposition);
        // Success must show ERROR_SUCCESS, so an open has to reset the last error: otherwise the
        // code from an earlier case would still stand here.
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.name;
        if (file != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK) << c.name;
            EXPECT_TRUE(CloseHandle(file)) << c.name;
        }
        // A failed CREATE_NEW must leave the old file and its text alone, and a failed open of
        // nothing must not create a file.
        EXPECT_EQ(fs::exists(path), c.after != nullptr) << c.name;
        if (c.after != nullptr) {
            EXPECT_EQ(Contents(path), c.after) << c.name;
        }
    }
}

TEST_F(DiskFileTest, WritesReadsSeeksAndCutsAtThePointer)
{
    const std::string path = Path("rw.txt");
    const HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Put(file, "0123456789");
    // Three bytes read from offset 4 are "456", which leaves the pointer at 7.
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_BEGIN), 4u);
    char buffer[16] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, buffer, 3, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "456");
    // The file has 10 bytes, so 2 back from its end is 8.
    EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_END), 8u);
    // Sixteen bytes are asked for and two remain; a short read succeeds and reports its count.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "89");
    // At the end a read moves nothing and succeeds.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
    // The pointer stands at 10, so going 20 back would land at -10, which is refused.
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(file, 3, nullptr, FILE_BEGIN), 3u);
    // Cuts the file to "012" and leaves the pointer at 3, so the next write lands directly behind
    // it.
    ASSERT_TRUE(SetEndOfFile(file));
    Put(file, "x");
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Contents(path), "012x");
}

TEST_F(DiskFileTest, AppendDataAloneWritesAtTheEnd)
{
    const std::string path = Path("log.txt");
    Write(path, "first ");
    // Append access without GENERIC_WRITE is what ties writes to the end of the file.
    const HANDLE file = Open(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The seek itself succeeds, but the write must not obey it. Both texts are 6 bytes long, so a
    // write at the start would leave just "second".
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
    Put(file, "second");
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Contents(path), "first second");
}

TEST_F(DiskFileTest, NoSymlinkFlagRefusesALinkThatIsOtherwiseFollowed)
{
    const std::string target = Path("target.txt");
    const std::string link = Path("link.txt");
    Write(target, "kept");
    fs::create_symlink(target, link);

    // OPEN_ALWAYS would otherwise open the target through the link; with the flag the open fails
    // and the target keeps its text.
    const HANDLE refused = Open(link, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | QEL_FILE_FLAG_NO_SYMLINK);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Contents(target), "kept");

    // Without the flag the link is followed and CREATE_ALWAYS empties the target, so nothing of
    // "kept" remains before the write.
    const HANDLE followed = Open(link, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    Put(followed, "through");
    EXPECT_TRUE(CloseHandle(followed));
    EXPECT_EQ(Contents(target), "through");

    // A plain file under the flag opens as usual.
    const HANDLE plain = Open(target, GENERIC_WRITE, OPEN_EXISTING, QEL_FILE_FLAG_NO_SYMLINK);
    EXPECT_NE(plain, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(plain));
}

TEST_F(DiskFileTest, OtherObjectsAreNoDiskFiles)
{
    const std::string path = Path("o.txt");
    const HANDLE file = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped = {};
    DWORD written = 0;
    // A disk file is written synchronously, so passing an OVERLAPPED is refused as a wrong
    // parameter.
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(file));
    // The value is used again after its close on purpose: a stale handle must be reported as
    // invalid by queries and changes alike.
    EXPECT_EQ(GetFileType(file), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEndOfFile(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // An open handle of another kind gets the same error as a closed one.
    EXPECT_FALSE(SetEndOfFile(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(DiskFileTest, WriteTimeIsTheModificationTimeSince1601)
{
    const std::string path = Path("t.txt");
    Write(path, "x");
    // 2001-09-09T01:46:40Z plus 0.5 s.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    HANDLE file = Open(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written{};
    FILETIME accessed{};
    // The creation time is not wanted, and a null pointer skips it.
    ASSERT_TRUE(GetFileTime(file, nullptr, &accessed, &written));
    const uint64_t ticks = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    // Unix seconds move to the 1601 epoch and become 100 ns units; the half second adds
    // 500,000,000 / 100 = 5,000,000.
    EXPECT_EQ(ticks, (1000000000ULL + 11644473600ULL) * 10000000ULL + 5000000ULL);
    // The cast keeps the low 32 bits, to match the one half that is compared.
    EXPECT_EQ(accessed.dwLowDateTime, DWORD((1000000000ULL + 11644473600ULL) * 10000000ULL));
    CloseHandle(file);
    EXPECT_FALSE(GetFileTime(INVALID_HANDLE_VALUE, nullptr, nullptr, &written));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DiskFileTest, CreateDirectoryMakesOneLevelAndRefusesAnExistingOne)
{
    const std::string path = Path("setup");
    ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_FALSE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The parent does not exist, and the call reports that as a missing path instead of creating
    // both levels.
    EXPECT_FALSE(CreateDirectoryA(Path("missing/inner").c_str(), nullptr)) << "one level only";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryA("", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace
