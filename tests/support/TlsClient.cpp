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

}  // namespace qzv::test
