// Pieces the OAuth2 client's tests share: a client that listens on a free
// port, a refresh timer the test ticks itself, a record of the events, and
// a browser that is curl.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/ShellApi.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/OAuth2Oracle.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

namespace qzv::test {

// A state as the client makes them: 32 upper-case hexadecimal digits.
inline bool IsGuidHex(const std::string& AText) {
    return AText.size() == 32 && AText.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The port the client's local server listens on (the one the system chose
// for port 0); 0 without a binding.
template <class TClient>
uint16_t ListeningPort(TClient& AClient) {
    TIdSocketHandles* LBindings = AClient.LocalServer()->Bindings();
    return LBindings->Count() > 0 ? LBindings->GetItem(0)->Port() : 0;
}

// Starts the client's local server on a port the system chooses and names
// that port in the options, so that the redirect URL holds it.
template <class TClient>
uint16_t ListenOnFreePort(TClient& AClient) {
    AClient.LocalServerOptions().Port = 0;
    AClient.StartLocalServer();
    const uint16_t LPort = ListeningPort(AClient);
    AClient.LocalServerOptions().Port = LPort;
    return LPort;
}

// Whether the client's local server went down by itself: it no longer
// counts as active, and once its stop has run to its end (a stop asked
// for elsewhere waits for it) the port refuses connections. Nothing connects while it stops: the
// server core's stop does not end when a connection thread is stopped
// before its first pass.
template <class TClient>
bool StoppedByItself(TClient& AClient, uint16_t APort) {
    if (AClient.LocalServer()->Active()) return false;
    AClient.LocalServer()->SetActive(false);
    const int LFd = ConnectLoopback(APort);
    if (LFd < 0) return true;
    TPeerLink LClose(LFd);
    return false;
}

class TTestOAuth2 : public TqzvHTTPComponentClient_OAuth2 {
public:
    using TqzvHTTPComponentClient_OAuth2::TqzvHTTPComponentClient_OAuth2;
    using TqzvHTTPComponentClient_OAuth2::StartLocalServer;
    // Not freed through Free: the server's handlers end before any part
    // of the object does.
    ~TTestOAuth2() override { EndLocalServer(); }

    uint16_t ListenOnFreePort() { return test::ListenOnFreePort(*this); }
};

// One OAuth 2.0 server for the whole suite; Requests gives those of the
// test that runs.
class TOAuth2ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Oracle = new TOAuth2Oracle();
        ASSERT_TRUE(Oracle->Start()) << Oracle->Error();
    }
    static void TearDownTestSuite() {
        delete Oracle;
        Oracle = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, Oracle);
        FBefore = Oracle->Requests().size();
    }

    std::vector<TOAuth2OracleRequest> Requests(const std::string& APath) const {
        std::vector<TOAuth2OracleRequest> LOut;
        const auto LAll = Oracle->Requests();
        for (size_t I = FBefore; I < LAll.size(); ++I)
            if (LAll[I].Path == APath) LOut.push_back(LAll[I]);
        return LOut;
    }

    // The client "abc" with its secret, at this server, trusting its
    // authority, asking for "openid" and "email".
    static void Configure(TqzvHTTPComponentClient_OAuth2& AClient) {
        AClient.AuthorizationServerOptions().AuthURL = Oracle->Url("/authorize");
        AClient.AuthorizationServerOptions().TokenURL = Oracle->Url("/token");
        AClient.AuthorizationServerOptions().Scope.Add("openid");
        AClient.AuthorizationServerOptions().Scope.Add("email");
        AClient.OAuth2Options().ClientId = "abc";
        AClient.OAuth2Options().ClientSecret = "s3+cr/et=";
        AClient.HTTPClientOptions().TLSOptions.RootCertFile = Oracle->RootCertFile();
    }

    static inline TOAuth2Oracle* Oracle = nullptr;
    size_t FBefore = 0;
};

// The refresh timer as the test sees it; Tick runs the tick on the test's
// thread, as the timer's own thread would (what it raises goes to the
// exception handler).
class TFakeRefreshTimer {
public:
    TqzvOAuth2RefreshTimerFactory Factory() {
        return [this](TNotifyEvent AOnTimer, TqzvTimerOnException AOnException) {
            std::lock_guard<std::mutex> LGuard(FLock);
            ++FMade;
            FOnTimer = std::move(AOnTimer);
            FOnException = std::move(AOnException);
            return std::make_unique<TTimer>(this);
        };
    }
    bool Enabled() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FEnabled;
    }
    int32_t Interval() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FInterval;
    }
    int Made() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FMade;
    }
    void Tick() {
        TNotifyEvent LOnTimer;
        TqzvTimerOnException LOnException;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            LOnTimer = FOnTimer;
            LOnException = FOnException;
        }
        ASSERT_TRUE(LOnTimer);
        try {
            LOnTimer(nullptr);
        } catch (Exception& E) {
            LOnException(nullptr, E);
        }
    }

