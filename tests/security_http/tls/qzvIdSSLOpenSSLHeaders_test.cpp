/*
 * Tests the binding layer that loads the OpenSSL libraries at run time and looks up their
 * functions by name. A test picks an API level and perhaps a folder, asks for the library to be
 * loaded, then looks at which entries were bound or which names are reported missing. Level,
 * folder, handles and bindings are shared by the whole process, so tests unload before they change
 * the settings. Besides the system's 3.x files, links under older file names and a fake 1.0
 * library stand in for other generations. Later tests use the bound functions for errors,
 * contexts, memory BIOs and certificates.
 */
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "foundation/sockets/qzvIdStack.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/FakeTls10Library.h"
#include "support/HexBytes.h"
#include "support/ChildProcess.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;

// Where the system's library files are, found from the loaded library.
fs::path SystemLibraryFolder() {
    // Starts from nothing loaded, level 3.0 and no folder, so that the loader finds the system's
    // own files. These settings and the loaded library remain after the call, so a caller that
    // wants others must unload and set them again.
    UnloadTlsLibrary();
    SetTlsApiLevel(TlsApiLevel_3_0);
    StoreTlsLibraryFolder("");
    EXPECT_TRUE(EnsureTlsLibraryLoaded());
    std::ifstream LMaps("/proc/self/maps");
    std::string LLine;
    while (std::getline(LMaps, LLine)) {
        // The address, permission, offset, device and inode fields hold no slash, so the first one
        // on a line begins the mapped file's path.
        size_t P = LLine.find('/');
        if (P != std::string::npos && LLine.find("/libcrypto.so.3") != std::string::npos) {
            return fs::path(LLine.substr(P)).parent_path();
        }
    }
    ADD_FAILURE() << "libcrypto.so.3 is not mapped";
    return fs::path();
}

