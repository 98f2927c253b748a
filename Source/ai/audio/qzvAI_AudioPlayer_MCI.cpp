/*
 * Opens each file as an MCI device under the fixed alias "mp3" and starts it with a notice aimed
 * at the hidden window that the constructor makes. The window procedure is where a playback ends:
 * it closes the device and only then fires OnStop.
 */
#include "ai/audio/qzvAI_AudioPlayer_MCI.h"

#include "platform/rtl/SysUtils.h"
#include "platform/win/MMSystem.h"

namespace qzv {

TqzvAudioPlayer_MCI::TqzvAudioPlayer_MCI(TComponent* AOwner) : TqzvAudioPlayer(AOwner) {
    fMsgHandlerHWND = win::AllocateHWnd([this](win::TMessage& AMessage) { PlayerWndProc(AMessage); });
}

void TqzvAudioPlayer_MCI::BeforeDestruction() {
    win::DeallocateHWnd(fMsgHandlerHWND);
    fMsgHandlerHWND = nullptr;
    TqzvAudioPlayer::BeforeDestruction();
}

void TqzvAudioPlayer_MCI::DoPlay(const String& AFileName) {
    // Results are not looked at: a file that cannot be played still gets a
    // failure notice, which ends it.
    const String LOpen = Format("open \"%s\" type mpegvideo alias mp3", {AFileName});
    win::mciSendString(LOpen.c_str(), nullptr, 0, nullptr);
    win::mciSendString("play mp3 notify", nullptr, 0, fMsgHandlerHWND);
    DoStartEvent();
}

void TqzvAudioPlayer_MCI::PlayerWndProc(win::TMessage& AMessage) {
    if (AMessage.Msg == win::MM_MCINOTIFY) {
        // Closing first frees the alias, so an OnStop handler may call Play again and open the
        // next file under it.
        win::mciSendString("close mp3", nullptr, 0, nullptr);
        DoStopEvent();
        return;
    }
    AMessage.Result = win::DefWindowProc(fMsgHandlerHWND, AMessage.Msg, AMessage.WParam, AMessage.LParam);
}

}  // namespace qzv
