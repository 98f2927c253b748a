// Binding of the address functions, the IPv4-only routines, and IDN.
#include "foundation/sockets/qzvIdWship6.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/sockets/qzvIdIDN.h"

namespace {

using namespace qzv;

// Winsock is loaded before each test and the libraries bound on top of it are released before
// Winsock itself. TearDown also runs when an ASSERT ends a test early, so a test calls an unload
// function itself only to check its effect. Resetting the reported Windows version keeps a test
// that sets 6.1 from changing the tests after it.
class TAddressBinding : public ::testing::Test {
protected:
    void SetUp() override { LoadWinsockLibrary(); }
    void TearDown() override {
        UnloadAddressInfoLibrary();
        UnloadIDNLibraries();
        UnloadWinsockLibrary();
        win::ResetReportedWindowsVersion();
    }
};

UTF16String W(const std::string& AText) {
    return Utf8ToUtf16(AText);
}

//--- Binding ---------------------------------------------------------------------

TEST_F(TAddressBinding, FunctionsOfWinsockItselfAreUsed) {
    win::TFakeModuleTable LTable;
    // Registered without exports, just so that a load of it would be counted. The count of 0 below
    // then shows that this module is not even opened when Winsock has the functions.
    LTable.AddModule(WSHIP6_DLL, {});
    LTable.AddModule(FWPUCLNT_DLL, {});
    LoadAddressInfoLibrary();
    EXPECT_EQ(reinterpret_cast<void*>(GetAddrInfoEntry.Get()), win::ExportOf(&win::GetAddrInfoW));
    EXPECT_EQ(reinterpret_cast<void*>(FreeAddrInfoEntry.Get()), win::ExportOf(&win::FreeAddrInfoW));
    EXPECT_EQ(AddressInfoModule(), WinsockLibraryModule());
    EXPECT_TRUE(InetPtonW.Assigned());
    EXPECT_FALSE(GetAddrInfoExW.Assigned());
    EXPECT_EQ(LTable.UseCount(WSHIP6_DLL), 0);
    // This module is held although it exports nothing here, so WSASetSocketSecurity stays
    // unassigned while the use count is 1. A missing optional function does not make the load
    // fail.
    EXPECT_EQ(LTable.UseCount(FWPUCLNT_DLL), 1);
    EXPECT_FALSE(WSASetSocketSecurity.Assigned());
    UnloadAddressInfoLibrary();
    // Unloading twice must be harmless: the count ends at 0 and the entries are cleared.
    UnloadAddressInfoLibrary();
    EXPECT_EQ(LTable.UseCount(FWPUCLNT_DLL), 0);
    EXPECT_FALSE(GetAddrInfoEntry.Assigned());
}

TEST_F(TAddressBinding, OlderSystemsTakeThemFromWship6) {
    win::TFakeModuleTable LTable;
    // Hiding this one name is enough to turn the search to the other module, although the rest of
    // Winsock's exports stay visible.
    LTable.HideExport(WINSOCK2_DLL, "GetAddrInfoW");
    LTable.AddModule(WSHIP6_DLL, {{"GetAddrInfoW", win::ExportOf(&win::GetAddrInfoW)},
                                  {"GetNameInfoW", win::ExportOf(&win::GetNameInfoW)},
                                  {"FreeAddrInfoW", win::ExportOf(&win::FreeAddrInfoW)}});
    LoadAddressInfoLibrary();
    EXPECT_EQ(LTable.UseCount(WSHIP6_DLL), 1);
    EXPECT_EQ(reinterpret_cast<void*>(GetNameInfoEntry.Get()), win::ExportOf(&win::GetNameInfoW));
    EXPECT_FALSE(InetPtonW.Assigned());  // not in that module
    UnloadAddressInfoLibrary();
    EXPECT_EQ(LTable.UseCount(WSHIP6_DLL), 0);
}

TEST_F(TAddressBinding, WithoutThemTheIPv4OnlyRoutinesStandIn) {
    win::TFakeModuleTable LTable;
    LTable.HideExport(WINSOCK2_DLL, "GetAddrInfoW");
    // Only one of the three functions is present. The set is taken whole or not at all, since a
    // list must be freed by the routine that belongs to the one that built it. So all three
    // entries fall back to the Legacy routines.
    LTable.AddModule(WSHIP6_DLL, {{"GetAddrInfoW", win::ExportOf(&win::GetAddrInfoW)}});
    LoadAddressInfoLibrary();
    EXPECT_EQ(GetAddrInfoEntry.Get(), &LegacyGetAddrInfo);
    EXPECT_EQ(GetNameInfoEntry.Get(), &LegacyGetNameInfo);
    EXPECT_EQ(FreeAddrInfoEntry.Get(), &LegacyFreeAddrInfo);
    EXPECT_EQ(LTable.UseCount(WSHIP6_DLL), 0) << "released again";
}

TEST(AddressLookupError, PortableCodesAreConverted) {
    struct TCase {
        int32_t Code, Expected;
    };
    // Codes 1 to 10 are translated, for example 8 to 11001. Values outside the table, such as 0,
    // 12 or a code that is already a Winsock one like 10054, come back as they are. Code 11 is
    // missing here because it raises instead.
    for (TCase LCase : {TCase{1, 0}, TCase{2, 11002}, TCase{3, 10022}, TCase{4, 11003}, TCase{5, 10047}, TCase{6, 8},
                        TCase{7, 11004}, TCase{8, 11001}, TCase{9, 10109}, TCase{10, 10044}, TCase{0, 0},
                        TCase{11001, 11001}, TCase{12, 12}, TCase{10054, 10054}})
        EXPECT_EQ(AddressLookupErrorToWinsock(LCase.Code), LCase.Expected) << LCase.Code;
    // Code 11 is not mapped to a number but raised as an EOSError, so a last error is put in place
    // first.
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    EXPECT_THROW(AddressLookupErrorToWinsock(11), EOSError);
}

//--- IPv4-only routines -----------------------------------------------------------

struct TRecord {
    // A plain copy of what the tests look at in one list node, so that it can still be checked
    // after the list is freed.
    int Flags, SockType;
    std::string Address;
    uint16_t Port;
};

// Walks ai_next and copies each node, checking on the way that it is an IPv4 one with a 16-byte
// address. A null list gives an empty vector, which is how a failed lookup appears to the tests.
std::vector<TRecord> Records(const win::ADDRINFOW* AList) {
    std::vector<TRecord> LResult;
    for (const win::ADDRINFOW* P = AList; P; P = P->ai_next) {
        EXPECT_EQ(P->ai_family, win::AF_INET);
        EXPECT_EQ(P->ai_addrlen, 16u);
        const auto* LIn = reinterpret_cast<const win::sockaddr_in*>(P->ai_addr);
        const auto* B = reinterpret_cast<const uint8_t*>(&LIn->sin_addr);
        LResult.push_back({P->ai_flags, P->ai_socktype,
                           std::to_string(B[0]) + "." + std::to_string(B[1]) + "." + std::to_string(B[2]) + "." +
                               std::to_string(B[3]),
                           static_cast<uint16_t>((LIn->sin_port & 0xFF) << 8 | LIn->sin_port >> 8)});
    }
    return LResult;
}

// Runs one lookup, copies the result into VRecords and frees the list before returning the error
// code. VRecords is replaced on each call, so records of an earlier lookup never remain. A null
// node or service is passed on as null, which means something other than an empty string.
int Legacy(const char* ANode, const char* AService, const win::ADDRINFOW* AHints, std::vector<TRecord>& VRecords) {
    UTF16String LNode = ANode ? W(ANode) : UTF16String();
    UTF16String LService = AService ? W(AService) : UTF16String();
    win::ADDRINFOW* LList = nullptr;
    int LResult = LegacyGetAddrInfo(ANode ? LNode.c_str() : nullptr, AService ? LService.c_str() : nullptr, AHints, &LList);
    VRecords = Records(LList);
    LegacyFreeAddrInfo(LList);
    return LResult;
}

win::ADDRINFOW Hints(int AFlags, int ASockType = 0, int AFamily = 0) {
    win::ADDRINFOW LHints;
    // Fields that are not set must be zero: the edge cases below show that a stray ai_addrlen
    // alone makes the lookup fail with WSANO_RECOVERY.
    std::memset(&LHints, 0, sizeof(LHints));
    LHints.ai_flags = AFlags;
    LHints.ai_socktype = ASockType;
    LHints.ai_family = AFamily;
    return LHints;
}

TEST_F(TAddressBinding, LegacyLookupEdgeCases) {
    std::vector<TRecord> LRecords;
    ASSERT_EQ(Legacy("127.0.0.1", "80", nullptr, LRecords), 0);
    // Without hints the socket type is open, so the one address comes back twice, first for
    // streams and then for datagrams. AI_NUMERICHOST in the result marks an address that was
    // parsed rather than looked up.
    ASSERT_EQ(LRecords.size(), 2u);
    EXPECT_EQ(LRecords[0].SockType, win::SOCK_STREAM);
    EXPECT_EQ(LRecords[0].Flags, win::AI_NUMERICHOST);
    EXPECT_EQ(LRecords[1].SockType, win::SOCK_DGRAM);
    for (const TRecord& R : LRecords) {
        EXPECT_EQ(R.Address, "127.0.0.1");
        EXPECT_EQ(R.Port, 80);
    }
    win::ADDRINFOW LPassive = Hints(win::AI_PASSIVE, win::SOCK_STREAM);
    ASSERT_EQ(Legacy(nullptr, "8080", &LPassive, LRecords), 0);
    ASSERT_EQ(LRecords.size(), 1u);
    EXPECT_EQ(LRecords[0].Address, "0.0.0.0");
    win::ADDRINFOW LActive = Hints(0, win::SOCK_STREAM);
    ASSERT_EQ(Legacy(nullptr, "8080", &LActive, LRecords), 0);
    EXPECT_EQ(LRecords[0].Address, "127.0.0.1");
    // Not numeric: the name lookup takes it (and finds the literal).
    ASSERT_EQ(Legacy("255.255.255.255", nullptr, &LActive, LRecords), 0);
    ASSERT_EQ(LRecords.size(), 1u);
    // Flags of 0 tell this path from the parsed literal above, which carried AI_NUMERICHOST.
    EXPECT_EQ(LRecords[0].Flags, 0);
    // A service known only for datagrams.
    ASSERT_EQ(Legacy("127.0.0.1", "tftp", nullptr, LRecords), 0);
    ASSERT_EQ(LRecords.size(), 1u);
    EXPECT_EQ(LRecords[0].SockType, win::SOCK_DGRAM);
    EXPECT_EQ(LRecords[0].Port, 69);
    // The same unknown service gives two different errors: WSAHOST_NOT_FOUND while the socket type
    // is open, and WSATYPE_NOT_FOUND once the hints ask for a stream.
    EXPECT_EQ(Legacy("127.0.0.1", "no-such-service", nullptr, LRecords), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(Legacy("127.0.0.1", "no-such-service", &LActive, LRecords), win::WSATYPE_NOT_FOUND);
    EXPECT_TRUE(LRecords.empty());
    EXPECT_EQ(Legacy(nullptr, nullptr, nullptr, LRecords), win::WSAHOST_NOT_FOUND);
    win::ADDRINFOW LBad = Hints(0, 0, win::AF_INET6);
    EXPECT_EQ(Legacy("127.0.0.1", nullptr, &LBad, LRecords), win::WSAEAFNOSUPPORT);
    LBad = Hints(0, 7);
    EXPECT_EQ(Legacy("127.0.0.1", nullptr, &LBad, LRecords), win::WSAESOCKTNOSUPPORT);
    // A canonical name can only be given for a node, so asking for one with a null node is an
    // invalid argument.
    LBad = Hints(win::AI_CANONNAME);
    EXPECT_EQ(Legacy(nullptr, "80", &LBad, LRecords), win::WSAEINVAL);
    LBad = Hints(0);
    LBad.ai_addrlen = 16;
    EXPECT_EQ(Legacy("127.0.0.1", nullptr, &LBad, LRecords), win::WSANO_RECOVERY);
    // With AI_NUMERICHOST a name must not fall through to the name lookup, even one like localhost
    // that would resolve.
    win::ADDRINFOW LNumeric = Hints(win::AI_NUMERICHOST);
    EXPECT_EQ(Legacy("localhost", nullptr, &LNumeric, LRecords), win::WSAHOST_NOT_FOUND);
}

TEST_F(TAddressBinding, LegacyLookupOfANameWithItsCanonicalName) {
    UTF16String LNode = W("localhost");
    win::ADDRINFOW LHints = Hints(win::AI_CANONNAME, win::SOCK_STREAM);
    win::ADDRINFOW* LList = nullptr;
    // Called directly rather than through Legacy, because ai_canonname has to be read from the
    // list before it is freed.
    ASSERT_EQ(LegacyGetAddrInfo(LNode.c_str(), nullptr, &LHints, &LList), 0);
    std::vector<TRecord> LRecords = Records(LList);
    ASSERT_FALSE(LRecords.empty());
    EXPECT_EQ(LRecords[0].Address, "127.0.0.1");
    ASSERT_NE(LList->ai_canonname, nullptr);
    EXPECT_EQ(Utf16ToUtf8(LList->ai_canonname, std::char_traits<char16_t>::length(LList->ai_canonname)), "localhost");
    LegacyFreeAddrInfo(LList);
    LNode = W("nothing.invalid");
    // LList still holds the pointer freed above. The null check after this call therefore proves
    // that a failed lookup clears the output, so a caller cannot free an old list again.
    EXPECT_EQ(LegacyGetAddrInfo(LNode.c_str(), nullptr, &LHints, &LList), win::WSAHOST_NOT_FOUND);
    EXPECT_EQ(LList, nullptr);
}

TEST_F(TAddressBinding, LegacyNameInformation) {
    win::sockaddr_in LIn;
    std::memset(&LIn, 0, sizeof(LIn));
    LIn.sin_family = win::AF_INET;
    LIn.sin_port = htons(80);
    LIn.sin_addr.S_un.S_addr = htonl(0x7F000001);
    const auto* LAddr = reinterpret_cast<const win::sockaddr*>(&LIn);
    win::WCHAR LHost[64];
    win::WCHAR LService[16];
    // A length of 15 is one byte short of an IPv4 socket address. The next two calls fail for
    // contradicting flags (numeric form and name required) and for having neither a host nor a
    // service buffer.
    EXPECT_EQ(LegacyGetNameInfo(LAddr, 15, LHost, 64, nullptr, 0, 0), win::WSANO_RECOVERY);
    EXPECT_EQ(LegacyGetNameInfo(LAddr, 16, LHost, 64, nullptr, 0, win::NI_NUMERICHOST | win::NI_NAMEREQD), win::WSAEINVAL);
    EXPECT_EQ(LegacyGetNameInfo(LAddr, 16, nullptr, 0, nullptr, 0, 0), win::WSAHOST_NOT_FOUND);
    // "127.0.0.1" needs ten characters with its terminator.
    EXPECT_EQ(LegacyGetNameInfo(LAddr, 16, LHost, 9, nullptr, 0, win::NI_NUMERICHOST), win::WSANO_RECOVERY);
    ASSERT_EQ(LegacyGetNameInfo(LAddr, 16, LHost, 10, LService, 16, win::NI_NUMERICHOST), 0);
    EXPECT_EQ(Utf16ToUtf8(LHost, 9), "127.0.0.1");
    // Without NI_NUMERICSERV port 80 is given as its service name; with the flag, below, it is
    // "80".
    EXPECT_EQ(Utf16ToUtf8(LService, 4), "http");
    ASSERT_EQ(LegacyGetNameInfo(LAddr, 16, nullptr, 0, LService, 16, win::NI_NUMERICSERV), 0);
    EXPECT_EQ(Utf16ToUtf8(LService, 2), "80");
    ASSERT_EQ(LegacyGetNameInfo(LAddr, 16, LHost, 64, nullptr, 0, win::NI_NAMEREQD), 0);
    EXPECT_NE(LHost[0], 0);
    win::sockaddr_in6 LIn6;
    std::memset(&LIn6, 0, sizeof(LIn6));
    LIn6.sin6_family = win::AF_INET6;
    // 28 is the full size of an IPv6 socket address, so the family and not the length is what gets
    // refused.
    EXPECT_EQ(LegacyGetNameInfo(reinterpret_cast<const win::sockaddr*>(&LIn6), 28, LHost, 64, nullptr, 0, 0),
              win::WSAEAFNOSUPPORT);
}

//--- IDN ---------------------------------------------------------------------------

TEST_F(TAddressBinding, PunycodeNeedsTheNormalizationFunctions) {
    // Before the libraries are loaded the conversion gives an empty string and does not raise.
    EXPECT_EQ(HostNameToPunycode("bücher.example"), "");
    LoadIDNLibraries();
    EXPECT_TRUE(IdnToAscii.Assigned());
    EXPECT_TRUE(IdnToUnicode.Assigned());
    EXPECT_FALSE(DownlevelVerifyScripts.Assigned());  // no such library here
    EXPECT_EQ(HostNameToPunycode("bücher.example"), "xn--bcher-kva.example");
    EXPECT_EQ(HostNameToPunycode("plain.example"), "plain.example");
    try {
        // U+E000 is a private use character, which is not allowed in a host name. With the
        // functions loaded, a bad name raises an error and is not reported as an empty string.
        HostNameToPunycode("a\uE000b.example");
        ADD_FAILURE() << "no exception";
    } catch (const EOSError& E) {
        EXPECT_EQ(E.ErrorCode(), win::ERROR_INVALID_NAME);
    }
}

TEST_F(TAddressBinding, IdnConversionIsForSystemsBefore62) {
    LoadIDNLibraries();
    EXPECT_FALSE(IDNApiInUse()) << "the reported 10.0 resolves names itself";
    win::SetReportedWindowsVersion(6, 1);
    EXPECT_TRUE(IDNApiInUse());
    // Unloaded first so that the next load binds again, this time under a table that hides one of
    // the two functions. The version is still 6.1, so only the missing half of the pair can turn
    // the result to false.
    UnloadIDNLibraries();
    win::TFakeModuleTable LTable;
    LTable.HideExport(NORMALIZ_DLL, "IdnToUnicode");
    LoadIDNLibraries();
    EXPECT_FALSE(IDNApiInUse());
}

}  // namespace
