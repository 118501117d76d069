/*
 * Pins the numeric values of the HRESULT codes and the helpers that test, build and split them.
 * The values are compared as unsigned bits, because an HRESULT is a signed number and failures are
 * negative.
 */
#include <com.h>

#include <gtest/gtest.h>

namespace
{

TEST(Hresult, CodesAndTests)
{
    const struct
    {
        HRESULT hr;
        uint32_t bits;
        bool failed;
    } cases[] = {
        {S_OK, 0, false},
        {S_FALSE, 1, false},
        {E_NOTIMPL, 0x80004001u, true},
        {E_NOINTERFACE, 0x80004002u, true},
        {E_POINTER, 0x80004003u, true},
        {E_ABORT, 0x80004004u, true},
        {E_FAIL, 0x80004005u, true},
        {E_UNEXPECTED, 0x8000FFFFu, true},
        {E_OUTOFMEMORY, 0x8007000Eu, true},
        {E_INVALIDARG, 0x80070057u, true},
        {REGDB_E_CLASSNOTREG, 0x80040154u, true},
        {CO_E_NOTINITIALIZED, 0x800401F0u, true},
        {MK_E_UNAVAILABLE, 0x800401E3u, true},
        {CO_E_CLASSSTRING, 0x800401F3u, true},
        {DISP_E_TYPEMISMATCH, 0x80020005u, true},
        {DISP_E_OVERFLOW, 0x8002000Au, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.hr), c.bits);
        // Failure depends on the top bit alone, so S_FALSE, with the value 1, still counts as
        // success.
        EXPECT_EQ(FAILED(c.hr), c.failed) << std::hex << c.bits;
        EXPECT_EQ(SUCCEEDED(c.hr), !c.failed) << std::hex << c.bits;
    }
}

TEST(Hresult, FromWin32)
{
    // A Win32 code goes into the low 16 bits under 0x8007: 10061 is 0x274D and gives 0x8007274D.
    // Zero stays success, and a value with the top bit set passes through unchanged.
    const struct
    {
        DWORD code;
        uint32_t bits;
    } cases[] = {
        {0, 0},
        {2, 0x80070002u},
        {14, 0x8007000Eu},
        {87, 0x80070057u},
        {10061, 0x8007274Du},
        {0x80004005u, 0x80004005u}, // already an HRESULT
    };
    for (const auto& c : cases) {
        const HRESULT hr = HRESULT_FROM_WIN32(c.code);
        EXPECT_EQ(static_cast<uint32_t>(hr), c.bits) << c.code;
    }
    EXPECT_EQ(HRESULT_FROM_WIN32(87), E_INVALIDARG);
    EXPECT_EQ(HRESULT_FROM_WIN32(14), E_OUTOFMEMORY);
    EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(10061)), 10061u);
    // The facility sits above the low 16 bits: 0x80070057 gives 7, and 0x8002000A gives 2.
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
    EXPECT_EQ(HRESULT_FACILITY(DISP_E_OVERFLOW), FACILITY_DISPATCH);
}

} // namespace
