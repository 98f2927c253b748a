// Loading and unloading the OpenSSL binding around a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/FakeTls10Library.h"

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

// Loaded at generation 1.0 from the stand-in library, which lacks the
// functions only the later generations have.
class FakeTls10LibraryTest : public TlsLibraryUnloadedTest {
protected:
    void SetUp() override;
    TFakeTls10Library FLibrary;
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
