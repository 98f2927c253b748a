// What the chat-bot program does with what it hears and with its quick
// configurations, apart from any window: the voice commands a transcript
// holds, and the language, voices and prompt of each quick configuration.
#pragma once

#include <array>
#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

enum TOpenAIChatBotVoiceCommand : uint8_t { vcNone, vcEnglish, vcItalian, vcSpanish, vcStop, vcExit };

// The command of the first rule whose word the transcript holds, tested in
// this order: "inglés", "ingles" or "english"; "italian" or "italiano";
// "spanish" or "español"; "stop"; "exit". A word counts only whole: between
// the ends of the transcript or characters that are no letters, digits or
// marks, so "exited" and "nonstop" hold none. Case does not matter (both
// are compared in upper case by the user's locale), nor how accents are
// composed.
TOpenAIChatBotVoiceCommand FindVoiceCommand(const String& AText);
// AWord occurs in AText as a whole word, as FindVoiceCommand compares.
bool ContainsWord(const String& AText, const String& AWord);

// A quick configuration: its entry, the positions it selects in the three
// lists, and the prompt sent as a system message.
struct TOpenAIChatBotQuickConfiguration {
    const char* Entry;
    int32_t Language;
    int32_t GoogleVoice;
    int32_t AmazonVoice;
    const char* Prompt;
};

extern const std::array<TOpenAIChatBotQuickConfiguration, 7> KQuickConfigurations;

// The quick configuration a language command selects; -1 for the others.
int32_t QuickConfigurationOf(TOpenAIChatBotVoiceCommand ACommand);

}  // namespace qzv
