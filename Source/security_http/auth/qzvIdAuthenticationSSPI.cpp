/*
 * Runs an HTTP NTLM logon through the Windows security interface (SSPI), so the system builds the
 * messages and holds the logon state. A process-wide interface object loads the security library
 * once and hands out copies of its function table; packages, credentials and contexts call through
 * that table and turn failing statuses into exceptions. A context needs acquired credentials,
 * which need a package, and they are released in the opposite order. The authentication class
 * acquires credentials and produces the first token at step 1, then feeds the server's challenge
 * to the same context at step 2. A static object registers the class when the interface is usable.
 */
#include "security_http/auth/qzvIdAuthenticationSSPI.h"

#include <cstring>
#include <mutex>

#include "foundation/text/qzvIdGlobalProtocols.h"
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

using namespace win;

//--- Tables ----------------------------------------------------------------------

namespace {

// Code is unsigned because failing statuses have the top bit set: 0x80090308 fits here as written,
// while as a signed status it is -2146893048.
struct TStatusText {
    uint32_t Code;
    const char* Text;
};

// The descriptions of the statuses as the platform's error header gives
// them.
constexpr TStatusText KStatusTexts[] = {
    {0x00000000, "Successfull API call"},
    {0x00090312, "The function completed successfully, but must be called again to complete the context"},
    {0x00090313, "The function completed successfully, but CompleteToken must be called"},
    {0x00090314,
     "The function completed successfully, but both CompleteToken and this function must be called to complete the "
     "context"},
    {0x00090315,
     "The logon was completed, but no network authority was available. The logon was made using locally known "
     "information"},
    {0x00090320,
     "The credentials supplied were not complete, and could not be verified. Additional information can be returned "
     "from the context."},
    {0x00090321, "The context data must be renegotiated with the peer."},
    {0x00090323, "There is no LSA mode context associated with this context."},
    {0x0009035C, "A signature operation must be performed before the user can authenticate."},
    {0x00090360, "The recipient rejected the renegotiation request."},
    {0x80090300, "Not enough memory is available to complete this request"},
    {0x80090301, "The handle specified is invalid"},
    {0x80090302, "The function requested is not supported"},
    {0x80090303, "The specified target is unknown or unreachable"},
    {0x80090304, "The Local Security Authority cannot be contacted"},
    {0x80090305, "The requested security package does not exist"},
    {0x80090306, "The caller is not the owner of the desired credentials"},
    {0x80090307, "The security package failed to initialize, and cannot be installed"},
    {0x80090308, "The token supplied to the function is invalid"},
    {0x80090309, "The security package is not able to marshall the logon buffer, so the logon attempt has failed"},
    {0x8009030A, "The per-message Quality of Protection is not supported by the security package"},
    {0x8009030B, "The security context does not allow impersonation of the client"},
    {0x8009030C, "The logon attempt failed"},
    {0x8009030D, "The credentials supplied to the package were not recognized"},
    {0x8009030E, "No credentials are available in the security package"},
    {0x8009030F, "The message or signature supplied for verification has been altered"},
    {0x80090310, "The message supplied for verification is out of sequence"},
    {0x80090311, "No authority could be contacted for authentication."},
    {0x80090316, "The requested security package does not exist"},
    {0x80090317, "The context has expired and can no longer be used."},
    {0x80090318, "The supplied message is incomplete. The signature was not verified."},
    {0x80090320,
     "The credentials supplied were not complete, and could not be verified. The context could not be initialized."},
    {0x80090321, "The buffers supplied to a function was too small."},
    {0x80090322, "The target principal name is incorrect."},
    {0x80090324, "The clocks on the client and server machines are skewed."},
    {0x80090325, "The certificate chain was issued by an authority that is not trusted."},
    {0x80090326, "The message received was unexpected or badly formatted."},
    {0x80090327, "An unknown error occurred while processing the certificate."},
    {0x80090328, "The received certificate has expired."},
    {0x80090329, "The specified data could not be encrypted."},
    {0x80090330, "The specified data could not be decrypted."},
    {0x80090331, "The client and server cannot communicate, because they do not possess a common algorithm."},
    {0x80090332,
     "The security context could not be established due to a failure in the requested quality of service (e.g. "
     "mutual authentication or delegation)."},
    {0x80090333,
     "A security context was deleted before the context was completed. This is considered a logon failure."},
    {0x80090334,
     "The client is trying to negotiate a context and the server requires user-to-user but didn't send a TGT reply."},
    {0x80090335,
     "Unable to accomplish the requested task because the local machine does not have any IP addresses."},
    {0x80090336, "The supplied credential handle does not match the credential associated with the security context."},
    {0x80090337, "The crypto system or checksum function is invalid because a required function is unavailable."},
    {0x80090338, "The number of maximum ticket referrals has been exceeded."},
    {0x80090339, "The local machine must be a Kerberos KDC (domain controller) and it is not."},
    {0x8009033A,
     "The other end of the security negotiation is requires strong crypto but it is not supported on the local "
     "machine."},
    {0x8009033B, "The KDC reply contained more than one principal name."},
    {0x8009033C, "Expected to find PA data for a hint of what etype to use, but it was not found."},
    {0x8009033D,
     "The client certificate does not contain a valid UPN, or does not match the client name in the logon request. "
     "Please contact your administrator."},
    {0x8009033E, "Smartcard logon is required and was not used."},
    {0x8009033F, "A system shutdown is in progress."},
    {0x80090340, "An invalid request was sent to the KDC."},
    {0x80090341, "The KDC was unable to generate a referral for the service requested."},
    {0x80090342, "The encryption type requested is not supported by the KDC."},
    {0x80090343, "An unsupported preauthentication mechanism was presented to the Kerberos package."},
    {0x80090345,
     "The requested operation cannot be completed. The computer must be trusted for delegation and the current user "
     "account must be configured to allow delegation."},
    {0x80090346, "Client's supplied SSPI channel bindings were incorrect."},
    {0x80090347, "The received certificate was mapped to multiple accounts."},
    {0x80090348, "SEC_E_NO_KERB_KEY"},
    {0x80090349, "The certificate is not valid for the requested usage."},
    {0x80090350,
     "The system detected a possible attempt to compromise security. Please ensure that you can contact the server "
     "that authenticated you."},
    {0x80090351,
     "The smartcard certificate used for authentication has been revoked. Please contact your system administrator. "
     "There may be additional information in the event log."},
    {0x80090352,
     "An untrusted certificate authority was detected While processing the smartcard certificate used for "
     "authentication. Please contact your system administrator."},
    {0x80090353,
     "The revocation status of the smartcard certificate used for authentication could not be determined. Please "
     "contact your system administrator."},
    {0x80090354,
     "The smartcard certificate used for authentication was not trusted. Please contact your system administrator."},
    {0x80090355,
     "The smartcard certificate used for authentication has expired. Please contact your system administrator."},
    {0x80090356,
     "The Kerberos subsystem encountered an error. A service for user protocol request was made against a domain "
     "controller which does not support service for user."},
    {0x80090357,
     "An attempt was made by this server to make a Kerberos constrained delegation request for a target outside of "
     "the server's realm. This is not supported, and indicates a misconfiguration on this server's allowed to "
     "delegate to list. Please contact your administrator."},
    {0x80090358,
     "The revocation status of the domain controller certificate used for smartcard authentication could not be "
     "determined. There is additional information in the system event log. Please contact your system "
     "administrator."},
    {0x80090359,
     "An untrusted certificate authority was detected while processing the domain controller certificate used for "
     "authentication. There is additional information in the system event log. Please contact your system "
     "administrator."},
    {0x8009035A,
     "The domain controller certificate used for smartcard logon has expired. Please contact your system "
     "administrator with the contents of your system event log."},
    {0x8009035B,
     "The domain controller certificate used for smartcard logon has been revoked. Please contact your system "
     "administrator with the contents of your system event log."},
    {0x8009035D, "One or more of the parameters passed to the function was invalid."},
    {0x8009035E, "Client policy does not allow credential delegation to target server."},
    {0x8009035F, "Client policy does not allow credential delegation to target server with NLTM only authentication."},
    {0x80090361, "The required security context does not exist."},
    {0x80090362, "The PKU2U protocol encountered an error while attempting to utilize the associated certificates."},
    {0x80090363, "The identity of the server computer could not be verified."},
};
// Adding or removing a row means changing this count too, so a row lost by accident stops the
// build.
static_assert(std::size(KStatusTexts) == 83);

}  // namespace

