// The socket stack: use count, resolution shortcuts, error checks and texts.
#include "foundation/sockets/qzvIdStack.h"

#include "foundation/sockets/qzvIdStackWindows.h"

namespace qzv {

//--- Tables --------------------------------------------------------------------

namespace {

// Keeps the one process-wide stack object and the platform-independent part of its work. A static
// object at start-up registers the factory and the lock; IncUsage then builds the instance for the
// first user and DecUsage frees it after the last, both under that lock, while GStack reads the
// pointer without it. The other methods sit on top of the virtual calls a platform class supplies:
// address texts are tested before a name lookup is made, and failed calls are turned into
// exceptions whose text comes from the table here.
struct TErrorText {
    int32_t Code;
    const char* Text;
};

// The Windows Sockets codes in their usual order.
constexpr TErrorText kErrorTexts[] = {
    {10004, RSStackEINTR},           {10009, RSStackEBADF},           {10013, RSStackEACCES},
    {10014, RSStackEFAULT},          {10022, RSStackEINVAL},          {10024, RSStackEMFILE},
    {10035, RSStackEWOULDBLOCK},     {10036, RSStackEINPROGRESS},     {10037, RSStackEALREADY},
    {10038, RSStackENOTSOCK},        {10039, RSStackEDESTADDRREQ},    {10040, RSStackEMSGSIZE},
    {10041, RSStackEPROTOTYPE},      {10042, RSStackENOPROTOOPT},     {10043, RSStackEPROTONOSUPPORT},
    {10044, RSStackESOCKTNOSUPPORT}, {10045, RSStackEOPNOTSUPP},      {10046, RSStackEPFNOSUPPORT},
    {10047, RSStackEAFNOSUPPORT},    {10048, RSStackEADDRINUSE},      {10049, RSStackEADDRNOTAVAIL},
    {10050, RSStackENETDOWN},        {10051, RSStackENETUNREACH},     {10052, RSStackENETRESET},
    {10053, RSStackECONNABORTED},    {10054, RSStackECONNRESET},      {10055, RSStackENOBUFS},
    {10056, RSStackEISCONN},         {10057, RSStackENOTCONN},        {10058, RSStackESHUTDOWN},
    {10059, RSStackETOOMANYREFS},    {10060, RSStackETIMEDOUT},       {10061, RSStackECONNREFUSED},
    {10062, RSStackELOOP},           {10063, RSStackENAMETOOLONG},    {10064, RSStackEHOSTDOWN},
    {10065, RSStackEHOSTUNREACH},    {10066, RSStackENOTEMPTY},
};

using TLockScope = TScopedLock<TIdCriticalSection>;

}  // namespace

//--- Process-wide state -----------------------------------------------------------

TIdCriticalSection* GStackCriticalSection = nullptr;
// Atomic because GStack loads it without the lock. IncUsage and DecUsage change it while holding
// GStackCriticalSection, together with the count.
std::atomic<TIdStack*> GStackInstance{nullptr};
uint32_t GStackUsageCount = 0;
TIdStackClass GStackImplementationClass;
// CreateSocketList raises as long as its Create member is empty, so a socket-list class has to be
// registered before the first list is made.
TIdSocketListClass GSocketListImplementationClass;
std::atomic<TIdServeFileProc> GServeFileHook{nullptr};

//--- Packet information --------------------------------------------------------------

void TIdPacketInfo::Reset() {
    FSourceIP.clear();
    FSourcePort = 0;
    FSourceIF = 0;
    FSourceIPVersion = Id_IPv4;
    FDestIP.clear();
    FDestPort = 0;
    FDestIF = 0;
    FDestIPVersion = Id_IPv4;
    FTTL = 0;
}

//--- Local addresses --------------------------------------------------------------------

TIdStackLocalAddress::TIdStackLocalAddress(TCollection* ACollection, TIdIPVersion AIPVersion,
                                           const String& AIPAddress)
    : TCollectionItem(ACollection), FIPVersion(AIPVersion), FIPAddress(AIPAddress) {}

TIdStackLocalAddressIPv4::TIdStackLocalAddressIPv4(TCollection* ACollection, const String& AIPAddress,
                                                   const String& ASubNetMask)
    : TIdStackLocalAddress(ACollection, Id_IPv4, AIPAddress), FSubNetMask(ASubNetMask) {}

TIdStackLocalAddressIPv6::TIdStackLocalAddressIPv6(TCollection* ACollection, const String& AIPAddress)
    : TIdStackLocalAddress(ACollection, Id_IPv6, AIPAddress) {}

TIdStackLocalAddressList::TIdStackLocalAddressList()
    : TCollection([](TCollection* ACollection) -> TCollectionItem* {
          // Lets the collection make an item by itself: a base address marked IPv4 with an empty
          // text, not one of the two derived types.
          return new TIdStackLocalAddress(ACollection, Id_IPv4, String());
      }) {}

TIdStackLocalAddress* TIdStackLocalAddressList::GetAddress(int32_t AIndex) const {
    return static_cast<TIdStackLocalAddress*>(Items(AIndex));
}

// Compares the texts character by character, so another spelling of the same IPv6 address is not
// found.
int32_t TIdStackLocalAddressList::IndexOfIP(const String& AIP) const {
    for (int32_t I = 0; I < Count(); ++I)
        if (GetAddress(I)->IPAddress() == AIP) return I;
    return -1;
}

int32_t TIdStackLocalAddressList::IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const {
    for (int32_t I = 0; I < Count(); ++I)
        if (GetAddress(I)->IPVersion() == AIPVersion && GetAddress(I)->IPAddress() == AIP) return I;
    return -1;
}

//--- Socket lists ---------------------------------------------------------------------------

TIdSocketList::TIdSocketList() : FLock(MakeOwned<TIdCriticalSection>()) {}

TIdSocketList::~TIdSocketList() = default;

// Returns false at once without waiting or looking at the lists.
bool TIdSocketList::Select(TIdSocketList*, TIdSocketList*, TIdSocketList*, int32_t) {
    return false;
}

void TIdSocketList::Lock() {
    FLock->Acquire();
}

void TIdSocketList::Unlock() {
    FLock->Release();
}

TIdSocketList* TIdSocketList::CreateSocketList() {
    if (!GSocketListImplementationClass.Create) EIdStackError::Toss(RSStackClassUndefined);
    return GSocketListImplementationClass.Create();
}

//--- The stack ---------------------------------------------------------------------------------

TIdStack::TIdStack() = default;

TIdStack::~TIdStack() = default;

// Creates the stack on the change from 0 to 1. Each check raises before the count is touched, and
// the lock is released by its scope, so a failed call leaves no use behind and must not be paired
// with DecUsage.
void TIdStack::IncUsage() {
    if (!GStackCriticalSection) EIdStackError::Toss(RSStackCriticalSectionNilIncUsage);
    TLockScope LGuard(*GStackCriticalSection);
    if (GStackUsageCount == 0) {
        // An instance with a count of 0 was not put there by this method; storing over it would
        // lose that object.
        if (GStackInstance.load()) EIdStackError::Toss(RSStackAlreadyCreated);
        if (!GStackImplementationClass) EIdStackError::Toss(RSStackClassUndefined);
        GStackInstance.store(GStackImplementationClass());
    }
    // Reached after the factory has succeeded. If the factory throws, the count stays 0 and the
    // next call tries again.
    ++GStackUsageCount;
}

void TIdStack::DecUsage() {
    if (!GStackCriticalSection) EIdStackError::Toss(RSStackCriticalSectionNilDecUsage);
    TLockScope LGuard(*GStackCriticalSection);
    // A surplus call is ignored; decrementing the unsigned 0 would wrap to a huge count and the
    // stack would never be freed.
    if (GStackUsageCount == 0) return;
    if (--GStackUsageCount == 0) {
        // The pointer is cleared before the object is destroyed, so GStack gives null from here on
        // instead of a stack that is being torn down.
        TIdStack* LOld = GStackInstance.exchange(nullptr);
        qzv::Free(LOld);
    }
}

// Converts each group on its own; the order of the groups stays as it is.
TIdIPv6Address TIdStack::HostToNetwork(const TIdIPv6Address& AValue) {
    TIdIPv6Address LResult;
    for (size_t I = 0; I < LResult.size(); ++I) LResult[I] = HostToNetwork(AValue[I]);
    return LResult;
}

TIdIPv6Address TIdStack::NetworkToHost(const TIdIPv6Address& AValue) {
    TIdIPv6Address LResult;
    for (size_t I = 0; I < LResult.size(); ++I) LResult[I] = NetworkToHost(AValue[I]);
    return LResult;
}

// A code that is not in the table still gives a message, with its number and an empty second line.
String TIdStack::WSTranslateSocketErrorMsg(int32_t AErr) {
    const char* LText = "";
    for (const TErrorText& LEntry : kErrorTexts)
        if (LEntry.Code == AErr) LText = LEntry.Text;
    return FormatInvariant(RSStackError, {AErr, LText});
}

// EIdNotASocket derives from EIdSocketError, so a handler for the latter catches both; one that
// treats a dead handle differently must come first.
void TIdStack::RaiseSocketError(int32_t AErr) {
    if (AErr == win::WSAENOTSOCK) throw EIdNotASocket(AErr, WSTranslateSocketErrorMsg(AErr));
    throw EIdSocketError(AErr, WSTranslateSocketErrorMsg(AErr));
}

// This base form switches keep-alive on or off and ignores both times; a platform class overrides
// it to apply them.
void TIdStack::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t, int32_t) {
    SetSocketOption(ASocket, win::SOL_SOCKET, win::SO_KEEPALIVE, AEnabled ? 1 : 0);
}

