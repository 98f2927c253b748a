// Name lookups of the Windows Sockets stand-in, and the IDN functions.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/IdnStandIn.h"
#include "platform/win/WinSock2.h"

namespace w = qzv::win;

namespace {

class TResolve : public ::testing::Test {
protected:
    void SetUp() override {
        w::WSADATA LData;
        ASSERT_EQ(w::WSAStartup(0x0202, &LData), 0);
    }
    void TearDown() override {
        // Hooks installed by the tests capture local variables by reference. Those locals are gone
        // once the test body returns, so the hook must be dropped before anything else can trigger
        // a lookup.
        w::SetResolverHook(nullptr);
        w::WSACleanup();
    }
};

// AText must be UTF-8. The result owns its buffer, so a c_str() taken from an unnamed result is
// valid just until the end of the full expression that uses it.
qzv::UTF16String Wide(const std::string& AText) {
    return qzv::Utf8ToUtf16(AText);
}

// The answers as "family address port" lines.
std::vector<std::string> Describe(const w::ADDRINFOW* AList) {
    // A null list gives an empty vector, which is how a failed lookup shows up in the callers.
    std::vector<std::string> LResult;
    for (const w::ADDRINFOW* P = AList; P; P = P->ai_next) {
        w::WCHAR LHost[64];
        w::WCHAR LService[16];
        // Numeric flags keep this call from doing a name lookup of its own, so the text depends on
        // the answer alone. The check is an EXPECT because ASSERT macros need a function that
        // returns void. The family prints as its Windows number: 2 for IPv4, 23 for IPv6.
        EXPECT_EQ(w::GetNameInfoW(P->ai_addr, static_cast<int>(P->ai_addrlen), LHost, 64, LService, 16,
                                  w::NI_NUMERICHOST | w::NI_NUMERICSERV), 0);
        LResult.push_back(std::to_string(P->ai_family) + " " +
                          qzv::Utf16ToUtf8(LHost, std::char_traits<char16_t>::length(LHost)) + " " +
                          qzv::Utf16ToUtf8(LService, std::char_traits<char16_t>::length(LService)));
    }
    return LResult;
}

// Returns the code of GetAddrInfoW and replaces VAnswers with the described answers, so one vector
// can serve several calls in a row. A null AService asks for no service at all, and the answers
// then carry port 0.
int Lookup(const std::string& ANode, const char* AService, int AFamily, std::vector<std::string>& VAnswers,
           int AFlags = 0) {
    w::ADDRINFOW LHints;
    // Hint fields that are not set below must be zero: a non-zero ai_addrlen, for one, is rejected
    // with WSANO_RECOVERY.
    std::memset(&LHints, 0, sizeof(LHints));
    LHints.ai_family = AFamily;
    // Fixing the socket type keeps an address from being listed once per socket type, so the tests
    // can compare exact lists.
    LHints.ai_socktype = w::SOCK_STREAM;
    LHints.ai_flags = AFlags;
    // Named locals keep both strings alive while GetAddrInfoW reads the raw pointers.
    qzv::UTF16String LNode = Wide(ANode);
    qzv::UTF16String LService = AService ? Wide(AService) : qzv::UTF16String();
    w::ADDRINFOW* LList = nullptr;
    int LResult = w::GetAddrInfoW(LNode.c_str(), AService ? LService.c_str() : nullptr, &LHints, &LList);
    // The answers are copied into strings before the list that holds them is freed.
    VAnswers = Describe(LList);
    w::FreeAddrInfoW(LList);
    return LResult;
}

// A name that /etc/hosts maps to an IPv4 address, other than localhost.
std::pair<std::string, std::string> HostsFileName() {
    std::ifstream LFile("/etc/hosts");
    std::string LLine;
    while (std::getline(LFile, LLine)) {
        // Cuts off a trailing comment. Without a '#', find returns npos and substr keeps the whole
        // line.
        std::istringstream LWords(LLine.substr(0, LLine.find('#')));
        std::string LAddress, LName;
        LWords >> LAddress;
        // Keeps dotted IPv4 addresses. A blank line leaves LAddress empty and is skipped here too,
        // and the colon check drops mixed forms such as ::ffff:10.0.0.1.
        if (LAddress.find('.') == std::string::npos || LAddress.find(':') != std::string::npos) continue;
        while (LWords >> LName)
            if (qzv::LowerCase(LName) != "localhost" && LName.find('.') == std::string::npos) return {LName, LAddress};
    }
    // An empty name tells the caller that no entry fits or that the file could not be read.
    return {};
}

//--- Address information --------------------------------------------------------------------

TEST_F(TResolve, LiteralsResolveWithoutALookup) {
    std::vector<std::string> LAnswers;
    EXPECT_EQ(Lookup("127.0.0.1", "80", w::AF_INET, LAnswers, w::AI_NUMERICHOST), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"2 127.0.0.1 80"});
    EXPECT_EQ(Lookup("::1", "8080", w::AF_INET6, LAnswers, w::AI_NUMERICHOST), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"23 ::1 8080"});
    // AI_NUMERICHOST rules out a name lookup, so text that does not parse as an address fails at
    // once.
    EXPECT_EQ(Lookup("not-a-number", nullptr, w::AF_INET, LAnswers, w::AI_NUMERICHOST), w::WSAHOST_NOT_FOUND);
}

