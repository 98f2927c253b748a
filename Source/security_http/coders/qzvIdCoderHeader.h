// Encoded words of mail headers (RFC 2047): "=?" charset "?" letter "?"
// data "?=", in the Q and B forms.
#pragma once

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

// The header in AMimeCharSet: words that hold bytes outside printable ASCII
// or any of ASpecials become encoded words (letter 'Q' or 'B'), with the
// blanks between such words inside them; each encoded word is at most 75
// characters, further ones follow after CR LF and a space, and with UTF-8
// a word never splits a character. Letter '8' gives the charset's bytes as
// 8-bit text. In a header that already holds an encoded word, every word
// with "=" is encoded. Raises EIdHeaderEncodeError when no coder serves the
// charset.
String EncodeHeaderWords(const String& AHeader, const String& ASpecials, char AHeaderEncoding,
                         const String& AMimeCharSet);

// Replaces each decodable encoded word by its text; adjacent encoded words
// join without the blanks between them. Malformed words stay as they are.
String DecodeEncodedWords(const String& AHeader);

// The bytes of an encoded word's data for its letter (Q, B or 8, without
// regard to case); False for any other letter.
bool DecodeEncodedWordData(const String& AEncoding, const String& AData, TIdBytes& VBytes);

}  // namespace qzv
