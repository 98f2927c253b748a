#include "ai/audio/qzvAI_AudioPlayer.h"

namespace qzv {

TqzvAudioPlayer::TqzvAudioPlayer(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

// The handler runs from a copy: it may relink or free the player.
void TqzvAudioPlayer::DoStartEvent() {
    if (TNotifyEvent LEvent = OnStart) LEvent(this);
}

void TqzvAudioPlayer::DoStopEvent() {
    if (TNotifyEvent LEvent = OnStop) LEvent(this);
}

}  // namespace qzv
