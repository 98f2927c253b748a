/*
 * Raises the exception classes in each way callers can and checks what arrives in the handler.
 * Toss throws the class it is called on with the text it is given, so a handler for that class or
 * for one of its bases catches it. Other exceptions are built directly, with a fixed message or
 * with one made by Format from a resource string. RaiseChainedException links the new exception to
 * the one being handled, so its result depends on being called inside a catch block.
 */
#include "foundation/core/qzvIdExceptionCore.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/rtl/SysUtils.h"

namespace qzv {
namespace {

TEST(IdExceptions, TossRaisesTheClassItIsCalledOn) {
    try {
        EIdReadTimeout::Toss("late");
        FAIL();
    } catch (const EIdReadTimeout& E) {
        EXPECT_STREQ(E.what(), "late");
        // A handler by reference would also accept a derived class; the name shows that exactly
        // this class was thrown.
        EXPECT_EQ(E.ClassName(), "EIdReadTimeout");
    }
    // EXPECT_THROW accepts derived classes, so naming a base here checks the class hierarchy that
    // callers' handlers rely on.
    EXPECT_THROW(EIdConnClosedGracefully::Toss("x"), EIdSilentException);
    EXPECT_THROW(EIdSocksServerTTLExpiredError::Toss("x"), EIdSocksError);
    EXPECT_THROW(EIdFileNotFound::Toss("x"), EIdTCPConnectionError);
    EXPECT_THROW(EIdInvalidPortRange::Toss("x"), EIdSocketHandleError);
    EXPECT_THROW(EIdSchedulerMaxThreadsExceeded::Toss("x"), EIdSchedulerException);
    EXPECT_THROW(EIdException::Toss("x"), Exception);
}

struct TMessageCase {
    std::function<void()> Raise;
    const char* Message;
};

TEST(IdExceptions, FixedMessages) {
    const TMessageCase KCases[] = {
        {[] { throw EIdConnClosedGracefully(); }, "Connection Closed Gracefully."},
        {[] { throw EIdClosedSocket(); }, "Disconnected."},
        {[] { throw EIdReadTimeout(); }, "Read timed out."},
        {[] { throw EIdNotConnected(); }, "Not Connected"},
        {[] { throw EIdConnectTimeout(); }, "Connect timed out."},
        {[] { throw EIdSocksRequestIdentFailed(); },
         "Request rejected because the client program and identd report different user-ids."},
        {[] { throw EIdMaxCaptureLineExceeded(); }, "Maximum number of line allowed exceeded"},
        {[] { throw EIdConnectException(); }, ""},
        {[] { throw EIdInvalidPortRange(Format(RSInvalidPortRange, {10, 5})); }, "Invalid Port Range (10 - 5)"},
        {[] { throw EIdFileNotFound(Format(RSFileNotFound, {"a.txt"})); }, "File \"a.txt\" not found"},
    };
    for (const TMessageCase& C : KCases) {
        try {
            C.Raise();
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << C.Message;
        } catch (const EIdException& E) {
            EXPECT_STREQ(E.what(), C.Message);
        }
    }
}

TEST(IdExceptions, ChainedExceptionKeepsTheInnerOne) {
    try {
        try {
            throw EConvertError("inner");
        } catch (...) {
            RaiseChainedException(EIdCouldNotBindSocket());
        }
        FAIL();
    } catch (const EIdCouldNotBindSocket& E) {
        EXPECT_STREQ(E.what(), "Could not bind socket.");
        ASSERT_TRUE(E.InnerException());
        // The inner exception is held as an exception pointer, whose type can only be seen by
        // throwing it again.
        EXPECT_THROW(std::rethrow_exception(E.InnerException()), EConvertError);
    }
    try {
        // No exception is being handled at this point, so there is none to keep and the inner
        // pointer stays empty.
        RaiseChainedException(EIdException("alone"));
    } catch (const EIdException& E) {
        EXPECT_FALSE(E.InnerException());
    }
}

}  // namespace
}  // namespace qzv
