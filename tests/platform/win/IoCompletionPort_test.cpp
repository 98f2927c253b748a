// Completion ports over real loopback sockets: posted packets, zero-byte
// receives, AcceptEx, aborts by closesocket from other threads, and waits on
// thread handles.
#include "platform/win/IoCompletionPort.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rtl/Threads.h"
#include "platform/win/Windows.h"

namespace w = qzv::win;

namespace {

constexpr w::ULONG_PTR KStopKey = 0xF0F0F0F0;

// Fixture for the completion port tests. Each test gets its own port, and packets reach it either
// by posting or from sockets tied to it through Associate. Tests take them off again with Wait,
// often from several threads at once. The socket count taken at the start is compared at the end,
// so a test must close each socket it opened, directly or through TListener and TPair.
class TPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        w::WSADATA LData;
        ASSERT_EQ(w::WSAStartup(0x0202, &LData), 0);
        // Taken before the test opens a socket, so TearDown can demand exactly this number again.
        FOpenBefore = w::OpenSocketCount();
        // INVALID_HANDLE_VALUE with a null port asks for a new port tied to no handle yet. The 4
        // is the concurrency value, which TimeOutsAndClosingThePortUnderAWait reads back.
        FPort = w::CreateIoCompletionPort(w::INVALID_HANDLE_VALUE, nullptr, 0, 4);
        ASSERT_NE(FPort, nullptr);
    }
    // Runs after the test body's locals are destroyed, so TListener and TPair have already closed
    // their sockets when the count is compared. A test that closes the port itself must set FPort
    // to null, or it would be closed a second time here.
    void TearDown() override {
        if (FPort) {
            EXPECT_EQ(w::CloseHandle(FPort), 1);
        }
        EXPECT_EQ(w::OpenSocketCount(), FOpenBefore) << "a test left sockets open";
        w::WSACleanup();
    }

    // One result of Wait. When Ok is false, Overlapped tells two cases apart: null means the wait
    // itself ended without a packet (time-out, closed port), non-null means a packet was taken
    // whose operation failed with Error.
    struct TCompletion {
        bool Ok = false;
        w::DWORD Error = 0;
        w::DWORD Bytes = 0;
        w::ULONG_PTR Key = 0;
        w::LPOVERLAPPED Overlapped = nullptr;
    };
    // Takes one packet off the port, or gives up after AMilliseconds. It is called from many
    // threads at once, which works because each call fills its own local result.
    TCompletion Wait(w::DWORD AMilliseconds = 5000) {
        TCompletion L;
        L.Ok = w::GetQueuedCompletionStatus(FPort, &L.Bytes, &L.Key, &L.Overlapped, AMilliseconds) != 0;
        // Read straight after the call, because the last error belongs to the thread and a later
        // call may replace it. On success Error stays 0.
        if (!L.Ok) L.Error = w::GetLastError();
        return L;
    }

    // Associates under the socket's own handle as key.
    void Associate(w::SOCKET ASocket) {
        // On success the call returns the port it was given, not a new handle, hence the
        // comparison with FPort.
        ASSERT_EQ(w::CreateIoCompletionPort(reinterpret_cast<w::HANDLE>(ASocket), FPort, ASocket, 0), FPort)
            << w::GetLastError();
    }
    // Starts a receive with a buffer of length 0. It can report that data or a close has arrived
    // but takes no bytes, so a test still has to call recv. AOverlapped identifies the operation
    // and must stay at its address until the completion is taken.
    void PostReceive(w::SOCKET ASocket, w::OVERLAPPED& AOverlapped) {
        w::WSABUF LBuffer = {0, nullptr};
        w::DWORD LFlags = 0;
        // A started overlapped receive reports SOCKET_ERROR with WSA_IO_PENDING, so this pair of
        // checks means success.
        ASSERT_EQ(w::WSARecv(ASocket, &LBuffer, 1, nullptr, &LFlags, &AOverlapped, nullptr), w::SOCKET_ERROR);
        ASSERT_EQ(w::WSAGetLastError(), w::WSA_IO_PENDING);
        EXPECT_EQ(AOverlapped.Internal, w::STATUS_PENDING);
    }

    w::HANDLE FPort = nullptr;
    size_t FOpenBefore = 0;
};

