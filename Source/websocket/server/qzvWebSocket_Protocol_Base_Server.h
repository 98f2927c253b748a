// The built-in files the WebSocket/HTTP server serves by name: the browser
// client script, its server-sent-events and Flash fallbacks, and the test
// page. Each is an RCDATA resource of the program.
#pragma once

#include "websocket/server/qzvWebSocket_HTTPResponse.h"

namespace qzv {

inline constexpr const char* QZV_JS_QZVWEBSOCKETS = "QZV_JS_QZVWEBSOCKETS";
inline constexpr const char* QZV_JS_QZVWEBSOCKETSFLASH = "QZV_JS_QZVWEBSOCKETSFLASH";
inline constexpr const char* QZV_JS_QZVWEBSOCKETSEVENTSOURCE = "QZV_JS_QZVWEBSOCKETSEVENTSOURCE";
inline constexpr const char* QZV_HTML_QZVWEBSOCKETS = "QZV_HTML_QZVWEBSOCKETS";
// Loaded by name, without a registered class: the Flash movie (not
// shipped) and the OAuth2 sign-in page.
inline constexpr const char* QZV_WEBSOCKETMAIN_SWF = "QZV_WEBSOCKETMAIN_SWF";
inline constexpr const char* QZV_HTML_OAUTH2_AUTHORIZATION = "QZV_HTML_OAUTH2_AUTHORIZATION";

// GetResponse of each returns its resource as text; a missing resource
// raises EResNotFound.
class TqzvWSProtocol_JS_Base : public TqzvWSHTTPResponse_Base {
public:
    String GetResponse() override;
    static String GetFileName() { return "qzvWebSockets.js"; }
};

class TqzvWSProtocol_JS_Flash : public TqzvWSHTTPResponse_Base {
public:
    String GetResponse() override;
    static String GetFileName() { return "qzvWebSocketsFlash.js"; }
};

class TqzvWSProtocol_JS_EventSource : public TqzvWSHTTPResponse_Base {
public:
    String GetResponse() override;
    static String GetFileName() { return "qzvWebSocketsEventSource.js"; }
};

class TqzvWSProtocol_HTML_Base : public TqzvWSHTTPResponse_Base {
public:
    String GetResponse() override;
    static String GetFileName() { return "qzvWebSockets.html"; }
};

}  // namespace qzv
