/*
 * Routes a handler's reads and writes to the plain socket or to the subclass's TLS methods, holds
 * the registry of TLS implementations, and works out the server name for a host. The pass-through
 * flag is looked at on each call, so a switch takes effect with the next read or write. The
 * registry sits behind a function so that it exists whichever unit starts first.
 */
#include "security_http/tls/qzvIdSSL.h"

#include <algorithm>

#include "foundation/sockets/qzvIdIDN.h"

namespace qzv {

//--- Handlers --------------------------------------------------------------------------

int32_t TIdSSLIOHandlerSocketBase::ReadDataFromSource(TIdBytes& VBuffer) {
    return PassThrough() ? TIdIOHandlerStack::ReadDataFromSource(VBuffer) : ReceiveTLS(VBuffer);
}

int32_t TIdSSLIOHandlerSocketBase::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    return PassThrough() ? TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength)
                         : SendTLS(ABuffer, AOffset, ALength);
}

TIdIOHandler* TIdServerIOHandlerSSLBase::MakeClientIOHandler(TIdYarn*) { return MakeClientIOHandler(); }

//--- Registry ---------------------------------------------------------------------------

namespace {

// Made on first use (a unit's start-up may register before this unit's
// own start-up ran) and freed at shut-down.
struct TRegistryHolder {
    TIdSSLRegistry* Registry = new TIdSSLRegistry();
    ~TRegistryHolder() { FreeAndNil(Registry); }
};

TRegistryHolder& RegistryHolder() {
    // A function-local static is built once, on the first call, even when threads race for it.
    static TRegistryHolder LHolder;
    return LHolder;
}

// The unit's start-up makes the registry.
const bool GRegistryMade = RegistryHolder().Registry != nullptr;

}  // namespace

TIdSSLRegistry* GSSLRegistry() { return RegistryHolder().Registry; }

void RegisterSSLHandlerClasses(const String& ProductName, const String& Vendor, const String& Copyright,
                               const String& Description, const String& URL, const TIdClientSSLClass& ClientClass,
                               const TIdServerSSLClass& ServerClass) {
    TIdSSLRegistry* LRegistry = GSSLRegistry();
    // Null once the holder is destroyed at shut-down; a registration that late is dropped.
    if (!LRegistry) return;
    TIdSSLRegEntry* LEntry = LRegistry->Add();
    LEntry->ProductName = ProductName;
    LEntry->Vendor = Vendor;
    LEntry->Copyright = Copyright;
    LEntry->Description = Description;
    LEntry->URL = URL;
    LEntry->ClientClass = ClientClass;
    LEntry->ServerClass = ServerClass;
}

//--- Server names -----------------------------------------------------------------------

namespace {

bool IsDecimalIPv4(const String& AText) {
    int LParts = 0;
    size_t I = 0;
    // The "<=" gives a trailing dot one more round: in "1.2.3.4." the fifth part has no digits and
    // is refused.
    while (I <= AText.size()) {
        size_t LStart = I;
        int LValue = 0;
        while (I < AText.size() && AText[I] >= '0' && AText[I] <= '9' && I - LStart < 3) {
            LValue = LValue * 10 + (AText[I] - '0');
            ++I;
        }
        if (I == LStart || LValue > 255) return false;
        ++LParts;
        if (I == AText.size()) break;
        if (AText[I] != '.') return false;
        ++I;
    }
    return LParts == 4;
}

bool IsAscii(const String& AText) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as ASCII.
    return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

}  // namespace

String TLSServerName(const String& AHost, bool& AIsAddress) {
    String LHost = AHost;
    // "[::1]" becomes "::1"; the size test also keeps front() and back() off an empty text.
    if (LHost.size() >= 2 && LHost.front() == '[' && LHost.back() == ']') LHost = LHost.substr(1, LHost.size() - 2);
    AIsAddress = IsDecimalIPv4(LHost) || !CanonicalIPv6Text(LHost).empty();
    // Addresses and plain ASCII names return here, so the IDN libraries are loaded only for names
    // that need converting.
    if (AIsAddress || IsAscii(LHost)) return LHost;
    LoadIDNLibraries();
    const String LName = HostNameToPunycode(LHost);
    // When the conversion yields nothing, the host goes back unconverted, so the result can still
    // hold non-ASCII text.
    return LName.empty() ? LHost : LName;
}

}  // namespace qzv