// With no family given, the IPv6 answer must come before the IPv4 one. Letter case and a trailing
// dot make no difference, names below localhost count as localhost, and the service name "http"
// becomes port 80.
TEST_F(TResolve, LocalHostIsTheLoopbackAddresses) {
    std::vector<std::string> LAnswers;
    EXPECT_EQ(Lookup("localhost", "25", w::AF_UNSPEC, LAnswers), 0);
    EXPECT_EQ(LAnswers, (std::vector<std::string>{"23 ::1 25", "2 127.0.0.1 25"}));
    EXPECT_EQ(Lookup("LocalHost.", nullptr, w::AF_INET6, LAnswers), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"23 ::1 0"});
    EXPECT_EQ(Lookup("www.localhost", "http", w::AF_INET, LAnswers), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"2 127.0.0.1 80"});
}

TEST_F(TResolve, NameFromTheHostsFile) {
    auto [LName, LAddress] = HostsFileName();
    // The expected name comes from the machine running the test, so a host without a usable entry
    // skips instead of failing.
    if (LName.empty()) GTEST_SKIP() << "/etc/hosts names no host besides localhost";
    std::vector<std::string> LAnswers;
    ASSERT_EQ(Lookup(LName, nullptr, w::AF_INET, LAnswers), 0) << LName;
    ASSERT_FALSE(LAnswers.empty());
    // Compares the first answer alone, since the name may have further addresses.
    EXPECT_EQ(LAnswers.front(), "2 " + LAddress + " 0");
}

TEST_F(TResolve, NamesUnderInvalidAreNotFoundWithoutAQuery) {
    std::vector<w::TResolverQuery> LSeen;
    w::SetResolverHook([&](const w::TResolverQuery& AQuery, std::vector<w::TResolvedAddress>&, qzv::String&) {
        LSeen.push_back(AQuery);
        // Returns the same code the test expects, so the return value cannot tell whether the hook
        // ran. The check that LSeen stays empty is what proves that no query was made.
        return w::WSAHOST_NOT_FOUND;
    });
    std::vector<std::string> LAnswers;
    for (const char* LName : {"nothing.invalid", "INVALID", "a.b.invalid."}) {
        EXPECT_EQ(Lookup(LName, nullptr, w::AF_INET, LAnswers), w::WSAHOST_NOT_FOUND) << LName;
        // Lookup has already described and freed its list by now, so this also requires those
        // steps to leave the last error untouched.
        EXPECT_EQ(w::WSAGetLastError(), w::WSAHOST_NOT_FOUND);
    }
    EXPECT_TRUE(LSeen.empty());
}

TEST_F(TResolve, InternationalNamesReachTheResolverAsPunycode) {
    std::vector<std::string> LNames;
    w::SetResolverHook([&](const w::TResolverQuery& AQuery, std::vector<w::TResolvedAddress>& VAnswers,
                           qzv::String& VCanonName) {
        LNames.push_back(AQuery.Node);
        w::TResolvedAddress LAnswer;
        std::memset(&LAnswer, 0, sizeof(LAnswer));
        w::sockaddr_in LIn;
        std::memset(&LIn, 0, sizeof(LIn));
        LIn.sin_family = w::AF_INET;
        LIn.sin_addr.S_un.S_addr = w::htonl(0x7F000002);
        std::memcpy(&LAnswer.Address, &LIn, sizeof(LIn));
        // Tells the reader of the answer how many bytes of Address hold the copied structure.
        LAnswer.AddressLength = sizeof(LIn);
        LAnswer.SockType = w::SOCK_STREAM;
        VAnswers.push_back(LAnswer);
        VCanonName = AQuery.Node;
        return 0;
    });
    std::vector<std::string> LAnswers;
    EXPECT_EQ(Lookup("bücher.example", nullptr, w::AF_INET, LAnswers), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"2 127.0.0.2 0"});
    EXPECT_EQ(Lookup("plain.example", nullptr, w::AF_INET, LAnswers), 0);
    // Exact equality also shows that each lookup reached the hook once and in order. The non-ASCII
    // label arrives encoded, while the plain name is passed on as it was.
    EXPECT_EQ(LNames, (std::vector<std::string>{"xn--bcher-kva.example", "plain.example"}));
}