//--- ESSPIException ------------------------------------------------------------------

String ESSPIException::GetErrorMessageByNo(int32_t AErrorNo) {
    // The cast brings the signed status to the table's form, so -2146893044 becomes 0x8009030C and
    // finds "The logon attempt failed". The search compares whole codes, which keeps 0x00090320
    // and 0x80090320 apart although they differ only in the severity bits.
    for (const TStatusText& T : KStatusTexts)
        if (T.Code == static_cast<uint32_t>(AErrorNo)) return T.Text;
    return RSSSPIUnknownError;
}

ESSPIException ESSPIException::CreateError(int32_t AErrorNo, const String& AFailedFuncName) {
    // Zero means there is no status to explain, so the second argument becomes the whole message.
    // Otherwise the status goes into the format twice, as a signed and as an unsigned number,
    // followed by its description.
    if (AErrorNo == 0) return ESSPIException(AFailedFuncName);
    return ESSPIException(Format(RSSSPIErrorFormat, {AFailedFuncName, AErrorNo, static_cast<uint32_t>(AErrorNo),
                                                     GetErrorMessageByNo(AErrorNo)}));
}

//--- TSSPIInterface ------------------------------------------------------------------

TSSPIInterface::~TSSPIInterface() {
    // The table pointer may lead into the library's memory, so it is dropped before the library is
    // unloaded. A library that loaded but failed a later check in Load is freed here as well.
    FFunctionTable = nullptr;
    if (FDLLHandle) FreeLibrary(FDLLHandle);
}

