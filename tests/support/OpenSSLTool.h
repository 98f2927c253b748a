// The openssl command as an independent oracle for digests, HMACs and
// Base64. Each call raises std::runtime_error when the command fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::test {

// Lower-case hex digest of AData; AAlgorithm as "md5", "sha256"... ("md4"
// loads the legacy provider).
std::string OpenSSLDigestHex(const std::string& AAlgorithm, const std::vector<uint8_t>& AData);
// Lower-case hex HMAC of AData under AKey.
std::string OpenSSLHMACHex(const std::string& AAlgorithm, const std::vector<uint8_t>& AKey,
                           const std::vector<uint8_t>& AData);
// Base64 of AData on one line.
std::string OpenSSLBase64Encode(const std::vector<uint8_t>& AData);
std::vector<uint8_t> OpenSSLBase64Decode(const std::string& AText);

}  // namespace qzv::test
