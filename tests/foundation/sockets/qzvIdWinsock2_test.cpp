// Run-time binding of Windows Sockets: stubs, loading and its failures, and
// the set and control-message helpers. Each test runs in a process of its
// own, so none starts with the library loaded.
#include "foundation/sockets/qzvIdWinsock2.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace qzv;

// Returns a copy of the stub error so that its code, title and message can be checked one by one.
// Exceptions of other types are not caught.
template <class TCall>
EIdWinsockStubError StubErrorOf(TCall ACall) {
    try {
        ACall();
    } catch (const EIdWinsockStubError& E) {
        return E;
    }
    ADD_FAILURE() << "no EIdWinsockStubError";
    return EIdWinsockStubError(0, "");
}

class TWinsockBinding : public ::testing::Test {
protected:
    // Leaves neither a loaded library nor a bound pointer behind. Both calls may run when the test
    // loaded nothing, since unloading an unloaded library does nothing.
    void TearDown() override {
        UnloadWinsockLibrary();
        ResetWinsockBindings();
    }
};

TEST_F(TWinsockBinding, CallsBeforeLoadingFailWithNotInitialised) {
    ASSERT_FALSE(WinsockLibraryLoaded());
    // htons is a callable object that starts on a stub. The stub has no library to look in, so it
    // raises an error instead of returning a value.
    EIdWinsockStubError LError = StubErrorOf([] { htons(80); });
    EXPECT_EQ(LError.Win32Error(), 10093u);
    EXPECT_EQ(LError.Title(), "Error on call to Winsock2 library function htons");
    // The full message is the title, a colon and the system's text for the code.
    EXPECT_EQ(LError.Message(), LError.Title() + ": " + LError.Win32ErrorMessage());
    EXPECT_FALSE(LError.Win32ErrorMessage().empty());
    EXPECT_TRUE(htons.IsStub()) << "a failed stub stays a stub";
    // The same for the stub without a socket to bind through.
    EXPECT_EQ(StubErrorOf([] { GetAcceptExSockaddrs(nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); }).Win32Error(),
              10093u);
}

TEST_F(TWinsockBinding, FirstCallBindsAndResetRebinds) {
    LoadWinsockLibrary();
    ASSERT_TRUE(WinsockLibraryLoaded());
    // Loading binds no function by itself; htons stays a stub until its first call, which looks up
    // the export and then returns the real result.
    EXPECT_TRUE(htons.IsStub());
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_FALSE(htons.IsStub());
    // The pointer now holds the export itself, so later calls skip the lookup.
    EXPECT_EQ(reinterpret_cast<void*>(htons.Current()), win::ExportOf(&win::htons));
    LoadWinsockLibrary();  // already loaded: nothing
    // Puts the stubs back but leaves the library loaded, which is why ntohs can bind below without
    // another load.
    ResetWinsockBindings();
    EXPECT_TRUE(htons.IsStub());
    EXPECT_EQ(ntohs(0x3412), 0x1234);
    EXPECT_FALSE(ntohs.IsStub());
    // The names without an A or W ending take the wide export.
    win::DWORD LLength = 0;
    // The call fails for want of a buffer, but it reached the export, and that is enough to bind
    // it.
    EXPECT_EQ(WSAEnumProtocols(nullptr, nullptr, &LLength), -1);
    EXPECT_EQ(reinterpret_cast<void*>(WSAEnumProtocols.Current()), win::ExportOf(&win::WSAEnumProtocolsW));
}

TEST_F(TWinsockBinding, MissingExportFailsWithInvalidArgument) {
    // The table hides things for as long as it lives, so it is declared before the call that must
    // miss the export.
    win::TFakeModuleTable LTable;
    LTable.HideExport(WINSOCK2_DLL, "htonl");
    LoadWinsockLibrary();
    EIdWinsockStubError LError = StubErrorOf([] { htonl(1); });
    // The library is loaded this time, so the code is 10022 for a missing export and not 10093 for
    // a missing library.
    EXPECT_EQ(LError.Win32Error(), 10022u);
    EXPECT_EQ(LError.Title(), "Error on call to Winsock2 library function htonl");
    EXPECT_TRUE(htonl.IsStub());
    // A function the stand-in does not offer at all.
    EXPECT_EQ(StubErrorOf([] { WSACreateEvent(); }).Win32Error(), 10022u);
}

