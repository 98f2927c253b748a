// The OpenAI component with a recorder, a speaker and a speech-to-text
// component linked to it: it starts and stops the recorder, reports when
// listening starts and ends, and listens again in the automatic mode once
// the speaker has finished.
#pragma once

#include <functional>

#include "ai/audio/qzvAI_AudioRecorder.h"
#include "ai/chatbot/qzvAI_OpenAI.h"
#include "ai/speech/qzvAI_SpeechToText.h"
#include "ai/speech/qzvAI_TextToSpeech.h"

namespace qzv {

using TqzvOpenAIAudioStart = TNotifyEvent;
using TqzvOpenAIAudioStop = TNotifyEvent;
// A failure of the component or of its recorder, with its message.
using TqzvAIErrorEvent = std::function<void(TObject* Sender, const String& AMessage)>;

class TqzvAI_OpenAI_Audio : public TqzvAI_OpenAI_Base {
public:
    explicit TqzvAI_OpenAI_Audio(TComponent* AOwner = nullptr);
    // Clears the handlers of the linked components that still lead here.
    void BeforeDestruction() override;

    // Start and Stop of the linked recorder; nothing without one.
    void Start() { DoStart(); }
    void Stop() { DoStop(); }

    // Links, not owned. Linking sets the component's handlers to this
    // one's, replacing what they were: the recorder's OnStart, OnStop,
    // OnAudio and OnError, the speakers' OnStart and OnStop. Relinking and
    // unlinking first clear the old component's handlers that still lead
    // here, leaving others alone. A destroyed component is unlinked.
    TqzvTextToSpeech* TextToSpeech() const { return FTextToSpeech; }
    void SetTextToSpeech(TqzvTextToSpeech* AValue);
    TqzvSpeechToText* SpeechToText() const { return FSpeechToText; }
    void SetSpeechToText(TqzvSpeechToText* AValue);
    TqzvAudioRecorder* AudioRecorder() const { return FAudioRecorder; }
    void SetAudioRecorder(TqzvAudioRecorder* AValue) { DoSetAudioRecorder(AValue); }

    TqzvOpenAIAudioStart OnAudioStart;
    TqzvOpenAIAudioStop OnAudioStop;
    TqzvAIErrorEvent OnError;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    virtual void DoTextToSpeechStart() {}
    // In the automatic mode the next recording starts.
    virtual void DoTextToSpeechStop();
    virtual void DoStart();
    virtual void DoStop();
    virtual void DoSetAudioRecorder(TqzvAudioRecorder* AValue);
    virtual void DoRecorderStart() { DoAudioStart(); }
    virtual void DoRecorderStop() { DoAudioStop(); }
    // A recording is ready in the recorder's FileName().
    virtual void DoAudio() {}
    virtual void DoAudioStart();
    virtual void DoAudioStop();
    virtual void DoErrorEvent(const String& AMessage);

private:
    enum class THandlerKind { RecorderStart, RecorderStop, RecorderAudio, RecorderError, SpeechStart, SpeechStop };
    // What this component puts into a linked component's events, so that it
    // can tell its own handlers from others.
    struct THandler {
        TqzvAI_OpenAI_Audio* Target;
        THandlerKind Kind;
        void operator()(TObject*) const;
        void operator()(TObject*, const String& AMessage) const;
    };
    // Clears AEvent when it holds a handler of this component.
    template <class TEvent>
    void ClearOwn(TEvent& AEvent) const;
    // Drop a link: its handlers that lead here, the free notice, the pointer.
    void UnlinkRecorder();
    template <class TSpeech>
    void UnlinkSpeech(TSpeech*& ALink);
    template <class TSpeech>
    void LinkSpeech(TSpeech*& ALink, TSpeech* AValue);

    TqzvTextToSpeech* FTextToSpeech = nullptr;
    TqzvSpeechToText* FSpeechToText = nullptr;
    TqzvAudioRecorder* FAudioRecorder = nullptr;
};

}  // namespace qzv
