// The charset table: charset names as they come in Content-Type parameters,
// mail headers and form posts, mapped to Windows code pages and from there
// to text encodings; and the default charset for the system's language.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace qzv {

// Entries 0 to 911. Entry 0 has the empty name and stands for an unknown
// charset; then the names and aliases of the IANA Character Sets registry,
// each registered name followed by its aliases, and the names Windows uses
// for its own code pages.
inline constexpr int32_t IdCharsetCount = 912;

// The name and the Windows code page of an entry (0: none); an index
// outside the table gives entry 0.
const char* CharsetName(int32_t AIndex);
uint16_t CharsetCodePageAt(int32_t AIndex);

// The first entry whose name equals ACharset without regard to case; then
// the dash-less forms "UTF7", "UTF8", "UTF16", "UTF16LE", "UTF16BE",
// "UTF32", "UTF32LE" and "UTF32BE"; otherwise 0.
int32_t CharsetIndexOf(const String& ACharset);
// The code page of CharsetIndexOf(ACharset).
uint16_t CharsetCodePage(const String& ACharset);
// The encoding for the charset's code page (the shared instances for UTF-8,
// UTF-7, UTF-16, ASCII). Never fails: an empty or unknown name, a name
// without code page, or a code page the system cannot convert gives the
// shared 8-bit encoding (each byte one character).
IIdTextEncodingPtr EncodingForCharset(const String& ACharset);
// The rest of the stream from its position, decoded as ACharset; "" for a
// null stream.
String ReadStreamAsCharset(TStream* AStream, const String& ACharset);
// The entry of the usual charset for the system's language: GB2312 or Big5
// (simplified or other Chinese), ISO-2022-JP, csEUCKR, KOI8-R, windows-1251
// (Ukrainian), and UNICODE-1-1 for every other language.
int32_t DefaultCharsetForLocale();

}  // namespace qzv
