#include "security_http/http/qzvIdConnectThroughHttpProxy.h"

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// "HTTP/" digits "." digits, a blank and three digits, then the end or a
// blank and the reason: the code, or -1 for any other line.
int32_t StatusCodeOf(const String& ALine) {
    if (ALine.compare(0, 5, "HTTP/") != 0) return -1;
    size_t I = 5;
    auto Digits = [&] {
        const size_t LFrom = I;
        while (I < ALine.size() && IsDigit(ALine[I])) ++I;
        return I > LFrom;
    };
    if (!Digits() || I >= ALine.size() || ALine[I] != '.') return -1;
    ++I;
    if (!Digits() || I >= ALine.size() || ALine[I] != ' ') return -1;
    ++I;
    if (I + 3 > ALine.size() || !IsDigit(ALine[I]) || !IsDigit(ALine[I + 1]) || !IsDigit(ALine[I + 2])) return -1;
    if (I + 3 < ALine.size() && ALine[I + 3] != ' ') return -1;
    return (ALine[I] - '0') * 100 + (ALine[I + 1] - '0') * 10 + (ALine[I + 2] - '0');
}

// The destination as the request line names it.
String RequestTarget(const String& AHost, uint16_t APort) {
    for (char C : AHost) {
        if (C == '\r' || C == '\n' || C == '\0' || C == ' ' || C == '\t') throw EIdHttpProxyError(RSHTTPProxyInvalidHost);
    }
    const bool LBracket = AHost.find(':') != String::npos && AHost.front() != '[';
    return FormatInvariant(LBracket ? "[%s]:%d" : "%s:%d", {AHost, APort});
}

// The announced body length: -1 when there is none or it is no
// non-negative number.
int64_t ContentLengthOf(const TIdHeaderList& AHeaders) {
    if (AHeaders.IndexOfName("Content-Length") < 0) return -1;
    const String LValue = Trim(AHeaders.Values("Content-Length"));
    if (LValue.empty()) return -1;
    for (char C : LValue) {
        if (!IsDigit(C)) return -1;
    }
    return StrToInt64Def(LValue, -1);
}

// Whether the proxy keeps the connection after this reply: an HTTP/1.0
// reply only when it says keep-alive, a later one unless it says close.
bool KeepsConnection(const String& AStatus, const TIdHeaderList& AHeaders) {
    const String LConnection = Trim(AHeaders.IndexOfName("Proxy-Connection") >= 0 ? AHeaders.Values("Proxy-Connection")
                                                                                  : AHeaders.Values("Connection"));
    if (SameText(LConnection, "close")) return false;
    if (AStatus.compare(0, 9, "HTTP/1.0 ") == 0) return SameText(LConnection, "keep-alive");
    return true;
}

}  // namespace

void TIdConnectThroughHttpProxy::OpenTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                            TIdIPVersion) {
    NegotiateTunnel(AIOHandler, AHost, APort, FAuthorizationRequired);
}

void TIdConnectThroughHttpProxy::Assign(const TPersistent& ASource) {
    if (auto* LSource = dynamic_cast<const TIdConnectThroughHttpProxy*>(&ASource)) FEnabled = LSource->FEnabled;
    TIdCustomTransparentProxy::Assign(ASource);
}

void TIdConnectThroughHttpProxy::NegotiateTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                                 bool ALogin) {
    // One write for the whole request: one packet, one log line.
    String LRequest = "CONNECT " + RequestTarget(AHost, APort) + " HTTP/1.0" + IdCRLF;
    if (ALogin) {
        LRequest += "Proxy-Authorization: Basic " +
                    TIdEncoderMIME::EncodeString(Username() + ":" + Password(), IdTextEncoding8Bit()) + IdCRLF;
    }
    LRequest += IdCRLF;
    AIOHandler->Write(LRequest);

    const String LStatus = AIOHandler->ReadLn();
    if (LStatus.empty()) throw EIdHttpProxyError(RSHTTPProxyEmptyStatus);
    const int32_t LCode = StatusCodeOf(LStatus);
    if (LCode < 0) throw EIdHttpProxyError(LStatus);

    TIdHeaderList LHeaders(QuoteHTTP);
    AIOHandler->Capture(&LHeaders, "", false);
    const int64_t LLength = ContentLengthOf(LHeaders);
    const bool LChunked = LHeaders.IndexOfName("Transfer-Encoding") >= 0;
    // Read in bounded pieces whatever the proxy announced.
    if (LLength > 0 && !LChunked) AIOHandler->Discard(LLength);

    if (LCode == 407 && !ALogin && (!Username().empty() || !Password().empty())) {
        // A body that is not delimited by its length would be read as the
        // next reply: such a connection is not used again.
        if (!KeepsConnection(LStatus, LHeaders) || LLength < 0 || LChunked) {
            AIOHandler->Close();
            FAuthorizationRequired = true;
            struct TReset {
                bool& FFlag;
                ~TReset() { FFlag = false; }
            } LReset{FAuthorizationRequired};
            AIOHandler->Open();
        } else {
            NegotiateTunnel(AIOHandler, AHost, APort, true);
        }
        return;
    }
    // The code, a blank and the reason.
    if (LCode != 200) throw EIdHttpProxyError(LStatus.substr(LStatus.find(' ') + 1));
}

}  // namespace qzv
