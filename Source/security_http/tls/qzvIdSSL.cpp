#include "security_http/tls/qzvIdSSL.h"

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

}  // namespace qzv
