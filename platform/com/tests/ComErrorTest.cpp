/*
 * Checks what a _com_error reports: its code, a system message derived from that code, and an
 * optional description held in a shared ComErrorInfo. The tests cover errors without a
 * description, errors built from text, and copies that outlive the original exception.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

TEST(ComError, ErrorMessageIsTheSystemTextOrUnknown)
{
    // A code with no known text is shown as eight uppercase hex digits with leading zeros, so
    // 0xABC reads 0x00000ABC.
    const struct
    {
        HRESULT hr;
        const char* message;
    } cases[] = {
        {S_OK, "The operation completed successfully."},
        {E_FAIL, "Unspecified error"},
        {E_NOINTERFACE, "No such interface supported"},
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
        {DISP_E_TYPEMISMATCH, "Type mismatch."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {HRESULT_FROM_WIN32(5), "Access is denied."},
        {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {HRESULT_FROM_WIN32(10061), "Unknown error 0x8007274D"},
        {static_cast<HRESULT>(0x80041234u), "Unknown error 0x80041234"},
        {0x00000ABC, "Unknown error 0x00000ABC"},
    };
    for (const auto& c : cases) {
        const _com_error e(c.hr);
        EXPECT_EQ(e.Error(), c.hr);
        EXPECT_STREQ(e.ErrorMessage(), c.message);
        EXPECT_EQ(e.ErrorInfo(), nullptr);
        // Without error information the description is an empty string, not null, so callers can
        // print it directly.
        EXPECT_STREQ(e.Description(), "");
    }
}

TEST(ComError, CarriesTheDescriptionOfItsErrorInformation)
{
    const _com_error e(E_FAIL, "Meter 4 did not answer");
    ASSERT_NE(e.ErrorInfo(), nullptr);
    EXPECT_STREQ(e.Description(), "Meter 4 did not answer");
    EXPECT_EQ(SysStringLen(e.ErrorInfo()->Description()), 22u);
    EXPECT_STREQ(e.ErrorMessage(), "Unspecified error");

    // The cast selects the text constructor; the bare nullptr below must compile as well and give
    // the same result.
    const _com_error none(E_FAIL, static_cast<const char*>(nullptr));
    EXPECT_EQ(none.ErrorInfo(), nullptr);
    EXPECT_STREQ(none.Description(), "");
    const _com_error alsoNone(E_FAIL, nullptr);
    EXPECT_EQ(alsoNone.ErrorInfo(), nullptr);

    // Empty text differs from null text: an information object exists, and its description is
    // empty.
    const _com_error empty(E_FAIL, "");
    ASSERT_NE(empty.ErrorInfo(), nullptr);
    EXPECT_STREQ(empty.Description(), "");
}

TEST(ComError, CopiesShareTheErrorInformation)
{
    auto info = std::make_shared<const ComErrorInfo>("shared");
    _com_error caught(S_OK);
    try {
        throw _com_error(E_ABORT, info);
    } catch (const _com_error& e) {
        caught = e;
    }
    // Drops the test's own reference after the thrown object is gone, so the description now
    // survives only through the copy in caught.
    info.reset();
    EXPECT_EQ(caught.Error(), E_ABORT);
    EXPECT_STREQ(caught.ErrorMessage(), "Operation aborted");
    ASSERT_NE(caught.ErrorInfo(), nullptr);
    EXPECT_STREQ(caught.Description(), "shared");
}

} // namespace
