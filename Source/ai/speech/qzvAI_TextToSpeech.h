// The abstract speaker: turns a text into speech and reports when speaking
// starts and ends. A speaker that makes an audio file plays it through a
// linked player, whose start and end become the speaker's own.
#pragma once

#include "ai/audio/qzvAI_AudioPlayer.h"
#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

inline constexpr const char* RSSpeechFileName = "Invalid file name for the speech: \"%s\"";

class TqzvTextToSpeech : public TqzvComponent_Base {
public:
    explicit TqzvTextToSpeech(TComponent* AOwner = nullptr);
    // Clears the linked player's handlers that still lead here.
    void BeforeDestruction() override;

    void TextToSpeech(const String& AText) { DoSpeak(AText); }

    // A link, not owned. Linking sets the player's OnStart and OnStop to
    // this speaker's (replacing what they were); relinking, also to the same
    // player, and unlinking first clear the old player's handlers that still
    // lead to this speaker, leaving others alone. A destroyed player is
    // unlinked.
    TqzvAudioPlayer* AudioPlayer() const { return FAudioPlayer; }
    void SetAudioPlayer(TqzvAudioPlayer* AValue);

    TNotifyEvent OnStart;
    TNotifyEvent OnStop;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    // The player's start and end: DoStartEvent and DoStopEvent.
    virtual void DoPlayerStart();
    virtual void DoPlayerStop();
    // Plays the file through the linked player; nothing without one.
    virtual void DoPlayFile(const String& AFileName);
    virtual void DoSpeak(const String& AText) = 0;
    virtual void DoStartEvent();
    virtual void DoStopEvent();

    // Where a speaker that makes an audio file writes it: the last part of
    // AFileName in the process's private temporary folder. Raises Exception
    // "Invalid file name for the speech" for a name that cannot name a file
    // there safely (the name goes into the player's command).
    static String SpeechFilePath(const String& AFileName);

private:
    // What the speaker puts into the player's events, so that it can tell
    // its own handlers from others.
    struct TPlayerHandler {
        TqzvTextToSpeech* Speaker;
        bool Start;
        void operator()(TObject*) const;
    };
    void Unbind();

    TqzvAudioPlayer* FAudioPlayer = nullptr;
};

}  // namespace qzv