private:
    class TTimer final : public TqzvOAuth2RefreshTimer {
    public:
        explicit TTimer(TFakeRefreshTimer* AOwner) : FOwner(AOwner) {}
        bool Enabled() const override { return FOwner->Enabled(); }
        void SetEnabled(bool AValue) override {
            std::lock_guard<std::mutex> LGuard(FOwner->FLock);
            FOwner->FEnabled = AValue;
        }
        int32_t Interval() const override { return FOwner->Interval(); }
        void SetInterval(int32_t AValue) override {
            std::lock_guard<std::mutex> LGuard(FOwner->FLock);
            FOwner->FInterval = AValue;
        }

    private:
        TFakeRefreshTimer* FOwner;
    };

    mutable std::mutex FLock;
    bool FEnabled = false;
    int32_t FInterval = 0;
    int FMade = 0;
    TNotifyEvent FOnTimer;
    TqzvTimerOnException FOnException;
};

// Every event of a client as one line, in order, from whichever thread.
class TEventLog {
public:
    void Watch(TqzvHTTPComponentClient_OAuth2& AClient) {
        AClient.OnAuthToken = [this](TObject*, const String& ATokenType, const String& AToken, const String&) {
            Add("AuthToken " + ATokenType + " " + AToken);
        };
        AClient.OnAuthTokenError = [this](TObject*, const String& AError, const String& ADescription,
                                          const String&) { Add("AuthTokenError " + AError + " | " + ADescription); };
        AClient.OnErrorAuthorizeCode = [this](TObject*, const String& AError, const String& ADescription,
                                              const String& AURI, const String& AState, const String&) {
            Add("ErrorAuthorizeCode " + AError + " | " + ADescription + " | " + AURI + " | " + AState);
        };
        AClient.OnErrorAccessToken = [this](TObject*, const String& AError, const String& ADescription,
                                            const String& AURI, const String& ARaw) {
            Add("ErrorAccessToken " + AError + " | " + ADescription + " | " + AURI + " | " + ARaw);
        };
        AClient.OnErrorRefreshToken = [this](TObject*, const String& AError, const String& ADescription,
                                             const String& AURI, const String& ARaw) {
            Add("ErrorRefreshToken " + AError + " | " + ADescription + " | " + AURI + " | " + ARaw);
        };
    }
    void Add(const std::string& ALine) {
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            FLines.push_back(ALine);
        }
        FCount.Bump();
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FLines;
    }
    void Clear() {
        std::lock_guard<std::mutex> LGuard(FLock);
        FLines.clear();
    }
    bool WaitFor(int ACount, int ATimeoutMs = 20000) const { return FCount.WaitFor(ACount, ATimeoutMs); }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
    TEventCounter FCount;
};

// The shell's launcher while it lives: each URL it is asked to open goes
// to curl, which follows the redirects and keeps what the last page said.
class TCurlBrowser {
public:
    TCurlBrowser() {
        win::SetShellLauncher([this](const std::vector<String>& AArguments) {
            std::lock_guard<std::mutex> LGuard(FLock);
            FOpened.push_back(AArguments);
            auto LCurl = std::make_unique<TChildProcess>();
            const bool LStarted = LCurl->Start({"curl", "-sS", "-L", "--max-time", "30", "--cacert",
                                                TTestPKI::Get().Root(), "-w", "\n%{http_code}", AArguments.at(1)});
            FRuns.push_back(std::move(LCurl));
            return LStarted;
        });
    }
    ~TCurlBrowser() {
        win::SetShellLauncher(nullptr);
        std::lock_guard<std::mutex> LGuard(FLock);
        for (auto& R : FRuns) R->Wait(30000);
    }

    // The argument vectors "open" was given.
    std::vector<std::vector<String>> Opened() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FOpened;
    }
    // What the ARun-th browser showed: the page, a line break and the
    // status; once it has ended.
    std::string Shown(size_t ARun = 0) {
        TChildProcess* LCurl;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            if (ARun >= FRuns.size()) return "(not opened)";
            LCurl = FRuns[ARun].get();
        }
        std::string LOut;
        char LBuffer[4096];
        for (int I = 0; I < 1000; ++I) {
            const int N = LCurl->ReadSome(LBuffer, sizeof(LBuffer), 30000);
            if (N <= 0) break;
            LOut.append(LBuffer, static_cast<size_t>(N));
        }
        LCurl->Wait(30000);
        return LOut;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::vector<String>> FOpened;
    std::vector<std::unique_ptr<TChildProcess>> FRuns;
};

}  // namespace qzv::test