// Ones' complement sum over 16-bit words, low byte first. The bytes 01 02 03 give 0x0201 + 0x0003
// = 0x0204, and the result is 0xFDFB. Empty data gives 0xFFFF.
uint16_t TIdStack::CalcCheckSum(const TIdBytes& AData) {
    uint32_t LSum = 0;
    size_t LCount = AData.size();
    size_t I = 0;
    for (; I + 1 < LCount; I += 2) LSum += static_cast<uint32_t>(AData[I]) | (static_cast<uint32_t>(AData[I + 1]) << 8);
    // An odd last byte counts as a word whose high byte is zero.
    if (I < LCount) LSum += AData[I];
    LSum = (LSum >> 16) + (LSum & 0xFFFF);
    // The first fold can carry again: 0x1FFFF becomes 0x10000, and this second fold brings the
    // carry back into the low half, giving 1 after the mask.
    LSum += LSum >> 16;
    return static_cast<uint16_t>(~LSum & 0xFFFF);
}

TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
    TIdIPVersion LVersion;
    return Accept(ASocket, VIP, VPort, LVersion);
}

void TIdStack::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
    TIdIPVersion LVersion;
    GetPeerName(ASocket, VIP, VPort, LVersion);
}

void TIdStack::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
    TIdIPVersion LVersion;
    GetSocketName(ASocket, VIP, VPort, LVersion);
}

