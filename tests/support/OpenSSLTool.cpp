/*
 * Builds openssl command lines, runs them with the data on standard input and turns the printed
 * text back into values. Every call goes through Run, so a non-zero exit surfaces as an exception
 * carrying openssl's error text. DigestArgs and HexAfterEquals serve both the digest and the HMAC
 * call, which differ only in the added key options.
 */
#include "support/OpenSSLTool.h"

#include <stdexcept>

#include "support/HexBytes.h"
#include "support/ChildProcess.h"

namespace qzv::test {

namespace {

std::string Run(const std::vector<std::string>& AArgs, const std::vector<uint8_t>& AInput) {
    TSubprocessResult R = RunSubprocess(AArgs, std::string(AInput.begin(), AInput.end()));
    if (R.ExitCode != 0) throw std::runtime_error("openssl failed: " + R.Errors);
    return R.Output;
}

// "MD5(stdin)= 9e10..." -> the hex after "= ".
std::string HexAfterEquals(const std::string& AOutput) {
    size_t P = AOutput.rfind("= ");
    if (P == std::string::npos) throw std::runtime_error("unexpected openssl output: " + AOutput);
    std::string LHex = AOutput.substr(P + 2);
    while (!LHex.empty() && (LHex.back() == '\n' || LHex.back() == '\r')) LHex.pop_back();
    return LHex;
}

std::vector<std::string> DigestArgs(const std::string& AAlgorithm) {
    std::vector<std::string> LArgs = {"openssl", "dgst", "-" + AAlgorithm};
    if (AAlgorithm == "md4") {
        // MD4 lives in the legacy provider. Naming a provider keeps the default one from being
        // loaded by itself, so both are listed.
        LArgs.insert(LArgs.end(), {"-provider", "legacy", "-provider", "default"});
    }
    return LArgs;
}

}  // namespace

std::string OpenSSLDigestHex(const std::string& AAlgorithm, const std::vector<uint8_t>& AData) {
    return HexAfterEquals(Run(DigestArgs(AAlgorithm), AData));
}

std::string OpenSSLHMACHex(const std::string& AAlgorithm, const std::vector<uint8_t>& AKey,
                           const std::vector<uint8_t>& AData) {
    std::vector<std::string> LArgs = DigestArgs(AAlgorithm);
    // Hex carries any key byte, zero included, through the command line: {0x0b, 0x00} becomes
    // "hexkey:0b00".
    LArgs.insert(LArgs.end(), {"-mac", "HMAC", "-macopt", "hexkey:" + BytesToLowerHex(AKey)});
    return HexAfterEquals(Run(LArgs, AData));
}

std::string OpenSSLBase64Encode(const std::vector<uint8_t>& AData) {
    std::string LText = Run({"openssl", "base64", "-A"}, AData);
    while (!LText.empty() && (LText.back() == '\n' || LText.back() == '\r')) LText.pop_back();
    return LText;
}

std::vector<uint8_t> OpenSSLBase64Decode(const std::string& AText) {
    // Not trimmed, unlike the text results: a final line break here belongs to the decoded data.
    std::string LOut = Run({"openssl", "base64", "-d", "-A"}, std::vector<uint8_t>(AText.begin(), AText.end()));
    return std::vector<uint8_t>(LOut.begin(), LOut.end());
}

}  // namespace qzv::test
