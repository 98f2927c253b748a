/*
 * Implements the NTLM security package over a GSS-API library loaded at run time, and passes calls
 * that belong to the TLS package on to the schannel functions. A caller acquires a credential and
 * gives it to InitializeSecurityContextW: the first call makes a context, and later calls pass
 * that context with the peer's token until the status is SEC_E_OK. Handles are ids into one locked
 * table, tagged as credential or context. The table holds shared pointers, so an object used by a
 * running call outlives the removal of its handle. Memory handed to callers stays in the same
 * table until FreeContextBuffer.
 */
#include "platform/win/Sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/rtl/SysUtils.h"
#include "platform/win/SChannel.h"

namespace qzv::win {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr const char* KGssLibrary = "libgssapi_krb5.so.2";
constexpr const char* KPackageName = "NTLM";
constexpr const char* KPackageComment = "NTLM Security Package";
// Larger than any NTLM message: the type 3 grows with the target
// information of the server's type 2.
constexpr ULONG KMaxToken = 12000;
// MIT's layer refuses a context without a target name; NTLM does not use it.
constexpr const char* KPlaceholderTarget = "HTTP@localhost";

// 1.3.6.1.4.1.311.2.2.10
unsigned char KNTLMOidBytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
// The descriptors point at the byte arrays and do not copy them, so the arrays must live as long
// as the descriptors are in use.
gss_OID_desc KNTLMOid = {sizeof(KNTLMOidBytes), KNTLMOidBytes};
gss_OID_set_desc KNTLMOidSet = {1, &KNTLMOid};
// 1.2.840.113554.1.2.1.1 and 1.2.840.113554.1.2.1.4
unsigned char KUserNameBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
gss_OID_desc KUserNameOid = {sizeof(KUserNameBytes), KUserNameBytes};
unsigned char KHostBasedBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
gss_OID_desc KHostBasedOid = {sizeof(KHostBasedBytes), KHostBasedBytes};

// Handle kinds, kept in dwUpper.
constexpr ULONG_PTR KCredentialKind = 0x43524544;  // "CRED"
// The tag lets a lookup refuse a handle of the wrong kind before it searches a map, so a
// credential handle passed as a context is reported as invalid.
constexpr ULONG_PTR KContextKind = 0x43545854;     // "CTXT"

struct TFlagPair {
    ULONG Sspi;
    OM_uint32 Gss;
};
// Read in both directions: requested bits become GSS-API flags, and the flags the mechanism grants
// become attribute bits again. The second use relies on the ISC_RET values being equal to their
// ISC_REQ counterparts. A requested bit that is not listed here does not reach the mechanism.
constexpr TFlagPair KContextFlags[] = {
    {ISC_REQ_DELEGATE, GSS_C_DELEG_FLAG},          {ISC_REQ_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_REQ_REPLAY_DETECT, GSS_C_REPLAY_FLAG},    {ISC_REQ_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
    {ISC_REQ_CONFIDENTIALITY, GSS_C_CONF_FLAG},    {ISC_REQ_INTEGRITY, GSS_C_INTEG_FLAG},
};

}  // namespace

//--- The GSS-API library -----------------------------------------------------------

namespace {

// The entry points, bound from the library loaded at run time; the headers
// give only their types.
struct TGssApi {
    decltype(&::gss_indicate_mechs) IndicateMechs = nullptr;
    decltype(&::gss_release_oid_set) ReleaseOidSet = nullptr;
    decltype(&::gss_import_name) ImportName = nullptr;
    decltype(&::gss_release_name) ReleaseName = nullptr;
    decltype(&::gss_acquire_cred) AcquireCred = nullptr;
    decltype(&::gss_acquire_cred_with_password) AcquireCredWithPassword = nullptr;
    decltype(&::gss_release_cred) ReleaseCred = nullptr;
    decltype(&::gss_init_sec_context) InitSecContext = nullptr;
    decltype(&::gss_delete_sec_context) DeleteSecContext = nullptr;
    decltype(&::gss_release_buffer) ReleaseBuffer = nullptr;
    // Whether the library lists the NTLM mechanism. The library can load and bind without it,
    // because mechanisms may come from separate plugins.
    bool NTLM = false;
};

// F is deduced from the field that receives the address, so the cast takes the type declared in
// the GSS-API headers. The compiler cannot check that AName belongs to that field: a wrong pairing
// would call one function with another's signature.
template <class F>
bool Bind(HMODULE AModule, const char* AName, F& AEntry) {
    AEntry = reinterpret_cast<F>(GetProcAddress(AModule, AName));
    return AEntry != nullptr;
}

// Searches the library's mechanism list for the NTLM OID. The lengths are compared first so that
// memcmp stays inside both byte strings. The list belongs to the caller and is released whether or
// not a match was found.
bool OffersNTLM(const TGssApi& G) {
    OM_uint32 LMinor = 0;
    gss_OID_set LMechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(G.IndicateMechs(&LMinor, &LMechs)) || !LMechs) return false;
    bool LFound = false;
    for (size_t I = 0; I < LMechs->count && !LFound; ++I) {
        const gss_OID_desc& M = LMechs->elements[I];
        LFound = M.length == KNTLMOid.length && std::memcmp(M.elements, KNTLMOid.elements, M.length) == 0;
    }
    G.ReleaseOidSet(&LMinor, &LMechs);
    return LFound;
}

// Loaded once and kept for the process: the mechanism plugins it loads
// do not come back cleanly from an unload.
const TGssApi* GssApi() {
    // The initialiser runs once even when several threads arrive together. A failure is remembered
    // as well: if the library is missing at the first call, the result stays null until the
    // process ends.
    static const TGssApi* LApi = []() -> const TGssApi* {
        HMODULE LModule = LoadLibrary(KGssLibrary);
        if (!LModule) return nullptr;
        auto* G = new TGssApi();
        bool LBound = Bind(LModule, "gss_indicate_mechs", G->IndicateMechs) &&
                      Bind(LModule, "gss_release_oid_set", G->ReleaseOidSet) &&
                      Bind(LModule, "gss_import_name", G->ImportName) &&
                      Bind(LModule, "gss_release_name", G->ReleaseName) &&
                      Bind(LModule, "gss_acquire_cred", G->AcquireCred) &&
                      Bind(LModule, "gss_acquire_cred_with_password", G->AcquireCredWithPassword) &&
                      Bind(LModule, "gss_release_cred", G->ReleaseCred) &&
                      Bind(LModule, "gss_init_sec_context", G->InitSecContext) &&
                      Bind(LModule, "gss_delete_sec_context", G->DeleteSecContext) &&
                      Bind(LModule, "gss_release_buffer", G->ReleaseBuffer);
        // Unloading is possible here because none of the library's functions has been called yet.
        if (!LBound) {
            delete G;
            FreeLibrary(LModule);
            return nullptr;
        }
        G->NTLM = OffersNTLM(*G);
        return G;
    }();
    return LApi;
}

// The NTLM package's GSS-API, or null when it is not there.
const TGssApi* NTLMApi() {
    // A missing library and a library without the mechanism give the same null, so callers need
    // one test.
    const TGssApi* G = GssApi();
    return G && G->NTLM ? G : nullptr;
}

}  // namespace

