// The TCP server while the process has no descriptor left for a new
// connection: its listener waits instead of spinning, the connections it
// has go on, and the pending one is taken once descriptors come back. A
// program of its own: it fills its own descriptor table.
#include "foundation/server/qzvIdCustomTCPServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TPeerLink;

// The thread of this process named AName; 0 when there is none.
int ThreadNamed(const std::string& AName) {
    int LFound = 0;
    if (DIR* LDir = ::opendir("/proc/self/task")) {
        while (dirent* LEntry = ::readdir(LDir)) {
            if (LEntry->d_name[0] == '.') continue;
            std::ifstream LComm(std::string("/proc/self/task/") + LEntry->d_name + "/comm");
            std::string LName;
            std::getline(LComm, LName);
            if (LName == AName) LFound = std::atoi(LEntry->d_name);
        }
        ::closedir(LDir);
    }
    return LFound;
}

// Nanoseconds a thread has run on a processor, read from a file opened
// beforehand (no descriptor may be left when it is read).
class TThreadCpu {
public:
    explicit TThreadCpu(int ATid)
        : FFd(::open(("/proc/self/task/" + std::to_string(ATid) + "/schedstat").c_str(), O_RDONLY)) {}
    ~TThreadCpu() {
        if (FFd >= 0) ::close(FFd);
    }
    long long Nanos() const {
        char LText[128] = {};
        if (FFd < 0 || ::pread(FFd, LText, sizeof(LText) - 1, 0) <= 0) return -1;
        return std::atoll(LText);
    }

private:
    int FFd;
};

// Takes every descriptor the process may still open (as copies of AOpen),
// and gives them back.
class TDescriptorsTaken {
public:
    explicit TDescriptorsTaken(int AOpen) {
        ::getrlimit(RLIMIT_NOFILE, &FOld);
        int LHighest = 0;
        if (DIR* LDir = ::opendir("/proc/self/fd")) {
            while (dirent* LEntry = ::readdir(LDir)) LHighest = std::max(LHighest, std::atoi(LEntry->d_name));
            ::closedir(LDir);
        }
        rlimit LLow = FOld;
        LLow.rlim_cur = static_cast<rlim_t>(LHighest + 1);
        Ok = ::setrlimit(RLIMIT_NOFILE, &LLow) == 0;
        for (int I = 0; Ok && I < LHighest + 1; ++I) {
            const int LFd = ::dup(AOpen);
            if (LFd < 0) break;
            FTaken.push_back(LFd);
        }
        Ok = Ok && ::dup(AOpen) < 0 && errno == EMFILE;
    }
    ~TDescriptorsTaken() { GiveBack(); }
    void GiveBack() {
        for (int LFd : FTaken) ::close(LFd);
        FTaken.clear();
        ::setrlimit(RLIMIT_NOFILE, &FOld);
    }
    bool Ok = false;

private:
    rlimit FOld{};
    std::vector<int> FTaken;
};

TEST(IdCustomTCPServerDescriptors, TheListenerWaitsWhileNoDescriptorIsLeft) {
    TOwned<TIdCustomTCPServer> S(new TIdCustomTCPServer());
    S->SetName("Fds");
    TIdSocketHandle* LBinding = S->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    LBinding->SetPort(0);
    S->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        LIO->WriteLn(LIO->ReadLn());
    };
    S->SetActive(true);
    const uint16_t LPort = S->Bindings()->GetItem(0)->Port();
    int LListener = 0;
    ASSERT_TRUE(test::WaitUntil([&] { return (LListener = ThreadNamed("Fds Listener #1")) != 0; }));
    const TThreadCpu LListenerCpu(LListener);
    ASSERT_GE(LListenerCpu.Nanos(), 0);

    const int LServedFd = test::ConnectLoopback(LPort);
    ASSERT_GE(LServedFd, 0);
    TPeerLink LServed(LServedFd);
    LServed.Send("before\r\n");
    ASSERT_EQ(LServed.RecvLine(), "before\r\n");
    // The socket of the connection still to come exists before the table
    // is full; connecting it needs no further descriptor.
    const int LPendingFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(LPendingFd, 0);
    TPeerLink LPending(LPendingFd);

    TDescriptorsTaken LTaken(LPendingFd);
    ASSERT_TRUE(LTaken.Ok);
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_port = htons(LPort);
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(LPendingFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)), 0);
    LPending.Send("pending\r\n");

    // The pending connection waits in the backlog, and accepting it fails
    // for as long as the table stays full.
    const long long LCpuBefore = LListenerCpu.Nanos();
    const auto LStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long long LCpu = LListenerCpu.Nanos() - LCpuBefore;
    const long long LWall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - LStart).count();
    // (Only the socket is asked here: a sanitizer's own checks need
    // descriptors too.)
    pollfd LAnswer{LPendingFd, POLLIN, 0};
    EXPECT_EQ(::poll(&LAnswer, 1, 0), 0) << "nothing was accepted meanwhile";
    EXPECT_LT(LCpu, LWall / 20) << "the listener ran " << LCpu / 1000000 << " ms of " << LWall / 1000000;
    LServed.Send("during\r\n");
    EXPECT_EQ(LServed.RecvLine(), "during\r\n") << "the connection it has goes on";

    LTaken.GiveBack();
    EXPECT_EQ(LPending.RecvLine(), "pending\r\n") << "taken once descriptors came back";
    S->SetActive(false);
}

}  // namespace
}  // namespace qzv
