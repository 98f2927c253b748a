/*
 * Builds a small certificate authority by running the openssl command in a temporary folder, where
 * files named after each certificate carry the state from one step to the next. The constructor
 * makes the fixed set in dependency order, since an issuer's certificate and key must exist before
 * it signs. Issue adds further leaves on request through the same helper, TMaker, and the
 * destructor removes the folder. A step that fails in openssl throws, with the command and its
 * error text in the message.
 */
#include "support/TestPKI.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/ChildProcess.h"

namespace qzv::test {

namespace fs = std::filesystem;

namespace {

// Extensions of each kind of certificate, and what "openssl req" and
// "openssl ca" need to run.
const char* const KConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]

[root_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[localhost_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[other_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid

[notca_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1

[untrusted_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1

[ca]
default_ca = root_ca
[root_ca]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
)";

// Wraps the openssl steps, with file names relative to the folder: Key writes <name>.key, Request
// adds <name>.csr, and Sign turns that into <name>.pem. Each step reads what the one before it
// wrote.
class TMaker {
public:
    explicit TMaker(const std::string& AFolder) : FFolder(AFolder) {}

    void Run(std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), "openssl");
        // The shell receives the folder as $0 and the openssl command as "$@", so the arguments
        // reach openssl unchanged, with no quoting needed. Because of exec, openssl takes the
        // shell's place, and both the exit status and the kill at the time limit apply to openssl
        // itself.
        std::vector<std::string> LArgs = {"sh", "-c", "cd \"$0\" && exec \"$@\"", FFolder};
        LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
        TSubprocessResult R = RunSubprocess(LArgs, std::string(), 60000);
        // A run stopped at the 60 second limit has exit code -1 and so throws as well.
        if (R.ExitCode != 0) {
            std::string LLine;
            for (const std::string& A : AArgs) LLine += A + " ";
            throw std::runtime_error("making the test certificates failed: " + LLine + "\n" + R.Errors);
        }
    }

    // AKind "EC" (P-256) or "RSA:<bits>".
    void Key(const std::string& AName, const std::string& AKind = "EC") {
        // rfind from position 0 matches at the start only. "RSA:2048" passes "2048" on as the key
        // size; a kind without the prefix gets a P-256 key.
        if (AKind.rfind("RSA:", 0) == 0) {
            Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + AKind.substr(4), "-out",
                 AName + ".key"});
            return;
        }
        Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", AName + ".key"});
    }

    void Request(const std::string& AName, const std::string& ASubject, const std::string& AKind = "EC") {
        Key(AName, AKind);
        Run({"req", "-new", "-config", "pki.cnf", "-key", AName + ".key", "-subj", ASubject, "-out",
             AName + ".csr"});
    }

    // The extensions come from the section <AName>_ext of pki.cnf, so a name signed here needs
    // such a section in KConfig. The issuer's .pem and .key must already be in the folder.
    void Sign(const std::string& AName, const std::string& AIssuer, const std::string& ASerial, int ADays) {
        Run({"x509", "-req", "-in", AName + ".csr", "-CA", AIssuer + ".pem", "-CAkey", AIssuer + ".key",
             "-set_serial", ASerial, "-days", std::to_string(ADays), "-sha256", "-extfile", "pki.cnf",
             "-extensions", AName + "_ext", "-out", AName + ".pem"});
    }

    // Goes from key to certificate with no request file. Like Sign, it takes its extensions from
    // the section <AName>_ext.
    void SelfSigned(const std::string& AName, const std::string& ASubject, int ADays) {
        Key(AName);
        Run({"req", "-x509", "-new", "-config", "pki.cnf", "-key", AName + ".key", "-subj", ASubject, "-days",
             std::to_string(ADays), "-sha256", "-extensions", AName + "_ext", "-out", AName + ".pem"});
    }

    // PEM blocks may follow each other in one file, so joining the texts makes a chain. The order
    // of AParts is the order in the file, leaf first for a server's chain.
    void Concatenate(const std::string& ATarget, const std::vector<std::string>& AParts) {
        std::string LText;
        for (const std::string& P : AParts) LText += ReadTextFile(FFolder + "/" + P);
        WriteTextFile(FFolder + "/" + ATarget, LText);
    }

private:
    std::string FFolder;
};

}  // namespace

std::string ReadTextFile(const std::string& APath) {
    std::ifstream LFile(APath, std::ios::binary);
    std::ostringstream LText;
    // For a file that did not open no characters are inserted, so the result is an empty string.
    LText << LFile.rdbuf();
    return LText.str();
}

void WriteTextFile(const std::string& APath, const std::string& AText) {
    std::ofstream LFile(APath, std::ios::binary | std::ios::trunc);
    LFile << AText;
}

const TTestPKI& TTestPKI::Get() {
    // The language makes the first call build the object while other threads wait for it. If the
    // constructor throws, the next call tries again.
    static const TTestPKI LPKI;
    return LPKI;
}

