// A stand-in for a 1.0-generation OpenSSL library set, installed in the
// module table under the 1.0 file names. Its digest and HMAC calls forward
// to the system's 3.x library, so results are real; the set-up, locking and
// version calls are recorded; single calls can be made to fail.
#pragma once

#include <atomic>
#include <string>

#include "platform/win/Windows.h"

namespace qzv::test {

class TFakeTls10Library {
public:
    // Every name a 1.0 library must export, plus the optional ones the
    // digest and HMAC paths use; AOmit is left out.
    explicit TFakeTls10Library(const std::string& AOmit = std::string());
    ~TFakeTls10Library();
    TFakeTls10Library(const TFakeTls10Library&) = delete;
    TFakeTls10Library& operator=(const TFakeTls10Library&) = delete;

    int32_t CryptoUseCount() const;

    // What the library saw.
    static std::atomic<int> LibraryInitCalls;
    static std::atomic<int> DigestContextsOpen;
    static std::atomic<int> HMACContextsOpen;
    static void (*LockingCallback)(int, int, const char*, int);
    // Calls that return failure.
    static std::atomic<bool> FailDigestInit;
    static std::atomic<bool> FailDigestFinal;
    static std::atomic<bool> FailHMACFinal;
    static std::atomic<bool> FailLibraryInit;
    // The number CRYPTO_num_locks reports.
    static constexpr int KLockCount = 5;

private:
    win::TFakeModuleTable FTable;
};

}  // namespace qzv::test
