// NTLM authentication through the system's security interface (SSPI): the
// loader of its function table, a small object model over packages,
// credentials and contexts, and the scheme registered under "NTLM" (in the
// place of the native one) and "Negotiate" when the interface is there.
// Both names speak NTLM: values begin with "NTLM " and the server's "NTLM"
// challenge line is read.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/win/Sspi.h"
#include "security_http/auth/qzvIdAuthentication.h"

namespace qzv {

inline constexpr const char* RSSSPIInterfaceInitFailed = "SSPI interface has failed to initialise properly";
inline constexpr const char* RSSSPIErrorFormat = "SSPI %s returns error #%d(0x%x): %s";
inline constexpr const char* RSSSPIUnknownError = "Unknown error";
inline constexpr const char* RSSSPINoPkgInfoSpecified = "No PSecPkgInfo specified";
inline constexpr const char* RSSSPINoCredentialHandle = "No credential handle acquired";
inline constexpr const char* RSSSPICanNotChangeCredentials =
    "Can not change credentials after handle aquired. Use Release first";
inline constexpr const char* RSSSPIDoAcquireCredentialsHandleFirst = "Do AcquireCredentialsHandle first";
inline constexpr const char* RSSSPICompleteTokenNotSupported = "CompleteAuthToken is not supported";

// A failed call of the interface; the message names the call and status.
class ESSPIException : public Exception {
public:
    explicit ESSPIException(const String& AMsg) : Exception(AMsg) {}
    // "SSPI <name> returns error #<decimal>(0x<hex>): <text>"; for status 0
    // the name alone.
    static ESSPIException CreateError(int32_t AErrorNo, const String& AFailedFuncName);
    // The fixed English text of a status; "Unknown error" for others.
    static String GetErrorMessageByNo(int32_t AErrorNo);
};

class ESSPIInterfaceInitFailed : public ESSPIException {
public:
    explicit ESSPIInterfaceInitFailed(const String& AMsg = RSSSPIInterfaceInitFailed) : ESSPIException(AMsg) {}
};

//--- The interface -----------------------------------------------------------------

class TSSPIInterface : public TObject {
public:
    TSSPIInterface() = default;
    ~TSSPIInterface() override;

    // Loads on the first call ("security.dll"; "secur32.dll" on the old
    // Windows family): available when the twelve entries the schemes need
    // are in its table. Later calls answer without loading again.
    bool IsAvailable();
    // A copy of the table; raises ESSPIInterfaceInitFailed when it is not
    // available.
    win::SecurityFunctionTableW GetFunctionTable();
    // Raises ESSPIException for a negative status.
    static void RaiseIfError(win::SECURITY_STATUS AStatus, const String& AFunctionName);

private:
    void Load();

    bool FLoadPending = true;
    bool FAvailable = false;
    win::PSecurityFunctionTableW FFunctionTable = nullptr;
    win::HMODULE FDLLHandle = nullptr;
    // Where the entries missing from the library's table were put.
    win::SecurityFunctionTableW FPatchedTable;
};

// The process-wide interface, probed at start-up.
TSSPIInterface& SSPIInterface();

//--- Packages, credentials, contexts ---------------------------------------------------

class TSSPIPackage : public TObject {
public:
    explicit TSSPIPackage(win::PSecPkgInfoW APSecPkgInfo) : FPSecPkgInfo(APSecPkgInfo) {}
    // Raise ESSPIException "No PSecPkgInfo specified" without a record.
    uint32_t MaxToken() const;
    String Name() const;

protected:
    win::PSecPkgInfoW FPSecPkgInfo;
};

class TCustomSSPIPackage : public TSSPIPackage {
public:
    // Asks the interface for the named package.
    explicit TCustomSSPIPackage(const String& APkgName);
    ~TCustomSSPIPackage() override;
};

class TSSPINTLMPackage : public TCustomSSPIPackage {
public:
    TSSPINTLMPackage() : TCustomSSPIPackage("NTLM") {}
};

enum TSSPICredentialsUse : uint8_t { scuInBound, scuOutBound, scuBoth };

class TSSPICredentials : public TObject {
public:
    explicit TSSPICredentials(TSSPIPackage* APackage) : FPackage(APackage) {}
    ~TSSPICredentials() override;

    // Releases the handle when one was acquired.
    void Release();
    TSSPIPackage* Package() const { return FPackage; }
    TSSPICredentialsUse Use() const { return FUse; }
    // Raises while a handle is held.
    void SetUse(TSSPICredentialsUse AValue);
    bool Acquired() const { return FAcquired; }
    // Raise "No credential handle acquired" while none is held.
    win::PCredHandle Handle();
    win::TimeStamp Expiry();

protected:
    virtual void ReleaseHandle();
    // Releases an earlier handle, then acquires with the identity record or
    // (null) the logged-on user's credentials.
    void DoAcquire(win::SEC_WINNT_AUTH_IDENTITY_W* AAuthData);

private:
    TSSPIPackage* FPackage;
    win::CredHandle FHandle;
    TSSPICredentialsUse FUse = scuOutBound;
    bool FAcquired = false;
    win::TimeStamp FExpiry;
};

class TSSPIWinNTCredentials : public TSSPICredentials {
public:
    using TSSPICredentials::TSSPICredentials;
    // The logged-on user's credentials.
    void Acquire(TSSPICredentialsUse AUse);
    // Explicit credentials whenever a user name is given (an empty domain
    // stays empty); without one, the logged-on user's.
    void Acquire(TSSPICredentialsUse AUse, const String& ADomain, const String& APassword, const String& AUserName);
};

class TSSPIContext : public TObject {
public:
    explicit TSSPIContext(TSSPICredentials* ACredentials) : FCredentials(ACredentials) {}
    ~TSSPIContext() override;

