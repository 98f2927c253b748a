// Small text routines of the HTTP server, the OAuth client and the OAuth2
// server: the query of a request, the boundary of a multipart content type
// and the escaping of a text that goes into a path, a query or a form body
// as one value, the decoding of form values and the escaping of text
// put into a page.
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

// A name or a value of a query or of an application/x-www-form-urlencoded
// body, decoded: "+" is a blank and "%" with two hexadecimal digits is one
// byte of the UTF-8 text; a "%" without two digits after it stays.
String DecodeFormValue(const String& AText);

// The items of a query or form body, split at "&", each name and value
// decoded, as "name=value" lines (an item without "=" has an empty value;
// empty items, and names that decode to text holding "=", are skipped).
void DecodeFormItems(const String& AText, TStrings& AItems);

// The text with "&", "<", ">", '"' and "'" as character references, so
// that it stands in HTML as text, also inside an attribute value.
String EscapeHTMLText(const String& AText);

}  // namespace qzv
