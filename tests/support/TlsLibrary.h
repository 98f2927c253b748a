// Loading and unloading the OpenSSL binding around a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qzv::test {

// Loads generation 3.x from the system before each test and unloads it
// after, so every test starts from the same state.
class TlsLibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Unloaded before and after each test.
class TlsLibraryUnloadedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Run with the library unloaded (false: the own code) and loaded (true).
class TlsLibraryPathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override;
    void TearDown() override;
};

// "Native" and "LibraryLoaded" as test names.
std::string TlsPathName(const ::testing::TestParamInfo<bool>& AInfo);

}  // namespace qzv::test
