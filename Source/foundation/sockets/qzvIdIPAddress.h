// One IPv4 or IPv6 address as a value, with its wire form.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

class TIdIPAddress : public TObject {
public:
    TIdIPAddress() = default;

    // The text as IPv6, else as IPv4; nullptr when it is neither.
    static TOwned<TIdIPAddress> MakeAddressObject(const String& AIP);
    // The text as that version only; nullptr when it is not one.
    static TOwned<TIdIPAddress> MakeAddressObject(const String& AIP, TIdIPVersion AIPVersion);

    // 1 when this address is greater than AIP, -1 when smaller, 0 when equal.
    // VErr (with 0) when AIP is no address or of the other version.
    int32_t CompareAddress(const String& AIP, bool& VErr) const;
    // Network byte order: 4 bytes for IPv4, 16 for IPv6.
    TIdBytes HToNBytes() const;

    uint32_t IPv4() const { return FIPv4; }
    void SetIPv4(uint32_t AValue) { FIPv4 = AValue; }
    const TIdIPv6Address& IPv6() const { return FIPv6; }
    void SetIPv6(const TIdIPv6Address& AValue) { FIPv6 = AValue; }
    TIdIPVersion AddrType() const { return FAddrType; }
    void SetAddrType(TIdIPVersion AValue) { FAddrType = AValue; }
    // Empty for the other version.
    String IPv4AsString() const;
    String IPv6AsString() const;
    String IPAsString() const;

private:
    uint32_t FIPv4 = 0;
    TIdIPv6Address FIPv6{};
    TIdIPVersion FAddrType = Id_IPv4;
};

}  // namespace qzv