TTestPKI::TTestPKI() {
    std::string LTemplate = (fs::temp_directory_path() / "qzv-pki-XXXXXX").string();
    std::vector<char> LName(LTemplate.begin(), LTemplate.end());
    LName.push_back('\0');
    // mkdtemp makes the folder readable by its owner only.
    if (!::mkdtemp(LName.data())) throw std::runtime_error("cannot make a folder for the test certificates");
    FFolder = LName.data();
    // These three files come before any openssl run: the requests and extensions read pki.cnf, and
    // "openssl ca" below needs the database and the number for its revocation list. The empty
    // database is why that list has no entries.
    WriteTextFile(File("pki.cnf"), KConfig);
    WriteTextFile(File("index.txt"), "");
    WriteTextFile(File("crlnumber"), "01\n");

    TMaker M(FFolder);
    M.SelfSigned("root", "/CN=qzv Test Root CA", 3650);
    M.Request("intermediate", "/CN=qzv Test Intermediate CA");
    M.Sign("intermediate", "root", "2", 3650);
    // Far enough ahead that the end of validity is written as GeneralizedTime.
    M.Request("localhost", "/CN=localhost");
    M.Sign("localhost", "intermediate", "0x01A2", 20000);
    M.Request("other", "/CN=other.test");
    M.Sign("other", "intermediate", "3", 365);
    M.Request("expired", "/CN=localhost");
    // Sign would look for a section expired_ext, which KConfig does not have, so the command is
    // spelled out with localhost_ext. The -1 days put the end of validity one day before the
    // signing.
    M.Run({"x509", "-req", "-in", "expired.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
           "-set_serial", "4", "-days", "-1", "-sha256", "-extfile", "pki.cnf", "-extensions", "localhost_ext",
           "-out", "expired.pem"});
    M.Request("client", "/CN=qzv Test Client");
    M.Sign("client", "intermediate", "5", 365);
    M.SelfSigned("untrusted", "/CN=localhost", 365);
    // Issued by a certificate that is no authority.
    M.Request("notca", "/CN=localhost");
    // The issuer here is the localhost leaf, whose extensions say CA:FALSE. openssl signs all the
    // same; it is left to a verifying peer to refuse the chain.
    M.Sign("notca", "localhost", "6", 365);
    // notca is not in this list because its chain has one more link; it is put together further
    // down.
    for (const char* L : {"localhost", "other", "expired", "client", "untrusted"}) {
        M.Concatenate(std::string(L) + "-chain.pem", {std::string(L) + ".pem", "intermediate.pem"});
    }
    // The "pass:" prefix tells openssl that the password itself follows.
    const std::string LPass = "pass:" + KeyPassword();
    M.Run({"pkey", "-in", "localhost.key", "-aes256", "-passout", LPass, "-out", "localhost-encrypted.key"});
    M.Run({"pkcs12", "-export", "-in", "localhost.pem", "-inkey", "localhost.key", "-certfile", "intermediate.pem",
           "-passout", LPass, "-out", "localhost.p12"});
    M.Run({"x509", "-in", "localhost.pem", "-outform", "DER", "-out", "localhost.der"});
    // Leaf, then its issuer, then the issuer's issuer, so that a peer lacks only the root.
    M.Concatenate("notca-chain.pem", {"notca.pem", "localhost.pem", "intermediate.pem"});
    M.Run({"pkcs12", "-export", "-in", "client.pem", "-inkey", "client.key", "-certfile", "intermediate.pem",
           "-passout", LPass, "-out", "client.p12"});
    M.Run({"pkcs12", "-export", "-in", "client.pem", "-inkey", "client.key", "-certfile", "intermediate.pem",
           "-passout", "pass:", "-out", "client-nopass.p12"});
    M.Run({"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out", "dhparams.pem"});
    // Reads the [ca] and [root_ca] sections of pki.cnf, whose file names are relative; Run's
    // change of folder is what makes them resolve.
    M.Run({"ca", "-gencrl", "-config", "pki.cnf", "-keyfile", "root.key", "-cert", "root.pem", "-out", "root.crl"});
    M.Concatenate("root-crl.pem", {"root.pem", "root.crl"});
}

TTestLeaf TTestPKI::Issue(const TTestLeafSpec& ASpec) const {
    // The lock and the serial are shared by all calls. Holding the lock throughout keeps two
    // threads that ask for the same name from writing the same files, and gives each certificate
    // its own number, the first being 101.
    static std::mutex LLock;
    static int LSerial = 100;
    std::lock_guard<std::mutex> LGuard(LLock);
    const TTestLeaf LLeaf = Leaf(ASpec.Name);
    std::error_code LError;
    // The name alone decides: a second call with the same Name but other fields gets the files of
    // the first. The chain file is the mark to test because it is written last, so an Issue that
    // threw midway is started over by the next call.
    if (fs::exists(LLeaf.Chain, LError)) return LLeaf;
    // Each leaf has its own extension file with the single section "ext", which leaves the shared
    // pki.cnf untouched.
    WriteTextFile(File(ASpec.Name + ".ext"), "[ext]\n" + ASpec.Extensions + "\n");
    TMaker M(FFolder);
    M.Request(ASpec.Name, ASpec.Subject, ASpec.Key);
    M.Run({"x509", "-req", "-in", ASpec.Name + ".csr", "-CA", ASpec.Issuer + ".pem", "-CAkey", ASpec.Issuer + ".key",
           "-set_serial", std::to_string(++LSerial), "-days", "365", "-" + ASpec.Digest, "-extfile",
           ASpec.Name + ".ext", "-extensions", "ext", "-out", ASpec.Name + ".pem"});
    // The issuer's own chain below the root: the intermediate alone, or
    // what an earlier Issue wrote.
    std::vector<std::string> LChain = {ASpec.Name + ".pem"};
    // For a leaf "a" issued by "sub", itself issued by the intermediate, the file holds a, sub and
    // the intermediate. Under "root" the leaf stands alone. An issuer from an earlier Issue must
    // have been made already, as its certificate, key and chain files are read here.
    if (ASpec.Issuer == "intermediate") LChain.push_back("intermediate.pem");
    else if (ASpec.Issuer != "root") LChain.push_back(ASpec.Issuer + "-chain.pem");
    M.Concatenate(ASpec.Name + "-chain.pem", LChain);
    return LLeaf;
}

TTestPKI::~TTestPKI() {
    // Taking an error code keeps a failed removal from throwing while the program is ending.
    std::error_code LError;
    fs::remove_all(FFolder, LError);
}

}  // namespace qzv::test
