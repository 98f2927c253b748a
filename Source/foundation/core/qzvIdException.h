// Root of the network library's exceptions and the classes the bottom layer
// raises itself. The rest of the core classes are in qzvIdExceptionCore.h.
#pragma once

#include <exception>
#include <type_traits>

#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSEndOfStream = "End of stream: Class %s at %d";
inline constexpr const char* RSInvalidIPv6Address = "%s is not a valid IPv6 address";

// Create(AMsg) is the (msg) constructor; Toss(AMsg) raises the class it is
// called on.
QZV_DECLARE_EXCEPTION(EIdException, Exception);

// Conditions that are expected rather than errors; callers swallow them.
QZV_DECLARE_EXCEPTION(EIdSilentException, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdConnClosedGracefully, EIdSilentException, RSConnectionClosedGracefully);

// Raised by ReadLnFromStream; the text is RSEndOfStream filled by the raiser.
QZV_DECLARE_EXCEPTION(EIdEndOfStream, EIdException);
// Raised by TextToIPv6Address; the text is RSInvalidIPv6Address filled by
// the raiser.
QZV_DECLARE_EXCEPTION(EIdInvalidIPv6Address, EIdException);

// Raises AOuter with the exception being handled attached as its inner
// exception. Called inside a catch block; outside one it raises AOuter alone.
template <class E>
[[noreturn]] void RaiseChainedException(E AOuter) {
    static_assert(std::is_base_of_v<Exception, E>, "RaiseChainedException needs an Exception class");
    AOuter.SetInnerException(std::current_exception());
    throw AOuter;
}

// Raises EOSError for the calling thread's last operating-system error:
// "System Error.  Code: %d." CR LF and the code's text.
[[noreturn]] void RaiseLastSystemError();

}  // namespace qzv
