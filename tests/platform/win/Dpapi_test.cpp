/*
 * Checks data protection with a key kept in a file: data goes through Protect into a blob of
 * nonce, ciphertext and tag, and Unprotect brings it back. The first protection makes the key
 * file, while unprotecting needs one that is already there. The path of that file is shared by the
 * whole process, so the fixture points it into a temporary folder for each test. Failures are told
 * apart by the last error, which has to be read before another call.
 */
#include "platform/win/Dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace qzv::win {
namespace {

using TBlob = std::vector<BYTE>;

// Calls through DATA_BLOBs; the last error tells why nothing came.
bool Protect(const TBlob& AData, TBlob& AOut, const TBlob* AEntropy = nullptr, DWORD AFlags = 0) {
    // DATA_BLOB has no const form, so the cast is needed to pass input that is only read.
    DATA_BLOB LIn{static_cast<DWORD>(AData.size()), const_cast<BYTE*>(AData.data())};
    DATA_BLOB LEntropy{AEntropy ? static_cast<DWORD>(AEntropy->size()) : 0,
                       AEntropy ? const_cast<BYTE*>(AEntropy->data()) : nullptr};
    DATA_BLOB LOut;
    // On failure AOut is left as it was, which the tests of changed blobs rely on.
    if (!CryptProtectData(&LIn, u"description", AEntropy ? &LEntropy : nullptr, nullptr, nullptr, AFlags, &LOut))
        return false;
    AOut.assign(LOut.pbData, LOut.pbData + LOut.cbData);
    // The output was allocated by the call and belongs to the caller, so it is copied first and
    // then freed.
    LocalFree(LOut.pbData);
    return true;
}

bool Unprotect(const TBlob& ABlob, TBlob& AOut, const TBlob* AEntropy = nullptr) {
    DATA_BLOB LIn{static_cast<DWORD>(ABlob.size()), const_cast<BYTE*>(ABlob.data())};
    DATA_BLOB LEntropy{AEntropy ? static_cast<DWORD>(AEntropy->size()) : 0,
                       AEntropy ? const_cast<BYTE*>(AEntropy->data()) : nullptr};
    DATA_BLOB LOut;
    // Starts as an address that is not null, so the check below proves that the call itself set it
    // to null. The description given to Protect does not come back.
    LPWSTR LDescr = reinterpret_cast<LPWSTR>(&LOut);
    if (!CryptUnprotectData(&LIn, &LDescr, AEntropy ? &LEntropy : nullptr, nullptr, nullptr, 0, &LOut)) return false;
    EXPECT_EQ(LDescr, nullptr);
    AOut.assign(LOut.pbData, LOut.pbData + LOut.cbData);
    LocalFree(LOut.pbData);
    return true;
}

TBlob Bytes(const std::string& AText) { return TBlob(AText.begin(), AText.end()); }

mode_t ModeOf(const std::string& APath) {
    struct stat LStat {};
    // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file type. A missing file gives 0, which matches none of the expected modes.
    return ::stat(APath.c_str(), &LStat) == 0 ? (LStat.st_mode & 07777) : 0;
}

// The key file lies two folders deep in a place that starts empty, so the first protection has to
// make the folders too. The path is set before each test and reset after it, or later tests in the
// process would keep using a deleted folder.
class DataProtection : public ::testing::Test {
protected:
    void SetUp() override { SetDataProtectionKeyFile(KeyFile()); }
    void TearDown() override { SetDataProtectionKeyFile(""); }
    std::string KeyFile() const { return FFolder.File("config/qzv/dpapi.key"); }