// The port stays 0 from the memset, which lets bind choose a free one.
w::sockaddr_in Loopback4() {
    w::sockaddr_in LAddr;
    std::memset(&LAddr, 0, sizeof(LAddr));
    LAddr.sin_family = w::AF_INET;
    LAddr.sin_addr.S_un.S_addr = w::htonl(w::INADDR_LOOPBACK);
    return LAddr;
}

w::sockaddr_in6 Loopback6() {
    w::sockaddr_in6 LAddr;
    std::memset(&LAddr, 0, sizeof(LAddr));
    LAddr.sin6_family = w::AF_INET6;
    // Fifteen zero bytes and a final 1 make the address ::1.
    LAddr.sin6_addr.u.Byte[15] = 1;
    return LAddr;
}

// A listening socket on a free loopback port of the family, and its address.
struct TListener {
    w::SOCKET Socket = w::INVALID_SOCKET;
    w::SOCKADDR_STORAGE Address{};
    int AddressLength = 0;
    // Binds to port 0 and then asks getsockname for the port that was assigned, overwriting
    // Address with it. Connect depends on that step, since before it Address still holds port 0.
    // The checks are EXPECT because the fatal ASSERT forms cannot be used in a constructor.
    explicit TListener(int AFamily) {
        Socket = w::socket(AFamily, w::SOCK_STREAM, w::IPPROTO_TCP);
        w::sockaddr_in L4 = Loopback4();
        w::sockaddr_in6 L6 = Loopback6();
        AddressLength = AFamily == w::AF_INET ? sizeof(L4) : sizeof(L6);
        // Copies just the bytes of the family's own structure. The rest of the larger storage
        // stays zero.
        std::memcpy(&Address, AFamily == w::AF_INET ? static_cast<void*>(&L4) : static_cast<void*>(&L6),
                    AddressLength);
        auto* LAddr = reinterpret_cast<w::sockaddr*>(&Address);
        EXPECT_EQ(w::bind(Socket, LAddr, AddressLength), 0);
        EXPECT_EQ(w::listen(Socket, 64), 0);
        int LLength = AddressLength;
        EXPECT_EQ(w::getsockname(Socket, LAddr, &LLength), 0);
        // The listener is non-blocking by default. MakePair switches it to blocking for the length
        // of one accept.
        w::u_long LOn = 1;
        w::ioctlsocket(Socket, w::FIONBIO, &LOn);
    }
    ~TListener() {
        if (Socket != w::INVALID_SOCKET) w::closesocket(Socket);
    }
    // Returns a blocking client socket that the caller must close. The connection completes
    // through the listen backlog, so no accept has to be running.
    w::SOCKET Connect() const {
        w::SOCKET LClient = w::socket(Address.ss_family, w::SOCK_STREAM, w::IPPROTO_TCP);
        EXPECT_EQ(w::connect(LClient, reinterpret_cast<const w::sockaddr*>(&Address), AddressLength), 0);
        return LClient;
    }
};

// A connected pair: Server is the accepted side.
struct TPair {
    w::SOCKET Client = w::INVALID_SOCKET;
    w::SOCKET Server = w::INVALID_SOCKET;
    void Close() {
        // Goes through pointers to the members so that each can be reset after closing. A second
        // Close, such as the one from the destructor, then finds nothing to do.
        for (w::SOCKET* S : {&Client, &Server}) {
            if (*S != w::INVALID_SOCKET) w::closesocket(*S);
            *S = w::INVALID_SOCKET;
        }
    }
    ~TPair() { Close(); }
};

// Connects first and accepts second on the same thread, which works because the connection waits
// in the backlog. The client stays blocking, while the accepted side ends up non-blocking.
void MakePair(const TListener& AListener, TPair& VPair) {
    VPair.Client = AListener.Connect();
    w::u_long LOff = 0;
    // Accept must wait here: on a non-blocking listener it could fail if the connection had not
    // reached the queue yet.
    w::ioctlsocket(AListener.Socket, w::FIONBIO, &LOff);
    VPair.Server = w::accept(AListener.Socket, nullptr, nullptr);
    w::u_long LOn = 1;
    w::ioctlsocket(AListener.Socket, w::FIONBIO, &LOn);
    ASSERT_NE(VPair.Server, w::INVALID_SOCKET);
    w::ioctlsocket(VPair.Server, w::FIONBIO, &LOn);
}

