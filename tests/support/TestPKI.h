// A certificate authority of the tests' own, made with the openssl command
// in a private temporary folder the first time a test asks for it, and
// removed when the test program ends. Nothing here trusts the system's
// store: a peer is trusted only through Root().
//
//   root          "qzv Test Root CA" (self-signed; UTCTime validity)
//   intermediate  "qzv Test Intermediate CA", signed by the root
//   localhost     DNS:localhost, IP:127.0.0.1, IP:::1, signed by the
//                 intermediate; valid past 2050 (GeneralizedTime), serial 01:a2
//   other         DNS:other.test only, signed by the intermediate
//   expired       the localhost names, expired a day ago
//   client        "qzv Test Client" for client authentication
//   untrusted     the localhost names, self-signed (no path to the root)
//   notca         the localhost names, issued by the localhost leaf (which
//                 is no authority); its chain file holds that leaf too
//
// Every leaf has a key file (EC P-256, PEM), a file with the certificate
// alone and a chain file (leaf then intermediate).
#pragma once

#include <string>

namespace qzv::test {

struct TTestLeaf {
    std::string Cert;   // the certificate alone
    std::string Chain;  // the certificate, then the intermediate
    std::string Key;    // its private key, unencrypted
};

// A certificate of the authority's beyond the fixed set, for tests of
// certificate policy: made on first asking and kept for the process.
struct TTestLeafSpec {
    std::string Name;  // its files: <Name>.pem, <Name>-chain.pem, <Name>.key
    std::string Subject = "/CN=localhost";
    // Its extension lines ("keyUsage = critical, digitalSignature", ...).
    std::string Extensions;
    std::string Key = "EC";         // "EC" (P-256) or "RSA:<bits>"
    std::string Digest = "sha256";  // what its issuer signs it with
    // "root", "intermediate", or the Name of an earlier Issue (an authority).
    std::string Issuer = "intermediate";
};

class TTestPKI {
public:
    // Made once per process; raises std::runtime_error when openssl fails.
    static const TTestPKI& Get();

    const std::string& Folder() const { return FFolder; }
    std::string Root() const { return File("root.pem"); }
    std::string RootKey() const { return File("root.key"); }
    std::string Intermediate() const { return File("intermediate.pem"); }
    // The root, then a revocation list it issued (no entries).
    std::string RootWithCRL() const { return File("root-crl.pem"); }
    TTestLeaf Localhost() const { return Leaf("localhost"); }
    TTestLeaf Other() const { return Leaf("other"); }
    TTestLeaf Expired() const { return Leaf("expired"); }
    TTestLeaf Client() const { return Leaf("client"); }
    TTestLeaf Untrusted() const { return Leaf("untrusted"); }
    TTestLeaf NotCA() const { return Leaf("notca"); }
    // The localhost key encrypted (AES-256) under KeyPassword().
    std::string LocalhostEncryptedKey() const { return File("localhost-encrypted.key"); }
    // The localhost certificate and key in PKCS#12 form under KeyPassword().
    std::string LocalhostPKCS12() const { return File("localhost.p12"); }
    // The client certificate, its key and the intermediate in PKCS#12 form,
    // under KeyPassword() and under an empty password.
    std::string ClientPKCS12() const { return File("client.p12"); }
    std::string ClientPKCS12NoPassword() const { return File("client-nopass.p12"); }
    // The localhost certificate in DER form.
    std::string LocalhostDER() const { return File("localhost.der"); }
    // Diffie-Hellman parameters (the ffdhe2048 group), PEM.
    std::string DHParams() const { return File("dhparams.pem"); }
    static std::string KeyPassword() { return "qzv-secret"; }
    // The certificate ASpec describes; its chain file holds it and its
    // issuers below the root. Raises std::runtime_error when openssl fails.
    TTestLeaf Issue(const TTestLeafSpec& ASpec) const;

    std::string File(const std::string& AName) const { return FFolder + "/" + AName; }

private:
    TTestPKI();
    ~TTestPKI();
    TTestLeaf Leaf(const std::string& AName) const {
        return {File(AName + ".pem"), File(AName + "-chain.pem"), File(AName + ".key")};
    }

    std::string FFolder;
};

// The text of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& APath);
// Writes AText to APath (replacing it).
void WriteTextFile(const std::string& APath, const std::string& AText);

}  // namespace qzv::test