    test::TTempFolder FFolder{"qzv-dpapi"};
};

//--- Round trips ------------------------------------------------------------------

TEST_F(DataProtection, TheFirstProtectionMakesAPrivateKeyFile) {
    // The file must not exist yet, so that the modes checked below are those given when it was
    // made.
    ASSERT_FALSE(std::filesystem::exists(KeyFile()));
    TBlob LBlob;
    ASSERT_TRUE(Protect(Bytes("sk-secret"), LBlob)) << GetLastError();
    EXPECT_EQ(std::filesystem::file_size(KeyFile()), KDataProtectionKeySize);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);
    EXPECT_EQ(ModeOf(FFolder.File("config/qzv")), 0700u);
    EXPECT_EQ(ModeOf(FFolder.File("config")), 0700u);
    // Nothing of the temporary name is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder.File("config/qzv")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(DataProtection, RoundTrips) {
    // No data at all, a single byte, text with characters of several bytes, and a long block.
    const TBlob KCases[] = {Bytes(""), Bytes("k"), Bytes("sk-\xC3\xB1\xE2\x82\xAC key"), TBlob(100000, 0xA5)};
    for (const TBlob& LData : KCases) {
        TBlob LBlob, LBack;
        ASSERT_TRUE(Protect(LData, LBlob)) << GetLastError();
        // The ciphertext is as long as the data, so a blob grows by a fixed amount: 12 bytes of
        // nonce and 16 of tag make 29 out of the single byte "k".
        EXPECT_EQ(LBlob.size(), KDataProtectionNonceSize + LData.size() + KDataProtectionTagSize);
        ASSERT_TRUE(Unprotect(LBlob, LBack)) << GetLastError();
        EXPECT_EQ(LBack, LData);
    }
}

TEST_F(DataProtection, EachProtectionTakesAFreshNonce) {
    TBlob A, B, LBack;
    ASSERT_TRUE(Protect(Bytes("same"), A));
    ASSERT_TRUE(Protect(Bytes("same"), B));
    EXPECT_NE(A, B);
    // The blobs could differ for another reason, so the nonces are compared on their own. Using
    // one nonce twice with the same key would break AES-GCM.
    EXPECT_NE(TBlob(A.begin(), A.begin() + KDataProtectionNonceSize),
              TBlob(B.begin(), B.begin() + KDataProtectionNonceSize));
    ASSERT_TRUE(Unprotect(B, LBack));
    EXPECT_EQ(LBack, Bytes("same"));
}

// Python's AES-GCM reads our blobs with the key file, and we read its.
TEST_F(DataProtection, AgreesWithAnIndependentAesGcm) {
    TBlob LBlob;
    const TBlob LEntropy = Bytes("entropy");
    ASSERT_TRUE(Protect(Bytes("from us"), LBlob, &LEntropy));
    // Takes the key file and our blob in hex. It prints the decrypted text on the first line and
    // its own blob, also in hex, on the second. The first 12 bytes are the nonce, the tag stays
    // attached to the ciphertext, and the entropy goes in as associated data; both sides have to
    // agree on all three.
    const char* KScript =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key = open(sys.argv[1], 'rb').read()\n"
        "blob = bytes.fromhex(sys.argv[2])\n"
        "print(AESGCM(key).decrypt(blob[:12], blob[12:], b'entropy').decode())\n"
        "nonce = bytes(range(12))\n"
        "print((nonce + AESGCM(key).encrypt(nonce, b'from python', b'entropy')).hex())\n";
    // Needs Python with its cryptography package. If either is missing, the exit code check below
    // fails and shows the error output.
    const test::TSubprocessResult R =
        test::RunSubprocess({"/usr/bin/python3", "-c", KScript, KeyFile(), test::BytesToLowerHex(LBlob)});
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    const size_t LBreak = R.Output.find('\n');
    ASSERT_NE(LBreak, std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.substr(0, LBreak), "from us");
    // The second line without its line break: from just after the first break up to the next one.
    const TBlob LTheirs = test::HexToBytes(R.Output.substr(LBreak + 1, R.Output.find('\n', LBreak + 1) - LBreak - 1));
    TBlob LBack;
    ASSERT_TRUE(Unprotect(LTheirs, LBack, &LEntropy)) << GetLastError();
    EXPECT_EQ(LBack, Bytes("from python"));
}

//--- What does not decrypt ------------------------------------------------------------

