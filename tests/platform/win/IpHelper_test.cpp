// The IP helper stand-in: the machine's own list and a list made here.
#include "platform/win/IpHelper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace w = qzv::win;

namespace {

// Builds an IPv4 entry from its four octets in reading order. The memset leaves the remaining
// address bytes zero. Addresses count as preferred unless the caller passes another state.
w::TLocalAddress Address4(uint8_t A, uint8_t B, uint8_t C, uint8_t D, uint8_t APrefix,
                          int AState = w::IpDadStatePreferred) {
    w::TLocalAddress LAddress;
    std::memset(&LAddress, 0, sizeof(LAddress));
    LAddress.Family = w::AF_INET;
    LAddress.Address[0] = A;
    LAddress.Address[1] = B;
    LAddress.Address[2] = C;
    LAddress.Address[3] = D;
    LAddress.PrefixLength = APrefix;
    LAddress.DadState = AState;
    return LAddress;
}

// Copies the bytes from the front of the address without checking their number, so a caller must
// not pass more than an IPv6 address holds, which is 16.
w::TLocalAddress Address6(std::initializer_list<uint8_t> ABytes, uint8_t APrefix, int AState = w::IpDadStatePreferred) {
    w::TLocalAddress LAddress;
    std::memset(&LAddress, 0, sizeof(LAddress));
    LAddress.Family = w::AF_INET6;
    size_t I = 0;
    for (uint8_t B : ABytes) LAddress.Address[I++] = B;
    LAddress.PrefixLength = APrefix;
    LAddress.DadState = AState;
    return LAddress;
}

// A fixed machine with three adapters, whose order the tests rely on: loopback first, then eth0
// with mixed families and states, then a tunnel that has only an IPv6 address.
std::vector<w::TLocalInterface> FakeList() {
    w::TLocalInterface LLoopback;
    LLoopback.Name = "lo";
    LLoopback.Index = 1;
    LLoopback.IfType = w::IF_TYPE_SOFTWARE_LOOPBACK;
    LLoopback.Up = true;
    LLoopback.Addresses = {Address4(127, 0, 0, 1, 8)};
    w::TLocalInterface LEthernet;
    LEthernet.Name = "eth0";
    LEthernet.Index = 2;
    LEthernet.IfType = w::IF_TYPE_ETHERNET_CSMACD;
    LEthernet.Up = true;
    LEthernet.Hardware = {2, 0, 0, 0, 0, 1};
    // The order matters too. One test expects the states preferred, preferred, tentative in
    // sequence and reads the /24 prefix from the first entry.
    LEthernet.Addresses = {Address4(192, 168, 1, 10, 24),
                           Address6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64),
                           Address6({0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 64, w::IpDadStateTentative)};
    w::TLocalInterface LTunnel;
    LTunnel.Name = "tun6";
    LTunnel.Index = 3;
    LTunnel.IfType = w::IF_TYPE_TUNNEL;
    LTunnel.Addresses = {Address6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 64)};
    return {LLoopback, LEthernet, LTunnel};
}

class TIpHelper : public ::testing::Test {
protected:
    // Removes the list a test installed, so that the next test starts from the machine's own
    // adapters.
    void TearDown() override { w::SetInterfaceProvider(nullptr); }
};

