// The framing rules of HTTP/1.1 messages (RFC 9112) that the client and the
// server share: which header field lines are well formed, how long a body
// is by its Content-Length or its transfer codings, the chunk-size line,
// and the options of a Connection field. A message that breaks them cannot
// be told apart from the next one on the same connection, so each reader
// refuses it and closes instead of guessing.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/rtl/Classes.h"

namespace qzv {

// A field line as received (RFC 9112 section 5): a name of at least one
// character without blanks or control characters, the colon right after
// it, and a value whose only control character is the TAB. A continuation
// line (it begins with a blank or a TAB) is checked as value text.
bool IsValidHTTPFieldLine(std::string_view ALine);

// The name of a field line: the text before its colon, or the whole line
// when it holds none.
std::string_view HTTPFieldName(std::string_view ALine);

enum TIdHTTPContentLength : uint8_t {
    clNone,     // no Content-Length field
    clValid,    // the length is known
    clInvalid,  // a value that is not 1*DIGIT, values that differ, or a length past a signed 64-bit count
};

// The Content-Length of a head, over every field of that name and every
// element of a list value: equal repeats count as one.
TIdHTTPContentLength HTTPContentLength(const TStringList& AHeaderLines, int64_t& VLength);

// What the Transfer-Encoding fields of a head say.
struct TIdHTTPTransferCodings {
    int32_t Fields = 0;      // Transfer-Encoding field lines
    int32_t Codings = 0;     // codings listed over all of them
    bool Malformed = false;  // an empty field or an element that is no token
    bool Chunked = false;    // the last coding is "chunked"
    bool ChunkedBefore = false;  // "chunked" also before the last coding
    bool Unknown = false;    // a coding other than "chunked" and "identity"

    // Fields present, and all they list is "identity" (as good as none).
    bool IdentityOnly() const { return Fields > 0 && !Malformed && !Chunked && !ChunkedBefore && !Unknown; }
};

TIdHTTPTransferCodings HTTPTransferCodings(const TStringList& AHeaderLines);

enum TIdHTTPChunkSize : uint8_t { hcsValid, hcsMalformed, hcsTooLarge };

// A chunk-size line without its line end: hexadecimal digits, then nothing
// or extensions, which begin with a ";" (blanks may come before it). With
// ALenient, blanks before and after the whole are ignored too. hcsTooLarge
// for a size past a signed 64-bit count.
TIdHTTPChunkSize ParseHTTPChunkSize(std::string_view ALine, int64_t& VSize, bool ALenient = false);

// Whether the comma-separated list AValue holds the token AToken (case
// ignored, blanks around the elements ignored).
bool HTTPListHasToken(std::string_view AValue, std::string_view AToken);
// The same over every field named AName.
bool HTTPFieldsHaveToken(const TStringList& AHeaderLines, std::string_view AName, std::string_view AToken);

// A status line of HTTP/1.x: "HTTP/1." and a digit, one blank, three
// digits, then the end or a blank and the reason.
bool IsValidHTTPStatusLine(std::string_view ALine);

}  // namespace qzv