TEST_F(DataProtection, ChangedOrForeignBlobsDoNotDecrypt) {
    TBlob LBlob;
    ASSERT_TRUE(Protect(Bytes("the key"), LBlob));
    struct TCase {
        const char* Name;
        // Takes the blob by value, so each change works on a copy and the next case starts from
        // the intact blob.
        std::function<TBlob(TBlob)> Change;
    };
    const TCase KCases[] = {
        {"nonce", [](TBlob B) { B[0] ^= 1; return B; }},
        {"ciphertext", [](TBlob B) { B[KDataProtectionNonceSize] ^= 0x80; return B; }},
        {"tag", [](TBlob B) { B.back() ^= 1; return B; }},
        {"cut short by a byte", [](TBlob B) { B.pop_back(); return B; }},
        {"a byte more", [](TBlob B) { B.push_back(0); return B; }},
        {"shorter than nonce and tag", [](TBlob B) { B.resize(27); return B; }},
        {"empty", [](TBlob) { return TBlob(); }},
    };
    for (const TCase& C : KCases) {
        // Filled beforehand, so that a failed call that wrote anything to the output would be
        // noticed.
        TBlob LOut = Bytes("untouched");
        SetLastError(0);
        EXPECT_FALSE(Unprotect(C.Change(LBlob), LOut)) << C.Name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << C.Name;
        EXPECT_EQ(LOut, Bytes("untouched")) << C.Name;
    }
}

TEST_F(DataProtection, TheEntropyMustBeGivenAgain) {
    TBlob LBlob, LOut;
    const TBlob LEntropy = Bytes("salt"), LOther = Bytes("pepper");
    ASSERT_TRUE(Protect(Bytes("value"), LBlob, &LEntropy));
    // The entropy is not stored in the blob. Leaving it out and giving another one fail alike,
    // with the error of a damaged blob.
    EXPECT_FALSE(Unprotect(LBlob, LOut));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_FALSE(Unprotect(LBlob, LOut, &LOther));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    ASSERT_TRUE(Unprotect(LBlob, LOut, &LEntropy));
    EXPECT_EQ(LOut, Bytes("value"));
}