bool SspiNTLMPackageAvailable() { return NTLMApi() != nullptr; }

SECURITY_STATUS SspiStatusOfGssMajor(uint32_t AMajor) {
    // A major status keeps calling errors in its top byte, routine errors in the next and
    // informational bits below. GSS_ERROR looks at the upper two, so a status with only
    // GSS_S_CONTINUE_NEEDED set is a success that asks for another step.
    if (!GSS_ERROR(AMajor)) return (AMajor & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    // Only the routine error selects the result: GSS_S_NO_CRED (7 in that byte, 0x70000) becomes
    // SEC_E_NO_CREDENTIALS. A calling error alone leaves 0 here and falls to the default.
    switch (GSS_ROUTINE_ERROR(AMajor)) {
        case GSS_S_DEFECTIVE_TOKEN: return SEC_E_INVALID_TOKEN;
        case GSS_S_NO_CRED: return SEC_E_NO_CREDENTIALS;
        case GSS_S_DEFECTIVE_CREDENTIAL:
        case GSS_S_CREDENTIALS_EXPIRED: return SEC_E_LOGON_DENIED;
        case GSS_S_BAD_NAME: return SEC_E_TARGET_UNKNOWN;
        default: return SEC_E_INTERNAL_ERROR;
    }
}

//--- Handles and blocks ------------------------------------------------------------

namespace {

// Owns one GSS-API credential. Cred is filled through the pointer NTLMApi returned, and that
// result does not change once made, so the destructor may use it without a null test. A failed
// acquisition leaves Cred empty and nothing is released.
struct TCredential {
    gss_cred_id_t Cred = GSS_C_NO_CREDENTIAL;
    ~TCredential() {
        OM_uint32 LMinor = 0;
        if (Cred != GSS_C_NO_CREDENTIAL) NTLMApi()->ReleaseCred(&LMinor, &Cred);
    }
};

struct TContext {
    // The credentials stay alive while a context made with them does.
    std::shared_ptr<TCredential> Credential;
    // One step at a time, as the package expects of its callers.
    std::mutex Lock;
    gss_ctx_id_t Ctx = GSS_C_NO_CONTEXT;
    gss_name_t Target = GSS_C_NO_NAME;
    // The destructor body runs before the members are destroyed, so the security context is
    // deleted while Credential still holds the credential it was made with.
    ~TContext() {
        OM_uint32 LMinor = 0;
        if (Ctx != GSS_C_NO_CONTEXT) NTLMApi()->DeleteSecContext(&LMinor, &Ctx, GSS_C_NO_BUFFER);
        if (Target != GSS_C_NO_NAME) NTLMApi()->ReleaseName(&LMinor, &Target);
    }
};

// One lock guards the counter and all three maps. It is not recursive: code that holds it must not
// call SspiNewBlock or the find, add and remove helpers.
struct THandleTable {
    std::mutex Lock;
    // Credentials and contexts draw from the same rising counter and ids are not given out again,
    // so a stale handle finds nothing instead of a newer object. No handle gets id 0.
    ULONG_PTR NextId = 1;
    std::map<ULONG_PTR, std::shared_ptr<TCredential>> Credentials;
    std::map<ULONG_PTR, std::shared_ptr<TContext>> Contexts;
    // Blocks handed out to callers, freed by FreeContextBuffer.
    std::map<void*, std::unique_ptr<uint8_t[]>> Blocks;
};

// Never destroyed: handles may be released from other start-up objects'
// shut-down.
THandleTable& Table() {
    static THandleTable* LTable = new THandleTable();
    return *LTable;
}

// Returns a shared pointer, not a reference into the map: the lock ends with this function, and
// another thread may remove the handle straight afterwards. The caller's copy then keeps the
// object alive.
template <class T>
std::shared_ptr<T> FindIn(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, const SecHandle* AHandle, ULONG_PTR AKind) {
    if (!AHandle || AHandle->dwUpper != AKind) return nullptr;
    THandleTable& LTable = Table();
    std::lock_guard<std::mutex> LGuard(LTable.Lock);
    auto It = AMap.find(AHandle->dwLower);
    return It == AMap.end() ? nullptr : It->second;
}

std::shared_ptr<TCredential> FindCredential(const SecHandle* AHandle) {
    return FindIn(Table().Credentials, AHandle, KCredentialKind);
}

std::shared_ptr<TContext> FindContext(const SecHandle* AHandle) {
    return FindIn(Table().Contexts, AHandle, KContextKind);
}

// AHandle must not be null; both callers check that before they get here. The handle is written
// after the insertion, so it names an object that is already in the table.
template <class T>
void AddTo(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, std::shared_ptr<T> AObject, ULONG_PTR AKind,
           PSecHandle AHandle) {
    THandleTable& LTable = Table();
    std::lock_guard<std::mutex> LGuard(LTable.Lock);
    const ULONG_PTR LId = LTable.NextId++;
    AMap.emplace(LId, std::move(AObject));
    AHandle->dwLower = LId;
    AHandle->dwUpper = AKind;
}

// Removes the handle; the object goes (and releases its GSS-API side) after
// the lock is left.
template <class T>
SECURITY_STATUS RemoveFrom(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, const SecHandle* AHandle, ULONG_PTR AKind) {
    if (!AHandle || AHandle->dwUpper != AKind) return SEC_E_INVALID_HANDLE;
    std::shared_ptr<T> LObject;
    {
        THandleTable& LTable = Table();
        std::lock_guard<std::mutex> LGuard(LTable.Lock);
        auto It = AMap.find(AHandle->dwLower);
        if (It == AMap.end()) return SEC_E_INVALID_HANDLE;
        // This takes over the table's reference only. If a context or a running call holds
        // another, the GSS-API side is released with the last one: freeing a credential while a
        // context uses it returns SEC_E_OK at once, and the credential goes when that context
        // does.
        LObject = std::move(It->second);
        AMap.erase(It);
    }
    return SEC_E_OK;
}

}  // namespace

// Allocates zero-filled memory that the table owns until FreeContextBuffer gets the same address
// back; a caller must not delete it. The address is read first because the move empties LBlock.
void* SspiNewBlock(size_t ASize) {
    auto LBlock = std::make_unique<uint8_t[]>(ASize);
    void* P = LBlock.get();
    THandleTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    T.Blocks.emplace(P, std::move(LBlock));
    return P;
}

namespace {

// ALength counts UTF-16 units, and the text needs no closing zero. A null text counts as empty.
String WideToUtf8(const WCHAR* AText, size_t ALength) { return AText ? Utf16ToUtf8(AText, ALength) : String(); }

// One identity text of the record: UTF-16 or 8-bit by its flags.
String IdentityText(const SEC_WINNT_AUTH_IDENTITY_W& AIdentity, const WCHAR* AText, ULONG ALength) {
    // The length counts 16-bit units with this flag and bytes without it. An 8-bit text is taken
    // over byte for byte, with no conversion.
    if (AIdentity.Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE) return WideToUtf8(AText, ALength);
    const char* LText = reinterpret_cast<const char*>(AText);
    return LText ? String(LText, ALength) : String();
}

// The buffer borrows the text's memory, so AText must outlive every use of the result; a temporary
// String would leave it dangling. The cast is there because the GSS-API field is not const, and
// the buffers made here are passed as input.
gss_buffer_desc BufferOf(const String& AText) {
    return gss_buffer_desc{AText.size(), const_cast<char*>(AText.data())};
}

// The first token buffer of a descriptor, or null.
PSecBuffer TokenBuffer(PSecBufferDesc ADesc) {
    if (!ADesc || !ADesc->pBuffers) return nullptr;
    // The mask removes the top four bits, where attribute flags such as read-only sit: 0x80000002
    // becomes 2, the token type, and still matches.
    for (ULONG I = 0; I < ADesc->cBuffers; ++I)
        if ((ADesc->pBuffers[I].BufferType & 0x0FFFFFFF) == SECBUFFER_TOKEN) return &ADesc->pBuffers[I];
    return nullptr;
}

// Together the two halves form 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit time. Callers may
// pass null when they do not want an expiry.
void SetNeverExpires(PTimeStamp AExpiry) {
    if (!AExpiry) return;
    AExpiry->LowPart = 0xFFFFFFFF;
    AExpiry->HighPart = 0x7FFFFFFF;
}

// The GSS-API output token into the caller's buffer: copied when it fits,
// or into a new block when the caller asked for one.
SECURITY_STATUS DeliverToken(const gss_buffer_desc& AToken, PSecBufferDesc AOutput, bool AAllocate) {
    PSecBuffer LOut = TokenBuffer(AOutput);
    // A missing token buffer matters only when there is something to send; a last step without
    // output succeeds without one.
    if (!LOut) return AToken.length == 0 ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
    if (AAllocate) {
        // An empty token gets no block, so the caller receives null and a length of 0.
        LOut->pvBuffer = AToken.length ? SspiNewBlock(AToken.length) : nullptr;
    } else if (AToken.length > LOut->cbBuffer || (AToken.length && !LOut->pvBuffer)) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (AToken.length) std::memcpy(LOut->pvBuffer, AToken.value, AToken.length);
    // On entry cbBuffer is the capacity, on return the token's length: a 40-byte token in a
    // 12000-byte buffer leaves 40. A caller that reuses the buffer must set the capacity again.
    LOut->cbBuffer = static_cast<ULONG>(AToken.length);
    return SEC_E_OK;
}

// The target as a host-based service name: an SPN's "/" becomes "@".
OM_uint32 ImportTarget(const TGssApi& G, const SEC_WCHAR* ATargetName, gss_name_t& ATarget) {
    String LName = Utf16ZToUtf8(ATargetName);
    if (LName.empty()) LName = KPlaceholderTarget;
    // "HTTP/host" becomes "HTTP@host". Only the first slash changes, and a name that already holds
    // an "@" is taken as it stands.
    const size_t LSlash = LName.find('/');
    if (LSlash != String::npos && LName.find('@') == String::npos) LName[LSlash] = '@';
    OM_uint32 LMinor = 0;
    gss_buffer_desc LBuffer = BufferOf(LName);
    return G.ImportName(&LMinor, &LBuffer, &KHostBasedOid, &ATarget);
}

}  // namespace

// Counts the handles of both packages, but not the blocks still to be freed. The table's lock is
// held while the TLS package counts its own, so that function must not come back to this table.
int32_t SspiOpenHandleCount() {
    THandleTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    return static_cast<int32_t>(T.Credentials.size() + T.Contexts.size()) + schannel::OpenHandleCount();
}

//--- Packages and blocks -----------------------------------------------------------

SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR APackageName, PSecPkgInfoW* APackageInfo) {
    if (!APackageInfo) return SEC_E_INVALID_HANDLE;
    *APackageInfo = nullptr;
    // Only NTLM is described here; the TLS package's name gives SEC_E_SECPKG_NOT_FOUND.
    if (!SameText(Utf16ZToUtf8(APackageName), KPackageName) || !SspiNTLMPackageAvailable())
        return SEC_E_SECPKG_NOT_FOUND;
    // One block: the record, then its two texts.
    const UTF16String LName = Utf8ToUtf16(KPackageName);
    const UTF16String LComment = Utf8ToUtf16(KPackageComment);
    // Both texts with their closing zeros: (4 + 1 + 21 + 1) units of 2 bytes make 54 bytes after
    // the record.
    const size_t LTexts = (LName.size() + 1 + LComment.size() + 1) * sizeof(WCHAR);
    auto* LBlock = static_cast<uint8_t*>(SspiNewBlock(sizeof(SecPkgInfoW) + LTexts));
    // Constructs the record in the raw bytes. The block is later freed as bytes and no destructor
    // runs, so SecPkgInfoW must not gain members that need one.
    auto* LInfo = new (LBlock) SecPkgInfoW();
    auto* LText = reinterpret_cast<WCHAR*>(LBlock + sizeof(SecPkgInfoW));
    std::memcpy(LText, LName.c_str(), (LName.size() + 1) * sizeof(WCHAR));
    LInfo->Name = LText;
    LText += LName.size() + 1;
    std::memcpy(LText, LComment.c_str(), (LComment.size() + 1) * sizeof(WCHAR));
    LInfo->Comment = LText;
    LInfo->fCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION;
    LInfo->wVersion = 1;
    LInfo->wRPCID = 10;
    LInfo->cbMaxToken = KMaxToken;
    *APackageInfo = LInfo;
    return SEC_E_OK;
}