// Finds the library, its table and the required functions in turn. FAvailable is cleared first and
// set only after the table is found, so each early return leaves the interface unavailable.
void TSSPIInterface::Load() {
    FAvailable = false;
    OSVERSIONINFOW LVersion;
    // A failed version query counts as the NT family and selects security.dll; only a confirmed
    // Windows 9x platform selects secur32.dll.
    const bool LOldFamily = GetVersionEx(&LVersion) && LVersion.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    FDLLHandle = SafeLoadLibrary(LOldFamily ? "secur32.dll" : "security.dll", SEM_NOOPENFILEERRORBOX);
    if (!FDLLHandle) return;
    auto* LInit = reinterpret_cast<PSecurityFunctionTableW (*)()>(GetProcAddress(FDLLHandle, "InitSecurityInterfaceW"));
    if (!LInit) return;
    // The returned table belongs to the library and stays valid only while FDLLHandle is loaded.
    FFunctionTable = LInit();
    if (!FFunctionTable) return;
    const SecurityFunctionTableW& T = *FFunctionTable;
    // One missing entry among these makes the whole interface unavailable, so callers of
    // GetFunctionTable need not test them one by one. CompleteAuthToken is not in the list and is
    // therefore tested where it is used.
    FAvailable = T.QuerySecurityPackageInfoW && T.FreeContextBuffer && T.DeleteSecurityContext &&
                 T.FreeCredentialsHandle && T.AcquireCredentialsHandleW && T.InitializeSecurityContextW &&
                 T.AcceptSecurityContext && T.ImpersonateSecurityContext && T.RevertSecurityContext &&
                 T.QueryContextAttributesW && T.MakeSignature && T.VerifySignature;
    // A table may lack the two message functions while the library exports them by name. They do
    // not decide availability; a gap only causes the table to be copied and filled from the
    // exports.
    if (FAvailable && (!T.EncryptMessage || !T.DecryptMessage)) {
        // The library's own exports stand in; the library's table itself is
        // not ours to write.
        FPatchedTable = T;
        if (!FPatchedTable.EncryptMessage)
            FPatchedTable.EncryptMessage =
                reinterpret_cast<ENCRYPT_MESSAGE_FN>(GetProcAddress(FDLLHandle, "EncryptMessage"));
        if (!FPatchedTable.DecryptMessage)
            FPatchedTable.DecryptMessage =
                reinterpret_cast<DECRYPT_MESSAGE_FN>(GetProcAddress(FDLLHandle, "DecryptMessage"));
        // From here the pointer leads into this object itself, so a plain copy or move of the
        // object would leave the new one pointing at the old one's table.
        FFunctionTable = &FPatchedTable;
    }
}