int32_t TIdStack::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, const String& AIP,
                         uint16_t APort, TIdIPVersion AIPVersion) {
    return SendTo(ASocket, ABuffer, AOffset, -1, AIP, APort, AIPVersion);
}

// Takes four parts off the front; each must be a number from 0 to 255, and the default of -1 makes
// a missing or non-numeric part fail. Text left after the fourth part, as in 1.2.3.4.5, fails too.
bool TIdStack::IsIP(const String& AIP) {
    String LRest = AIP;
    for (int I = 0; I < 4; ++I) {
        int32_t LValue = TrimmedStrToIntDef(SplitOffText(LRest, "."), -1);
        if (LValue < 0 || LValue > 255) return false;
    }
    return LRest.empty();
}

// Answers localhost and literal addresses without a lookup; other names go to HostNameToAddress.
// An IPv4 literal comes back as written, an IPv6 one in canonical form.
String TIdStack::ResolveHost(const String& AHost, TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4:
            if (SameText(AHost, "LOCALHOST")) return "127.0.0.1";
            if (IsIP(AHost)) return AHost;
            return HostNameToAddress(AHost, Id_IPv4);
        case Id_IPv6: {
            if (SameText(AHost, "LOCALHOST")) return "::1";
            String LCanonical = CanonicalIPv6Text(AHost);
            if (!LCanonical.empty()) return LCanonical;
            return HostNameToAddress(AHost, Id_IPv6);
        }
        default: throw EIdIPVersionUnsupported();
    }
}

