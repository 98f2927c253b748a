/*
 * Carries out the NTLM handshake: a negotiate message, the server's challenge, and an answer
 * computed from the password. DecideNext moves the step, and Authentication produces the message
 * for it, type 1 at step 1 and type 3 at step 2. The type 3 path decodes the challenge line, reads
 * the server's nonce and target information from it, and feeds them to the v1 or v2 response
 * functions. The host name is fetched at step 1 and reused at step 2, so the steps must run in
 * order on one object. DES comes from the loaded TLS library.
 */
#include "security_http/auth/qzvIdAuthenticationNTLM.h"

#include <array>
#include <chrono>

#include "foundation/text/qzvIdGlobalProtocols.h"
#include "platform/win/Bcrypt.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/digest/qzvIdHMAC.h"
#include "security_http/digest/qzvIdHashMessageDigest.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// The closing zero byte is part of the signature and is compared too.
constexpr uint8_t KSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// The fixed part with the (zero) version field: peers refuse shorter
// negotiate messages.
constexpr size_t KType1HeaderSize = 40;
// Reaches to the end of the target information buffer, which occupies bytes 40 to 47.
constexpr size_t KType2HeaderSize = 48;
// Twelve bytes of signature and type, six security buffers of 8 bytes, and the flags at 60.
constexpr size_t KType3HeaderSize = 64;
constexpr uint16_t KAvEOL = 0;
constexpr uint16_t KAvTimestamp = 7;
// The constant the LM hash encrypts.
constexpr uint8_t KLMMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
constexpr int KDESEncrypt = 1;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t KFileTimeOfUnixEpoch = 116444736000000000ULL;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// HMAC-MD5 over the library's HMAC where it has one, else over our MD5.
class TIdHMACMD5 : public TIdHMAC {
public:
    // HMAC-MD5 gives a 16-byte digest and works on 64-byte blocks.
    TIdHMACMD5() : TIdHMAC(16, 64, "MD5") {
        if (!IsLibraryHMACAvailable()) SetHashObject(new TIdHashMessageDigest5());
    }
    static bool IsLibraryHMACAvailable() { return HMACLibraryReady() && HasHMACMD5(); }

protected:
    TIdHash* CreateHashObject() override { return new TIdHashMessageDigest5(); }
    bool LibraryHMACAvailable() override { return IsLibraryHMACAvailable(); }
    TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes& AKey) override { return NewHMACMD5(AKey); }
};

TIdBytes HMACMD5(const TIdBytes& AKey, const TIdBytes& AData) {
    TIdHMACMD5 LHMAC;
    LHMAC.SetKey(AKey);
    return LHMAC.HashValue(AData);
}

// NTLM fields are little-endian whatever the host.
void PutLE16(TIdBytes& A, size_t AAt, uint16_t AValue) {
    PutWordIntoBytes(ToLittleEndianWord(AValue), A, static_cast<int32_t>(AAt));
}

void PutLE32(TIdBytes& A, size_t AAt, uint32_t AValue) {
    PutCardinalIntoBytes(ToLittleEndianCardinal(AValue), A, static_cast<int32_t>(AAt));
}

uint16_t LE16(const TIdBytes& A, size_t AAt) { return ToLittleEndianWord(IdBytesToWord(A, static_cast<int32_t>(AAt))); }

uint32_t LE32(const TIdBytes& A, size_t AAt) {
    return ToLittleEndianCardinal(IdBytesToCardinal(A, static_cast<int32_t>(AAt)));
}

// GCC 12 at -O3 sees a copy past the end in libstdc++'s vector insert, a
// false positive of its own: the vector has grown to hold it.
QZV_GCC_WARNING_OFF("-Warray-bounds")
QZV_GCC_WARNING_OFF("-Wstringop-overread")
void Append(TIdBytes& ADest, const TIdBytes& APart) { ADest.insert(ADest.end(), APart.begin(), APart.end()); }

// A security buffer (length, maximum length, offset) at AAt.
void PutSecurityBuffer(TIdBytes& A, size_t AAt, size_t ALength, size_t AOffset) {
    PutLE16(A, AAt, static_cast<uint16_t>(ALength));
    // The maximum length equals the length, as the payload has no spare room.
    PutLE16(A, AAt + 2, static_cast<uint16_t>(ALength));
    PutLE32(A, AAt + 4, static_cast<uint32_t>(AOffset));
}
QZV_GCC_WARNING_ON
QZV_GCC_WARNING_ON