bool TSSPIInterface::IsAvailable() {
    // The library is probed on the first question only. A failed probe is remembered as well, so
    // later calls return false without trying to load again.
    if (FLoadPending) {
        Load();
        FLoadPending = false;
    }
    return FAvailable;
}

SecurityFunctionTableW TSSPIInterface::GetFunctionTable() {
    // This check also triggers the first load, so callers need no separate initialisation. The
    // table is returned by value; its function pointers remain usable only while the interface
    // object keeps the library loaded.
    if (!IsAvailable()) throw ESSPIInterfaceInitFailed();
    return *FFunctionTable;
}

void TSSPIInterface::RaiseIfError(SECURITY_STATUS AStatus, const String& AFunctionName) {
    // Only negative statuses are failures. Informational ones are positive, for example 0x00090312
    // (590610), which asks for another round, and they pass through for the caller to act on.
    if (AStatus < 0) throw ESSPIException::CreateError(AStatus, AFunctionName);
}

namespace {

// The table for the object model: the process-wide interface's.
SecurityFunctionTableW Table() { return SSPIInterface().GetFunctionTable(); }

// Callers keep the result in a named variable because the system functions take a writable pointer
// to it, which must stay valid throughout the call.
UTF16String Wide(const String& AText) { return Utf8ToUtf16(AText); }

}  // namespace

//--- Packages --------------------------------------------------------------------------

uint32_t TSSPIPackage::MaxToken() const {
    // The record supplies the size of the output block in UpdateAndGenerateReply. A package
    // without a record raises here instead of yielding a size of zero.
    if (!FPSecPkgInfo) throw ESSPIException(RSSSPINoPkgInfoSpecified);
    return FPSecPkgInfo->cbMaxToken;
}

String TSSPIPackage::Name() const {
    if (!FPSecPkgInfo) throw ESSPIException(RSSSPINoPkgInfoSpecified);
    const SEC_WCHAR* P = FPSecPkgInfo->Name;
    // The name is a zero-terminated UTF-16 string, so its length is counted in code units before
    // conversion. A null name gives an empty string.
    size_t N = 0;
    while (P && P[N]) ++N;
    return P ? Utf16ToUtf8(P, N) : String();
}

TCustomSSPIPackage::TCustomSSPIPackage(const String& APkgName) : TSSPIPackage(nullptr) {
    // The base starts with a null record and the query fills it in. The system allocates that
    // record, so this class owns it and returns it with FreeContextBuffer in the destructor. If
    // the query fails, the constructor raises and that destructor does not run.
    UTF16String LName = Wide(APkgName);
    TSSPIInterface::RaiseIfError(Table().QuerySecurityPackageInfoW(LName.data(), &FPSecPkgInfo),
                                 "QuerySecurityPackageInfoW");
}

TCustomSSPIPackage::~TCustomSSPIPackage() {
    // Destructors never raise: a failure to return the record is dropped.
    if (FPSecPkgInfo && SSPIInterface().IsAvailable()) Table().FreeContextBuffer(FPSecPkgInfo);
}

//--- Credentials -----------------------------------------------------------------------

// No virtual step from a destructor: the base's release is what is left.
TSSPICredentials::~TSSPICredentials() {
    if (FAcquired) TSSPICredentials::ReleaseHandle();
}

// Can be called repeatedly: without a handle it does nothing. The virtual ReleaseHandle does the
// work, and the flag is cleared afterwards so that the handle is not freed a second time.
void TSSPICredentials::Release() {
    if (!FAcquired) return;
    ReleaseHandle();
    FAcquired = false;
}