TEST_F(DataProtection, AnotherUsersKeyDoesNotDecrypt) {
    TBlob LBlob, LOut;
    ASSERT_TRUE(Protect(Bytes("value"), LBlob));
    SetDataProtectionKeyFile(FFolder.File("other/dpapi.key"));
    TBlob LOtherBlob;
    // Makes the second key file. Without it the next call would fail because the file is missing,
    // and would not show that the wrong key is refused.
    ASSERT_TRUE(Protect(Bytes("x"), LOtherBlob));
    EXPECT_FALSE(Unprotect(LBlob, LOut));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(DataProtection, WithoutAKeyFileNothingDecryptsAndNoneIsMade) {
    TBlob LOut;
    // 40 bytes are more than the 28 of nonce and tag, so the blob is not turned down for its
    // length and the missing key decides.
    EXPECT_FALSE(Unprotect(TBlob(40, 1), LOut));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

//--- Key files that are not the user's own ------------------------------------------

TEST_F(DataProtection, KeyFilesOthersCouldReadOrThatAreNoKeyAreRefused) {
    TBlob LBlob;
    ASSERT_TRUE(Protect(Bytes("value"), LBlob));
    const std::string LSaved = FFolder.File("saved.key");
    // A good copy of the key, from which each case below is set up again.
    std::filesystem::copy_file(KeyFile(), LSaved);
    struct TCase {
        const char* Name;
        std::function<void()> Make;
        DWORD Error;
    };
    const TCase KCases[] = {
        {"group readable", [&] { ::chmod(KeyFile().c_str(), 0640); }, ERROR_ACCESS_DENIED},
        {"world readable", [&] { ::chmod(KeyFile().c_str(), 0604); }, ERROR_ACCESS_DENIED},
        {"a link", [&] {
             std::filesystem::remove(KeyFile());
             // The link leads to the right key, so it is refused for being a link and not for what
             // it holds.
             std::filesystem::create_symlink(LSaved, KeyFile());
         },
         ERROR_ACCESS_DENIED},
        {"too short", [&] { std::filesystem::resize_file(KeyFile(), 31); }, ERROR_INVALID_DATA},
        {"a folder", [&] {
             std::filesystem::remove(KeyFile());
             std::filesystem::create_directory(KeyFile());
         },
         ERROR_ACCESS_DENIED},
    };
    for (const TCase& C : KCases) {
        // The case before may have left a link or a folder here. remove_all handles both, and
        // takes away the link itself, not the saved key it points to.
        std::filesystem::remove_all(KeyFile());
        // Each case starts from the right key with the right mode, so what Make changes is the
        // only reason for the refusal.
        std::filesystem::copy_file(LSaved, KeyFile());
        ::chmod(KeyFile().c_str(), 0600);
        C.Make();
        TBlob LOut, LNew;
        EXPECT_FALSE(Unprotect(LBlob, LOut)) << C.Name;
        EXPECT_EQ(GetLastError(), C.Error) << C.Name;
        // Protecting does not replace the file either.
        EXPECT_FALSE(Protect(Bytes("new"), LNew)) << C.Name;
        EXPECT_EQ(GetLastError(), C.Error) << C.Name;
    }
}

//--- Where the key lives -----------------------------------------------------------

TEST_F(DataProtection, TheUsersOwnKeyFileIsInTheConfigurationFolder) {
    // Takes back the path set by the fixture, so that the environment decides where the key file
    // is.
    SetDataProtectionKeyFile("");
    {
        // Set only within this block; the old value is back before the next case sets its own.
        test::TScopedEnv LXdg("XDG_CONFIG_HOME", FFolder.File("xdg").c_str());
        EXPECT_EQ(DataProtectionKeyFile(), FFolder.File("xdg") + "/qzv/dpapi.key");
        TBlob LBlob;
        ASSERT_TRUE(Protect(Bytes("value"), LBlob));
        EXPECT_TRUE(std::filesystem::exists(FFolder.File("xdg/qzv/dpapi.key")));
    }
    test::TScopedEnv LHome("HOME", FFolder.File("home").c_str());
    // A relative folder is ignored, as the base directory rules say.
    test::TScopedEnv LRelative("XDG_CONFIG_HOME", "relative/config");
    // With the relative folder ignored, the path falls back to .config under HOME.
    EXPECT_EQ(DataProtectionKeyFile(), FFolder.File("home") + "/.config/qzv/dpapi.key");
}

//--- Calls that cannot work ------------------------------------------------------------

TEST_F(DataProtection, BadArguments) {
    TBlob LOut;
    // A flag that is not supported is refused rather than ignored, while the one that forbids a
    // user interface is accepted below.
    EXPECT_FALSE(Protect(Bytes("x"), LOut, nullptr, 0x4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Protect(Bytes("x"), LOut, nullptr, CRYPTPROTECT_UI_FORBIDDEN));
    DATA_BLOB LOutBlob;
    EXPECT_EQ(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &LOutBlob), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A size of 4 with no data behind it has to be caught before anything is read through the
    // pointer.
    DATA_BLOB LIn{4, nullptr};
    EXPECT_EQ(CryptUnprotectData(&LIn, nullptr, nullptr, nullptr, nullptr, 0, &LOutBlob), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST_F(DataProtection, WithoutTheCryptoLibraryNothingIsProtected) {
    TBlob LBlob, LOut;
    // Made while the library can still be loaded, so that Unprotect below has a good blob and can
    // fail only for the missing library.
    ASSERT_TRUE(Protect(Bytes("value"), LBlob));
    {
        // The table hides the module only while it lives. The block ends it before the next one is
        // made, so the two cases do not mix.
        TFakeModuleTable LTable;
        LTable.HideModule("libcrypto.so.3");
        EXPECT_FALSE(Protect(Bytes("value"), LOut));
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_FALSE(Unprotect(LBlob, LOut));
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    TFakeModuleTable LTable;
    // The library loads this time but one function is missing from it, which gives an error of its
    // own.
    LTable.HideExport("libcrypto.so.3", "EVP_aes_256_gcm");
    EXPECT_FALSE(Protect(Bytes("value"), LOut));
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

}  // namespace
}  // namespace qzv::win