// A folder of links under the file names of another generation, all
// pointing at the system's 3.x files.
class TLinkFolder {
public:
    // Takes the name for each link; an empty name makes no link, which gives a folder with only
    // one of the two libraries. Finding the targets loads the system library and resets level and
    // folder, so tests unload and store their settings after building this object, not before.
    TLinkFolder(const std::string& ACryptoName, const std::string& ASslName) {
        fs::path LSystem = SystemLibraryFolder();
        static int LCount = 0;
        // Process id, counter and test name keep folders apart when test programs run at the same
        // time or one test makes several.
        FPath = fs::temp_directory_path() /
                ("qzv-tls-" + std::to_string(::getpid()) + "-" + std::to_string(++LCount) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have left a folder behind, and creating a link
        // fails where the name already exists.
        fs::remove_all(FPath);
        fs::create_directories(FPath);
        if (!ACryptoName.empty()) fs::create_symlink(LSystem / "libcrypto.so.3", FPath / ACryptoName);
        if (!ASslName.empty()) fs::create_symlink(LSystem / "libssl.so.3", FPath / ASslName);
    }
    ~TLinkFolder() { fs::remove_all(FPath); }
    std::string Path() const { return FPath.string(); }

private:
    fs::path FPath;
};

using BindingTest = test::TlsLibraryUnloadedTest;

//--- Loading the system's 3.x library -----------------------------------------------------

TEST_F(BindingTest, Generation3LoadsWithEveryRequiredEntryPoint) {
    EXPECT_EQ(TlsApiLevel(), TlsApiLevel_3_0);
    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    EXPECT_TRUE(TlsLibraryLoaded());
    EXPECT_EQ(MissingTlsFunctions(), "");
    EXPECT_NE(GetCryptoLibraryHandle(), nullptr);
    EXPECT_NE(GetSslLibraryHandle(), nullptr);
    EXPECT_GE(TlsLibraryVersionNumber(), 0x30000000u);
    EXPECT_EQ(TlsLibraryVersionText(), "");
    // The loop ends before the _1x HMAC names, which are expected to stay empty at this level, as
    // checked below.
    for (uint16_t I = 0; I < tfHMAC_Init_ex_1x; ++I) {
        auto F = static_cast<TTlsFunction>(I);
        // ERR_remove_state is required only where its newer form is absent.
        if (TlsFunctionRequiredAt(F, TlsApiLevel_3_0) && F != tfERR_remove_state) {
            EXPECT_TRUE(TlsFunctionBound(F)) << TlsFunctionName(F);
        }
    }
    // Looked up under the level's names: the 3.x forms and the stack prefix.
    EXPECT_TRUE(TlsFunctionBound(tfSSL_get1_peer_certificate));
    EXPECT_TRUE(TlsFunctionBound(tfEVP_MD_get_size));
    EXPECT_TRUE(TlsFunctionBound(tfsk_num));
    // The older name is not looked up when the newer one is there.
    EXPECT_FALSE(TlsFunctionBound(tfERR_remove_state));
    // Windows-only and never-exported names stay empty without failing.
    EXPECT_FALSE(TlsFunctionBound(tfRAND_screen));
    EXPECT_FALSE(TlsFunctionBound(tfRAND_event));
    EXPECT_FALSE(TlsFunctionBound(tfBIO_should_retry));
    EXPECT_TRUE(TlsFunctionBound(tfBIO_test_flags));
    // No SSLeay: the HMAC names go to the first set.
    EXPECT_TRUE(TlsFunctionBound(tfHMAC_Init_ex));
    EXPECT_FALSE(TlsFunctionBound(tfHMAC_Init_ex_1x));
    // A second call does not touch the libraries.
    win::HMODULE LCrypto = GetCryptoLibraryHandle();
    EXPECT_TRUE(EnsureTlsLibraryLoaded());
    EXPECT_EQ(GetCryptoLibraryHandle(), LCrypto);
}

TEST_F(BindingTest, MissingRequiredEntryPointFailsNamingIt) {
    {
        // Exports are hidden only while this table lives. The inner block ends before the second
        // attempt, which therefore sees the full libraries.
        win::TFakeModuleTable LTable;
        LTable.HideExport("libcrypto.so.3", "EVP_DigestInit_ex");
        LTable.HideExport("libssl.so.3", "SSL_CTX_new");
        EXPECT_FALSE(EnsureTlsLibraryLoaded());
        EXPECT_FALSE(TlsLibraryLoaded());
        // Names are joined by commas without spaces. The TLS library's name comes first although
        // it was hidden last, so the order is that of the binding and not of the calls above.
        EXPECT_EQ(MissingTlsFunctions(), "SSL_CTX_new,EVP_DigestInit_ex");
        // What was found is bound; the libraries stay loaded.
        EXPECT_TRUE(TlsFunctionBound(tfEVP_DigestUpdate));
        EXPECT_NE(GetCryptoLibraryHandle(), nullptr);
    }
    // The next attempt binds everything again.
    EXPECT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    EXPECT_EQ(MissingTlsFunctions(), "");
}

TEST_F(BindingTest, MissingOptionalEntryPointLeavesItEmpty) {
    win::TFakeModuleTable LTable;
    LTable.HideExport("libssl.so.3", "SSL_CTX_set_alpn_protos");
    LTable.HideExport("libcrypto.so.3", "EVP_md4");
    // Loading succeeds without an optional function, so code that uses one has to ask first
    // whether it is bound, as the MD4 probe does.
    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    EXPECT_FALSE(TlsFunctionBound(tfSSL_CTX_set_alpn_protos));
    EXPECT_FALSE(HasDigestMD4());
}

TEST_F(BindingTest, UnloadAndReload) {
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    EXPECT_NE(TlsInfoCallbackLock(), nullptr);
    UnloadTlsLibrary();
    EXPECT_FALSE(TlsLibraryLoaded());
    EXPECT_EQ(GetCryptoLibraryHandle(), nullptr);
    EXPECT_EQ(GetSslLibraryHandle(), nullptr);
    EXPECT_EQ(TlsInfoCallbackLock(), nullptr);
    EXPECT_EQ(TlsLibraryVersionNumber(), 0u);
    // No entry may keep an address into a library that has been unloaded, as calling it would jump
    // into unmapped memory. This loop covers the whole table, including the _1x names.
    for (uint16_t I = 0; I < tfTlsFunctionCount; ++I) EXPECT_FALSE(TlsFunctionBound(static_cast<TTlsFunction>(I)));
    EXPECT_FALSE(TIdHashSHA256::IsAvailable());

    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    // A known digest shows that the entries bound the second time can really be called, not just
    // that they are filled.
    EXPECT_EQ(TIdHashSHA256().HashStringAsHex("abc"),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

//--- Generations and folders --------------------------------------------------------------

TEST_F(BindingTest, FileNamesByGeneration) {
    EXPECT_EQ(CryptoLibraryFileName(TlsApiLevel_3_0), "libcrypto.so.3");
    EXPECT_EQ(SslLibraryFileName(TlsApiLevel_3_0), "libssl.so.3");
    EXPECT_EQ(CryptoLibraryFileName(TlsApiLevel_1_1), "libcrypto.so.1.1");
    EXPECT_EQ(SslLibraryFileName(TlsApiLevel_1_1), "libssl.so.1.1");
    EXPECT_EQ(CryptoLibraryFileName(TlsApiLevel_1_0), "libcrypto.so.1.0.0");
    EXPECT_EQ(SslLibraryFileName(TlsApiLevel_1_0), "libssl.so.1.0.0");
    // Any other level uses the 1.0 names.
    EXPECT_EQ(CryptoLibraryFileName(7), "libcrypto.so.1.0.0");
}

// This system has only the 3.x generation: choosing another fails and says
// what could not be loaded.
TEST_F(BindingTest, OlderGenerationsAreNotOnThisSystem) {
    SetTlsApiLevel(TlsApiLevel_1_1);
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    // The quotation marks are part of the text. The crypto library is tried first, so its name is
    // the one reported and the TLS library's does not appear.
    EXPECT_EQ(MissingTlsFunctions(), "\"Failed to load libcrypto.so.1.1.\"");
    SetTlsApiLevel(TlsApiLevel_1_0);
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    EXPECT_EQ(MissingTlsFunctions(), "\"Failed to load libcrypto.so.1.0.0.\"");
}

// A 3.x library under the 1.0 names lacks what 1.0 requires; under the 1.1
// names it lacks the names that 3.x replaced.
TEST_F(BindingTest, NewerLibraryUnderOlderGenerationsNamesWhatIsMissing) {
    TLinkFolder L10("libcrypto.so.1.0.0", "libssl.so.1.0.0");
    // Building the link folder has loaded the system library. Without unloading it, the next load
    // request would find a library in place and return at once, and the links would never be
    // tried.
    UnloadTlsLibrary();
    StoreTlsLibraryFolder(L10.Path());
    SetTlsApiLevel(TlsApiLevel_1_0);
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    String LMissing = MissingTlsFunctions();
    for (const char* N : {"SSL_library_init", "SSL_load_error_strings", "SSLeay", "HMAC_CTX_init", "EVP_MD_CTX_init"}) {
        EXPECT_NE(LMissing.find(N), String::npos) << N << " in " << LMissing;
    }
    // Stacks are looked up without the prefix at this level.
    EXPECT_NE(LMissing.find("sk_num"), String::npos);

    UnloadTlsLibrary();
    TLinkFolder L11("libcrypto.so.1.1", "libssl.so.1.1");
    UnloadTlsLibrary();
    StoreTlsLibraryFolder(L11.Path());
    SetTlsApiLevel(TlsApiLevel_1_1);
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    LMissing = MissingTlsFunctions();
    // The list shows the entry's own name, not the one looked up. A 3.x library does export
    // SSL_get1_peer_certificate; it is reported here because this level asks for the older form of
    // that name, which 3.x no longer has.
    for (const char* N : {"SSL_get1_peer_certificate", "EVP_MD_get_size", "EVP_CIPHER_flags"}) {
        EXPECT_NE(LMissing.find(N), String::npos) << N << " in " << LMissing;
    }
    // What 1.0 needed for its initialisation is not demanded at 1.1, and the stack functions are
    // found again because they are now looked up with the prefix.
    EXPECT_EQ(LMissing.find("SSL_library_init"), String::npos);
    EXPECT_EQ(LMissing.find("sk_num"), String::npos);
}

TEST_F(BindingTest, FolderGetsOneDelimiterAndIsSearchedAlone) {
    TLinkFolder LFolder("libcrypto.so.3", "libssl.so.3");
    UnloadTlsLibrary();
    StoreTlsLibraryFolder(LFolder.Path());
    // The delimiter is added when it is absent and not doubled when it is there, so both spellings
    // of a folder give the same file paths.
    EXPECT_EQ(TlsLibraryFolder(), LFolder.Path() + "/");
    StoreTlsLibraryFolder(LFolder.Path() + "/");
    EXPECT_EQ(TlsLibraryFolder(), LFolder.Path() + "/");
    EXPECT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    UnloadTlsLibrary();

    // Only the crypto library in the folder: the TLS library is not
    // looked for elsewhere.
    TLinkFolder LHalf("libcrypto.so.3", "");
    UnloadTlsLibrary();
    StoreTlsLibraryFolder(LHalf.Path());
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    // The crypto library was found in the folder, so the failure names the second file, with its
    // full path.
    EXPECT_EQ(MissingTlsFunctions(), "\"Failed to load " + LHalf.Path() + "/libssl.so.3.\"");

    // An empty folder must not get a delimiter: "/" would turn the system's search into a search
    // of the root folder.
    StoreTlsLibraryFolder("");
    EXPECT_EQ(TlsLibraryFolder(), "");
}

// A relative folder would be resolved against the current folder: refused.
TEST_F(BindingTest, RelativeFolderIsRefused) {
    StoreTlsLibraryFolder("lib");
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    // The text reads as it does for a file that can't be loaded, with the folder's delimiter
    // already added.
    EXPECT_EQ(MissingTlsFunctions(), "\"Failed to load lib/libcrypto.so.3.\"");
    EXPECT_EQ(GetCryptoLibraryHandle(), nullptr);
}

//--- Hooks and probes --------------------------------------------------------------------

TEST_F(BindingTest, EverythingAnswersFalseBeforeLoading) {
    // Probes are called here with nothing bound. Each has to look at its entry before calling it
    // and answer false, without loading the library on its own.
    EXPECT_FALSE(DigestLibraryReady());
    EXPECT_FALSE(HMACLibraryReady());
    for (auto H : {HasDigestMD4, HasDigestMD5, HasDigestSHA1, HasDigestSHA224, HasDigestSHA256, HasDigestSHA384,
                   HasDigestSHA512, HasHMACMD5, HasHMACSHA1, HasHMACSHA224, HasHMACSHA256, HasHMACSHA384,
                   HasHMACSHA512}) {
        EXPECT_FALSE(H());
    }
    EXPECT_FALSE(FipsModeActive());
    // Switching can't take effect without a library, and the result says so instead of raising.
    EXPECT_FALSE(SwitchFipsMode(true));
    for (auto P : {LibraryOffersSSLv2, LibraryOffersSSLv3, LibraryOffersTLSv1, LibraryOffersTLSv1_1,
                   LibraryOffersTLSv1_2, LibraryOffersTLSv1_3}) {
        EXPECT_FALSE(P());
    }
}

TEST_F(BindingTest, ProbesOfTheLoadedLibrary) {
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    EXPECT_TRUE(DigestLibraryReady());
    // No HMAC_CTX_init from 1.1 on: HMACs use the generic construction.
    EXPECT_FALSE(HMACLibraryReady());
    EXPECT_TRUE(HasDigestSHA224());
    EXPECT_FALSE(LibraryOffersSSLv2());
    EXPECT_FALSE(LibraryOffersSSLv3());
    EXPECT_TRUE(LibraryOffersTLSv1_2());
    EXPECT_TRUE(LibraryOffersTLSv1_3());
    EXPECT_FALSE(FipsModeActive());
}

//--- A library of the 1.0 generation ------------------------------------------------------

class Binding10Test : public ::testing::Test {
protected:
    // Level and folder are shared by the process, so both are set here and do not depend on which
    // test ran before.
    void SetUp() override {
        UnloadTlsLibrary();
        SetTlsApiLevel(TlsApiLevel_1_0);
        StoreTlsLibraryFolder("");
    }
    // Runs while the fake library member still exists, so unloading can call into it and release
    // its modules. The level goes back to 3.0 for the tests that follow.
    void TearDown() override {
        UnloadTlsLibrary();
        SetTlsApiLevel(TlsApiLevel_3_0);
    }
    // Being a member, it is built before SetUp and destroyed after TearDown, and so covers every
    // load and unload of a test.
    test::TFakeTls10Library FLibrary;
};

TEST_F(Binding10Test, LoadsInitialisesAndInstallsTheLockingCallback) {
    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    // The 1.0 generation has to be initialised by an explicit call, and loading makes it once.
    EXPECT_EQ(test::TFakeTls10Library::LibraryInitCalls, 1);
    EXPECT_EQ(TlsLockCount(), test::TFakeTls10Library::KLockCount);
    // Checked with an assertion that ends the test, because the pointer is called below.
    ASSERT_NE(test::TFakeTls10Library::LockingCallback, nullptr);
    EXPECT_EQ(TlsLibraryVersionNumber(), 0u);
    EXPECT_TRUE(HMACLibraryReady());
    // The reverse of the 3.x case: here the HMAC names fill the _1x entries and leave the first
    // set empty.
    EXPECT_TRUE(TlsFunctionBound(tfHMAC_Init_ex_1x));
    EXPECT_FALSE(TlsFunctionBound(tfHMAC_Init_ex));
    EXPECT_FALSE(LibraryOffersTLSv1_3());

    // The library takes and gives back its locks through the callback.
    test::TFakeTls10Library::LockingCallback(1, 3, "x.c", 1);
    // The same thread takes lock 3 a second time, which would hang if the locks were not
    // re-entrant. The first argument has its lowest bit set to lock and clear to unlock, so the
    // two calls with 0 balance the two with 1.
    test::TFakeTls10Library::LockingCallback(1, 3, "x.c", 1);
    test::TFakeTls10Library::LockingCallback(0, 3, "x.c", 1);
    test::TFakeTls10Library::LockingCallback(0, 3, "x.c", 1);
    // Valid lock numbers run from 0 to KLockCount - 1, so the count itself is the first one
    // refused.
    EXPECT_THROW(TlsLockingCallback(1, test::TFakeTls10Library::KLockCount, "x.c", 1), EAssertionFailed);

    UnloadTlsLibrary();
    // Unloading drops the lock table and gives back every use of the crypto module; a count left
    // above 0 would mean a load without its release.
    EXPECT_EQ(TlsLockCount(), 0);
    EXPECT_EQ(FLibrary.CryptoUseCount(), 0);
}

TEST_F(Binding10Test, FailingLibraryInitFailsWithoutMissingNames) {
    test::TFakeTls10Library::FailLibraryInit = true;
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    // Every name was bound and only the initialisation failed, so the missing list is empty. An
    // empty list is therefore no proof of success; the return value decides.
    EXPECT_EQ(MissingTlsFunctions(), "");
    test::TFakeTls10Library::FailLibraryInit = false;
    EXPECT_TRUE(EnsureTlsLibraryLoaded());
    // The failed attempt counts as well: one call then and one in the retry. A failure is not
    // remembered, so a later request starts over.
    EXPECT_EQ(test::TFakeTls10Library::LibraryInitCalls, 2);
}

TEST_F(Binding10Test, RequiredNameMissingAtThisLevel) {
    // This second fake leaves out one function and is the one the loader meets. It is destroyed
    // before the fixture's TearDown, so the test has to unload by itself at the end.
    test::TFakeTls10Library LOther("CRYPTO_num_locks");
    EXPECT_FALSE(EnsureTlsLibraryLoaded());
    EXPECT_EQ(MissingTlsFunctions(), "CRYPTO_num_locks");
    // Its modules go with it.
    UnloadTlsLibrary();
}

TEST_F(Binding10Test, ConcurrentFirstUsesLoadOnce) {
    std::vector<std::thread> LThreads;
    // Atomic because eight threads may add to it at the same time.
    std::atomic<int> LLoaded{0};
    for (int I = 0; I < 8; ++I) {
        LThreads.emplace_back([&LLoaded] {
            if (EnsureTlsLibraryLoaded()) ++LLoaded;
        });
    }
    for (std::thread& T : LThreads) T.join();
    // All eight threads must get true, so one that arrives during the load has to wait for its end
    // instead of seeing a half-filled table. One use of the module and one initialisation show
    // that a single thread did the work.
    EXPECT_EQ(LLoaded, 8);
    EXPECT_EQ(FLibrary.CryptoUseCount(), 1);
    EXPECT_EQ(test::TFakeTls10Library::LibraryInitCalls, 1);
}

TEST_F(Binding10Test, DigestFailuresRaiseAndReleaseTheContext) {
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    TIdHashSHA256 LHash;
    EXPECT_EQ(LHash.HashStringAsHex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    // The failure switches are static and outlive this call, so each is set back before the next
    // case; otherwise the final step would not be reached.
    test::TFakeTls10Library::FailDigestInit = true;
    try {
        LHash.HashStringAsHex("abc");
        FAIL() << "no exception";
    } catch (const EIdDigestInitEx& E) {
        // Only the start is compared, since the library's own error text may follow the line
        // break.
        EXPECT_EQ(String(E.what()).substr(0, 25), String(RSOSSLDigestInitEx) + "\r\n");
    }
    // The context is created before the step that fails, so it has to be freed on the way out
    // through the exception too.
    EXPECT_EQ(test::TFakeTls10Library::DigestContextsOpen, 0);
    test::TFakeTls10Library::FailDigestInit = false;

    test::TFakeTls10Library::FailDigestFinal = true;
    EXPECT_THROW(LHash.HashStringAsHex("abc"), EIdDigestFinalEx);
    EXPECT_EQ(test::TFakeTls10Library::DigestContextsOpen, 0);
}

//--- Errors ---------------------------------------------------------------------------------

using TlsErrorTest = test::TlsLibraryTest;

TEST_F(TlsErrorTest, ErrorCodesSplitByTheLoadedLayout) {
    // In the 3.x layout the library number starts at bit 23: 11 * 8388608 + 104 = 92274792. Split
    // the 1.0 way, at bit 24, the same code would give library 5, so the split must follow the
    // loaded version.
    PutX509Error(0, 104);
    uint32_t LCode = TlsGetError();
    EXPECT_EQ(ErrorLibraryOf(LCode), 11);
    EXPECT_EQ(ErrorReasonOf(LCode), 104);
    PutSSLError(0, 1042);
    LCode = TlsGetError();
    EXPECT_EQ(ErrorLibraryOf(LCode), 20);
    EXPECT_EQ(ErrorReasonOf(LCode), 1042);
    EXPECT_NE(TlsErrorText(LCode), "");
    // Reading takes the entry off the queue, so after both have been read the result is 0.
    EXPECT_EQ(TlsGetError(), 0u);
}

TEST_F(TlsErrorTest, SSLErrorCodesRaiseAsSpecified) {
    // 5 with an empty queue and return value 0: an unexpected EOF.
    try {
        EIdOpenSSLAPISSLError::RaiseExceptionCode(5, 0, "Error connecting with SSL.");
    } catch (const EIdOpenSSLAPISSLError& E) {
        EXPECT_STREQ(E.what(), "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
        EXPECT_EQ(E.ErrorCode(), 5);
        EXPECT_EQ(E.RetCode(), 0);
    }
    try {
        // With an empty message the line break is left out as well, and the reason stands alone.
        EIdOpenSSLAPISSLError::RaiseExceptionCode(5, 0, "");
    } catch (const EIdOpenSSLAPISSLError& E) {
        EXPECT_STREQ(E.what(), "EOF was observed that violates the protocol");
    }
    // -1: the system call's own error, as the socket stack raises it.
    TIdStack::IncUsage();
    EXPECT_THROW(EIdOpenSSLAPISSLError::RaiseExceptionCode(5, -1, "x"), EIdSocketError);
    TIdStack::DecUsage();
    // The socket error is raised the same way after the test has given back its use of the stack,
    // so callers need not hold one.
    EXPECT_THROW(EIdOpenSSLAPISSLError::RaiseExceptionCode(5, -1, "x"), EIdSocketError);
    // 1: the crypto queue's entry.
    PutSSLError(0, 1042);
    try {
        EIdOpenSSLAPISSLError::RaiseExceptionCode(1, -1, "Handshake");
    } catch (const EIdOSSLUnderlyingCryptoError& E) {
        EXPECT_EQ(String(E.what()).substr(0, 11), "Handshake\r\n");
        EXPECT_EQ(ErrorReasonOf(static_cast<uint32_t>(E.ErrorCode())), 1042);
    }
    // Anything else: the library's text for the code.
    try {
        EIdOpenSSLAPISSLError::RaiseExceptionCode(2, -1, "Read");
    } catch (const EIdOpenSSLAPISSLError& E) {
        // Here the number passed in is itself used to look up the text, with nothing taken from
        // the queue, and the exception keeps both that code and the return value.
        EXPECT_EQ(String(E.what()), "Read\r\n" + TlsErrorText(2));
        EXPECT_EQ(E.ErrorCode(), 2);
        EXPECT_EQ(E.RetCode(), -1);
    }
}

TEST_F(TlsErrorTest, CryptoErrorWithoutMessageIsTheLibraryText) {
    PutX509Error(0, 104);
    uint32_t LCode = 0;
    try {
        EIdDigestError::RaiseException("");
    } catch (const EIdDigestError& E) {
        // Raising has taken the code off the queue, so the exception is the only place left to get
        // it from. The expected text is built from that code.
        LCode = static_cast<uint32_t>(E.ErrorCode());
        EXPECT_EQ(String(E.what()), TlsErrorText(LCode));
    }
    EXPECT_EQ(ErrorReasonOf(LCode), 104);
}

//--- Control forms and field readers -------------------------------------------------------

using TlsFormsTest = test::TlsLibraryTest;

// Options set and cleared through the exported calls take effect (the
// control commands of the 1.0 era do nothing from 1.1 on).
TEST_F(TlsFormsTest, ContextOptionsTakeEffect) {
    constexpr uint64_t KNoTLSv1_2 = 0x08000000;
    // TlsFn gives the bound function for an entry and the second pair of brackets calls it; the
    // method is fetched first and handed to the context's constructor.
    PSSL_CTX LContext = TlsFn<tfSSL_CTX_new>()(TlsFn<tfTLS_method>()());
    ASSERT_NE(LContext, nullptr);
    // Both calls return the options after the change. Only the one bit is compared, because a new
    // context may already have others set.
    EXPECT_NE(SetContextOptions(LContext, KNoTLSv1_2) & KNoTLSv1_2, 0u);
    EXPECT_EQ(ClearContextOptions(LContext, KNoTLSv1_2) & KNoTLSv1_2, 0u);
    EXPECT_EQ(SetContextMinProtocol(LContext, 0x0303), 1);
    // The context belongs to the test, which has to free it before the library is unloaded.
    TlsFn<tfSSL_CTX_free>()(LContext);
}

TEST_F(TlsFormsTest, EmptyMemoryBioAsksForRetry) {
    PBIO LBio = TlsFn<tfBIO_new>()(TlsFn<tfBIO_s_mem>()());
    char LByte;
    // An empty memory BIO returns a value below 1, which alone looks like an error or the end of
    // the data. The retry flag tells the caller that more may still be written.
    EXPECT_LT(TlsFn<tfBIO_read>()(LBio, &LByte, 1), 1);
    EXPECT_TRUE(BioShouldRetry(LBio));
    TlsFn<tfBIO_write>()(LBio, "abc", 3);
    EXPECT_EQ(GetBioPending(LBio), 3);
    char* LData = nullptr;
    // Returns the length and sets the pointer to the BIO's own buffer. The bytes have no closing
    // zero, so the length is needed to copy them, and the pointer is of no use once the BIO has
    // been freed.
    EXPECT_EQ(GetMemoryBioData(LBio, LData), 3);
    EXPECT_EQ(String(LData, 3), "abc");
    TlsFn<tfBIO_free>()(LBio);
}

TEST_F(TlsFormsTest, CertificateFieldsOfARealCertificate) {
    // Without -nodes the command would ask for a pass phrase. The key is thrown away and the
    // certificate arrives on standard output as PEM text.
    test::TSubprocessResult R = test::RunSubprocess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=qzv.test", "-days", "2", "-keyout", "/dev/null"});
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // The BIO reads straight from the output's memory and makes no copy, so R must stay unchanged
    // until the BIO is freed.
    PBIO LBio = TlsFn<tfBIO_new_mem_buf>()(R.Output.data(), static_cast<int>(R.Output.size()));
    PX509 LCert = ReadPEMX509(LBio, nullptr, nullptr, nullptr);
    ASSERT_NE(LCert, nullptr);
    // The stored number counts from zero, so version 3 is held as 2.
    EXPECT_EQ(CertificateVersion(LCert), 2);  // version 3
    EXPECT_NE(CertificateSignatureKeyType(LCert), -1);
    uint16_t Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
    // Starting at 9 shows that the parser writes the zone: a certificate's time ends in Z and must
    // turn both into 0.
    int32_t ZH = 9, ZM = 9;
    ParseASN1UTCTime(CertificateNotBefore(LCert), Y, Mo, D, H, Mi, S, ZH, ZM);
    EXPECT_GE(Y, 2024);
    EXPECT_TRUE(Mo >= 1 && Mo <= 12);
    EXPECT_EQ(ZH, 0);
    EXPECT_EQ(ZM, 0);
    EXPECT_NE(CertificateNotAfter(LCert), nullptr);
    TlsFn<tfX509_free>()(LCert);
    TlsFn<tfBIO_free>()(LBio);
    EXPECT_THROW(CertificateVersion(nullptr), EAssertionFailed);
}

// One input and the expected parts. Where Set is false the numbers are not compared; the outputs
// have to keep what they held before.
struct TUTCTimeCase {
    const char* Text;
    bool Set;
    uint16_t Year, Month, Day, Hour, Min, Sec;
    int32_t ZoneHour, ZoneMin;
};

// Two-digit years from 50 up belong to the 1900s and lower ones to the 2000s, so 49 gives 2049 and
// 50 gives 1950. A minus sign applies to both zone parts: -08:15 gives -8 and -15. The last two
// texts are one digit short and have a letter among the seconds.
const TUTCTimeCase KUTCTimeCases[] = {
    {"490102030405Z", true, 2049, 1, 2, 3, 4, 5, 0, 0},
    {"500102030405Z", true, 1950, 1, 2, 3, 4, 5, 0, 0},
    {"991231235959Z", true, 1999, 12, 31, 23, 59, 59, 0, 0},
    {"000229120000+05:30", true, 2000, 2, 29, 12, 0, 0, 5, 30},
    {"240101000000-08:15", true, 2024, 1, 1, 0, 0, 0, -8, -15},
    // The zone is read as "+hh?mm"; anything shorter leaves it 0.
    {"240101000000+0530", true, 2024, 1, 1, 0, 0, 0, 0, 0},
    {"240101000000+05", true, 2024, 1, 1, 0, 0, 0, 0, 0},
    {"24010100000", false, 0, 0, 0, 0, 0, 0, 0, 0},
    {"2401010000a0Z", false, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(ParseASN1UTCTimeTest, Cases) {
    for (const TUTCTimeCase& C : KUTCTimeCases) {
        // 7 is the mark for an untouched output. It differs from the zone's 0, so a zone that was
        // written as 0 can be told from one that was skipped.
        uint16_t Y = 7, Mo = 7, D = 7, H = 7, Mi = 7, S = 7;
        int32_t ZH = 7, ZM = 7;
        ParseASN1UTCTime(String(C.Text), Y, Mo, D, H, Mi, S, ZH, ZM);
        if (C.Set) {
            EXPECT_EQ(std::tuple(Y, Mo, D, H, Mi, S, ZH, ZM),
                      std::tuple(C.Year, C.Month, C.Day, C.Hour, C.Min, C.Sec, C.ZoneHour, C.ZoneMin))
                << C.Text;
        } else {
            // A text that fails leaves all eight outputs alone, even when, as with the letter in
            // the seconds, the date before it could be read. The caller sees no error and has to
            // preset the values.
            EXPECT_EQ(std::tuple(Y, Mo, D, H, Mi, S, ZH, ZM), std::tuple(7, 7, 7, 7, 7, 7, 7, 7)) << C.Text;
        }
    }
}

}  // namespace
}  // namespace qzv
