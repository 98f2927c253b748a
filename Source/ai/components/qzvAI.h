// The AI pack's registered components: the classes an application places,
// each its base with nothing added.
#pragma once

#include "ai/audio/qzvAI_AudioPlayer_MCI.h"
#include "ai/audio/qzvAI_AudioRecorder_MCI.h"
#include "ai/chatbot/qzvAI_OpenAI_Audio_ChatBot.h"
#include "ai/speech/qzvAI_TextToSpeech_Amazon.h"
#include "ai/speech/qzvAI_TextToSpeech_Google.h"
#include "ai/speech/qzvAI_TextToSpeech_System.h"

namespace qzv {

// The inherited constructors keep the base's parameters, so a constructor added to the base can be
// used here without an edit. The same holds for the other component classes below.
class TqzvAudioRecorderMCI : public TqzvAudioRecorder_MCI {
public:
    using TqzvAudioRecorder_MCI::TqzvAudioRecorder_MCI;
};

class TqzvAudioPlayerMCI : public TqzvAudioPlayer_MCI {
public:
    using TqzvAudioPlayer_MCI::TqzvAudioPlayer_MCI;
};

class TqzvTextToSpeechSystem : public TqzvTextToSpeech_System {
public:
    using TqzvTextToSpeech_System::TqzvTextToSpeech_System;
};

class TqzvTextToSpeechGoogle : public TqzvTextToSpeech_Google {
public:
    using TqzvTextToSpeech_Google::TqzvTextToSpeech_Google;
};

class TqzvTextToSpeechAmazon : public TqzvTextToSpeech_Amazon {
public:
    using TqzvTextToSpeech_Amazon::TqzvTextToSpeech_Amazon;
};

// The inherited constructor keeps its null default for AOwner, so a bot can be made without an
// owner. Its events, options and overridable steps are those of the base, which is the place to
// change how a turn runs.
class TqzvAIOpenAIChatBot : public TqzvAI_OpenAI_ChatBot {
public:
    using TqzvAI_OpenAI_ChatBot::TqzvAI_OpenAI_ChatBot;
};

}  // namespace qzv