// Null is accepted. An address that is not in the table, including one freed before, is refused
// with SEC_E_INVALID_HANDLE and no memory is touched.
SECURITY_STATUS FreeContextBuffer(void* ABuffer) {
    if (!ABuffer) return SEC_E_OK;
    // Declared before the guard, so it is destroyed after it: the memory is freed once the lock is
    // left.
    std::unique_ptr<uint8_t[]> LBlock;
    THandleTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    auto It = T.Blocks.find(ABuffer);
    if (It == T.Blocks.end()) return SEC_E_INVALID_HANDLE;
    LBlock = std::move(It->second);
    T.Blocks.erase(It);
    return SEC_E_OK;
}

//--- Credentials -------------------------------------------------------------------

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR /*APrincipal*/, LPWSTR APackage, ULONG ACredentialUse,
                                          void* /*ALogonId*/, void* AAuthData, SEC_GET_KEY_FN /*AGetKeyFn*/,
                                          void* /*AGetKeyArgument*/, PCredHandle ACredential, PTimeStamp AExpiry) {
    // The TLS name is tested before the GSS-API library is looked for, so TLS credentials do not
    // depend on NTLM being installed.
    if (schannel::IsPackageName(APackage))
        return schannel::AcquireCredentials(ACredentialUse, AAuthData, ACredential, AExpiry);
    const TGssApi* G = NTLMApi();
    if (!G || !SameText(Utf16ZToUtf8(APackage), KPackageName)) return SEC_E_SECPKG_NOT_FOUND;
    if (!ACredential) return SEC_E_INVALID_HANDLE;
    gss_cred_usage_t LUsage;
    switch (ACredentialUse) {
        case SECPKG_CRED_INBOUND: LUsage = GSS_C_ACCEPT; break;
        case SECPKG_CRED_OUTBOUND: LUsage = GSS_C_INITIATE; break;
        case SECPKG_CRED_BOTH: LUsage = GSS_C_BOTH; break;
        default: return SEC_E_UNKNOWN_CREDENTIALS;
    }
    // Made before the GSS-API calls so that each early return below destroys it, together with
    // whatever it has acquired.
    auto LCredential = std::make_shared<TCredential>();
    OM_uint32 LMinor = 0;
    if (!AAuthData) {
        // The logged-on user: whatever the mechanism finds by default.
        OM_uint32 LMajor = G->AcquireCred(&LMinor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &KNTLMOidSet, LUsage,
                                          &LCredential->Cred, nullptr, nullptr);
        if (GSS_ERROR(LMajor)) return SEC_E_NO_CREDENTIALS;
    } else {
        const auto& LIdentity = *static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(AAuthData);
        const String LDomain = IdentityText(LIdentity, LIdentity.Domain, LIdentity.DomainLength);
        const String LUser = IdentityText(LIdentity, LIdentity.User, LIdentity.UserLength);
        const String LPassword = IdentityText(LIdentity, LIdentity.Password, LIdentity.PasswordLength);
        // Domain "CORP" and user "ann" give "CORP\ann". Without a domain the user text goes
        // through unchanged.
        const String LFullName = LDomain.empty() ? LUser : LDomain + "\\" + LUser;
        gss_buffer_desc LNameBuffer = BufferOf(LFullName);
        gss_name_t LName = GSS_C_NO_NAME;
        if (GSS_ERROR(G->ImportName(&LMinor, &LNameBuffer, &KUserNameOid, &LName))) return SEC_E_UNKNOWN_CREDENTIALS;
        gss_buffer_desc LPasswordBuffer = BufferOf(LPassword);
        OM_uint32 LMajor = G->AcquireCredWithPassword(&LMinor, LName, &LPasswordBuffer, GSS_C_INDEFINITE,
                                                      &KNTLMOidSet, LUsage, &LCredential->Cred, nullptr, nullptr);
        // The name is released before LMajor is tested, so it is freed on success and failure
        // alike.
        G->ReleaseName(&LMinor, &LName);
        if (GSS_ERROR(LMajor))
            return GSS_ROUTINE_ERROR(LMajor) == GSS_S_NO_CRED ? SEC_E_NO_CREDENTIALS : SEC_E_UNKNOWN_CREDENTIALS;
    }
    // The caller's handle is written here, after everything that can be refused, so a refused
    // request leaves ACredential as it was.
    AddTo(Table().Credentials, std::move(LCredential), KCredentialKind, ACredential);
    SetNeverExpires(AExpiry);
    return SEC_E_OK;
}