void TSSPICredentials::ReleaseHandle() {
    Table().FreeCredentialsHandle(&FHandle);
    // The stored value is overwritten because FreeCredentialsHandle ends the credentials but
    // leaves the caller's copy of the handle as it was.
    SecInvalidateHandle(&FHandle);
}

// The use is fixed while a handle is held, since the handle was acquired for that use. Setting the
// same value again is accepted even then; a different one raises until Release has been called.
void TSSPICredentials::SetUse(TSSPICredentialsUse AValue) {
    if (FUse == AValue) return;
    if (FAcquired) throw ESSPIException(RSSSPICanNotChangeCredentials);
    FUse = AValue;
}

// The pointer leads to this object's own field, so it must not be kept beyond the object's life or
// used after Release.
PCredHandle TSSPICredentials::Handle() {
    if (!FAcquired) throw ESSPIException(RSSSPINoCredentialHandle);
    return &FHandle;
}

TimeStamp TSSPICredentials::Expiry() {
    if (!FAcquired) throw ESSPIException(RSSSPINoCredentialHandle);
    return FExpiry;
}

void TSSPICredentials::DoAcquire(SEC_WINNT_AUTH_IDENTITY_W* AAuthData) {
    // The old handle goes first, because the acquire call writes over FHandle and would otherwise
    // leak it. If acquiring then fails, the object is left without credentials and FAcquired is
    // false.
    Release();
    // FUse is the index into this array, so the order here must match the order of the values of
    // TSSPICredentialsUse.
    static constexpr ULONG KUses[] = {SECPKG_CRED_INBOUND, SECPKG_CRED_OUTBOUND, SECPKG_CRED_BOTH};
    UTF16String LPackage = Wide(FPackage->Name());
    // Null identity data makes the system use the credentials of the account the code runs under;
    // otherwise the given domain, user and password are used.
    TSSPIInterface::RaiseIfError(Table().AcquireCredentialsHandleW(nullptr, LPackage.data(), KUses[FUse], nullptr,
                                                                   AAuthData, nullptr, nullptr, &FHandle, &FExpiry),
                                 "AcquireCredentialsHandleW");
    FAcquired = true;
}

void TSSPIWinNTCredentials::Acquire(TSSPICredentialsUse AUse) {
    // Releasing comes before SetUse, which would raise if a handle were still held for a different
    // use.
    Release();
    SetUse(AUse);
    DoAcquire(nullptr);
}

void TSSPIWinNTCredentials::Acquire(TSSPICredentialsUse AUse, const String& ADomain, const String& APassword,
                                    const String& AUserName) {
    Release();
    SetUse(AUse);
    // Without a user name the domain and password are ignored and the current account is used.
    if (AUserName.empty()) {
        DoAcquire(nullptr);
        return;
    }
    // The identity holds only pointers into these strings, so they must live until DoAcquire
    // returns. The lengths are in UTF-16 code units without a terminator: "alice" gives 5, not 10.
    UTF16String LUser = Wide(AUserName), LDomain = Wide(ADomain), LPassword = Wide(APassword);
    SEC_WINNT_AUTH_IDENTITY_W LIdentity;
    LIdentity.User = LUser.data();
    LIdentity.UserLength = static_cast<ULONG>(LUser.size());
    LIdentity.Domain = LDomain.data();
    LIdentity.DomainLength = static_cast<ULONG>(LDomain.size());
    LIdentity.Password = LPassword.data();
    LIdentity.PasswordLength = static_cast<ULONG>(LPassword.size());
    LIdentity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    DoAcquire(&LIdentity);
}

//--- Contexts --------------------------------------------------------------------------

TSSPIContext::~TSSPIContext() {
    // The derived part is already gone at this point, so the base release is named explicitly; the
    // status update in the derived ReleaseHandle does not take place.
    if (FHasHandle) TSSPIContext::ReleaseHandle();
}

void TSSPIContext::Release() {
    if (!FHasHandle) return;
    ReleaseHandle();
    FHasHandle = false;
}

void TSSPIContext::ReleaseHandle() {
    Table().DeleteSecurityContext(&FHandle);
    SecInvalidateHandle(&FHandle);
}

