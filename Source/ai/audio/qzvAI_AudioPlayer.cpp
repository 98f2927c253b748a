#include "ai/audio/qzvAI_AudioPlayer.h"

#include <algorithm>

#include "platform/rtl/FileUtils.h"

namespace qzv {

namespace {

bool IsControl(char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }

}  // namespace

String PrivateAudioFileName(const String& AFileName) {
    const size_t LSlash = AFileName.find_last_of("/\\");
    const String LName = LSlash == String::npos ? AFileName : AFileName.substr(LSlash + 1);
    if (LName.empty() || LName == "." || LName == ".." || LName.find('"') != String::npos ||
        std::any_of(LName.begin(), LName.end(), IsControl))
        return String();
    return PrivateTempFolder() + LName;
}

String PrintableFileName(String AText) {
    std::replace_if(AText.begin(), AText.end(), IsControl, '?');
    return AText;
}

TqzvAudioPlayer::TqzvAudioPlayer(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

// The handler runs from a copy: it may relink or free the player.
void TqzvAudioPlayer::DoStartEvent() {
    if (TNotifyEvent LEvent = OnStart) LEvent(this);
}

void TqzvAudioPlayer::DoStopEvent() {
    if (TNotifyEvent LEvent = OnStop) LEvent(this);
}

}  // namespace qzv