bool TIdStack::IsValidIPv4MulticastGroup(const String& Value) {
    if (!IsIP(Value)) return false;
    String LRest = Value;
    int32_t LFirst = TrimmedStrToInt(SplitOffText(LRest, "."));
    return LFirst >= 224 && LFirst <= 239;
}

bool TIdStack::IsValidIPv6MulticastGroup(const String& Value) {
    String LCanonical = CanonicalIPv6Text(Value);
    return !LCanonical.empty() && TextStartsWithNoCase(LCanonical, "FF");
}

int32_t TIdStack::CheckForSocketError(int32_t AResult) {
    if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
    return AResult;
}

// An ignored error comes back as its positive code, for example 10035, through the same result as
// a byte count. The caller has to tell the two apart.
int32_t TIdStack::CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore) {
    if (AResult != Id_SOCKET_ERROR) return AResult;
    // Read once and kept, so the code compared with the list is also the code raised.
    int32_t LError = WSGetLastError();
    for (int32_t LIgnored : AIgnore)
        if (LIgnored == LError) return LError;
    RaiseSocketError(LError);
}

void TIdStack::RaiseLastSocketError() {
    RaiseSocketError(WSGetLastError());
}

// Appends to what the caller's list already holds. With no local addresses it returns before the
// update scope opens, leaving the list untouched.
void TIdStack::AddLocalAddressesToList(TStrings& AAddresses) {
    TIdStackLocalAddressList LList;
    GetLocalAddressList(LList);
    if (LList.Count() == 0) return;
    TUpdateScope<TStrings> LUpdate(AAddresses);
    for (int32_t I = 0; I < LList.Count(); ++I)
        if (LList.Addresses(I)->IPVersion() == Id_IPv4) AAddresses.Add(LList.Addresses(I)->IPAddress());
}

String TIdStack::LocalAddress() {
    TIdStackLocalAddressList LList;
    GetLocalAddressList(LList);
    for (int32_t I = 0; I < LList.Count(); ++I)
        if (LList.Addresses(I)->IPVersion() == Id_IPv4) return LList.Addresses(I)->IPAddress();
    return String();
}

// Hands out the same list object each time, so a later call also changes what an earlier caller
// still holds. The caller must not free it.
TStrings* TIdStack::LocalAddresses() {
    if (!FLocalAddresses) FLocalAddresses.reset(new TStringList);
    TUpdateScope<TStrings> LUpdate(*FLocalAddresses);
    FLocalAddresses->Clear();
    AddLocalAddressesToList(*FLocalAddresses);
    return FLocalAddresses.get();
}

//--- Start-up ------------------------------------------------------------------------------------

namespace {

struct TStackUnit {
    // Runs during static initialisation. Until then the lock pointer is null and IncUsage raises,
    // so other static objects must not count on the stack in their constructors.
    TStackUnit() {
        // Stores just the way to make a stack; the object itself is built by the first IncUsage.
        GStackImplementationClass = []() -> TIdStack* { return new TIdStackWindows; };
        // Lives until the process ends.
        GStackCriticalSection = new TIdCriticalSection;
    }
} GStackUnit;

}  // namespace

}  // namespace qzv