PCtxtHandle TSSPIContext::Handle() {
    if (!FHasHandle) throw ESSPIException(RSSSPINoCredentialHandle);
    return &FHandle;
}

TimeStamp TSSPIContext::Expiry() {
    if (!FHasHandle) throw ESSPIException(RSSSPINoCredentialHandle);
    return FExpiry;
}

// Both conditions are tested before a token exchange, because the context merely points at
// credentials that may be absent or may have been released since.
void TSSPIContext::CheckCredentials() {
    if (!FCredentials || !FCredentials->Acquired()) throw ESSPIException(RSSSPIDoAcquireCredentialsHandleFirst);
}

void TCustomSSPIConnectionContext::ReleaseHandle() {
    TSSPIContext::ReleaseHandle();
    // The last status described the context just deleted. Replacing it keeps a finished or pending
    // result from being read as the state of a context that no longer exists.
    FStatus = SEC_E_INVALID_HANDLE;
}

// Runs one round of the exchange: the peer's token goes in, and the result says whether a token
// must be sent back. AToPeerToken is changed only when the result is true. A failing call raises,
// and the context handle held before the call, if there was one, stays owned until Release.
bool TCustomSSPIConnectionContext::UpdateAndGenerateReply(const TIdBytes& AFromPeerToken, TIdBytes& AToPeerToken) {
    CheckCredentials();
    // The copy is needed because the buffer structure takes a writable pointer, while the caller's
    // token is const.
    TIdBytes LIn = AFromPeerToken;
    FInBuff = SecBuffer{static_cast<ULONG>(LIn.size()), SECBUFFER_TOKEN, LIn.empty() ? nullptr : LIn.data()};
    FInBuffDesc.pBuffers = &FInBuff;
    // The package's maximum token size bounds the output. The call lowers cbBuffer from this
    // capacity to the number of bytes written, which is why LOut.cbBuffer can later serve as the
    // reply's length.
    const ULONG LMaxToken = FCredentials->Package()->MaxToken();
    TIdBytes LBlock(LMaxToken, 0);
    SecBuffer LOut{LMaxToken, SECBUFFER_TOKEN, LBlock.data()};
    FOutBuffDesc.pBuffers = &LOut;
    // The descriptors point into this call's blocks only for its time.
    struct TClearDescriptors {
        TCustomSSPIConnectionContext& C;
        // Runs on every way out, including exceptions. FInBuffDesc still points at the member
        // FInBuff, so emptying that buffer is enough, while the output descriptor pointed at a
        // local variable and must be set to null.
        ~TClearDescriptors() {
            C.FInBuff = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
            C.FOutBuffDesc.pBuffers = nullptr;
        }
    } LClear{*this};

    FStatus = DoUpdateAndGenerateReply();
    // The step's own status is kept because a successful CompleteAuthToken overwrites FStatus.
    // Without it, a round that ended in "complete and continue" would no longer show that the peer
    // is waiting.
    const SECURITY_STATUS LStepStatus = FStatus;
    if (FStatus == SEC_I_COMPLETE_NEEDED || FStatus == SEC_I_COMPLETE_AND_CONTINUE) {
        // Some packages want the token finished before it is sent, so this must precede copying
        // the block into the reply.
        const SecurityFunctionTableW T = Table();
        if (!T.CompleteAuthToken) throw ESSPIException(RSSSPICompleteTokenNotSupported);
        const SECURITY_STATUS LComplete = T.CompleteAuthToken(&FHandle, &FOutBuffDesc);
        TSSPIInterface::RaiseIfError(LComplete, "CompleteAuthToken");
        FStatus = LComplete;
    }
    // A reply is due when the exchange continues or when bytes were produced. A final round can
    // succeed and still leave a token to send: status 0 with cbBuffer 120 gives true, status 0
    // with cbBuffer 0 gives false.
    const bool LReply = LStepStatus == SEC_I_CONTINUE_NEEDED || LStepStatus == SEC_I_COMPLETE_AND_CONTINUE ||
                        LOut.cbBuffer > 0;
    if (LReply) AToPeerToken.assign(LBlock.begin(), LBlock.begin() + std::min<ULONG>(LOut.cbBuffer, LMaxToken));
    return LReply;
}