// The handle becomes invalid at once, but contexts made from the credential go on working because
// they share it.
SECURITY_STATUS FreeCredentialsHandle(PCredHandle ACredential) {
    if (schannel::IsCredential(ACredential)) return schannel::FreeCredentials(ACredential);
    return RemoveFrom(Table().Credentials, ACredential, KCredentialKind);
}

//--- Contexts ----------------------------------------------------------------------

SECURITY_STATUS InitializeSecurityContextW(PCredHandle ACredential, PCtxtHandle AContext, SEC_WCHAR* ATargetName,
                                           ULONG AContextReq, ULONG /*AReserved1*/, ULONG /*ATargetDataRep*/,
                                           PSecBufferDesc AInput, ULONG /*AReserved2*/, PCtxtHandle ANewContext,
                                           PSecBufferDesc AOutput, ULONG* AContextAttr, PTimeStamp AExpiry) {
    // The credential decides the package for the whole exchange, so this test comes before any
    // NTLM lookup.
    if (schannel::IsCredential(ACredential))
        return schannel::InitializeContext(ACredential, AContext, ATargetName, AContextReq, AInput, ANewContext,
                                           AOutput, AContextAttr, AExpiry);
    const TGssApi* G = NTLMApi();
    std::shared_ptr<TCredential> LCredential = FindCredential(ACredential);
    if (!G || !LCredential) return SEC_E_INVALID_HANDLE;
    // A null AContext marks the first step. The new context stays out of the table until that step
    // succeeds; until then LContext is its one owner, and any return destroys it.
    const bool LFresh = AContext == nullptr;
    std::shared_ptr<TContext> LContext;
    if (LFresh) {
        if (!ANewContext) return SEC_E_INVALID_HANDLE;
        LContext = std::make_shared<TContext>();
        LContext->Credential = LCredential;
    } else {
        // In a later step ACredential has to be a live handle, but the call below uses the
        // credential stored in the context.
        LContext = FindContext(AContext);
        if (!LContext) return SEC_E_INVALID_HANDLE;
    }

    // Held to the end, so two threads cannot step the same context together, while other contexts
    // go on. Being declared after LContext, the guard unlocks before that reference is dropped;
    // otherwise a handle deleted meanwhile could take the mutex away while it is locked.
    std::lock_guard<std::mutex> LGuard(LContext->Lock);
    // The name is imported in the first step and kept; later steps ignore ATargetName.
    if (LContext->Target == GSS_C_NO_NAME && GSS_ERROR(ImportTarget(*G, ATargetName, LContext->Target)))
        return SEC_E_TARGET_UNKNOWN;
    OM_uint32 LReqFlags = 0;
    for (const TFlagPair& F : KContextFlags)
        if (AContextReq & F.Sspi) LReqFlags |= F.Gss;
    // A first step has no peer token, so AInput is ignored there. A missing or null token buffer
    // in a later step is passed as no token.
    gss_buffer_desc LInput = GSS_C_EMPTY_BUFFER;
    if (!LFresh)
        if (PSecBuffer LIn = TokenBuffer(AInput); LIn && LIn->pvBuffer) LInput = {LIn->cbBuffer, LIn->pvBuffer};
    gss_buffer_desc LOutput = GSS_C_EMPTY_BUFFER;
    OM_uint32 LMinor = 0;
    OM_uint32 LRetFlags = 0;
    // Ctx is passed by address: the first call finds GSS_C_NO_CONTEXT and creates the context, and
    // later calls continue it. In an NTLM exchange the first call yields the type 1 message and
    // asks to continue; the second takes the server's type 2 and yields the type 3.
    const OM_uint32 LMajor =
        G->InitSecContext(&LMinor, LContext->Credential->Cred, &LContext->Ctx, LContext->Target, &KNTLMOid, LReqFlags,
                          0, GSS_C_NO_CHANNEL_BINDINGS, LInput.length ? &LInput : GSS_C_NO_BUFFER, nullptr,
                          &LOutput, &LRetFlags, nullptr);
    SECURITY_STATUS LStatus = SspiStatusOfGssMajor(LMajor);
    const bool LAllocate = AContextReq & ISC_REQ_ALLOCATE_MEMORY;
    // Failures are negative; SEC_E_OK and SEC_I_CONTINUE_NEEDED are not, and both may carry a
    // token. If the token cannot be delivered, that error replaces the status, because the peer
    // would miss a message.
    if (LStatus >= 0) {
        SECURITY_STATUS LDelivered = DeliverToken(LOutput, AOutput, LAllocate);
        if (LDelivered != SEC_E_OK) LStatus = LDelivered;
    }
    // The library allocated the output and DeliverToken has copied it, so it is released here,
    // ahead of the failure return.
    G->ReleaseBuffer(&LMinor, &LOutput);
    // A failed first step leaves no context behind.
    if (LStatus < 0) return LStatus;

    // The handle is also given out when the status asks for another step, since the caller needs
    // it to continue. In a later step a separate ANewContext gets a copy of the same handle: both
    // name one context, and deleting either ends both. A later step that fails keeps its handle,
    // which still has to be deleted.
    if (LFresh)
        AddTo(Table().Contexts, LContext, KContextKind, ANewContext);
    else if (ANewContext && ANewContext != AContext)
        *ANewContext = *AContext;
    // Reports what the mechanism granted, which may differ from the request. The allocation bit
    // comes from the request itself.
    if (AContextAttr) {
        *AContextAttr = LAllocate ? ISC_RET_ALLOCATED_MEMORY : 0;
        for (const TFlagPair& F : KContextFlags)
            if (LRetFlags & F.Gss) *AContextAttr |= F.Sspi;
    }
    SetNeverExpires(AExpiry);
    return LStatus;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle AContext) {
    if (schannel::IsContext(AContext)) return schannel::DeleteContext(AContext);
    return RemoveFrom(Table().Contexts, AContext, KContextKind);
}