    // Deletes the context when it has a handle.
    void Release();
    TSSPICredentials* Credentials() const { return FCredentials; }
    bool HasHandle() const { return FHasHandle; }
    // Raise "No credential handle acquired" without a handle.
    win::PCtxtHandle Handle();
    win::TimeStamp Expiry();

protected:
    virtual void ReleaseHandle();
    virtual uint32_t GetRequestedFlags() const = 0;
    virtual void SetEstablishedFlags(uint32_t AFlags) = 0;
    virtual bool GetAuthenticated() const = 0;
    // Raises "Do AcquireCredentialsHandle first" without credentials.
    void CheckCredentials();

    TSSPICredentials* FCredentials;
    win::CtxtHandle FHandle;
    bool FHasHandle = false;
    win::TimeStamp FExpiry;
};

class TCustomSSPIConnectionContext : public TSSPIContext {
public:
    using TSSPIContext::TSSPIContext;

    // One step of the context with the peer's token (empty for none): True
    // when a token for the peer came out (in AToPeerToken). Raises
    // ESSPIException for a failed call.
    bool UpdateAndGenerateReply(const TIdBytes& AFromPeerToken, TIdBytes& AToPeerToken);
    bool Authenticated() const { return GetAuthenticated(); }
    win::SECURITY_STATUS Status() const { return FStatus; }

protected:
    void ReleaseHandle() override;
    bool GetAuthenticated() const override { return FHasHandle && FStatus == win::SEC_E_OK; }
    // Runs the package's step; raises on failure; the status.
    virtual win::SECURITY_STATUS DoUpdateAndGenerateReply() = 0;

    win::SECURITY_STATUS FStatus = win::SEC_E_INVALID_HANDLE;
    win::SecBuffer FInBuff{0, win::SECBUFFER_TOKEN, nullptr};
    win::SecBufferDesc FInBuffDesc{win::SECBUFFER_VERSION, 1, nullptr};
    win::SecBufferDesc FOutBuffDesc{win::SECBUFFER_VERSION, 1, nullptr};
};

class TSSPIClientConnectionContext : public TCustomSSPIConnectionContext {
public:
    using TCustomSSPIConnectionContext::TCustomSSPIConnectionContext;

    // Starts a fresh context for the target: the first token.
    bool GenerateInitialChallenge(const String& ATargetName, TIdBytes& AToPeerToken);
    uint32_t EstablishedFlags() const { return FEstablishedFlags; }

protected:
    uint32_t GetRequestedFlags() const override { return FRequestedFlags; }
    void SetEstablishedFlags(uint32_t AFlags) override { FEstablishedFlags = AFlags; }
    win::SECURITY_STATUS DoUpdateAndGenerateReply() override;

private:
    String FTargetName;
    uint32_t FRequestedFlags = 0;
    uint32_t FEstablishedFlags = 0;
};

// The NTLM client: package, credentials on it, a context on those.
class TNetSSPINTLMClient : public TObject {
public:
    TNetSSPINTLMClient();
    ~TNetSSPINTLMClient() override;

    void SetCredentials(const String& ADomain, const String& AUserName, const String& APassword);
    void SetCredentialsAsCurrentUser();
    bool InitAndBuildType1Message(TIdBytes& AType1Message);
    bool UpdateAndBuildType3Message(const TIdBytes& AServerType2Message, TIdBytes& AType3Message);

private:
    TOwned<TSSPINTLMPackage> FPackage;
    TOwned<TSSPIWinNTCredentials> FCredentials;
    TOwned<TSSPIClientConnectionContext> FContext;
};

//--- The scheme ----------------------------------------------------------------------

class TIdSSPINTLMAuthentication : public TIdAuthentication {
public:
    // The domain starts as the computer name. Raises ESSPIException when
    // the package cannot be reached.
    TIdSSPINTLMAuthentication();
    ~TIdSSPINTLMAuthentication() override;

    int32_t Steps() const override { return 3; }
    bool KeepAlive() const override { return FCurrentStep >= 1; }
    // A value with a backslash sets the domain (before it) and the user
    // (after it); without one the domain stays. Split at every assignment.
    void SetUsername(const String& AValue) override;
    // Step 1: "NTLM " and the negotiate token from fresh credentials; step
    // 2: "NTLM " and the authenticate token for the server's challenge
    // (aborts silently without one); step 3 moves to 4; otherwise "".
    String Authentication() override;

    String Domain() const { return FParams.Values("Domain"); }

    // Single sign-on: with no user name, answer with the logged-on user's
    // credentials instead of asking the program. Off by default: those
    // credentials would go to any server that asks. Process-wide.
    static bool SingleSignOnAllowed() { return GSingleSignOn.load(); }
    static void SetSingleSignOnAllowed(bool AValue) { GSingleSignOn.store(AValue); }

protected:
    // Steps 0, 1 and 3 advance (step 0 without a user name asks the program
    // unless single sign-on is allowed); 2 stays; 4 starts over and, with a
    // user name, forgets the credentials and fails.
    TIdAuthWhatsNext DecideNext() override;

private:
    TOwned<TNetSSPINTLMClient> FSSPIClient;
    String FNTLMInfo;
    static inline std::atomic<bool> GSingleSignOn{false};
};

}  // namespace qzv