//--- Posted packets ---------------------------------------------------------------------

TEST_F(TPortTest, EachOfNThreadsEndsAfterOneStopPacket) {
    constexpr int KThreads = 8;
    std::atomic<int> LEnded{0};
    // Needs no atomics: each thread writes its own element, and the main thread reads them after
    // the joins.
    std::array<int, KThreads> LTaken{};
    std::vector<std::thread> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.emplace_back([&, I] {
            for (;;) {
                TCompletion L = Wait(10000);
                // A failed wait leaves without counting, so a lost packet shows up as LEnded below
                // 8 instead of a hang.
                if (!L.Ok) return;
                if (L.Key == KStopKey && !L.Overlapped) {
                    ++LTaken[I];
                    break;
                }
            }
            ++LEnded;
        });
    }
    for (int I = 0; I < KThreads; ++I) EXPECT_EQ(w::PostQueuedCompletionStatus(FPort, 0, KStopKey, nullptr), 1);
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LEnded.load(), KThreads);
    for (int I = 0; I < KThreads; ++I) EXPECT_EQ(LTaken[I], 1) << "thread " << I;
    // Nothing is left over.
    EXPECT_EQ(Wait(0).Error, w::WAIT_TIMEOUT);
}

// Eight threads compete for one packet. One must get it with its three values unchanged, and the
// other seven must time out after 400 ms.
TEST_F(TPortTest, APostedPacketReachesOneThread) {
    constexpr int KThreads = 8;
    std::atomic<int> LGot{0};
    std::atomic<int> LTimedOut{0};
    // No I/O uses this record. Only its address travels through the port.
    w::OVERLAPPED LRecord;
    std::vector<std::thread> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.emplace_back([&] {
            TCompletion L = Wait(400);
            if (L.Ok) {
                EXPECT_EQ(L.Bytes, 7u);
                EXPECT_EQ(L.Key, 42u);
                EXPECT_EQ(L.Overlapped, &LRecord);
                ++LGot;
            } else {
                EXPECT_EQ(L.Error, w::WAIT_TIMEOUT);
                // A null Overlapped is what separates a time-out from a failed operation.
                EXPECT_EQ(L.Overlapped, nullptr);
                ++LTimedOut;
            }
        });
    }
    ASSERT_EQ(w::PostQueuedCompletionStatus(FPort, 7, 42, &LRecord), 1);
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LGot.load(), 1);
    EXPECT_EQ(LTimedOut.load(), KThreads - 1);
}

// Covers the two ways a wait ends without a packet: the time runs out, or the port is closed while
// threads are blocked in it.
TEST_F(TPortTest, TimeOutsAndClosingThePortUnderAWait) {
    auto LStart = std::chrono::steady_clock::now();
    TCompletion L = Wait(50);
    EXPECT_FALSE(L.Ok);
    EXPECT_EQ(L.Error, w::WAIT_TIMEOUT);
    EXPECT_EQ(L.Overlapped, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(50));
    EXPECT_EQ(w::CompletionPortConcurrency(FPort), 4u);

    std::atomic<int> LAbandoned{0};
    std::vector<std::thread> LThreads;
    for (int I = 0; I < 3; ++I) {
        LThreads.emplace_back([&] {
            // With no time limit and no packet posted, only closing the port can release these
            // threads.
            TCompletion LWait = Wait(w::INFINITE);
            if (!LWait.Ok && LWait.Error == w::ERROR_ABANDONED_WAIT_0 && !LWait.Overlapped) ++LAbandoned;
        });
    }
    // Gives the three threads time to block. One that arrived after the close would get
    // ERROR_INVALID_HANDLE, as the later Wait(0) does, and would not be counted as abandoned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(w::CloseHandle(FPort), 1);
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LAbandoned.load(), 3);
    TCompletion LGone = Wait(0);
    EXPECT_EQ(LGone.Error, w::ERROR_INVALID_HANDLE);
    EXPECT_EQ(w::PostQueuedCompletionStatus(FPort, 0, 0, nullptr), 0);
    // Keeps TearDown from closing the port again.
    FPort = nullptr;
}

