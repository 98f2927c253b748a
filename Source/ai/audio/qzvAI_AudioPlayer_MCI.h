// Plays MP3 files through the multimedia command interface. Play returns at
// once; the end of the playback (or its failure) comes as a completion
// notice to a hidden window, on the main thread, and ends it with OnStop.
#pragma once

#include "ai/audio/qzvAI_AudioPlayer.h"
#include "platform/win/WinUser.h"

namespace qzv {

class TqzvAudioPlayer_MCI : public TqzvAudioPlayer {
public:
    explicit TqzvAudioPlayer_MCI(TComponent* AOwner = nullptr);
    // Releases the hidden window; notices still on their way are dropped.
    void BeforeDestruction() override;

protected:
    // Opens the file under the alias "mp3", plays it with a notice to the
    // hidden window and fires OnStart.
    void DoPlay(const String& AFileName) override;
    // A completion notice, whatever its code, closes "mp3" and fires
    // OnStop; other messages get the default answer.
    void PlayerWndProc(win::TMessage& AMessage);

private:
    win::HWND fMsgHandlerHWND = nullptr;
};

}  // namespace qzv
