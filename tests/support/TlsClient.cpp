/*
 * Builds a TCP client whose OpenSSL handler is in force from connect on, and counts the bytes a
 * peer sends before it closes.
 */
#include "support/TlsClient.h"

#include "support/TestPKI.h"

namespace qzv::test {

TTestTlsClient::TTestTlsClient(const String& AHost, uint16_t APort) : Client(new TIdTCPClient()) {
    Handler = new TIdSSLIOHandlerSocketOpenSSL(Client.get());
    Handler->SetPassThrough(false);
    Handler->SSLOptions()->RootCertFile = TTestPKI::Get().Root();
    Client->SetIOHandler(Handler);
    Client->SetHost(AHost);
    Client->SetPort(APort);
}

uint64_t ReceiveUntilClosed(TIdIOHandler* AIO) {
    uint64_t LReceived = 0;
    try {
        // The graceful-close exception is the loop's normal way out; other exceptions reach the
        // caller.
        for (;;) {
            AIO->ReadIntoInputBuffer(true, IdTimeoutInfinite, true);
            LReceived += static_cast<uint64_t>(AIO->InputBuffer()->Size());
            AIO->InputBuffer()->Clear();
        }
    } catch (const EIdConnClosedGracefully&) {
    }
    // Adds whatever the close left in the buffer uncounted.
    return LReceived + static_cast<uint64_t>(AIO->InputBuffer()->Size());
}

}  // namespace qzv::test