SECURITY_STATUS CompleteAuthToken(PCtxtHandle AContext, PSecBufferDesc /*AToken*/) {
    if (schannel::IsContext(AContext)) return SEC_E_UNSUPPORTED_FUNCTION;
    // The mechanism never asks for it.
    return FindContext(AContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

namespace {

// What a context of this package cannot do.
SECURITY_STATUS Unsupported(const SecHandle* AContext) {
    // Separates a live context, which gets SEC_E_UNSUPPORTED_FUNCTION, from a handle that names
    // nothing, which gets SEC_E_INVALID_HANDLE.
    if (schannel::IsContext(AContext)) return SEC_E_UNSUPPORTED_FUNCTION;
    return FindContext(AContext) ? SEC_E_UNSUPPORTED_FUNCTION : SEC_E_INVALID_HANDLE;
}

}  // namespace

SECURITY_STATUS AcceptSecurityContext(PCredHandle ACredential, PCtxtHandle, PSecBufferDesc, ULONG, ULONG, PCtxtHandle,
                                      PSecBufferDesc, ULONG*, PTimeStamp) {
    return FindCredential(ACredential) ? SEC_E_UNSUPPORTED_FUNCTION : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle AContext, ULONG AAttribute, void* ABuffer) {
    if (schannel::IsContext(AContext)) return schannel::QueryAttributes(AContext, AAttribute, ABuffer);
    return Unsupported(AContext);
}
SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle AContext) { return Unsupported(AContext); }
SECURITY_STATUS RevertSecurityContext(PCtxtHandle AContext) { return Unsupported(AContext); }
SECURITY_STATUS MakeSignature(PCtxtHandle AContext, ULONG, PSecBufferDesc, ULONG) { return Unsupported(AContext); }
SECURITY_STATUS VerifySignature(PCtxtHandle AContext, PSecBufferDesc, ULONG, ULONG*) { return Unsupported(AContext); }
// The quality of protection and the sequence number are ignored for both packages.
SECURITY_STATUS EncryptMessage(PCtxtHandle AContext, ULONG, PSecBufferDesc AMessage, ULONG) {
    if (schannel::IsContext(AContext)) return schannel::Encrypt(AContext, AMessage);
    return Unsupported(AContext);
}
SECURITY_STATUS DecryptMessage(PCtxtHandle AContext, PSecBufferDesc AMessage, ULONG, ULONG* AQOP) {
    // Set before the package is chosen, so the caller reads 0 even when the call fails.
    if (AQOP) *AQOP = 0;
    if (schannel::IsContext(AContext)) return schannel::Decrypt(AContext, AMessage);
    return Unsupported(AContext);
}

//--- The function table and the modules ----------------------------------------------

PSecurityFunctionTableW InitSecurityInterfaceW() {
    // Built at the first call and shared by all callers, who get the same address each time and do
    // not free it.
    static SecurityFunctionTableW LTable = [] {
        SecurityFunctionTableW T;
        T.AcquireCredentialsHandleW = &AcquireCredentialsHandleW;
        T.FreeCredentialsHandle = &FreeCredentialsHandle;
        T.InitializeSecurityContextW = &InitializeSecurityContextW;
        T.AcceptSecurityContext = &AcceptSecurityContext;
        T.CompleteAuthToken = &CompleteAuthToken;
        T.DeleteSecurityContext = &DeleteSecurityContext;
        T.QueryContextAttributesW = &QueryContextAttributesW;
        T.ImpersonateSecurityContext = &ImpersonateSecurityContext;
        T.RevertSecurityContext = &RevertSecurityContext;
        T.MakeSignature = &MakeSignature;
        T.VerifySignature = &VerifySignature;
        T.FreeContextBuffer = &FreeContextBuffer;
        T.QuerySecurityPackageInfoW = &QuerySecurityPackageInfoW;
        T.EncryptMessage = &EncryptMessage;
        T.DecryptMessage = &DecryptMessage;
        return T;
    }();
    return &LTable;
}

namespace {

// Answers for both module names. The other functions have no export of their own here and are
// reached through the table that InitSecurityInterfaceW returns.
FARPROC LookupSecurity(const char* AProcName) {
    static const TExportEntry KExports[] = {
        {"InitSecurityInterfaceW", ExportOf(&InitSecurityInterfaceW)},
        {"EncryptMessage", ExportOf(&EncryptMessage)},
        {"DecryptMessage", ExportOf(&DecryptMessage)},
    };
    return FindExport(KExports, std::size(KExports), AProcName);
}

}  // namespace

// Only security.dll is registered with the NTLM availability check. secur32.dll has no such
// condition, and the table it leads to still serves the TLS package where NTLM is absent.
TSspiModulesRegistration::TSspiModulesRegistration() {
    RegisterStandInModule("security.dll", &LookupSecurity, &SspiNTLMPackageAvailable);
    RegisterStandInModule("secur32.dll", &LookupSecurity);
}

}  // namespace qzv::win
