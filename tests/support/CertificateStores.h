// A folder of certificate stores for a test, made the process's store
// folder while it lives: the test root in the current user's "Root", an
// empty personal store ("MY"); Add puts more in.
#pragma once

#include <string>

#include "support/TempFolder.h"

namespace qzv::test {

class TCertificateStores {
public:
    // With ATrustTestRoot the test root goes into CurrentUser/Root.
    explicit TCertificateStores(bool ATrustTestRoot = true);
    TCertificateStores(const TCertificateStores&) = delete;
    TCertificateStores& operator=(const TCertificateStores&) = delete;
    ~TCertificateStores();

    // Copies a file into a store ("CurrentUser/MY") under AName (its own
    // name when empty); AOwnerOnly makes it readable by its owner alone.
    std::string Add(const std::string& AStore, const std::string& AFile, const std::string& AName = std::string(),
                    bool AOwnerOnly = true);
    // Makes a store folder ("LocalMachine/CA").
    std::string Folder(const std::string& AStore);
    const TTempFolder& Root() const { return FFolder; }

private:
    TTempFolder FFolder;
    std::string FPrevious;
};

// The SHA-1 thumbprint of a PEM certificate, 40 upper-case hex digits.
std::string CertificateThumbprint(const std::string& APemFile);

}  // namespace qzv::test
