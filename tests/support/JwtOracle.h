// Keys made at test time by the openssl command, and PyJWT (Debian's
// python3-jwt with python3-cryptography, run by /usr/bin/python3) as an
// independent signer and verifier of JSON Web Tokens. Each call raises
// std::runtime_error when a tool fails.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace qzv::test {

// PEM texts of one key pair: the private key as PKCS#8 ("PRIVATE KEY") and
// the public key as SubjectPublicKeyInfo ("PUBLIC KEY").
struct TTestKeyPair {
    std::string Private;
    std::string Public;
};

// "RSA:<bits>" or "EC:<curve>" ("EC:P-256", "EC:P-384", "EC:P-521").
TTestKeyPair MakeTestKeyPair(const std::string& AKind);
// A JSON Web Key (RFC 7517) as PEM: the private key (PKCS#8) when the key
// holds "d", else the public key (SubjectPublicKeyInfo).
std::string PemFromJWK(const std::string& AJWK);
// The PKCS#8 PEM of the EC private key with scalar AHex (hex) on ACurve
// ("P-256", "P-384", "P-521").
std::string ECPrivatePemFromScalar(const std::string& ACurve, const std::string& AHex);
// openssl with AArgs (after "openssl") on AInput; its standard output.
std::string OpenSSLText(const std::vector<std::string>& AArgs, const std::string& AInput);

struct TPyJWTJob {
    // "verify": Data is a token, Result "ok" or the exception's class name.
    // "sign": Data is the payload's JSON text, Result the token.
    std::string Operation;
    std::string Algorithm;
    std::string Key;
    std::string Data;
};

// The three segments of a compact token (empty when it has no two dots).
struct TTokenParts {
    std::string Header, Payload, Signature;
};
TTokenParts SplitToken(const std::string& AToken);

// The message of what AAction raises, or "no exception".
template <class F>
std::string MessageOf(F AAction) {
    try {
        AAction();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "no exception";
}

// All jobs in one run of the interpreter; one result per job.
std::vector<std::string> RunPyJWT(const std::vector<TPyJWTJob>& AJobs);
// One Python script run by /usr/bin/python3 with AInput on standard input:
// its standard output.
std::string RunPython(const std::string& AScript, const std::string& AInput = std::string());

}  // namespace qzv::test