TIdBytes MessageHeader(size_t ASize, uint32_t AType) {
    // Bytes 0 to 7 take the signature and 8 to 11 the type. The rest stays zero until the caller
    // fills its fields.
    TIdBytes LHeader(ASize, 0);
    std::copy(std::begin(KSignature), std::end(KSignature), LHeader.begin());
    PutLE32(LHeader, 8, AType);
    return LHeader;
}

// Writes the low byte of each unit first, so A becomes 41 00; a character outside the basic plane
// takes two units and four bytes.
TIdBytes Utf16LE(const String& AText) {
    const UTF16String LUnits = Utf8ToUtf16(AText);
    TIdBytes LBytes;
    LBytes.reserve(LUnits.size() * 2);
    for (char16_t U : LUnits) {
        LBytes.push_back(static_cast<uint8_t>(U));
        LBytes.push_back(static_cast<uint8_t>(U >> 8));
    }
    return LBytes;
}

TIdBytes AsciiBytes(const String& AText) { return TIdBytes(AText.begin(), AText.end()); }

TIdBytes SecureRandom(size_t ACount) {
    TIdBytes LBytes(ACount);
    // A failure raises instead of returning the zero-filled buffer, which would make a predictable
    // challenge.
    if (win::BCryptGenRandom(nullptr, LBytes.data(), static_cast<win::ULONG>(ACount),
                             win::BCRYPT_USE_SYSTEM_PREFERRED_RNG) != win::STATUS_SUCCESS)
        throw EIdException(RSHMACRandomSourceFailed);
    return LBytes;
}

// DES-encrypts 8 bytes with the key made from 7 (odd parity added).
void DESEncrypt(const uint8_t* AKey7, const uint8_t* AIn, uint8_t* AOut) {
    auto* LSetParity = TlsFn<tfDES_set_odd_parity>();
    auto* LSetKey = TlsFn<tfDES_set_key>();
    auto* LEncrypt = TlsFn<tfDES_ecb_encrypt>();
    if (!LSetParity || !LSetKey || !LEncrypt) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
    uint8_t LKey[8];
    LKey[0] = AKey7[0];
    // Spreads 56 key bits over eight bytes, seven in the high bits of each, leaving the lowest bit
    // for parity. With the first two key bytes 01 and 80, LKey[1] is 80 | 40 = C0.
    for (int I = 1; I < 7; ++I) LKey[I] = static_cast<uint8_t>(AKey7[I - 1] << (8 - I) | AKey7[I] >> I);
    LKey[7] = static_cast<uint8_t>(AKey7[6] << 1);
    LSetParity(&LKey);
    // Room for the library's key schedule: 16 rounds of 8 bytes.
    alignas(16) uint8_t LSchedule[128];
    LSetKey(&LKey, LSchedule);
    uint8_t LIn[8], LOut[8];
    std::copy(AIn, AIn + 8, LIn);
    LEncrypt(&LIn, &LOut, LSchedule, KDESEncrypt);
    std::copy(LOut, LOut + 8, AOut);
}

// Registers "NTLM" at start-up and removes it at shut-down (nothing is
// left to remove when the SSPI scheme took the name).
struct TNTLMStartUp {
    TNTLMStartUp() {
        RegisterAuthSchemeAtStartUp("NTLM", TIdAuthenticationClass::Of<TIdNTLMAuthentication>(),
                                    AuthStartUpRankNTLM);
    }
    ~TNTLMStartUp() {
        // The name may by now belong to another class, whose registration must stay.
        if (FindAuthScheme("NTLM") == TIdAuthenticationClass::Of<TIdNTLMAuthentication>()) UnregisterAuthScheme("NTLM");
    }
} GNTLMStartUp;

}  // namespace

//--- Messages ----------------------------------------------------------------------

TIdBytes BuildNTLMType1Message(const String& ADomain, const String& AHost) {
    const TIdBytes LDomain = AsciiBytes(UpperCase(ADomain));
    const TIdBytes LHost = AsciiBytes(UpperCase(AHost));
    TIdBytes LMessage = MessageHeader(KType1HeaderSize, 1);
    PutLE32(LMessage, 12, NTLMType1Flags);
    PutSecurityBuffer(LMessage, 16, LDomain.size(), KType1HeaderSize);
    PutSecurityBuffer(LMessage, 24, LHost.size(), KType1HeaderSize + LDomain.size());
    Append(LMessage, LDomain);
    Append(LMessage, LHost);
    return LMessage;
}

