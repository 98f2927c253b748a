// Small text routines of the HTTP server, the OAuth client and the OAuth2
// server: the query of a request, the boundary of a multipart content type
// and the escaping of a text that goes into a path, a query or a form body
// as one value.
#pragma once

#include "platform/rtl/Classes.h"

namespace qzv {

// The query string of a request given by its header list: what follows the
// first "?" of the request line (HTTP/1), or of the ":path" value when the
// first line begins with ":method" (HTTP/2 "name=value" lines), up to the
// first blank after it. "" without a "?".
String GetRequestQuery(const TStrings& AHeaders);

// The "boundary" parameter of a Content-Type value (the name compared
// without regard to case). Items are split at ";", blanks and control
// characters; a quoted value runs to its closing quote, blanks and ";"
// included, and loses its quotes. "" when there is none.
String GetContentBoundary(const String& AContentType);

// Every byte of the UTF-8 text other than A-Z, a-z, 0-9, "-", ".", "_" and
// "~" as "%" and two upper-case hexadecimal digits: the text can stand as
// one path segment or one query value ("/", ":", "&", "=", "?", "+" and
// "%" are escaped too).
String EncodeURLPath(const String& AText);

// A name or a value of an application/x-www-form-urlencoded body (RFC 6749
// Appendix B): as EncodeURLPath, but the blank becomes "+".
String EncodeFormValue(const String& AText);

}  // namespace qzv
