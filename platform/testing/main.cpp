// GoogleTest entry point shared by every test program: COM initialised on the main
// thread, sanitizer reports of the processes a test starts failing that test.
#include <com.h>

#include <gtest/gtest.h>

#include "testing/SanitizerReports.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::SanitizerReports::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = RUN_ALL_TESTS();
    CoUninitialize();
    if (!::testing::SanitizerReports::NoneLeft()) {
        result = 1;
    }
    return result;
}