TIdNTLMType2Info ReadNTLMType2Message(const TIdBytes& AMessage) {
    // The header as one piece: a shorter message fails the copy's check.
    TIdBytes LHeader(KType2HeaderSize);
    CopyIdBytes(AMessage, 0, LHeader, 0, static_cast<int32_t>(KType2HeaderSize));
    if (!std::equal(std::begin(KSignature), std::end(KSignature), LHeader.begin()))
        throw EIdException(RSNTLMChallengeNotNTLMSSP);
    if (LE32(LHeader, 8) != 2) throw EIdException(RSNTLMChallengeNotType2);
    TIdNTLMType2Info LInfo;
    // The server's 8-byte nonce, which every response below is computed over.
    LInfo.ServerChallenge.assign(LHeader.begin() + 24, LHeader.begin() + 32);
    LInfo.Flags = LE32(LHeader, 20);
    // Without the flag the fields are not meant to be read.
    if (!(LInfo.Flags & NTLMSSP_NEGOTIATE_TARGET_INFO)) return LInfo;
    const size_t LLength = LE16(LHeader, 40);
    const size_t LOffset = LE32(LHeader, 44);
    // Testing the offset first keeps the subtraction from wrapping: offset 100 in a 90-byte
    // message is refused before 90 - 100 is evaluated. Offset and length come from the peer and
    // must lie inside the message.
    if (LOffset > AMessage.size() || LLength > AMessage.size() - LOffset) throw EIdException(RSNTLMTargetInfoOutside);
    LInfo.TargetInfo.assign(AMessage.begin() + static_cast<ptrdiff_t>(LOffset),
                            AMessage.begin() + static_cast<ptrdiff_t>(LOffset + LLength));
    // A list of pairs, each a 2-byte id, a 2-byte length and the value. TargetInfo keeps the full
    // bytes, since the v2 blob has to repeat them; the loop only looks for the timestamp.
    const TIdBytes& T = LInfo.TargetInfo;
    size_t P = 0;
    while (P < T.size()) {
        if (T.size() - P < 4) throw EIdException(RSNTLMTargetInfoMalformed);
        const uint16_t LId = LE16(T, P);
        const size_t LValueLength = LE16(T, P + 2);
        // The check above guarantees the four header bytes, so this subtraction cannot wrap
        // either.
        if (T.size() - P - 4 < LValueLength) throw EIdException(RSNTLMTargetInfoMalformed);
        // The end marker stops the walk whatever follows it; a list without one ends when P
        // reaches the size exactly.
        if (LId == KAvEOL) break;
        if (LId == KAvTimestamp && LValueLength == 8) {
            LInfo.HasTimestamp = true;
            // The low half is stored first.
            LInfo.Timestamp = uint64_t(LE32(T, P + 4)) | uint64_t(LE32(T, P + 8)) << 32;
        }
        // Always advances by at least 4, so the loop ends even when values are empty. A timestamp
        // pair takes 12 bytes.
        P += 4 + LValueLength;
    }
    return LInfo;
}

TIdBytes BuildNTLMType3Message(const TIdBytes& ALMResponse, const TIdBytes& ANTResponse, const String& ADomain,
                               const String& AUser, const String& AHost) {
    const TIdBytes LDomain = Utf16LE(UpperCase(ADomain));
    const TIdBytes LUser = Utf16LE(AUser);
    const TIdBytes LHost = Utf16LE(UpperCase(AHost));
    TIdBytes LMessage = MessageHeader(KType3HeaderSize, 3);
    // LOffset runs through the payload while LField runs through the header, at 12, 20, 28, 36 and
    // 44. With two 24-byte responses the domain starts at 64 + 48 = 112.
    size_t LOffset = KType3HeaderSize;
    size_t LField = 12;
    for (const TIdBytes* LPart : {&ALMResponse, &ANTResponse, &LDomain, &LUser, &LHost}) {
        PutSecurityBuffer(LMessage, LField, LPart->size(), LOffset);
        LField += 8;
        LOffset += LPart->size();
    }
    // The session key buffer is empty and points at the end of the payload.
    PutSecurityBuffer(LMessage, 52, 0, LOffset);
    PutLE32(LMessage, 60, NTLMType3Flags);
    // Must list the parts in the same order as the loop above, or the offsets written there would
    // point at the wrong data.
    for (const TIdBytes* LPart : {&ALMResponse, &ANTResponse, &LDomain, &LUser, &LHost}) Append(LMessage, *LPart);
    return LMessage;
}