TEST_F(TResolve, HintsAreCheckedAsOnWindows) {
    qzv::UTF16String LNode = Wide("127.0.0.1");
    w::ADDRINFOW* LList = nullptr;
    w::ADDRINFOW LHints;
    std::memset(&LHints, 0, sizeof(LHints));
    // No supported address family has this number.
    LHints.ai_family = 99;
    EXPECT_EQ(w::GetAddrInfoW(LNode.c_str(), nullptr, &LHints, &LList), w::WSAEAFNOSUPPORT);
    LHints.ai_family = w::AF_INET;
    LHints.ai_addrlen = 16;
    EXPECT_EQ(w::GetAddrInfoW(LNode.c_str(), nullptr, &LHints, &LList), w::WSANO_RECOVERY);
    LHints.ai_addrlen = 0;
    LHints.ai_flags = w::AI_CANONNAME;
    // A canonical name cannot be asked for when no node name is given. The service is present, so
    // the flag is what causes the refusal.
    EXPECT_EQ(w::GetAddrInfoW(nullptr, Wide("80").c_str(), &LHints, &LList), w::WSAEINVAL);
    EXPECT_EQ(w::GetAddrInfoW(nullptr, nullptr, nullptr, &LList), w::WSAHOST_NOT_FOUND);
    // The failed calls above must leave the list pointer null, so there is nothing to free before
    // it is used again.
    EXPECT_EQ(LList, nullptr);
    // The canonical name comes with the first answer.
    LHints.ai_flags = w::AI_CANONNAME;
    ASSERT_EQ(w::GetAddrInfoW(Wide("localhost").c_str(), nullptr, &LHints, &LList), 0);
    ASSERT_NE(LList->ai_canonname, nullptr);
    EXPECT_EQ(qzv::Utf16ToUtf8(LList->ai_canonname, std::char_traits<char16_t>::length(LList->ai_canonname)), "localhost");
    w::FreeAddrInfoW(LList);
}

TEST_F(TResolve, ReverseLookups) {
    w::sockaddr_in LIn;
    std::memset(&LIn, 0, sizeof(LIn));
    LIn.sin_family = w::AF_INET;
    LIn.sin_port = w::htons(80);
    LIn.sin_addr.S_un.S_addr = w::htonl(0x7F000001);
    w::WCHAR LHost[1025];
    w::WCHAR LService[32];
    ASSERT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn), sizeof(LIn), LHost, 1025, LService, 32,
                              w::NI_NAMEREQD), 0);
    EXPECT_FALSE(qzv::Utf16ToUtf8(LHost, std::char_traits<char16_t>::length(LHost)).empty());
    EXPECT_EQ(qzv::Utf16ToUtf8(LService, std::char_traits<char16_t>::length(LService)), "http");
    // "127.0.0.1" needs ten characters with its terminator.
    EXPECT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn), sizeof(LIn), LHost, 10, nullptr, 0,
                              w::NI_NUMERICHOST), 0);
    EXPECT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn), sizeof(LIn), LHost, 9, nullptr, 0,
                              w::NI_NUMERICHOST), w::WSAEFAULT);
    // One byte short of the 16 that sockaddr_in takes up, so the address is refused as incomplete.
    EXPECT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn), 15, LHost, 1025, nullptr, 0, 0), w::WSAEFAULT);
    // The two flags contradict each other: one asks for the address text, the other insists on a
    // name.
    EXPECT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn), sizeof(LIn), LHost, 1025, nullptr, 0,
                              w::NI_NUMERICHOST | w::NI_NAMEREQD), w::WSAEINVAL);
    // The IPv6 loopback address names this machine without a query.
    w::sockaddr_in6 LIn6;
    std::memset(&LIn6, 0, sizeof(LIn6));
    LIn6.sin6_family = w::AF_INET6;
    // Setting the last of the sixteen bytes to 1 makes the zeroed address ::1.
    LIn6.sin6_addr.u.Byte[15] = 1;
    ASSERT_EQ(w::GetNameInfoW(reinterpret_cast<w::sockaddr*>(&LIn6), sizeof(LIn6), LHost, 1025, nullptr, 0,
                              w::NI_NAMEREQD), 0);
    EXPECT_EQ(qzv::Utf16ToUtf8(LHost, std::char_traits<char16_t>::length(LHost)), "localhost");
}

