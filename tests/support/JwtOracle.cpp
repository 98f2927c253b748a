/*
 * Runs openssl for fresh keys and python3 for key conversion and JSON Web Token work, as child
 * processes that get their data on standard input. The openssl commands go through OpenSSLText and
 * the Python scripts through RunPython, so these two decide what a failure is: a nonzero exit code
 * becomes a std::runtime_error with the tool's error output. The other functions build input, pick
 * a script or take results apart, and nothing is kept between calls.
 */
#include "support/JwtOracle.h"

#include <sstream>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv::test {

namespace {

const char* const KPython = "/usr/bin/python3";

// Jobs arrive as lines of tab-separated hex fields, so keys and tokens
// need no quoting; results go back one per line, hex as well.
const char* const KPyJWTScript = R"PY(
import sys, json, jwt
out = []
for line in sys.stdin.read().splitlines():
    op, alg, key, data = (bytes.fromhex(f).decode() for f in line.split("\t"))
    if op == "verify":
        try:
            jwt.decode(data, key, algorithms=[alg],
                       options={"verify_exp": False, "verify_nbf": False, "verify_iat": False,
                                "verify_aud": False, "verify_iss": False})
            res = "ok"
        except Exception as e:
            res = type(e).__name__
    else:
        res = jwt.encode(json.loads(data), key, algorithm=alg)
    out.append(res.encode().hex())
print("\n".join(out))
)PY";

}  // namespace

std::string OpenSSLText(const std::vector<std::string>& AArgs, const std::string& AInput) {
    std::vector<std::string> LArgs = {"openssl"};
    LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
    TSubprocessResult R = RunSubprocess(LArgs, AInput);
    if (R.ExitCode != 0) throw std::runtime_error("openssl failed: " + R.Errors);
    return R.Output;
}

// A "kty" other than "RSA" is handled as an elliptic curve key. A key the library rejects ends the
// script with an error, which RunPython raises here.
std::string PemFromJWK(const std::string& AJWK) {
    static const char* KScript = R"PY(
import sys, json
from jwt.algorithms import RSAAlgorithm, ECAlgorithm
from cryptography.hazmat.primitives import serialization as s
jwk = json.loads(sys.stdin.read())
key = (RSAAlgorithm if jwk["kty"] == "RSA" else ECAlgorithm).from_jwk(jwk)
if "d" in jwk:
    out = key.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption())
else:
    out = key.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo)
sys.stdout.write(out.decode())
)PY";
    return RunPython(KScript, AJWK);
}

// The script splits its input at white space into exactly two words, so neither argument may be
// empty or hold a space. Leading zeros in AHex do not matter: "0a" and "A" give the same key.
std::string ECPrivatePemFromScalar(const std::string& ACurve, const std::string& AHex) {
    static const char* KScript = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization as s
curve, scalar = sys.stdin.read().split()
c = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}[curve]
key = ec.derive_private_key(int(scalar, 16), c)
sys.stdout.write(key.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()).decode())
)PY";
    return RunPython(KScript, ACurve + " " + AHex);
}

TTestKeyPair MakeTestKeyPair(const std::string& AKind) {
    std::vector<std::string> LArgs = {"genpkey"};
    if (AKind.rfind("RSA:", 0) == 0) {
        // "RSA:2048" becomes the option rsa_keygen_bits:2048; substr(4) drops the prefix.
        LArgs.insert(LArgs.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + AKind.substr(4)});
    } else if (AKind.rfind("EC:", 0) == 0) {
        LArgs.insert(LArgs.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + AKind.substr(3)});
    } else {
        throw std::runtime_error("unknown key kind " + AKind);
    }
    TTestKeyPair LPair;
    LPair.Private = OpenSSLText(LArgs, "");
    // Derived from the private key just made, so the two halves belong together.
    LPair.Public = OpenSSLText({"pkey", "-pubout"}, LPair.Private);
    return LPair;
}

TTokenParts SplitToken(const std::string& AToken) {
    const size_t LDot1 = AToken.find('.'), LDot2 = AToken.rfind('.');
    // With a single dot both searches find the same place. For "a.b.c" they give 1 and 3, and so
    // "a", "b" and "c"; further dots would stay inside Payload.
    if (LDot1 == std::string::npos || LDot1 == LDot2) return {};
    return {AToken.substr(0, LDot1), AToken.substr(LDot1 + 1, LDot2 - LDot1 - 1), AToken.substr(LDot2 + 1)};
}

std::string RunPython(const std::string& AScript, const std::string& AInput) {
    TSubprocessResult R = RunSubprocess({KPython, "-c", AScript}, AInput, 120000);
    if (R.ExitCode != 0) throw std::runtime_error("python3 failed: " + R.Errors);
    return R.Output;
}

// Results match jobs by position. The script turns off the checks of times, audience and issuer,
// so an expired token can still give "ok". A failed verification is a result, but a failed signing
// ends the whole run with an exception.
std::vector<std::string> RunPyJWT(const std::vector<TPyJWTJob>& AJobs) {
    std::string LInput;
    for (const TPyJWTJob& J : AJobs)
        LInput += TextToLowerHex(J.Operation) + "\t" + TextToLowerHex(J.Algorithm) + "\t" + TextToLowerHex(J.Key) +
                  "\t" + TextToLowerHex(J.Data) + "\n";
    std::istringstream LOutput(RunPython(KPyJWTScript, LInput));
    std::vector<std::string> LResults;
    for (std::string LLine; std::getline(LOutput, LLine);) {
        // Without jobs the script still prints one line end; skipping the empty line keeps the
        // count at zero.
        if (!LLine.empty()) LResults.push_back(HexToText(LLine));
    }
    if (LResults.size() != AJobs.size()) throw std::runtime_error("PyJWT gave fewer results than jobs");
    return LResults;
}

}  // namespace qzv::test
