// The exception classes of the network library's core. Classes with a fixed
// text carry it as their default message: `throw EIdReadTimeout();` raises
// "Read timed out.". Texts with arguments are filled by the raiser
// (`throw EIdInvalidPortRange(Format(RSInvalidPortRange, {a, b}));`).
#pragma once

#include "foundation/core/qzvIdException.h"

namespace qzv {

// The texts come before the classes because the declarations below name them as default messages.
inline constexpr const char* RSPackageSizeTooBig = "Package Size Too Big.";
inline constexpr const char* RSNotAllBytesSent = "Not all bytes sent.";
inline constexpr const char* RSCouldNotBindSocket = "Could not bind socket.";
// Takes two integers, the ends of the range: 5000 and 5010 give "Can not bind in port range (5000
// - 5010)".
inline constexpr const char* RSCanNotBindPortInRange = "Can not bind in port range (%d - %d)";
inline constexpr const char* RSInvalidPortRange = "Invalid Port Range (%d - %d)";
inline constexpr const char* RSCannotSetIPVersionWhenConnected = "Cannot change IPVersion when connected";
inline constexpr const char* RSAlreadyConnected = "Already connected.";
// Shared by EIdClosedSocket and the hsDisconnected status text, so new wording shows in both. The
// status path passes it through a formatter, where a "%" would be read as a placeholder.
inline constexpr const char* RSStatusDisconnected = "Disconnected.";
inline constexpr const char* RSReadTimeout = "Read timed out.";
inline constexpr const char* RSReadLnMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* RSReadLnWaitMaxAttemptsExceeded = "Max line read attempts exceeded.";
inline constexpr const char* RSPortRequired = "A Port is required";
inline constexpr const char* RSHostRequired = "A Host is required";
inline constexpr const char* RSObjectTypeNotSupported = "Object type not supported.";
inline constexpr const char* RSIOHandlerPropInvalid = "IOHandler value is not valid";
inline constexpr const char* RSNoDataToRead = "No data to read.";
// The quotes are part of the text, so the raiser passes the bare name: a.txt gives File "a.txt"
// not found.
inline constexpr const char* RSFileNotFound = "File \"%s\" not found";
inline constexpr const char* RSNotConnected = "Not Connected";
inline constexpr const char* RSConnectTimeout = "Connect timed out.";
inline constexpr const char* RSTransparentProxyCannotBind = "Transparent proxy cannot bind.";
inline constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr const char* RSSocksRequestServerFailed = "Request rejected because SOCKS server cannot connect.";
inline constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr const char* RSSocksUnknownError = "Unknown socks error.";
inline constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
inline constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr const char* RSSocksServerCommandError = "Command not supported.";
inline constexpr const char* RSSocksServerAddressError = "Address type not supported.";
inline constexpr const char* RSSchedulerMaxThreadsExceeded =
    "The maximum number of threads for this scheduler is exceeded.";
inline constexpr const char* RSMaximumNumberOfCaptureLineExceeded = "Maximum number of line allowed exceeded";

// Socket handles.
QZV_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
// A handler for EIdSocketHandleError also catches the size, send, bind, port range and IP version
// errors derived from it here.
QZV_DECLARE_EXCEPTION_MSG(EIdPackageSizeTooBig, EIdSocketHandleError, RSPackageSizeTooBig);
QZV_DECLARE_EXCEPTION_MSG(EIdNotAllBytesSent, EIdSocketHandleError, RSNotAllBytesSent);
QZV_DECLARE_EXCEPTION_MSG(EIdCouldNotBindSocket, EIdSocketHandleError, RSCouldNotBindSocket);
// Has no default message, unlike EIdCouldNotBindSocket: the raiser must format the text with both
// ports.
QZV_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);  // RSCanNotBindPortInRange
QZV_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);       // RSInvalidPortRange
// Grouped with the socket handle errors although it concerns connection state, so a handler for
// EIdAlreadyConnected does not catch it.
QZV_DECLARE_EXCEPTION_MSG(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError,
                          RSCannotSetIPVersionWhenConnected);

