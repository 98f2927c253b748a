/*
 * Ties the built-in scripts and the test page to their embedded resources. The static
 * GRegistration enters the classes in the registry during static initialization; a resource is
 * loaded only when a response is asked for its text.
 */
#include "websocket/server/qzvWebSocket_Protocol_Base_Server.h"

#include "websocket/server/qzvWebSocket_Resources.h"

namespace qzv {

namespace {

String ResourceText(const char* AName) {
    String LText;
    LoadResourceAsString(AName, LText);
    return LText;
}

// The built-in files, in the order the server's lookups see them.
struct TRegistration {
    // The order matters if two classes give the same file name, as the lookup stops at the first
    // match. Only class references are stored here, with no instance made.
    TRegistration() {
        TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TqzvWSProtocol_JS_Base>());
        TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TqzvWSProtocol_JS_Flash>());
        TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TqzvWSProtocol_JS_EventSource>());
        TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TqzvWSProtocol_HTML_Base>());
    }
} GRegistration;

}  // namespace

String TqzvWSProtocol_JS_Base::GetResponse() { return ResourceText(QZV_JS_QZVWEBSOCKETS); }

String TqzvWSProtocol_JS_Flash::GetResponse() { return ResourceText(QZV_JS_QZVWEBSOCKETSFLASH); }

String TqzvWSProtocol_JS_EventSource::GetResponse() { return ResourceText(QZV_JS_QZVWEBSOCKETSEVENTSOURCE); }

String TqzvWSProtocol_HTML_Base::GetResponse() { return ResourceText(QZV_HTML_QZVWEBSOCKETS); }

}  // namespace qzv
