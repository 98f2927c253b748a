/*
 * Points the process's certificate store folder at a temporary one and puts the old one back on
 * destruction. Add copies a file into a store below it, creating the store through Folder when
 * needed. The setting is shared by the whole process, so nested objects must end in reverse order.
 */
#include "support/CertificateStores.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "platform/win/Crypt32.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"

namespace qzv::test {

namespace fs = std::filesystem;

// The previous folder is read before the new one is set, and the stores are filled before anything
// can look them up there.
TCertificateStores::TCertificateStores(bool ATrustTestRoot)
    : FFolder("qzv-certstores"), FPrevious(win::CertificateStoreFolder()) {
    Folder("CurrentUser/MY");
    if (ATrustTestRoot) Add("CurrentUser/Root", TTestPKI::Get().Root(), "test-root.pem", false);
    win::SetCertificateStoreFolder(FFolder.Path().string());
}

TCertificateStores::~TCertificateStores() { win::SetCertificateStoreFolder(FPrevious); }

std::string TCertificateStores::Folder(const std::string& AStore) {
    const fs::path LFolder = FFolder.Path() / AStore;
    fs::create_directories(LFolder);
    return LFolder.string();
}

std::string TCertificateStores::Add(const std::string& AStore, const std::string& AFile, const std::string& AName,
                                    bool AOwnerOnly) {
    const fs::path LTarget = fs::path(Folder(AStore)) / (AName.empty() ? fs::path(AFile).filename().string() : AName);
    fs::copy_file(AFile, LTarget, fs::copy_options::overwrite_existing);
    fs::permissions(LTarget, AOwnerOnly ? fs::perms::owner_read | fs::perms::owner_write
                                        : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    return LTarget.string();
}

std::string CertificateThumbprint(const std::string& APemFile) {
    TSubprocessResult R = RunSubprocess({"openssl", "x509", "-in", APemFile, "-noout", "-fingerprint", "-sha1"});
    if (R.ExitCode != 0) throw std::runtime_error("openssl x509 failed: " + R.Errors);
    // "SHA1 Fingerprint=AB:CD:..."
    std::string LHex;
    // Cutting at the equals sign matters, because the A and the 1 of "SHA1" would pass as hex
    // digits. Colons and the line end are dropped, so "AB:CD" becomes "ABCD".
    for (char C : R.Output.substr(R.Output.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(C))) LHex += static_cast<char>(std::toupper(C));
    return LHex;
}

}  // namespace qzv::test