//--- Older lookups ----------------------------------------------------------------------------

TEST_F(TResolve, ServiceHostAndProtocolLookups) {
    w::servent* LService = w::getservbyname("http", "tcp");
    ASSERT_NE(LService, nullptr);
    // Ports in servent are in network byte order, and getservbyport below expects its argument in
    // that order too.
    EXPECT_EQ(w::ntohs(static_cast<w::u_short>(LService->s_port)), 80);
    EXPECT_STREQ(LService->s_proto, "tcp");
    LService = w::getservbyport(w::htons(443), nullptr);
    ASSERT_NE(LService, nullptr);
    EXPECT_STREQ(LService->s_name, "https");
    EXPECT_EQ(w::getservbyname("no-such-service-here", nullptr), nullptr);
    w::protoent* LProtocol = w::getprotobyname("tcp");
    ASSERT_NE(LProtocol, nullptr);
    EXPECT_EQ(LProtocol->p_proto, 6);
    w::hostent* LHost = w::gethostbyname("127.0.0.1");
    ASSERT_NE(LHost, nullptr);
    EXPECT_EQ(LHost->h_addrtype, w::AF_INET);
    EXPECT_EQ(LHost->h_length, 4);
    EXPECT_EQ(static_cast<uint8_t>(LHost->h_addr_list[0][0]), 127);
    EXPECT_EQ(w::gethostbyname("no.such.host.invalid"), nullptr);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAHOST_NOT_FOUND);
    char LName[256];
    EXPECT_EQ(w::gethostname(LName, sizeof(LName)), 0);
    EXPECT_GT(std::strlen(LName), 0u);
    // One byte has room for the terminator alone, and the name was just shown not to be empty.
    EXPECT_EQ(w::gethostname(LName, 1), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEFAULT);
}

//--- IDN --------------------------------------------------------------------------------------

TEST(IdnStandIn, ConvertsToAndFromPunycode) {
    qzv::UTF16String LName = Wide("Bücher.example");
    // A null buffer of size 0 asks for the length needed. "xn--bcher-kva" is 13 characters, the
    // dot 1 and "example" 7, giving 21. The terminator is not counted because the input length is
    // passed explicitly.
    int LNeeded = w::IdnToAscii(0, LName.data(), static_cast<int>(LName.size()), nullptr, 0);
    ASSERT_EQ(LNeeded, 21);
    std::vector<w::WCHAR> LOut(static_cast<size_t>(LNeeded));
    ASSERT_EQ(w::IdnToAscii(0, LName.data(), static_cast<int>(LName.size()), LOut.data(), LNeeded), LNeeded);
    // The output carries no terminator, so its length comes from the vector. The capital B of the
    // input comes out in lower case, unlike in a purely ASCII name, which keeps its case.
    EXPECT_EQ(qzv::Utf16ToUtf8(LOut.data(), LOut.size()), "xn--bcher-kva.example");
    // Too small, and NUL-terminated input counting its terminator.
    EXPECT_EQ(w::IdnToAscii(0, LName.data(), static_cast<int>(LName.size()), LOut.data(), 5), 0);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(w::IdnToAscii(0, LName.c_str(), -1, nullptr, 0), 22);
    // ASCII names pass unchanged.
    qzv::UTF16String LAscii = Wide("WWW.Example.COM");
    std::vector<w::WCHAR> LSame(LAscii.size());
    ASSERT_EQ(w::IdnToAscii(0, LAscii.data(), static_cast<int>(LAscii.size()), LSame.data(), static_cast<int>(LSame.size())),
              static_cast<int>(LAscii.size()));
    EXPECT_EQ(qzv::UTF16String(LSame.begin(), LSame.end()), LAscii);
    // A name IDN forbids.
    qzv::UTF16String LBad = Wide("a\uE000b.example");  // private use: disallowed
    EXPECT_EQ(w::IdnToAscii(0, LBad.data(), static_cast<int>(LBad.size()), nullptr, 0), 0);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_NAME);
    // Back again.
    qzv::UTF16String LPuny = Wide("xn--bcher-kva.example");
    std::vector<w::WCHAR> LUnicode(64);
    int LCount = w::IdnToUnicode(0, LPuny.data(), static_cast<int>(LPuny.size()), LUnicode.data(), 64);
    ASSERT_GT(LCount, 0);
    // LCount is the length to use: the buffer is larger than the result, and the input was passed
    // without a terminator.
    EXPECT_EQ(qzv::Utf16ToUtf8(LUnicode.data(), static_cast<size_t>(LCount)), "bücher.example");
}

}  // namespace