// Runs GetAdaptersAddresses the way callers do: size, then fill.
std::vector<uint8_t> AdapterAddresses(w::ULONG AFamily, w::ULONG AFlags) {
    // A size of 0 with no buffer asks only for the space needed, which comes back in LSize.
    w::ULONG LSize = 0;
    EXPECT_EQ(w::GetAdaptersAddresses(AFamily, AFlags, nullptr, nullptr, &LSize), w::ERROR_BUFFER_OVERFLOW);
    std::vector<uint8_t> LBuffer(LSize);
    // One byte too few must fail like no buffer at all, and the needed size must be written back
    // over the short one.
    w::ULONG LShort = LSize - 1;
    EXPECT_EQ(w::GetAdaptersAddresses(AFamily, AFlags, nullptr, reinterpret_cast<w::IP_ADAPTER_ADDRESSES*>(LBuffer.data()), &LShort),
              w::ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(LShort, LSize);
    EXPECT_EQ(w::GetAdaptersAddresses(AFamily, AFlags, nullptr, reinterpret_cast<w::IP_ADAPTER_ADDRESSES*>(LBuffer.data()), &LSize),
              w::NO_ERROR);
    // The entries are linked by pointers. Returning the vector hands over its storage without
    // moving the bytes, so pointers into the buffer remain usable as long as the caller keeps it.
    return LBuffer;
}

TEST_F(TIpHelper, MachineListHasTheLoopbackAdapter) {
    std::vector<uint8_t> LBuffer = AdapterAddresses(w::AF_UNSPEC, 0x2E);
    bool LFound = false;
    for (auto* P = reinterpret_cast<w::IP_ADAPTER_ADDRESSES*>(LBuffer.data()); P; P = P->Next) {
        if (P->IfType != w::IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* U = P->FirstUnicastAddress; U; U = U->Next) {
            w::sockaddr_in LIn;
            // Copied out before the family is known. That works for both families, since an IPv6
            // socket address is longer than sockaddr_in and keeps its family in the same place.
            std::memcpy(&LIn, U->Address.lpSockaddr, sizeof(LIn));
            if (LIn.sin_family == w::AF_INET && w::ntohl(LIn.sin_addr.S_un.S_addr) == 0x7F000001) {
                LFound = true;
                EXPECT_EQ(U->DadState, w::IpDadStatePreferred);
                EXPECT_EQ(U->OnLinkPrefixLength, 8);
                EXPECT_STREQ(P->AdapterName, "lo");
            }
        }
    }
    EXPECT_TRUE(LFound);
}

// Compares the linked result with FakeList entry by entry, then again with a family filter and
// with an empty list.
TEST_F(TIpHelper, AdapterAddressesFollowTheList) {
    w::SetInterfaceProvider(FakeList);
    std::vector<uint8_t> LBuffer = AdapterAddresses(w::AF_UNSPEC, 0x2E);
    auto* LFirst = reinterpret_cast<w::IP_ADAPTER_ADDRESSES*>(LBuffer.data());
    ASSERT_NE(LFirst->Next, nullptr);
    w::IP_ADAPTER_ADDRESSES* LEth = LFirst->Next;
    EXPECT_STREQ(LEth->AdapterName, "eth0");
    EXPECT_EQ(LEth->IfIndex, 2u);
    EXPECT_EQ(LEth->Ipv6IfIndex, 2u);
    EXPECT_EQ(LEth->IfType, w::IF_TYPE_ETHERNET_CSMACD);
    EXPECT_EQ(LEth->PhysicalAddressLength, 6u);
    std::vector<int> LStates;
    for (auto* U = LEth->FirstUnicastAddress; U; U = U->Next) LStates.push_back(U->DadState);
    EXPECT_EQ(LStates, (std::vector<int>{w::IpDadStatePreferred, w::IpDadStatePreferred, w::IpDadStateTentative}));
    EXPECT_EQ(LEth->FirstUnicastAddress->OnLinkPrefixLength, 24);
    // The family filter keeps the adapters and drops the other addresses.
    LBuffer = AdapterAddresses(w::AF_INET6, 0x2E);
    // Fetched anew because the buffer was replaced, which leaves the earlier LEth and LFirst
    // pointing into freed storage.
    LEth = reinterpret_cast<w::IP_ADAPTER_ADDRESSES*>(LBuffer.data())->Next;
    ASSERT_NE(LEth->FirstUnicastAddress, nullptr);
    // The list puts eth0's IPv4 address first, so finding IPv6 at the head shows that the filter
    // dropped it.
    EXPECT_EQ(LEth->FirstUnicastAddress->Address.lpSockaddr->sa_family, w::AF_INET6);
    w::SetInterfaceProvider([] { return std::vector<w::TLocalInterface>(); });
    w::ULONG LSize = 0;
    // With no adapters the size query itself reports ERROR_NO_DATA, not the overflow that callers
    // usually expect from a first call.
    EXPECT_EQ(w::GetAdaptersAddresses(w::AF_UNSPEC, 0, nullptr, nullptr, &LSize), w::ERROR_NO_DATA);
}

// These calls have no room for IPv6, so the tunnel adds no row to the address table, and in the
// adapter list it appears with the address 0.0.0.0.
TEST_F(TIpHelper, OlderTablesAreIPv4Only) {
    w::SetInterfaceProvider(FakeList);
    w::ULONG LSize = 0;
    // The size query answers with ERROR_INSUFFICIENT_BUFFER here but with ERROR_BUFFER_OVERFLOW in
    // GetAdaptersInfo below, so a caller cannot share one check between them.
    ASSERT_EQ(w::GetIpAddrTable(nullptr, &LSize, 1), w::ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> LTable(LSize);
    ASSERT_EQ(w::GetIpAddrTable(reinterpret_cast<w::MIB_IPADDRTABLE*>(LTable.data()), &LSize, 1), w::NO_ERROR);
    auto* LRows = reinterpret_cast<w::MIB_IPADDRTABLE*>(LTable.data());
    ASSERT_EQ(LRows->dwNumEntries, 2u);
    EXPECT_EQ(w::ntohl(LRows->table[0].dwAddr), 0x7F000001u);
    // Prefix length 24 sets the top 24 bits, giving 255.255.255.0. The table stores it in network
    // order.
    EXPECT_EQ(w::ntohl(LRows->table[1].dwMask), 0xFFFFFF00u);

    // Back to 0, so that the next call is a pure size query and not one that claims the table's
    // size.
    LSize = 0;
    ASSERT_EQ(w::GetAdaptersInfo(nullptr, &LSize), w::ERROR_BUFFER_OVERFLOW);
    std::vector<uint8_t> LInfo(LSize);
    ASSERT_EQ(w::GetAdaptersInfo(reinterpret_cast<w::IP_ADAPTER_INFO*>(LInfo.data()), &LSize), w::NO_ERROR);
    auto* LEth = reinterpret_cast<w::IP_ADAPTER_INFO*>(LInfo.data());
    EXPECT_STREQ(LEth->AdapterName, "eth0");  // no loopback here
    EXPECT_STREQ(LEth->IpAddressList.IpAddress.String, "192.168.1.10");
    EXPECT_STREQ(LEth->IpAddressList.IpMask.String, "255.255.255.0");
    ASSERT_NE(LEth->Next, nullptr);
    EXPECT_STREQ(LEth->Next->IpAddressList.IpAddress.String, "0.0.0.0");

    w::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS LUni;
    LSize = sizeof(LUni);
    EXPECT_EQ(w::GetUniDirectionalAdapterInfo(&LUni, &LSize), w::NO_ERROR);
    EXPECT_EQ(LUni.NumAdapters, 0u);
}

// The mask is written in network order and is converted before comparing. Length 33 is refused,
// yet the mask is still set to all ones, so a caller has to look at the result code and not at the
// mask.
TEST(IpHelperMask, LengthToMask) {
    struct TCase {
        w::ULONG Length;
        w::DWORD Result;
        uint32_t Mask;  // host order
    };
    for (TCase LCase : {TCase{24, w::NO_ERROR, 0xFFFFFF00}, TCase{0, w::NO_ERROR, 0}, TCase{32, w::NO_ERROR, 0xFFFFFFFF},
                        TCase{33, w::ERROR_INVALID_PARAMETER, 0xFFFFFFFF}}) {
        // Starts with a value that no case expects, so a call that left the mask untouched would
        // be noticed, even for length 0.
        w::ULONG LMask = 1;
        EXPECT_EQ(w::ConvertLengthToIpv4Mask(LCase.Length, &LMask), LCase.Result);
        EXPECT_EQ(w::ntohl(LMask), LCase.Mask) << LCase.Length;
    }
}

}  // namespace