SECURITY_STATUS TSSPIClientConnectionContext::DoUpdateAndGenerateReply() {
    UTF16String LTarget = Wide(FTargetName);
    ULONG LEstablished = 0;
    // The first call passes no context and no input and has the system create the handle in
    // FHandle; later calls pass that handle and the peer's token. An empty target name is passed
    // as null.
    const SECURITY_STATUS LStatus = Table().InitializeSecurityContextW(
        FCredentials->Handle(), FHasHandle ? &FHandle : nullptr, LTarget.empty() ? nullptr : LTarget.data(),
        GetRequestedFlags(), 0, SECURITY_NATIVE_DREP, FHasHandle ? &FInBuffDesc : nullptr, 0, &FHandle,
        &FOutBuffDesc, &LEstablished, &FExpiry);
    TSSPIInterface::RaiseIfError(LStatus, "InitializeSecurityContextW");
    // Set only after the error check, so a failed first call leaves no handle to release. From now
    // on the next round takes the continuing form of the call.
    FHasHandle = true;
    SetEstablishedFlags(LEstablished);
    return LStatus;
}

bool TSSPIClientConnectionContext::GenerateInitialChallenge(const String& ATargetName, TIdBytes& AToPeerToken) {
    // Any earlier context is dropped, which makes the next call a first one. The target name is
    // stored because later rounds pass it again.
    Release();
    FTargetName = ATargetName;
    return UpdateAndGenerateReply(TIdBytes(), AToPeerToken);
}

//--- TNetSSPINTLMClient ---------------------------------------------------------------

TNetSSPINTLMClient::TNetSSPINTLMClient()
    : FPackage(new TSSPINTLMPackage()),
      FCredentials(new TSSPIWinNTCredentials(FPackage.get())),
      FContext(new TSSPIClientConnectionContext(FCredentials.get())) {}

// The context uses the credentials and the credentials use the package through plain pointers, so
// the user goes before what it uses, whatever the order of the fields in the class.
TNetSSPINTLMClient::~TNetSSPINTLMClient() {
    FContext.reset();
    FCredentials.reset();
    FPackage.reset();
}

void TNetSSPINTLMClient::SetCredentials(const String& ADomain, const String& AUserName, const String& APassword) {
    FCredentials->Acquire(scuOutBound, ADomain, APassword, AUserName);
}

void TNetSSPINTLMClient::SetCredentialsAsCurrentUser() { FCredentials->Acquire(scuOutBound); }

bool TNetSSPINTLMClient::InitAndBuildType1Message(TIdBytes& AType1Message) {
    return FContext->GenerateInitialChallenge(String(), AType1Message);
}

// Continues the context begun by InitAndBuildType1Message, so the credentials and the client
// object must stay unchanged between the two calls.
bool TNetSSPINTLMClient::UpdateAndBuildType3Message(const TIdBytes& AServerType2Message, TIdBytes& AType3Message) {
    return FContext->UpdateAndGenerateReply(AServerType2Message, AType3Message);
}

//--- TIdSSPINTLMAuthentication ----------------------------------------------------------

TIdSSPINTLMAuthentication::TIdSSPINTLMAuthentication() : FSSPIClient(new TNetSSPINTLMClient()) {
    // The local computer name is the default domain, so a user name given without a domain refers
    // to a local account.
    FParams.SetValues("Domain", LocalComputerName());
}

TIdSSPINTLMAuthentication::~TIdSSPINTLMAuthentication() = default;

void TIdSSPINTLMAuthentication::SetUsername(const String& AValue) {
    // Only the first backslash separates: "CORP\alice" gives domain "CORP" and user "alice", and
    // "A\B\C" gives "A" and "B\C". A name without one leaves the domain as it was.
    const size_t LSlash = AValue.find('\\');
    if (LSlash == String::npos) {
        TIdAuthentication::SetUsername(AValue);
        return;
    }
    FParams.SetValues("Domain", AValue.substr(0, LSlash));
    TIdAuthentication::SetUsername(AValue.substr(LSlash + 1));
}

