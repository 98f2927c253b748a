/*
 * Turns address text into a typed IPv4 or IPv6 value, compares such values and gives them back as
 * text or as bytes. Text enters through MakeAddressObject, which fills one of the two value fields
 * and sets FAddrType to match. The other methods choose the field by FAddrType, so the two must
 * agree.
 */
#include "foundation/sockets/qzvIdIPAddress.h"

namespace qzv {

namespace {

bool TryIPv6(const String& AIP, TIdIPv6Address& VAddress) {
    bool LError = false;
    TryTextToIPv6Address(AIP, VAddress, LError);
    return !LError;
}

bool TryIPv4(const String& AIP, uint32_t& VValue) {
    bool LError = false;
    VValue = IPv4TextToValue(AIP, LError);
    return !LError;
}

}  // namespace

TOwned<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& AIP) {
    TOwned<TIdIPAddress> LResult = MakeAddressObject(AIP, Id_IPv6);
    if (!LResult) LResult = MakeAddressObject(AIP, Id_IPv4);
    return LResult;
}

TOwned<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& AIP, TIdIPVersion AIPVersion) {
    TOwned<TIdIPAddress> LResult(new TIdIPAddress());
    if (AIPVersion == Id_IPv6) {
        if (!TryIPv6(AIP, LResult->FIPv6)) return nullptr;
    } else {
        if (!TryIPv4(AIP, LResult->FIPv4)) return nullptr;
    }
    // The type starts as Id_IPv4, so without this step an IPv6 object would be read as the IPv4
    // value 0.
    LResult->FAddrType = AIPVersion;
    return LResult;
}

int32_t TIdIPAddress::CompareAddress(const String& AIP, bool& VErr) const {
    TOwned<TIdIPAddress> LOther = MakeAddressObject(AIP);
    // The null test comes first, as LOther may be read only when the text was an address.
    VErr = !LOther || LOther->FAddrType != FAddrType;
    if (VErr) return 0;
    if (FAddrType == Id_IPv4) {
        if (FIPv4 == LOther->FIPv4) return 0;
        return FIPv4 > LOther->FIPv4 ? 1 : -1;
    }
    // Groups run from the most significant down, so the first difference decides: groups 1, 9
    // against 2, 0 give -1, whatever follows.
    for (size_t I = 0; I < FIPv6.size(); ++I) {
        if (FIPv6[I] != LOther->FIPv6[I]) return FIPv6[I] > LOther->FIPv6[I] ? 1 : -1;
    }
    return 0;
}

TIdBytes TIdIPAddress::HToNBytes() const {
    if (FAddrType == Id_IPv4) {
        // 0x0A0B0C0D gives 0A, 0B, 0C, 0D: each cast keeps the low 8 bits of the shifted value.
        return TIdBytes{uint8_t(FIPv4 >> 24), uint8_t(FIPv4 >> 16), uint8_t(FIPv4 >> 8), uint8_t(FIPv4)};
    }
    TIdBytes LResult;
    LResult.reserve(16);
    for (uint16_t LGroup : FIPv6) {
        LResult.push_back(uint8_t(LGroup >> 8));
        LResult.push_back(uint8_t(LGroup));
    }
    return LResult;
}

String TIdIPAddress::IPv4AsString() const { return FAddrType == Id_IPv4 ? IPv4ValueToText(FIPv4) : String(); }

String TIdIPAddress::IPv6AsString() const { return FAddrType == Id_IPv6 ? IPv6AddressToText(FIPv6) : String(); }

String TIdIPAddress::IPAsString() const { return FAddrType == Id_IPv4 ? IPv4AsString() : IPv6AsString(); }

}  // namespace qzv