//--- Responses ---------------------------------------------------------------------

TIdBytes NTLMNTOWFv1(const String& APassword) {
    CheckMD4Permitted();
    TIdHashMessageDigest4 LMD4;
    // The 16-byte hash is used directly as key material by v1 and as the HMAC key for v2.
    return LMD4.HashBytes(Utf16LE(APassword));
}

TIdBytes NTLMLMOWFv1(const String& APassword) {
    TIdBytes LPassword = TextToIdBytes(UpperCase(APassword), IdTextEncodingOSDefault());
    // Pads or cuts to 14 bytes, so that each half is one 7-byte DES key; of a 20-byte password
    // only the first 14 bytes count.
    LPassword.resize(14, 0);
    TIdBytes LHash(16);
    DESEncrypt(LPassword.data(), KLMMagic, LHash.data());
    DESEncrypt(LPassword.data() + 7, KLMMagic, LHash.data() + 8);
    return LHash;
}

TIdBytes NTLMv1Response(const TIdBytes& AHash, const TIdBytes& AChallenge) {
    TIdBytes LKeys = AHash;
    // Extends the 16-byte hash to three 7-byte keys; the third holds its last two bytes and five
    // zeros. Each key encrypts the same challenge into 8 of the 24 response bytes.
    LKeys.resize(21, 0);
    TIdBytes LChallenge = AChallenge;
    // DESEncrypt reads 8 bytes without checking, so the size is fixed here.
    LChallenge.resize(8, 0);
    TIdBytes LResponse(24);
    for (int I = 0; I < 3; ++I) DESEncrypt(LKeys.data() + 7 * I, LChallenge.data(), LResponse.data() + 8 * I);
    return LResponse;
}

TIdBytes NTLMNTOWFv2(const String& APassword, const String& AUser, const String& ADomain) {
    // Only the user name is upper-cased here. The domain goes in as given, so the caller must pass
    // it in the same form as the message carries it.
    return HMACMD5(NTLMNTOWFv1(APassword), Utf16LE(AnsiUpperCase(AUser) + ADomain));
}

TIdBytes NTLMv2Blob(uint64_t ATimestamp, const TIdBytes& AClientChallenge, const TIdBytes& ATargetInfo) {
    // The fixed part: versions at 0 and 1, the time at 8, the client challenge at 16 and zeros
    // elsewhere. The target information follows, then four more zero bytes.
    TIdBytes LBlob(28, 0);
    LBlob[0] = 1;  // response version
    LBlob[1] = 1;  // highest version understood
    PutLE32(LBlob, 8, static_cast<uint32_t>(ATimestamp));
    PutLE32(LBlob, 12, static_cast<uint32_t>(ATimestamp >> 32));
    std::copy_n(AClientChallenge.begin(), std::min<size_t>(8, AClientChallenge.size()), LBlob.begin() + 16);
    Append(LBlob, ATargetInfo);
    LBlob.resize(LBlob.size() + 4, 0);
    return LBlob;
}

TIdBytes NTLMv2Response(const TIdBytes& AKey, const TIdBytes& AServerChallenge, const TIdBytes& ABlob) {
    TIdBytes LData = AServerChallenge;
    Append(LData, ABlob);
    TIdBytes LResponse = HMACMD5(AKey, LData);
    // The blob is sent after the 16-byte HMAC because the server needs its time and client
    // challenge to repeat the computation.
    Append(LResponse, ABlob);
    return LResponse;
}

TIdBytes NTLMLMv2Response(const TIdBytes& AKey, const TIdBytes& AServerChallenge, const TIdBytes& AClientChallenge) {
    TIdBytes LData = AServerChallenge;
    Append(LData, AClientChallenge);
    TIdBytes LResponse = HMACMD5(AKey, LData);
    // Gives 16 + 8 = 24 bytes, the same length as a v1 response.
    Append(LResponse, AClientChallenge);
    return LResponse;
}

