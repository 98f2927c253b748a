// The fixed lists of the chat-bot program: the speech-to-text languages, the
// Google and the Amazon voices. The settings file stores the chosen entry of
// each by its position, so their order is part of that file's format: an
// entry may be corrected, never moved.
#pragma once

#include <array>
#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

// "code-English name": the transcription language is the first two
// characters.
extern const std::array<const char*, 165> KLanguages;
// "voice name_language code_GENDER".
extern const std::array<const char*, 415> KGoogleVoices;
// "voice id_language code_Gender_Yes|No", the last field telling whether the
// neural engine speaks it.
extern const std::array<const char*, 90> KAmazonVoices;

// The window's positions before any settings are read.
inline constexpr int32_t KDefaultLanguage = 38;      // "en-English"
inline constexpr int32_t KDefaultGoogleVoice = 102;  // "en-US-Standard-A_en-US_MALE"
inline constexpr int32_t KDefaultAmazonVoice = 23;   // "Joanna_en-US_Female_Yes"

// Field AIndex (from 0) of an entry split at "_"; empty when the entry has
// fewer fields.
String VoiceField(const String& AItem, int32_t AIndex);
// "neural" when field 3 of an Amazon entry, in upper case, is "YES";
// "standard" otherwise.
String AmazonEngine(const String& AItem);
// The first two characters of a language entry ("en-English" gives "en").
String LanguageCode(const String& AItem);

}  // namespace qzv