// Moves the exchange on after each refusal. With a user name the path is 0 to 1 (first message), 1
// to 2 (answer to the challenge), 3 to 4 and then failure; the move from 2 to 3 is made by
// Authentication once the answer has been built.
TIdAuthWhatsNext TIdSSPINTLMAuthentication::DecideNext() {
    switch (FCurrentStep) {
        case 0:
            // An empty user name is acceptable only with single sign-on, where the current account
            // logs on.
            if (Username().empty() && !SingleSignOnAllowed()) return wnAskTheProgram;
            FCurrentStep = 1;
            return wnDoRequest;
        case 1:
        case 3: ++FCurrentStep; return wnDoRequest;
        case 2: return wnDoRequest;
        case 4:
            Reset();
            // Without a user name it was the current account that was refused, so the program is
            // asked for a name. A refused named user is cleared together with the password and
            // domain, so the same values are not offered again.
            if (Username().empty()) return wnAskTheProgram;
            SetUsername(String());
            SetPassword(String());
            FParams.SetValues("Domain", LocalComputerName());
            return wnFail;
        default: return wnDoRequest;
    }
}

String TIdSSPINTLMAuthentication::Authentication() {
    switch (FCurrentStep) {
        case 1: {
            if (!Username().empty())
                FSSPIClient->SetCredentials(Domain(), Username(), Password());
            else
                FSSPIClient->SetCredentialsAsCurrentUser();
            TIdBytes LType1;
            FSSPIClient->InitAndBuildType1Message(LType1);
            // A challenge kept from an earlier exchange belongs to another context, so it is
            // dropped here and step 2 reads the new one.
            FNTLMInfo.clear();
            return "NTLM " + TIdEncoderMIME::EncodeBytes(LType1);
        }
        case 2: {
            // The challenge is read once and kept.
            if (FNTLMInfo.empty()) FNTLMInfo = Trim(ChallengeTextFor("NTLM"));
            if (FNTLMInfo.empty()) {
                Reset();
                Abort();
            }
            TIdBytes LType3;
            FSSPIClient->UpdateAndBuildType3Message(TIdDecoderMIME::DecodeBytes(FNTLMInfo), LType3);
            // Marks the answer as given. Asking again for the header then yields an empty string
            // instead of feeding the same challenge to the context twice.
            FCurrentStep = 3;
            return "NTLM " + TIdEncoderMIME::EncodeBytes(LType3);
        }
        case 3: FCurrentStep = 4; return String();
        default: return String();
    }
}

//--- Start-up --------------------------------------------------------------------------

TSSPIInterface& SSPIInterface() {
    // Created on first use, so start-up code in any source file can call this without depending on
    // the order of static initialisation.
    static TSSPIInterface LInterface;
    return LInterface;
}

namespace {

// Probes the interface at start-up; with it the scheme takes "NTLM" in the
// native one's place and "Negotiate". Undone at shut-down only if done.
struct TSSPIStartUp {
    bool FRegistered = false;
    TSSPIStartUp() {
        // This call completes the interface object's construction before this object's own, so at
        // exit the schemes are unregistered first and the library is unloaded afterwards.
        if (!SSPIInterface().IsAvailable()) return;
        RegisterAuthSchemeAtStartUp("NTLM", TIdAuthenticationClass::Of<TIdSSPINTLMAuthentication>(),
                                    AuthStartUpRankSSPI);
        RegisterAuthSchemeAtStartUp("Negotiate", TIdAuthenticationClass::Of<TIdSSPINTLMAuthentication>(),
                                    AuthStartUpRankSSPI);
        FRegistered = true;
    }
    ~TSSPIStartUp() {
        // Without this check, a process lacking SSPI would remove an "NTLM" entry that a different
        // class had registered.
        if (!FRegistered) return;
        UnregisterAuthScheme("NTLM");
        UnregisterAuthScheme("Negotiate");
    }
} GSSPIStartUp;

}  // namespace

}  // namespace qzv