TEST_F(TPortTest, AssociationErrors) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, w::IPPROTO_TCP);
    Associate(LSocket);
    // Once per socket; an unknown socket; a handle that is no port.
    EXPECT_EQ(w::CreateIoCompletionPort(reinterpret_cast<w::HANDLE>(LSocket), FPort, 1, 0), nullptr);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(w::CreateIoCompletionPort(reinterpret_cast<w::HANDLE>(uintptr_t(987654)), FPort, 1, 0), nullptr);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_HANDLE);
    w::SOCKET LOther = w::socket(w::AF_INET, w::SOCK_STREAM, w::IPPROTO_TCP);
    // Passes the address of a local variable as the port: a readable pointer, but not a port.
    // LOther therefore stays without a port, which the receive below relies on.
    EXPECT_EQ(w::CreateIoCompletionPort(reinterpret_cast<w::HANDLE>(LOther), &LOther, 1, 0), nullptr);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_PARAMETER);
    // Overlapped receives need a port.
    w::OVERLAPPED LRecord;
    w::WSABUF LBuffer = {0, nullptr};
    w::DWORD LFlags = 0;
    EXPECT_EQ(w::WSARecv(LOther, &LBuffer, 1, nullptr, &LFlags, &LRecord, nullptr), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEOPNOTSUPP);
    w::closesocket(LOther);
    w::closesocket(LSocket);
}

//--- Zero-byte receives ------------------------------------------------------------------