TEST_F(TWinsockBinding, LoadFailureAndRetry) {
    {
        // The inner block ends the table's life and makes the module available again for the retry
        // below.
        win::TFakeModuleTable LTable;
        LTable.HideModule(WINSOCK2_DLL);
        EIdWinsockStubError LError = StubErrorOf([] { LoadWinsockLibrary(); });
        EXPECT_EQ(LError.Win32Error(), win::ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(LError.Title(), "Error on loading Winsock2 library (WS2_32.DLL)");
        EXPECT_EQ(LError.Message(), LError.Title() + ": " + win::SysErrorMessage(win::ERROR_MOD_NOT_FOUND));
        EXPECT_FALSE(WinsockLibraryLoaded());
    }
    // Loading after a failed load tries the whole sequence again.
    LoadWinsockLibrary();
    EXPECT_TRUE(WinsockLibraryLoaded());
    // Exactly 1 shows that the failed attempt left no reference behind and the retry took one.
    EXPECT_EQ(win::StandInUseCount(WINSOCK2_DLL), 1);
    UnloadWinsockLibrary();
    UnloadWinsockLibrary();  // nothing the second time
    EXPECT_FALSE(WinsockLibraryLoaded());
    EXPECT_EQ(win::StandInUseCount(WINSOCK2_DLL), 0);
}

// Takes the place of WSAStartup and is called through a pointer, so its signature must stay that
// of the real function.
int FailingStartup(win::WORD, win::LPWSADATA) {
    return win::WSASYSNOTREADY;
}

TEST_F(TWinsockBinding, StartupFailureReleasesTheLibrary) {
    win::TFakeModuleTable LTable;
    // The replacement module offers WSAStartup alone: loading finds the library and then fails at
    // startup, a later step than in the test above.
    LTable.AddModule(WINSOCK2_DLL, {{"WSAStartup", win::ExportOf(&FailingStartup)}});
    EIdWinsockStubError LError = StubErrorOf([] { LoadWinsockLibrary(); });
    EXPECT_EQ(LError.Win32Error(), static_cast<uint32_t>(win::WSASYSNOTREADY));
    EXPECT_EQ(LError.Title(), "Error on loading Winsock2 library (WS2_32.DLL)");
    EXPECT_FALSE(WinsockLibraryLoaded());
    // The module was opened before startup failed, so the load has to give that reference back
    // itself.
    EXPECT_EQ(LTable.UseCount(WINSOCK2_DLL), 0);
}

TEST_F(TWinsockBinding, ExtensionFunctionsBindThroughTheSocket) {
    LoadWinsockLibrary();
    // The first fd is no socket: the provider's error, not 10022.
    win::WSAPOLLFD LFd = {win::SOCKET(999999), win::POLLRDNORM, 0};
    EIdWinsockStubError LError = StubErrorOf([&] { WSAPoll(&LFd, 1, 0); });
    EXPECT_EQ(LError.Win32Error(), static_cast<uint32_t>(win::WSAENOTSOCK));
    EXPECT_EQ(LError.Title(), "Error on call to Winsock2 library function WSAPoll");
    win::SOCKET LSocket = socket(win::AF_INET, win::SOCK_DGRAM, 0);
    ASSERT_NE(LSocket, win::INVALID_SOCKET);
    LFd.fd = LSocket;
    LFd.events = win::POLLWRNORM;
    // The failed attempt left the stub in place, so this call binds anew through the valid socket.
    // A fresh datagram socket can be written to at once, hence one ready entry.
    EXPECT_EQ(WSAPoll(&LFd, 1, 1000), 1);
    EXPECT_FALSE(WSAPoll.IsStub());
    // Offered for callers, but not by this provider.
    EXPECT_EQ(StubErrorOf([&] { ConnectEx(LSocket, nullptr, 0, nullptr, 0, nullptr, nullptr); }).Win32Error(),
              static_cast<uint32_t>(win::WSAEINVAL));
    // Still unbound: its stub fails cleanly instead of calling nothing.
    EXPECT_EQ(StubErrorOf([] { GetAcceptExSockaddrs(nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); }).Win32Error(),
              static_cast<uint32_t>(win::WSAEINVAL));
    // AcceptEx binds, and its address reader with it; a datagram socket
    // takes no accepts.
    win::OVERLAPPED LOverlapped;
    // Each address needs 16 bytes more than its structure: 28 for IPv6 plus 16 is 44, and two of
    // them make 88.
    uint8_t LAddresses[88];
    // A false result with a last error, where a stub would raise, shows that the real function
    // ran.
    EXPECT_FALSE(AcceptEx(LSocket, LSocket, LAddresses, 0, 44, 44, nullptr, &LOverlapped));
    EXPECT_EQ(WSAGetLastError(), win::WSAEINVAL);
    EXPECT_FALSE(AcceptEx.IsStub());
    EXPECT_FALSE(GetAcceptExSockaddrs.IsStub());
    closesocket(LSocket);
}

TEST_F(TWinsockBinding, RecvExComesFromMswsock) {
    LoadWinsockLibrary();
    {
        win::TFakeModuleTable LTable;
        LTable.HideModule(MSWSOCK_DLL);
        // WSARecvEx lives in a second library that is loaded on its first call, so hiding it does
        // not disturb the load above.
        EIdWinsockStubError LError = StubErrorOf([] {
            int LFlags = 0;
            WSARecvEx(win::INVALID_SOCKET, nullptr, 0, &LFlags);
        });
        EXPECT_EQ(LError.Title(), "Error on loading Winsock2 library (MSWSOCK.DLL)");
        EXPECT_EQ(LError.Win32Error(), win::ERROR_MOD_NOT_FOUND);
    }
    int LFlags = 0;
    // With the module visible again the same call loads and binds. The invalid socket is then
    // turned down by the function itself.
    EXPECT_EQ(WSARecvEx(win::INVALID_SOCKET, nullptr, 0, &LFlags), -1);
    EXPECT_EQ(WSAGetLastError(), win::WSAENOTSOCK);
    EXPECT_EQ(win::StandInUseCount(MSWSOCK_DLL), 1);
    // One unload releases both libraries, including the one loaded on demand.
    UnloadWinsockLibrary();
    EXPECT_EQ(win::StandInUseCount(MSWSOCK_DLL), 0);
}

TEST(WinsockStubError, WithoutCodeTheMessageIsTheTitle) {
    // Build puts the arguments into the title. Code 0 means there is no system error, so neither a
    // colon nor a text is added.
    EIdWinsockStubError LError = EIdWinsockStubError::Build(0, "Error on loading Winsock2 library (%s)", {"X.DLL"});
    EXPECT_EQ(LError.Message(), "Error on loading Winsock2 library (X.DLL)");
    EXPECT_TRUE(LError.Win32ErrorMessage().empty());
}

TEST(WinsockHelpers, ControlMessageWalk) {
    // The headers are read in place through pointers into this buffer, so it is aligned for their
    // 32-bit fields.
    alignas(4) char LBuffer[24] = {};
    win::WSAMSG LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.Control.buf = LBuffer;
    // A header takes 12 bytes, so 11 is the largest length that holds none; at 12 the first one is
    // found.
    LMsg.Control.len = 11;
    EXPECT_EQ(ControlMessageNext(&LMsg, nullptr), nullptr);
    EXPECT_EQ(ControlMessageNext(nullptr, nullptr), nullptr);
    LMsg.Control.len = 12;
    win::WSACMSGHDR LHeader = {12, 0, 19};
    std::memcpy(LBuffer, &LHeader, sizeof(LHeader));
    win::WSACMSGHDR* LFirst = ControlMessageNext(&LMsg, nullptr);
    ASSERT_EQ(reinterpret_cast<char*>(LFirst), LBuffer);
    // The next header would start at 12 and end at 24, past the length of 12, so the walk ends.
    EXPECT_EQ(ControlMessageNext(&LMsg, LFirst), nullptr);
    EXPECT_EQ(ControlMessageData(LFirst), reinterpret_cast<uint8_t*>(LBuffer) + 12);
    // Header plus data: 12 + 4 = 16. The align helper returns 13 unchanged, so no padding is
    // added.
    EXPECT_EQ(ControlMessageLength(4), 16u);
    EXPECT_EQ(ControlMessageAlign(13), 13u);
    // Two headers of 12 in 24 bytes.
    LMsg.Control.len = 24;
    std::memcpy(LBuffer + 12, &LHeader, sizeof(LHeader));
    // The second header ends at 24, exactly the buffer length, and still counts as inside.
    EXPECT_EQ(reinterpret_cast<char*>(ControlMessageNext(&LMsg, LFirst)), LBuffer + 12);

    win::fd_set LSet = {2, {5, 9}};
    // Unlike the control-message helpers, this one calls into the library and so raises until it
    // is loaded.
    EXPECT_THROW(FDSetContains(5, LSet), EIdWinsockStubError);  // not loaded yet
    LoadWinsockLibrary();
    EXPECT_TRUE(FDSetContains(9, LSet));
    EXPECT_FALSE(FDSetContains(6, LSet));
    FDSetClear(LSet);
    EXPECT_EQ(LSet.fd_count, 0u);
    // This test has no fixture to clean up after it, so it unloads the library itself.
    UnloadWinsockLibrary();
}

}  // namespace
