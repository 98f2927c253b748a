// A URI split into its parts and composed back, and the percent-encoding
// routines the HTTP client and server use for paths, query strings and
// form values. No part is decoded: escapes stay as written.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSURINoProto = "Protocol field is empty";
inline constexpr const char* RSURINoHost = "Host field is empty";

QZV_DECLARE_EXCEPTION(EIdURIException, EIdException);

enum TIdURIOptionalFields : uint8_t { ofAuthInfo, ofBookmark };
using TIdURIOptionalFieldsSet = TSet<TIdURIOptionalFields>;

class TIdURI : public TObject {
public:
    // An empty text gives an empty object; any other is parsed.
    explicit TIdURI(const String& AURI = String());

    // The absolute URI with the optional parts asked for. Raises
    // EIdURIException "Protocol field is empty", then "Host field is empty",
    // for a relative URI. A port that is the scheme's default (80 for HTTP,
    // 443 for HTTPS, 21 for FTP) is left out.
    String GetFullURI(const TIdURIOptionalFieldsSet& AOptionalFields = {ofAuthInfo, ofBookmark}) const;
    // Path + Document, then "?" + Params when there are any: the request
    // target.
    String GetPathAndParams() const;

    // The URI without user info and bookmark (raises as GetFullURI).
    String URI();
    // Splits the text; never fails.
    void SetURI(const String& AValue);

    const String& Protocol() const { return FProtocol; }
    void SetProtocol(const String& AValue) { FProtocol = AValue; }
    const String& Username() const { return FUserName; }
    void SetUsername(const String& AValue) { FUserName = AValue; }
    const String& Password() const { return FPassword; }
    void SetPassword(const String& AValue) { FPassword = AValue; }
    // IPv6 literals without their brackets.
    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    // As written; not checked to be numeric.
    const String& Port() const { return FPort; }
    void SetPort(const String& AValue) { FPort = AValue; }
    // The directory part, ending in "/".
    const String& Path() const { return Fpath; }
    void SetPath(const String& AValue) { Fpath = AValue; }
    // The last path segment.
    const String& Document() const { return FDocument; }
    void SetDocument(const String& AValue) { FDocument = AValue; }
    // The query, without "?".
    const String& Params() const { return FParams; }
    void SetParams(const String& AValue) { FParams = AValue; }
    // The fragment, without "#".
    const String& Bookmark() const { return FBookmark; }
    void SetBookmark(const String& AValue) { FBookmark = AValue; }
    // Id_IPv6 when the host was written in brackets.
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }

    // Turns the backslashes of the path part (after "scheme:" and its two
    // slashes, up to the first "?" or "#") into "/".
    static void NormalizePath(String& VPath);

    // Collects bytes and decodes them with AByteEncoding (null: UTF-8): "%XX"
    // is one byte, "%uXXXX" one UTF-16 unit in the encoding (a surrogate
    // pair written as two escapes is joined), a character up to U+00FF its
    // own byte, any other character its bytes in the encoding. "+" stays;
    // bad escapes are dropped.
    static String URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // The URI with its path and document path-encoded and its query
    // params-encoded; user info and bookmark are dropped. Raises as
    // GetFullURI.
    static String URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // Escapes controls, blanks, non-ASCII characters (as the bytes of the
    // encoding, null: UTF-8) and * < > # % " { } | \ ^ [ ] `; a "%" that
    // starts an escape already stays. Characters such as & = ? / ; pass, so
    // this is for whole query strings, not single values.
    static String ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // ParamsEncode that also escapes "+".
    static String PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding = nullptr);

private:
    String FDocument;
    String FProtocol;
    String FURI;
    String FPort;
    String Fpath;
    String FHost;
    String FBookmark;
    String FUserName;
    String FPassword;
    String FParams;
    TIdIPVersion FIPVersion = Id_IPv4;
};

}  // namespace qzv
