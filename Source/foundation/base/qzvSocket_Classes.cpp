/*
 * Copies socket option groups from one object to another and gives connections and components
 * their locks. Each Assign tests the source's type before it writes, so a rejected source leaves
 * the target as it was. Connections hold their locks by value, while components create theirs in
 * the constructor. Code that enters a lock, main or indexed, must leave the same one, and an
 * indexed lock is independent of the main lock and of the other indexes.
 */
#include "foundation/base/qzvSocket_Classes.h"

#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

//--- Option groups ---------------------------------------------------------------------

void TqzvSocketKeepAlive::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketKeepAlive*>(&Source);
    // The base class raises the conversion error here, so nothing below runs with a null S.
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Interval = S->Interval;
    Time = S->Time;
}

void TqzvSocketLogFile::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketLogFile*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    FileName = S->FileName;
}

void TqzvSocketThrottle::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketThrottle*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    BitsPerSec = S->BitsPerSec;
}

void TqzvSocketProxy_Options::Assign(const TPersistent& Source) {
    // The cast accepts any descendant, so HTTP and TCP proxy options, which add no members to this
    // class, can be assigned to each other.
    const auto* S = dynamic_cast<const TqzvSocketProxy_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Host = S->Host;
    Port = S->Port;
    Username = S->Username;
    Password = S->Password;
    ProxyType = S->ProxyType;
}

void TqzvSocketOpenSSL_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketOpenSSL_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    APIVersion = S->APIVersion;
    LibPath = S->LibPath;
    LibPathCustom = S->LibPathCustom;
}

void TqzvSocketSChannel_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketSChannel_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    CertHash = S->CertHash;
    CertStoreName = S->CertStoreName;
    CertStorePath = S->CertStorePath;
    CipherList = S->CipherList;
}

void TqzvSocketTLS_Options_Base::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSocketTLS_Options_Base*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    CertFile = S->CertFile;
    KeyFile = S->KeyFile;
    Password = S->Password;
    RootCertFile = S->RootCertFile;
    // The source's value replaces the target's own default: a plain base group starts with false,
    // a TqzvSocketTLS_Options with true.
    VerifyCertificate = S->VerifyCertificate;
    VerifyDepth = S->VerifyDepth;
    Version = S->Version;
}

// A client checks the server's certificate unless told otherwise: its
// requests may carry keys.
TqzvSocketTLS_Options::TqzvSocketTLS_Options() { VerifyCertificate = true; }

void TqzvSocketTLS_Options::Assign(const TPersistent& Source) {
    // The shared members go first, and this call also raises for a source of an unrelated class.
    TqzvSocketTLS_Options_Base::Assign(Source);
    const auto* S = dynamic_cast<const TqzvSocketTLS_Options*>(&Source);
    // Only a source that has the base members alone gets here with a null S; IOHandler, the ALPN
    // lines and the sub-options then keep their values.
    if (!S) return;
    IOHandler = S->IOHandler;
    SetALPNProtocols(S->ALPNProtocols);
    SetOpenSSL_Options(S->OpenSSL_Options);
    SetSChannel_Options(S->SChannel_Options);
}

void TqzvSocketTLS_Options::SetALPNProtocols(const TStrings& AValue) {
    // Without this test, assigning the list to itself would clear the source before its lines were
    // copied. An options object assigned to itself also ends up here.
    if (&AValue == &ALPNProtocols) return;
    ALPNProtocols.Clear();
    ALPNProtocols.AddStrings(AValue);
}

void TqzvSSL_Verify_Certificate_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSSL_Verify_Certificate_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    FailIfNoCertificate = S->FailIfNoCertificate;
    VerifyClientOnce = S->VerifyClientOnce;
}

//--- Helpers -----------------------------------------------------------------------------

namespace {

// With six indexed locks, 0 to 5 pass and 6 is already one past the end of the array.
void CheckLockIndex(int32_t AIndex) { QZV_ASSERT(AIndex >= 0 && AIndex < KqzvIndexedLocks); }

}  // namespace

//--- TqzvSocketConnection_Base ---------------------------------------------------------------

TqzvSocketConnection_Base::TqzvSocketConnection_Base() = default;

void TqzvSocketConnection_Base::DoEnterCS() { FCS.Acquire(); }

void TqzvSocketConnection_Base::DoEnterCS(int32_t AIndex) {
    CheckLockIndex(AIndex);
    FCSArray[AIndex].Acquire();
}

void TqzvSocketConnection_Base::DoLeaveCS() { FCS.Release(); }

void TqzvSocketConnection_Base::DoLeaveCS(int32_t AIndex) {
    CheckLockIndex(AIndex);
    FCSArray[AIndex].Release();
}

String TqzvSocketConnection_Base::GetGuid() {
    // When several threads ask first at the same moment, one makes the GUID and the others wait
    // for it. FGuid is not written again, so the copy below needs no lock.
    std::call_once(FGuidMade, [this] { FGuid = NewGuidHex(); });
    return FGuid;
}

// Static, so that callers can pass a pointer that may be null instead of calling a member through
// it.
String TqzvSocketConnection_Base::GuidOf(TqzvSocketConnection_Base* AConnection) {
    return AConnection ? AConnection->Guid() : String();
}

//--- TqzvSocketComponent_Base ----------------------------------------------------------------

TqzvSocketComponent_Base::TqzvSocketComponent_Base(TComponent* AOwner)
    : TqzvComponent_Base(AOwner),
      FCS(MakeOwned<TqzvCriticalSection>()),
      FNotifyEvents(IsLibrary() ? neNoSync : neAsynchronous) {
    // The array starts with empty pointers, and the indexed DoEnterCS and DoLeaveCS use a slot
    // without testing it, so every slot must be filled before the constructor ends.
    for (TOwned<TqzvCriticalSection>& L : FCSArray) L = MakeOwned<TqzvCriticalSection>();
}

void TqzvSocketComponent_Base::DoEnterCS() { FCS->Acquire(); }

void TqzvSocketComponent_Base::DoEnterCS(int32_t AIndex) {
    CheckLockIndex(AIndex);
    FCSArray[AIndex]->Acquire();
}

void TqzvSocketComponent_Base::DoLeaveCS() { FCS->Release(); }

void TqzvSocketComponent_Base::DoLeaveCS(int32_t AIndex) {
    CheckLockIndex(AIndex);
    FCSArray[AIndex]->Release();
}

// An index out of range answers false here, unlike in DoEnterCS and DoLeaveCS, which assert. The
// range is tested first because it guards the array access.
bool TqzvSocketComponent_Base::IsCSAssigned(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < KqzvIndexedLocks && FCSArray[AIndex];
}

void TqzvSocketComponent_Base::FreeConnectionObject(TqzvSocketConnection_Base* AConnection) {
    // Freeing marks it as freed first.
    ::qzv::Free(AConnection);
}

}  // namespace qzv