//--- TIdNTLMAuthentication ---------------------------------------------------------

TIdNTLMAuthentication::TIdNTLMAuthentication() {
    // Raises at creation when the library cannot be loaded, before any message has been sent.
    if (!EnsureTlsLibraryLoaded()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

void TIdNTLMAuthentication::SetUsername(const String& AValue) {
    // An unchanged name leaves the domain and user parts as they are.
    if (AValue == Username()) return;
    TIdAuthentication::SetUsername(AValue);
    // CORP\ann gives the domain CORP and the user ann, while the base class keeps the full text. A
    // name without a backslash, such as ann@corp, stays whole with an empty domain.
    const size_t LSlash = AValue.find('\\');
    FDomain = LSlash == String::npos ? String() : AValue.substr(0, LSlash);
    FUser = LSlash == String::npos ? AValue : AValue.substr(LSlash + 1);
}

// Steps run 0, 1, 2, 3. A call at step 1 means the challenge has come, and one at step 2 moves to
// 3, where Authentication has nothing more to give. A further call resets the exchange and fails,
// which bounds the retries.
TIdAuthWhatsNext TIdNTLMAuthentication::DecideNext() {
    switch (FCurrentStep) {
        case 0:
            if (Username().empty()) return wnAskTheProgram;
            FCurrentStep = 1;
            return wnDoRequest;
        case 1:
        case 2: ++FCurrentStep; return wnDoRequest;
        case 3: Reset(); return wnFail;
        default: return wnDoRequest;
    }
}

TIdBytes TIdNTLMAuthentication::NewClientChallenge() { return SecureRandom(8); }

uint64_t TIdNTLMAuthentication::CurrentFileTime() {
    const auto LSince1970 = std::chrono::system_clock::now().time_since_epoch();
    // Microseconds times 10 are 100 ns units: one second after the epoch adds 10,000,000.
    return KFileTimeOfUnixEpoch + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(LSince1970).count()) * 10;
}

String TIdNTLMAuthentication::Authentication() {
    if (FCurrentStep == 1) {
        FHost = LocalComputerName();
        // Forgets the challenge of an earlier exchange, which step 2 would otherwise answer again.
        FNTLMInfo.clear();
        return "NTLM " + TIdEncoderMIME::EncodeBytes(BuildNTLMType1Message(FDomain, FHost));
    }
    if (FCurrentStep != 2) return String();
    // Read once and kept, so a second call at step 2 answers the same challenge.
    if (FNTLMInfo.empty()) FNTLMInfo = Trim(ChallengeTextFor("NTLM"));
    if (FNTLMInfo.empty()) {
        // The reset comes first because Abort leaves by an exception; the object is then ready to
        // start over, and no empty message gets decoded.
        Reset();
        Abort();
    }
    const TIdNTLMType2Info LInfo = ReadNTLMType2Message(TIdDecoderMIME::DecodeBytes(FNTLMInfo));
    const String LPassword = Password();
    TIdBytes LLMResponse, LNTResponse;
    if (UseNTLMv1()) {
        LLMResponse = NTLMv1Response(NTLMLMOWFv1(LPassword), LInfo.ServerChallenge);
        LNTResponse = NTLMv1Response(NTLMNTOWFv1(LPassword), LInfo.ServerChallenge);
    } else {
        // The domain as the message carries it.
        const TIdBytes LKey = NTLMNTOWFv2(LPassword, FUser, UpperCase(FDomain));
        // One client challenge serves both v2 responses of this message.
        const TIdBytes LClientChallenge = NewClientChallenge();
        // The server's own time is preferred, so a difference between the two clocks does not
        // matter.
        const uint64_t LTime = LInfo.HasTimestamp ? LInfo.Timestamp : CurrentFileTime();
        LNTResponse = NTLMv2Response(LKey, LInfo.ServerChallenge, NTLMv2Blob(LTime, LClientChallenge, LInfo.TargetInfo));
        // A server that sends its time wants no LM response.
        LLMResponse = LInfo.HasTimestamp ? TIdBytes(24, 0)
                                         : NTLMLMv2Response(LKey, LInfo.ServerChallenge, LClientChallenge);
    }
    return "NTLM " + TIdEncoderMIME::EncodeBytes(BuildNTLMType3Message(LLMResponse, LNTResponse, FDomain, FUser, FHost));
}

}  // namespace qzv
