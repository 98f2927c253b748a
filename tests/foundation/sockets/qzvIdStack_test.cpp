// The socket stack: use count, resolution, error checks and texts.
#include "foundation/sockets/qzvIdStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/sockets/qzvIdStackBSDBase.h"
#include "platform/win/IpHelper.h"

namespace {

using namespace qzv;

// Holds one use of the stack for a test.
class TStackTest : public ::testing::Test {
protected:
    // The use is taken before GStack() is read, because the global stack exists just while the
    // count is above 0. A failed ASSERT here keeps the test body from running with a null FStack.
    void SetUp() override {
        TIdStack::IncUsage();
        FStack = GStack();
        ASSERT_NE(FStack, nullptr);
    }
    void TearDown() override {
        // The hooks installed by tests may capture locals of the test body by reference, and those
        // are gone by now. Both hooks are cleared before the stack is released, so nothing can
        // call into them afterwards.
        win::SetResolverHook(nullptr);
        win::SetInterfaceProvider(nullptr);
        TIdStack::DecUsage();
    }
    // Borrowed from the global: DecUsage in TearDown frees it when the count reaches 0, so a test
    // must not free it or keep it.
    TIdStack* FStack = nullptr;
};

// Runs the call and hands back a copy of what it raised, so that a test can check several
// properties of one error. A class derived from E is caught too but comes back cut down to E; an
// unrelated exception passes through to the test framework. E must be constructible from a number
// and a text.
template <class E, class TCall>
E ErrorOf(TCall ACall) {
    try {
        ACall();
    } catch (const E& AError) {
        return AError;
    }
    ADD_FAILURE() << "nothing raised";
    // Gives the caller something to compare after the failure is recorded; the test goes on and
    // its own checks fail as well.
    return E(0, "");
}

//--- Use count ----------------------------------------------------------------------

TEST(StackUsage, FirstUseCreatesLastUseFrees) {
    // A plain TEST instead of the fixture, since the fixture would already hold a use and the
    // count could not start at 0.
    EXPECT_EQ(GStack(), nullptr);
    TIdStack::DecUsage();  // at 0: nothing
    EXPECT_EQ(GStackUsageCount, 0u);
    TIdStack::IncUsage();
    TIdStack* LFirst = GStack();
    ASSERT_NE(LFirst, nullptr);
    // The second use raises the count to 2 and keeps the same object. The first release brings it
    // back to 1, so the pointer must still be LFirst; the next one reaches 0 and clears the
    // global.
    TIdStack::IncUsage();
    EXPECT_EQ(GStack(), LFirst);
    EXPECT_EQ(GStackUsageCount, 2u);
    TIdStack::DecUsage();
    EXPECT_EQ(GStack(), LFirst);
    TIdStack::DecUsage();
    EXPECT_EQ(GStack(), nullptr);
    // Reaching 0 is not final: another use creates a stack again.
    TIdStack::IncUsage();
    EXPECT_NE(GStack(), nullptr);
    TIdStack::DecUsage();
}

TEST(StackUsage, MisuseRaisesStackErrors) {
    // The three parts of this test alter process-wide globals. Each part puts its global back
    // before the next starts, otherwise the earlier error would hide the one under test.
    TIdCriticalSection* LLock = GStackCriticalSection;
    GStackCriticalSection = nullptr;
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
    EXPECT_THROW(
        {
            try {
                TIdStack::IncUsage();
            } catch (const EIdStackError& E) {
                EXPECT_EQ(E.Message(), "GStackCriticalSection is nil in TIdStack.IncUsage");
                throw;
            }
        },
        EIdStackError);
    try {
        TIdStack::DecUsage();
        ADD_FAILURE();
    } catch (const EIdStackError& E) {
        EXPECT_EQ(E.Message(), "GStackCriticalSection is nil in TIdStack.DecUsage");
    }
    GStackCriticalSection = LLock;

    TIdStackClass LClass = GStackImplementationClass;
    // With the lock back in place, IncUsage gets as far as creating the stack and finds no class
    // to create it with.
    GStackImplementationClass = nullptr;
    try {
        TIdStack::IncUsage();
        ADD_FAILURE();
    } catch (const EIdStackError& E) {
        EXPECT_EQ(E.Message(), "Stack Class is undefined.");
    }
    EXPECT_EQ(GStackUsageCount, 0u) << "a failed creation leaves the count";
    GStackImplementationClass = LClass;

    // Puts an instance in the global while the count is 0, a state that IncUsage refuses instead
    // of adopting or replacing the object.
    TIdStack* LStray = GStackImplementationClass();
    GStackInstance.store(LStray);
    try {
        TIdStack::IncUsage();
        ADD_FAILURE();
    } catch (const EIdStackError& E) {
        EXPECT_EQ(E.Message(), "Stack already created.");
    }
    // The global is emptied before the object is freed, so it does not point at freed memory. The
    // test made LStray itself and therefore frees it.
    GStackInstance.store(nullptr);
    LStray->Free();
}

//--- Resolution -----------------------------------------------------------------------

TEST_F(TStackTest, ResolveHostShortcuts) {
    std::vector<String> LLookups;
    // Records each name that reaches the resolver and answers not found. A shortcut that stopped
    // working would thus fail twice: by the raised error and by the entry in LLookups.
    win::SetResolverHook([&](const win::TResolverQuery& AQuery, std::vector<win::TResolvedAddress>&, String&) {
        LLookups.push_back(AQuery.Node);
        return win::WSAHOST_NOT_FOUND;
    });
    EXPECT_EQ(FStack->ResolveHost("localhost", Id_IPv4), "127.0.0.1");
    EXPECT_EQ(FStack->ResolveHost("LocalHost", Id_IPv6), "::1");
    // An IPv4 literal comes back exactly as passed, leading space included, while an IPv6 literal
    // is rewritten as eight groups: "::1" becomes "0:0:0:0:0:0:0:1".
    EXPECT_EQ(FStack->ResolveHost(" 10.1.2.3", Id_IPv4), " 10.1.2.3");
    EXPECT_EQ(FStack->ResolveHost("::1", Id_IPv6), "0:0:0:0:0:0:0:1");
    EXPECT_TRUE(LLookups.empty());
    try {
        // 7 lies outside the named versions, and the cast is the way to get it past the compiler.
        FStack->ResolveHost("x", static_cast<TIdIPVersion>(7));
        ADD_FAILURE();
    } catch (const EIdIPVersionUnsupported& E) {
        EXPECT_EQ(E.Message(), "The requested IPVersion / Address family is not supported.");
    }
}

TEST_F(TStackTest, UnknownNameRaisesHostNotFound) {
    // The .invalid top-level domain is reserved and has no hosts, so this can use the real
    // resolver without a hook.
    EIdSocketError LError = ErrorOf<EIdSocketError>([&] { FStack->ResolveHost("nothing-here.invalid", Id_IPv4); });
    EXPECT_EQ(LError.LastError(), 11001);
    EXPECT_EQ(LError.Message(), "Socket Error # 11001\r\nHost not found.");
    LError = ErrorOf<EIdSocketError>([&] { FStack->ResolveHost("nothing-here.invalid", Id_IPv6); });
    EXPECT_EQ(LError.LastError(), 11001);
}

TEST_F(TStackTest, NameFromTheHostsFileResolves) {
    std::ifstream LFile("/etc/hosts");
    std::string LLine, LName, LAddress;
    while (LName.empty() && std::getline(LFile, LLine)) {
        std::istringstream LWords(LLine.substr(0, LLine.find('#')));
        std::string LFirst, LWord;
        LWords >> LFirst;
        // Blank and comment-only lines leave LFirst empty, which IsIP rejects, so they drop out
        // here along with lines whose first word is not an IPv4 address.
        if (!FStack->IsIP(LFirst)) continue;
        while (LWords >> LWord)
            if (LowerCase(LWord) != "localhost" && LWord.find('.') == std::string::npos) {
                LName = LWord;
                LAddress = LFirst;
                break;
            }
    }
    if (LName.empty()) GTEST_SKIP() << "/etc/hosts names no host besides localhost";
    EXPECT_EQ(FStack->ResolveHost(LName, Id_IPv4), LAddress);
}

TEST_F(TStackTest, InternationalNamesAreLookedUpAsPunycode) {
    std::vector<String> LLookups;
    win::SetResolverHook([&](const win::TResolverQuery& AQuery, std::vector<win::TResolvedAddress>& VAnswers, String&) {
        LLookups.push_back(AQuery.Node);
        win::TResolvedAddress LAnswer;
        // Both structures are zeroed first, so the fields not set below hold no leftover stack
        // contents.
        std::memset(&LAnswer, 0, sizeof(LAnswer));
        win::sockaddr_in LIn;
        std::memset(&LIn, 0, sizeof(LIn));
        LIn.sin_family = win::AF_INET;
        LIn.sin_addr.S_un.S_addr = win::htonl(0x7F000009);
        std::memcpy(&LAnswer.Address, &LIn, sizeof(LIn));
        LAnswer.AddressLength = sizeof(LIn);
        LAnswer.SockType = win::SOCK_STREAM;
        VAnswers.push_back(LAnswer);
        return 0;
    });
    EXPECT_EQ(FStack->ResolveHost("bücher.example"), "127.0.0.9");
    // On a system before 6.2 the library converts the name itself.
    win::SetReportedWindowsVersion(6, 1);
    EXPECT_EQ(FStack->ResolveHost("bücher.example"), "127.0.0.9");
    // The reported version is global and TearDown does not restore it, so it is reset here before
    // later checks.
    win::ResetReportedWindowsVersion();
    // One entry for each call: both ways of converting the name must give the resolver the same
    // ASCII text.
    EXPECT_EQ(LLookups, (std::vector<String>{"xn--bcher-kva.example", "xn--bcher-kva.example"}));
}

TEST_F(TStackTest, ReverseLookupOfLoopback) {
    // The name of the loopback address differs between machines, so the test asks just for some
    // name.
    EXPECT_FALSE(FStack->HostByAddress("127.0.0.1").empty());
    EXPECT_THROW(FStack->HostByAddress("not an address"), EIdSocketError);
}

TEST_F(TStackTest, IPv4LiteralTest) {
    struct TCase {
        const char* Text;
        bool Expected;
    };
    // Spaces around a number are accepted. There must be exactly four parts, each from 0 to 255,
    // so 256 and the signed -1 both fail.
    for (TCase LCase : {TCase{"1.2.3.4", true}, TCase{" 1 . 2 . 3 . 4 ", true}, TCase{"255.255.255.255", true},
                        TCase{"1.2.3", false}, TCase{"1.2.3.4.5", false}, TCase{"256.1.1.1", false},
                        TCase{"a.b.c.d", false}, TCase{"", false}, TCase{"-1.2.3.4", false}})
        EXPECT_EQ(FStack->IsIP(LCase.Text), LCase.Expected) << LCase.Text;
    // IPv4 multicast has a first number from 224 to 239, which makes 240 the first value past the
    // range. For IPv6 the first byte must be FF. Text that is no address, such as "zz", gives
    // false and raises nothing.
    EXPECT_TRUE(FStack->IsValidIPv4MulticastGroup("239.255.255.250"));
    EXPECT_TRUE(FStack->IsValidIPv4MulticastGroup("224.0.0.1"));
    EXPECT_FALSE(FStack->IsValidIPv4MulticastGroup("240.0.0.1"));
    EXPECT_TRUE(FStack->IsValidIPv6MulticastGroup("ff02::1"));
    EXPECT_FALSE(FStack->IsValidIPv6MulticastGroup("fe80::1"));
    EXPECT_FALSE(FStack->IsValidIPv6MulticastGroup("zz"));
}

//--- Errors -------------------------------------------------------------------------------

TEST_F(TStackTest, SocketErrorTexts) {
    struct TCase {
        int32_t Code;
        const char* Text;
    };
    // The last two codes have no text of their own. Their message still keeps the number and the
    // line break, as in "Socket Error # 10067\r\n".
    for (TCase LCase : {TCase{10004, "Interrupted system call."}, TCase{10009, "Bad file number."},
                        TCase{10013, "Access denied."}, TCase{10014, "Buffer fault."}, TCase{10022, "Invalid argument."},
                        TCase{10024, "Too many open files."}, TCase{10035, "Operation would block."},
                        TCase{10038, "Socket operation on non-socket."}, TCase{10048, "Address already in use."},
                        TCase{10053, "Software caused connection abort."}, TCase{10054, "Connection reset by peer."},
                        TCase{10058, "Cannot send or receive after socket is closed."},
                        TCase{10060, "Connection timed out."}, TCase{10061, "Connection refused."},
                        TCase{10065, "No route to host."}, TCase{10066, "Directory not empty"},
                        TCase{11001, "Host not found."}, TCase{10067, ""}, TCase{0, ""}})
        EXPECT_EQ(FStack->WSTranslateSocketErrorMsg(LCase.Code),
                  "Socket Error # " + std::to_string(LCase.Code) + "\r\n" + LCase.Text);
}

TEST_F(TStackTest, RaisingAndCheckingErrors) {
    EIdSocketError LError = ErrorOf<EIdSocketError>([&] { FStack->RaiseSocketError(10038); });
    EXPECT_EQ(LError.LastError(), 10038);
    // 10038 has its own exception class. ErrorOf above also caught it as EIdSocketError, so
    // handlers for the general class see it too.
    EXPECT_THROW(FStack->RaiseSocketError(10038), EIdNotASocket);
    EXPECT_THROW(FStack->RaiseSocketError(10054), EIdSocketError);
    // CheckForSocketError looks at the last error when the result is -1, so the test plants one
    // first.
    FStack->WSSetLastError(10054);
    // An error on the ignore list is returned in place of -1, so the caller can tell which one it
    // was.
    EXPECT_EQ(FStack->CheckForSocketError(-1, {10053, 10054}), 10054);
    // A result other than -1 passes through untouched, although the planted 10054 is still set and
    // is not on this list.
    EXPECT_EQ(FStack->CheckForSocketError(7, {10053}), 7);
    EXPECT_EQ(FStack->CheckForSocketError(0), 0);
    FStack->WSSetLastError(10061);
    LError = ErrorOf<EIdSocketError>([&] { FStack->CheckForSocketError(-1, {10053, 10054}); });
    EXPECT_EQ(LError.LastError(), 10061);
    // The cast is needed because the value does not fit a positive int32_t. What is read back
    // differs from what was set: it arrives as the socket error 10065.
    FStack->WSSetLastError(static_cast<int32_t>(0xC000023D));
    EXPECT_EQ(FStack->WSGetLastError(), 10065);
}

TEST_F(TStackTest, InternetChecksum) {
    // With no data the sum is 0 and its complement 0xFFFF. A single last byte counts as the low
    // half of a word: 0x0001 gives 0xFFFE.
    EXPECT_EQ(FStack->CalcCheckSum({}), 0xFFFF);
    EXPECT_EQ(FStack->CalcCheckSum({0x01}), 0xFFFE);
    // The RFC 1071 example, summed as host-order words.
    TIdBytes LData = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // On a little-endian machine the words are 0x0100, 0x03F2, 0xF5F4 and 0xF7F6. They add up to
    // 0x1F2DC, the carry folds in to give 0xF2DD, and the complement is 0x0D22, stored as the
    // bytes 22 0D.
    uint16_t LSum = FStack->CalcCheckSum(LData);
    TIdBytes LWord(2);
    PutWordIntoBytes(LSum, LWord, 0);
    EXPECT_EQ(LWord, (TIdBytes{0x22, 0x0D}));  // ~0xDDF2 in network order
}

TEST_F(TStackTest, ByteOrderOfIPv6Groups) {
    TIdIPv6Address LAddress = {0x2001, 0x0DB8, 0, 0, 0, 0, 0, 1};
    TIdIPv6Address LNet = FStack->HostToNetwork(LAddress);
    // Each group is swapped on its own while the order of the groups stays: 0x2001 becomes 0x0120
    // and is still first.
    EXPECT_EQ(LNet[0], 0x0120);
    EXPECT_EQ(FStack->NetworkToHost(LNet), LAddress);
    // The cast selects the 64-bit overload, which reverses all eight bytes.
    EXPECT_EQ(FStack->HostToNetwork(uint64_t(0x0102030405060708)), uint64_t(0x0807060504030201));
}

//--- Local addresses -----------------------------------------------------------------------

win::TLocalInterface Interface(const char* AName, uint32_t AIndex, std::vector<win::TLocalAddress> AAddresses) {
    win::TLocalInterface LItem;
    LItem.Name = AName;
    LItem.Index = AIndex;
    LItem.IfType = win::IF_TYPE_ETHERNET_CSMACD;
    LItem.Up = true;
    LItem.Addresses = std::move(AAddresses);
    return LItem;
}

// Expects 4 bytes for AF_INET and 16 for AF_INET6. They fill the front of the address array, and
// the zeroing above the loop covers the rest.
win::TLocalAddress Address(int AFamily, std::initializer_list<uint8_t> ABytes, uint8_t APrefix) {
    win::TLocalAddress LAddress;
    std::memset(&LAddress, 0, sizeof(LAddress));
    LAddress.Family = AFamily;
    size_t I = 0;
    for (uint8_t B : ABytes) LAddress.Address[I++] = B;
    LAddress.PrefixLength = APrefix;
    LAddress.DadState = win::IpDadStatePreferred;
    return LAddress;
}

TEST_F(TStackTest, LocalAddressViews) {
    // The IPv6 address is put first on purpose, so that taking simply the first entry would give a
    // wrong LocalAddress.
    win::SetInterfaceProvider([] {
        return std::vector<win::TLocalInterface>{Interface(
            "eth0", 2,
            {Address(win::AF_INET6, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64),
             Address(win::AF_INET, {10, 0, 0, 5}, 8), Address(win::AF_INET, {192, 168, 1, 10}, 24)})};
    });
    EXPECT_EQ(FStack->LocalAddress(), "10.0.0.5");
    // The list belongs to the stack and is emptied and filled again on each call, so callers do
    // not free it and must expect its contents to change. It holds the IPv4 addresses alone.
    TStrings* LList = FStack->LocalAddresses();
    ASSERT_EQ(LList->Count(), 2);
    EXPECT_EQ(LList->Strings(0), "10.0.0.5");
    EXPECT_EQ(LList->Strings(1), "192.168.1.10");
    EXPECT_EQ(FStack->LocalAddresses(), LList) << "refilled, same list";
    EXPECT_EQ(LList->Count(), 2);
    TIdStackLocalAddressList LAddresses;
    FStack->GetLocalAddressList(LAddresses);
    // This list holds both families in the provider's order, so the second IPv4 address is at 2,
    // not at 1 as in LocalAddresses.
    EXPECT_EQ(LAddresses.IndexOfIP("192.168.1.10"), 2);
    EXPECT_EQ(LAddresses.IndexOfIP("FE80:0:0:0:0:0:0:1", Id_IPv6), 0);
    EXPECT_EQ(LAddresses.IndexOfIP("fe80:0:0:0:0:0:0:1"), -1) << "the text is compared exactly";
    // The version must match as well as the text: the same address is present, but as IPv4.
    EXPECT_EQ(LAddresses.IndexOfIP("10.0.0.5", Id_IPv6), -1);
    // Only IPv6 addresses: no local address.
    win::SetInterfaceProvider([] {
        return std::vector<win::TLocalInterface>{
            Interface("eth0", 2, {Address(win::AF_INET6, {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 64)})};
    });
    // Having no IPv4 address is not an error: the text is empty and the list has no entries.
    EXPECT_EQ(FStack->LocalAddress(), "");
    EXPECT_EQ(FStack->LocalAddresses()->Count(), 0);
}

TEST(PacketInfo, ResetEmptiesEverything) {
    TIdPacketInfo LInfo;
    LInfo.SetSourceIP("1.2.3.4");
    // Each field gets a value other than its reset one, IPv6 here because Reset goes back to IPv4;
    // a field that Reset left out would show.
    LInfo.SetDestIPVersion(Id_IPv6);
    LInfo.SetTTL(9);
    LInfo.SetDestIF(3);
    LInfo.Reset();
    EXPECT_EQ(LInfo.SourceIP(), "");
    EXPECT_EQ(LInfo.DestIPVersion(), Id_IPv4);
    EXPECT_EQ(LInfo.TTL(), 0);
    EXPECT_EQ(LInfo.DestIF(), 0u);
}

}  // namespace
