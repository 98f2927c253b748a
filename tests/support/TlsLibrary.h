// Loading and unloading the OpenSSL binding around a test.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace qzv::test
