// The OAuth client's local redirect server: the WebSocket/HTTP server with
// a stop that a request of its own may ask for, and a connection log that
// hides the redirect's credentials.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

inline constexpr const char* RSOAuthLocalServerRestartInRequest =
    "The local server cannot start again from a request it is stopping after.";

class TqzvHTTPOAuth_LocalServer : public TqzvWSHTTPServer {
public:
    // The log writes the values of the request parameters named in
    // ALogSecretParams as asterisks.
    explicit TqzvHTTPOAuth_LocalServer(std::vector<String> ALogSecretParams);
    // Ends a stop that a request asked for before anything goes.
    void BeforeDestruction() override;

    // Listening, and no stop under way.
    bool Active() override;
    // A stop also drops the bindings, so that the next start adds exactly
    // one again. Asked for by a request of this server (from its handler),
    // a stop only begins: Active is false at once, the request is answered
    // and its connection closed, and the server stops right after on
    // another thread. A start or a stop asked for elsewhere meanwhile waits
    // for that stop to end; a start from the request that asked for it
    // raises.
    void SetActive(bool AValue) override;
    // Returns once no stop is under way, so that the settings of the next
    // start are not the ones a stop ends with. Raises from the request
    // that asked for the stop.
    void WaitForStop();

protected:
    // One pass of a connection, with its thread known as this server's.
    void DispatchHTTPRequest(TIdContext* AContext) override;
    TqzvWSIdLogFileServer* CreateInterceptLogFile() override;

private:
    // Whether this thread runs a request of this server.
    bool InRequest() const;
    // Waits for the request's connection to leave the server (it then
    // touches nothing the stop ends), then stops.
    void StopAfterPass(TIdContext* AContext);
    // With FStopping set and FLock free: handlers that stop meanwhile must
    // not wait for it.
    void EndStopping();
    // Joins the threads of stops that have ended.
    void JoinStoppers();

    const std::vector<String> FLogSecretParams;
    std::mutex FLock;
    std::condition_variable FStopped;
    // A stop is under way: set under FLock, cleared under it when the
    // server has stopped.
    std::atomic<bool> FStopping{false};
    std::vector<std::thread> FStoppers;  // under FLock
};

}  // namespace qzv