//--- Host routes ----------------------------------------------------------------------------

class THostRoutes : public TResolve {
protected:
    // Routes live outside the fixture object, so they would carry over into later tests. The base
    // version must be called explicitly, or the hook would stay set and the socket startup would
    // go unmatched.
    void TearDown() override {
        w::ClearHostRoutes();
        TResolve::TearDown();
    }
};

TEST_F(THostRoutes, ARoutedNameResolvesToAnAddressOfItsOwnWhateverItsCase) {
    ASSERT_TRUE(w::SetHostRoute("api.example.test", 443, "127.0.0.1", 40000));
    ASSERT_TRUE(w::SetHostRoute("other.example.test", 443, "127.0.0.1", 40001));
    std::vector<std::string> LAnswers;
    EXPECT_EQ(Lookup("API.Example.Test.", "443", w::AF_UNSPEC, LAnswers), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"2 127.83.0.1 443"});
    EXPECT_EQ(Lookup("other.example.test", "https", w::AF_INET, LAnswers), 0);
    EXPECT_EQ(LAnswers, std::vector<std::string>{"2 127.83.0.2 443"});
    // The name is known but has no IPv6 address, so the error is WSANO_DATA and not
    // WSAHOST_NOT_FOUND.
    EXPECT_EQ(Lookup("api.example.test", "443", w::AF_INET6, LAnswers), w::WSANO_DATA);
    const w::hostent* LHost = w::gethostbyname("api.example.test");
    ASSERT_NE(LHost, nullptr);
    // The explicit length is needed because the address contains a zero byte, which would
    // otherwise end the string. 0x53 is 83, so the bytes spell 127.83.0.1.
    EXPECT_EQ(std::string(LHost->h_addr_list[0], 4), std::string("\x7F\x53\x00\x01", 4));
}

// Once strict mode is on, a name without a route fails in both the newer and the older lookup
// call, while address literals and localhost still resolve.
TEST_F(THostRoutes, StrictModeRefusesUnroutedNamesButNotLiteralsOrLocalhost) {
    ASSERT_TRUE(w::SetHostRoute("api.example.test", 443, "127.0.0.1", 40000));
    w::SetHostRoutesStrict(true);
    std::vector<std::string> LAnswers;
    EXPECT_EQ(Lookup("unmapped.example.test", "443", w::AF_UNSPEC, LAnswers), w::WSAHOST_NOT_FOUND);
    EXPECT_EQ(w::gethostbyname("unmapped.example.test"), nullptr);
    EXPECT_EQ(Lookup("127.0.0.1", "443", w::AF_UNSPEC, LAnswers), 0);
    EXPECT_EQ(Lookup("localhost", "443", w::AF_INET, LAnswers), 0);
    w::ClearHostRoutes();
    EXPECT_NE(Lookup("127.0.0.1", "443", w::AF_UNSPEC, LAnswers), w::WSAHOST_NOT_FOUND);
}

// Starting from a valid route, each call spoils one thing: an empty name, a zero port on either
// side, an IPv6 target, or a target that is not an address.
TEST_F(THostRoutes, BadRoutesAreRefused) {
    EXPECT_FALSE(w::SetHostRoute("", 443, "127.0.0.1", 40000));
    EXPECT_FALSE(w::SetHostRoute("a.test", 0, "127.0.0.1", 40000));
    EXPECT_FALSE(w::SetHostRoute("a.test", 443, "127.0.0.1", 0));
    EXPECT_FALSE(w::SetHostRoute("a.test", 443, "::1", 40000));
    EXPECT_FALSE(w::SetHostRoute("a.test", 443, "not an address", 40000));
}

TEST_F(THostRoutes, ARoutedNameOnAPortWithoutARouteIsRefused) {
    ASSERT_TRUE(w::SetHostRoute("api.example.test", 443, "127.0.0.1", 40000));
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, w::IPPROTO_TCP);
    ASSERT_NE(LSocket, w::INVALID_SOCKET);
    w::sockaddr_in LAddr;
    std::memset(&LAddr, 0, sizeof(LAddr));
    LAddr.sin_family = w::AF_INET;
    LAddr.sin_port = w::htons(80);
    LAddr.sin_addr.S_un.S_addr = w::htonl(0x7F530001);
    EXPECT_EQ(w::connect(LSocket, reinterpret_cast<const w::sockaddr*>(&LAddr), sizeof(LAddr)), w::SOCKET_ERROR);
    // The route covers port 443, so port 80 on the same address must be refused.
    EXPECT_EQ(w::WSAGetLastError(), w::WSAECONNREFUSED);
    w::closesocket(LSocket);
}