// Connections and I/O handlers.
QZV_DECLARE_EXCEPTION_MSG(EIdAlreadyConnected, EIdException, RSAlreadyConnected);
// Not an EIdSilentException, unlike EIdConnClosedGracefully, so code that swallows only silent
// exceptions lets this one through.
QZV_DECLARE_EXCEPTION_MSG(EIdClosedSocket, EIdException, RSStatusDisconnected);
// Shares no timeout base with EIdConnectTimeout; code that treats both alike must name both or
// catch EIdException.
QZV_DECLARE_EXCEPTION_MSG(EIdReadTimeout, EIdException, RSReadTimeout);
QZV_DECLARE_EXCEPTION_MSG(EIdReadLnMaxLineLengthExceeded, EIdException, RSReadLnMaxLineLengthExceeded);
QZV_DECLARE_EXCEPTION_MSG(EIdReadLnWaitMaxAttemptsExceeded, EIdException, RSReadLnWaitMaxAttemptsExceeded);
QZV_DECLARE_EXCEPTION_MSG(EIdPortRequired, EIdException, RSPortRequired);
QZV_DECLARE_EXCEPTION_MSG(EIdHostRequired, EIdException, RSHostRequired);
// Base of the object type, IOHandler, no-data and missing file errors below. It has no default
// text, so whoever raises it directly supplies one.
QZV_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdObjectTypeNotSupported, EIdTCPConnectionError, RSObjectTypeNotSupported);
QZV_DECLARE_EXCEPTION_MSG(EIdIOHandlerPropInvalid, EIdTCPConnectionError, RSIOHandlerPropInvalid);
QZV_DECLARE_EXCEPTION_MSG(EIdNoDataToRead, EIdTCPConnectionError, RSNoDataToRead);
QZV_DECLARE_EXCEPTION(EIdFileNotFound, EIdTCPConnectionError);  // RSFileNotFound
// Derives straight from EIdException, so a handler for EIdTCPConnectionError does not catch it.
QZV_DECLARE_EXCEPTION_MSG(EIdNotConnected, EIdException, RSNotConnected);
QZV_DECLARE_EXCEPTION(EIdSSLProtocolReplyError, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdConnectTimeout, EIdException, RSConnectTimeout);
// Not a base of EIdConnectTimeout: a handler for this class misses a connect that timed out.
QZV_DECLARE_EXCEPTION(EIdConnectException, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdMaxCaptureLineExceeded, EIdException, RSMaximumNumberOfCaptureLineExceeded);

// Proxies.
QZV_DECLARE_EXCEPTION_MSG(EIdTransparentProxyCantBind, EIdException, RSTransparentProxyCannotBind);
// Stands outside EIdSocksError, so covering both kinds of proxy takes two handlers.
QZV_DECLARE_EXCEPTION(EIdHttpProxyError, EIdException);  // the proxy's reply
// Common base of the SOCKS errors. A handler for it must come after those for derived classes,
// since the first matching catch wins.
QZV_DECLARE_EXCEPTION(EIdSocksError, EIdException);
// This class and the next two match the SOCKS4 refusal replies 91, 92 and 93, in that order.
QZV_DECLARE_EXCEPTION_MSG(EIdSocksRequestFailed, EIdSocksError, RSSocksRequestFailed);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksRequestServerFailed, EIdSocksError, RSSocksRequestServerFailed);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksRequestIdentFailed, EIdSocksError, RSSocksRequestIdentFailed);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksUnknownError, EIdSocksError, RSSocksUnknownError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerRespondError, EIdSocksError, RSSocksServerRespondError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksAuthMethodError, EIdSocksError, RSSocksAuthMethodError);
// The only class derived from EIdSocksError here without a default text; EIdSocksAuthMethodError
// is a sibling, so catching one does not catch the other.
QZV_DECLARE_EXCEPTION(EIdSocksAuthError, EIdSocksError);
// From here to EIdSocksServerAddressError the classes follow the SOCKS5 reply codes 1 to 8; reply
// 5, for example, is the refused connection. Keeping this order makes the list easy to check
// against the protocol.
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerGeneralError, EIdSocksError, RSSocksServerGeneralError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerPermissionError, EIdSocksError, RSSocksServerPermissionError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerNetUnreachableError, EIdSocksError, RSSocksServerNetUnreachableError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerHostUnreachableError, EIdSocksError, RSSocksServerHostUnreachableError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerConnectionRefusedError, EIdSocksError,
                          RSSocksServerConnectionRefusedError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerTTLExpiredError, EIdSocksError, RSSocksServerTTLExpiredError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerCommandError, EIdSocksError, RSSocksServerCommandError);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksServerAddressError, EIdSocksError, RSSocksServerAddressError);

// Schedulers.
QZV_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);
// Can be caught as EIdSchedulerException, which itself has no default text.
QZV_DECLARE_EXCEPTION_MSG(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException, RSSchedulerMaxThreadsExceeded);

}  // namespace qzv