TEST_F(TPortTest, UnreadBytesCompleteAgainAfterTheRearm) {
    TListener LListener(w::AF_INET);
    TPair LPair;
    MakePair(LListener, LPair);
    Associate(LPair.Server);
    w::OVERLAPPED LRecord;
    PostReceive(LPair.Server, LRecord);
    // A second receive while one is outstanding is refused.
    w::OVERLAPPED LSecond;
    w::WSABUF LBuffer = {0, nullptr};
    w::DWORD LFlags = 0;
    EXPECT_EQ(w::WSARecv(LPair.Server, &LBuffer, 1, nullptr, &LFlags, &LSecond, nullptr), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    // Nothing has been sent yet, so the first receive must still be waiting, and the refused one
    // must not have queued a packet either.
    EXPECT_EQ(Wait(30).Error, w::WAIT_TIMEOUT);

    ASSERT_EQ(w::send(LPair.Client, "hello", 5, 0), 5);
    TCompletion L = Wait();
    ASSERT_TRUE(L.Ok) << L.Error;
    // The first record completes, so the refused second receive did not disturb it.
    EXPECT_EQ(L.Overlapped, &LRecord);
    EXPECT_EQ(L.Key, LPair.Server);
    // Five bytes arrived, but the buffer had no room for any. They remain in the socket until the
    // recv further down.
    EXPECT_EQ(L.Bytes, 0u);
    // The status moves from STATUS_PENDING to 0, the code for success.
    EXPECT_EQ(LRecord.Internal, 0u);
    // Nothing read: the next receive completes at once.
    PostReceive(LPair.Server, LRecord);
    L = Wait();
    ASSERT_TRUE(L.Ok);
    EXPECT_EQ(L.Overlapped, &LRecord);
    char LData[16];
    // Drains all five bytes. Without this, the receive posted next would complete at once like the
    // one before.
    ASSERT_EQ(w::recv(LPair.Server, LData, sizeof(LData), 0), 5);
    PostReceive(LPair.Server, LRecord);
    EXPECT_EQ(Wait(30).Error, w::WAIT_TIMEOUT);
    // The peer's close completes it successfully; the read then gives 0.
    w::closesocket(LPair.Client);
    LPair.Client = w::INVALID_SOCKET;
    L = Wait();
    ASSERT_TRUE(L.Ok);
    EXPECT_EQ(w::recv(LPair.Server, LData, sizeof(LData), 0), 0);
}

// A reset, unlike an orderly close, arrives as a failed completion. Ok is false, yet Overlapped is
// set, so the caller still learns which operation ended.
TEST_F(TPortTest, AResetCompletesAsFailedWithItsCode) {
    TListener LListener(w::AF_INET);
    TPair LPair;
    MakePair(LListener, LPair);
    Associate(LPair.Server);
    w::OVERLAPPED LRecord;
    PostReceive(LPair.Server, LRecord);
    // Linger switched on with a time of 0 makes closesocket drop the connection with a reset
    // instead of closing it in order.
    w::linger LLinger = {1, 0};
    ASSERT_EQ(w::setsockopt(LPair.Client, w::SOL_SOCKET, w::SO_LINGER, reinterpret_cast<const char*>(&LLinger),
                            sizeof(LLinger)), 0);
    w::closesocket(LPair.Client);
    LPair.Client = w::INVALID_SOCKET;
    TCompletion L = Wait();
    EXPECT_FALSE(L.Ok);
    EXPECT_EQ(L.Error, static_cast<w::DWORD>(w::WSAECONNRESET));
    EXPECT_EQ(L.Overlapped, &LRecord);
    EXPECT_NE(LRecord.Internal, w::STATUS_PENDING);
}

// Closing a socket with a pending receive must produce exactly one aborted completion, however
// many threads wait. Seven of the eight waiters time out and are counted in neither total.
TEST_F(TPortTest, ACloseFromATimerThreadGivesOneFailedCompletionWhileEightWait) {
    TListener LListener(w::AF_INET);
    TPair LPair;
    MakePair(LListener, LPair);
    Associate(LPair.Server);
    w::OVERLAPPED LRecord;
    PostReceive(LPair.Server, LRecord);
    std::atomic<int> LAborted{0};
    std::atomic<int> LOther{0};
    std::vector<std::thread> LThreads;
    for (int I = 0; I < 8; ++I) {
        LThreads.emplace_back([&] {
            TCompletion L = Wait(500);
            // Counts only a complete match: the right record and key, the abort code, and a status
            // that has already left STATUS_PENDING when the packet is handed out.
            if (L.Overlapped == &LRecord && !L.Ok && L.Error == w::ERROR_OPERATION_ABORTED &&
                L.Key == LPair.Server && LRecord.Internal != w::STATUS_PENDING)
                ++LAborted;
            else if (L.Overlapped)
                ++LOther;
        });
    }
    std::thread LTimer([&] {
        // Lets the waiters block first, so that the close happens under them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w::closesocket(LPair.Server);
    });
    LTimer.join();
    for (std::thread& T : LThreads) T.join();
    // Reset only after the joins, because the waiters compare their key with LPair.Server.
    LPair.Server = w::INVALID_SOCKET;
    EXPECT_EQ(LAborted.load(), 1);
    EXPECT_EQ(LOther.load(), 0);
}

// Races data against closes on 64 sockets. Which of the two completes a given record may vary from
// run to run, so the test checks only that each record completes once.
TEST_F(TPortTest, NoReceiveCompletesTwiceInAStormOfCloses) {
    constexpr int KPairs = 64;
    TListener LListener(w::AF_INET);
    // Held by pointer because TPair closes its sockets on destruction. Copies made while a vector
    // of plain pairs grew would close handles still in use.
    std::vector<std::unique_ptr<TPair>> LPairs;
    // Sized once up front: the port holds the addresses of these records, so the vector must not
    // reallocate while receives are pending.
    std::vector<w::OVERLAPPED> LRecords(KPairs);
    std::map<w::LPOVERLAPPED, int> LCompleted;
    // Guards LCompleted, which the four waiters write and the main thread reads.
    std::mutex LLock;
    for (int I = 0; I < KPairs; ++I) {
        LPairs.push_back(std::make_unique<TPair>());
        MakePair(LListener, *LPairs.back());
        Associate(LPairs.back()->Server);
        PostReceive(LPairs.back()->Server, LRecords[I]);
    }
    std::atomic<bool> LDone{false};
    std::vector<std::thread> LWaiters;
    for (int I = 0; I < 4; ++I) {
        LWaiters.emplace_back([&] {
            while (!LDone.load()) {
                TCompletion L = Wait(20);
                // Tests Overlapped and not Ok, so aborted receives are counted as well as
                // successful ones. Time-outs are skipped, and the 20 ms limit lets the loop notice
                // LDone.
                if (!L.Overlapped) continue;
                std::lock_guard<std::mutex> LGuard(LLock);
                ++LCompleted[L.Overlapped];
            }
        });
    }
    // Half the peers send while the server sides are closed from two threads.
    std::thread LSender([&] {
        // Sends on the even pairs only: 0, 2, 4 and so on. The odd ones can therefore complete
        // only by their abort.
        for (int I = 0; I < KPairs; I += 2) w::send(LPairs[I]->Client, "x", 1, 0);
    });
    std::vector<std::thread> LClosers;
    for (int K = 0; K < 2; ++K) {
        LClosers.emplace_back([&, K] {
            // Thread 0 closes the even sockets and thread 1 the odd ones, so no socket is closed
            // twice while the even ones race with the sender.
            for (int I = K; I < KPairs; I += 2) w::closesocket(LPairs[I]->Server);
        });
    }
    LSender.join();
    for (std::thread& T : LClosers) T.join();
    for (auto& P : LPairs) P->Server = w::INVALID_SOCKET;
    // Every record completes once: by its data or by its abort.
    auto LAllIn = [&] {
        std::lock_guard<std::mutex> LGuard(LLock);
        return LCompleted.size() == static_cast<size_t>(KPairs);
    };
    // Waits at most 500 times 10 ms, about 5 seconds, and stops early once all 64 records are in.
    for (int I = 0; I < 500 && !LAllIn(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The map's size cannot reveal a duplicate, so the waiters run a little longer to let a second
    // completion raise a count before they stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LDone.store(true);
    for (std::thread& T : LWaiters) T.join();
    ASSERT_EQ(LCompleted.size(), static_cast<size_t>(KPairs));
    for (auto& [LRecord, LCount] : LCompleted) EXPECT_EQ(LCount, 1);
    for (const w::OVERLAPPED& R : LRecords) EXPECT_NE(R.Internal, w::STATUS_PENDING);
}

//--- AcceptEx -----------------------------------------------------------------------------

class TAcceptTest : public TPortTest, public ::testing::WithParamInterface<int> {};

// Takes three accepts through their whole life for each address family: posted, the first one
// served by a connection and used in both directions, the other two aborted by closing the
// listener.
TEST_P(TAcceptTest, TheAcceptSocketBecomesTheConnection) {
    const int LFamily = GetParam();
    TListener LListener(LFamily);
    if (LListener.Socket == w::INVALID_SOCKET) GTEST_SKIP() << "no sockets of this family";
    Associate(LListener.Socket);
    constexpr int KAccepts = 3;
    std::array<w::SOCKET, KAccepts> LAccepted;
    std::array<w::OVERLAPPED, KAccepts> LRecords;
    // Holds two address areas of 44 bytes. Each needs the address plus 16 bytes, so IPv6 with its
    // 28 bytes fits exactly (28 + 16 = 44) and IPv4 needs only 32.
    std::array<std::array<uint8_t, 88>, KAccepts> LBuffers;
    for (int I = 0; I < KAccepts; ++I) {
        LAccepted[I] = w::WSASocketW(LFamily, w::SOCK_STREAM, w::IPPROTO_TCP, nullptr, 0, w::WSA_FLAG_OVERLAPPED);
        w::DWORD LBytes = 99;
        // A data length of 0 lets the accept complete on the connection alone, without waiting for
        // the client to send something. False with WSA_IO_PENDING means it was queued.
        ASSERT_FALSE(w::AcceptEx(LListener.Socket, LAccepted[I], LBuffers[I].data(), 0, 44, 44, &LBytes,
                                 &LRecords[I]));
        ASSERT_EQ(w::WSAGetLastError(), w::WSA_IO_PENDING);
        EXPECT_EQ(LRecords[I].Internal, w::STATUS_PENDING);
    }
    EXPECT_EQ(w::PostedAcceptCount(LListener.Socket), static_cast<size_t>(KAccepts));
    // Another family's socket is refused.
    w::SOCKET LWrong = w::socket(LFamily == w::AF_INET ? w::AF_INET6 : w::AF_INET, w::SOCK_STREAM, 0);
    w::OVERLAPPED LWrongRecord;
    uint8_t LWrongBuffer[88];
    EXPECT_FALSE(w::AcceptEx(LListener.Socket, LWrong, LWrongBuffer, 0, 44, 44, nullptr, &LWrongRecord));
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    w::closesocket(LWrong);

    // Accepts are served in the order they were posted.
    w::SOCKET LClient = LListener.Connect();
    TCompletion L = Wait();
    ASSERT_TRUE(L.Ok) << L.Error;
    EXPECT_EQ(L.Overlapped, &LRecords[0]);
    EXPECT_EQ(L.Key, LListener.Socket);
    EXPECT_EQ(w::PostedAcceptCount(LListener.Socket), static_cast<size_t>(KAccepts - 1));
    // The option takes the listener's handle as its value, so the listener must still be open at
    // this point.
    EXPECT_EQ(w::setsockopt(LAccepted[0], w::SOL_SOCKET, w::SO_UPDATE_ACCEPT_CONTEXT,
                            reinterpret_cast<const char*>(&LListener.Socket), sizeof(LListener.Socket)), 0);
    // The handle carries the connection both ways.
    ASSERT_EQ(w::send(LClient, "ping", 4, 0), 4);
    char LData[8] = {};
    w::u_long LOff = 0;
    // Makes recv wait for the bytes instead of failing when they have not arrived yet.
    w::ioctlsocket(LAccepted[0], w::FIONBIO, &LOff);
    ASSERT_EQ(w::recv(LAccepted[0], LData, sizeof(LData), 0), 4);
    EXPECT_EQ(std::string(LData, 4), "ping");
    ASSERT_EQ(w::send(LAccepted[0], "pong", 4, 0), 4);
    ASSERT_EQ(w::recv(LClient, LData, sizeof(LData), 0), 4);
    // The buffer names both ends.
    w::sockaddr* LLocal = nullptr;
    w::sockaddr* LRemote = nullptr;
    int LLocalLength = 0;
    int LRemoteLength = 0;
    // The area lengths must be the same as those given to AcceptEx, because they determine where
    // each address lies in the buffer.
    w::GetAcceptExSockaddrs(LBuffers[0].data(), 0, 44, 44, &LLocal, &LLocalLength, &LRemote, &LRemoteLength);
    const int LExpected = LFamily == w::AF_INET ? sizeof(w::sockaddr_in) : sizeof(w::sockaddr_in6);
    EXPECT_EQ(LLocalLength, LExpected);
    EXPECT_EQ(LRemoteLength, LExpected);
    EXPECT_EQ(LLocal->sa_family, LFamily);
    w::SOCKADDR_STORAGE LPeer;
    int LPeerLength = sizeof(LPeer);
    // The client's own local name is the server's view of the remote end, so the two addresses
    // must agree byte for byte, port included.
    ASSERT_EQ(w::getsockname(LClient, reinterpret_cast<w::sockaddr*>(&LPeer), &LPeerLength), 0);
    EXPECT_EQ(std::memcmp(LRemote, &LPeer, LExpected), 0);

    // Closing the listener ends the remaining accepts, each once.
    w::closesocket(LListener.Socket);
    LListener.Socket = w::INVALID_SOCKET;
    std::map<w::LPOVERLAPPED, int> LAborted;
    // Starts at 1 because accept 0 has already completed. Two completions with two different
    // records mean that each ended once.
    for (int I = 1; I < KAccepts; ++I) {
        TCompletion LAbort = Wait();
        EXPECT_FALSE(LAbort.Ok);
        EXPECT_EQ(LAbort.Error, w::ERROR_OPERATION_ABORTED);
        ++LAborted[LAbort.Overlapped];
    }
    EXPECT_EQ(LAborted.size(), static_cast<size_t>(KAccepts - 1));
    EXPECT_EQ(Wait(30).Error, w::WAIT_TIMEOUT);
    w::closesocket(LClient);
    // An aborted accept leaves its socket open, so all three are closed here, the connected one
    // included. TearDown's count depends on it.
    for (w::SOCKET S : LAccepted) w::closesocket(S);
}

// Runs the test once per family and names the runs IPv4 and IPv6 instead of by index.
INSTANTIATE_TEST_SUITE_P(BothFamilies, TAcceptTest, ::testing::Values(w::AF_INET, w::AF_INET6),
                         [](const ::testing::TestParamInfo<int>& AInfo) {
                             return AInfo.param == w::AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

// Each refusal must fail immediately and leave nothing queued, which the count of 0 confirms. The
// same record and accept socket can therefore be reused for each attempt.
TEST_F(TPortTest, AcceptExRefusesWhatItCannotServe) {
    TListener LListener(w::AF_INET);
    w::SOCKET LAccept = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    w::OVERLAPPED LRecord;
    uint8_t LBuffer[200];
    // Not on a port yet.
    EXPECT_FALSE(w::AcceptEx(LListener.Socket, LAccept, LBuffer, 0, 44, 44, nullptr, &LRecord));
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEOPNOTSUPP);
    Associate(LListener.Socket);
    struct TCase {
        w::DWORD Data, Local, Remote;
    };
    // Initial data; address areas too small for the address and 16 bytes.
    for (TCase C : {TCase{16, 44, 44}, TCase{0, 31, 44}, TCase{0, 44, 31}}) {
        EXPECT_FALSE(w::AcceptEx(LListener.Socket, LAccept, LBuffer, C.Data, C.Local, C.Remote, nullptr, &LRecord));
        EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    }
    EXPECT_EQ(w::PostedAcceptCount(LListener.Socket), 0u);
    // A socket that does not listen takes no accepts.
    EXPECT_FALSE(w::AcceptEx(LAccept, LAccept, LBuffer, 0, 44, 44, nullptr, &LRecord));
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    w::closesocket(LAccept);
}

//--- Waits on thread handles ----------------------------------------------------------------

class TWaitThread : public qzv::TThread {
public:
    explicit TWaitThread(std::atomic<bool>& AGo) : qzv::TThread(true), FGo(AGo) {}

protected:
    void Execute() override {
        while (!FGo.load() && !Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool>& FGo;
};

// Thread 0 follows one flag and threads 1 to 3 another, so the test can end one thread alone and
// compare waiting for any with waiting for all.
TEST(ThreadHandleWaits, AllAnyTimeOutAndErrors) {
    // Both flags are declared before LThreads, so they are destroyed after the threads that read
    // them.
    std::atomic<bool> LGoFirst{false};
    std::atomic<bool> LGoRest{false};
    std::vector<qzv::TOwned<TWaitThread>> LThreads;
    LThreads.emplace_back(new TWaitThread(LGoFirst));
    for (int I = 0; I < 3; ++I) LThreads.emplace_back(new TWaitThread(LGoRest));
    std::vector<w::HANDLE> LHandles;
    for (auto& T : LThreads) {
        T->Start();
        LHandles.push_back(reinterpret_cast<w::HANDLE>(static_cast<uintptr_t>(T->Handle())));
    }
    // The third argument chooses the mode: 1 waits for all handles, 0 for any one of them.
    EXPECT_EQ(w::WaitForMultipleObjects(4, LHandles.data(), 1, 20), w::WAIT_TIMEOUT);
    EXPECT_EQ(w::WaitForSingleObject(LHandles[2], 0), w::WAIT_TIMEOUT);
    LGoFirst.store(true);
    // Any: the index of the one that ended.
    EXPECT_EQ(w::WaitForMultipleObjects(4, LHandles.data(), 0, 5000), w::WAIT_OBJECT_0);
    // Starts at the second handle, leaving out the thread that has ended. The three others are
    // still running, so waiting for all of them times out.
    EXPECT_EQ(w::WaitForMultipleObjects(3, LHandles.data() + 1, 1, 20), w::WAIT_TIMEOUT);
    LGoRest.store(true);
    // The first thread ended long before this call, yet its handle still counts: a thread handle
    // stays signalled once the thread is over.
    EXPECT_EQ(w::WaitForMultipleObjects(4, LHandles.data(), 1, 5000), w::WAIT_OBJECT_0);
    EXPECT_EQ(w::WaitForSingleObject(LHandles[3], w::INFINITE), w::WAIT_OBJECT_0);

    w::HANDLE LBad = reinterpret_cast<w::HANDLE>(uintptr_t(3));
    EXPECT_EQ(w::WaitForSingleObject(LBad, 0), w::WAIT_FAILED);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_HANDLE);
    // Win32 allows at most 64 handles in one wait, so 65 is the smallest count that must be
    // refused.
    std::vector<w::HANDLE> LTooMany(65, LHandles[0]);
    EXPECT_EQ(w::WaitForMultipleObjects(65, LTooMany.data(), 1, 0), w::WAIT_FAILED);
    EXPECT_EQ(w::GetLastError(), w::ERROR_INVALID_PARAMETER);
    // A freed thread's handle is closed with it.
    w::HANDLE LFirst = LHandles[0];
    LThreads[0].reset();
    EXPECT_EQ(w::WaitForSingleObject(LFirst, 0), w::WAIT_FAILED);
}

}  // namespace
