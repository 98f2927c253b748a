/*
 * Records through two MCI devices: "qzvRec" captures, while "waveLevel" is only asked for the
 * input level. DoStartRecording opens both and starts a timer, whose ticks watch the length limit
 * and, in the automatic mode, a silence deadline. Stop and the ticks both end in DoStopRecording,
 * which saves under FFileName before it closes the devices. FRecording gates both ends: a Start
 * during a recording and a tick after it do nothing.
 */
#include "ai/audio/qzvAI_AudioRecorder_MCI.h"

#include <algorithm>
#include <climits>

#include "platform/rtl/SysUtils.h"
#include "platform/win/MMSystem.h"
#include "platform/win/Windows.h"

namespace qzv {

namespace {

win::MCIERROR Send(const String& ACommand) { return win::mciSendString(ACommand.c_str(), nullptr, 0, nullptr); }

// The whole decimal number the reply starts with, capped at the integer
// range; 0 when it starts with anything else.
int32_t LevelOfReply(const char* AReply) {
    int64_t LLevel = 0;
    for (const char* P = AReply; *P >= '0' && *P <= '9'; ++P) {
        // Capped at each digit, so the next LLevel * 10 + 9 stays within 64 bits however long the
        // reply is.
        LLevel = std::min<int64_t>(LLevel * 10 + (*P - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(LLevel);
}

}  // namespace

void TqzvAudioRecorderMCI_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvAudioRecorderMCI_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    LevelMin = S->LevelMin;
    StopAfter = S->StopAfter;
}

TqzvAudioRecorder_MCI::TqzvAudioRecorder_MCI(TComponent* AOwner)
    : TqzvAudioRecorder(AOwner), FClock([] { return static_cast<uint64_t>(win::GetTickCount64()); }) {}

void TqzvAudioRecorder_MCI::BeforeDestruction() {
    FreeTimerThread(FTimer);
    if (FRecording) {
        FRecording = false;
        Send("stop qzvRec");
        Send("close qzvRec");
        Send("close waveLevel");
    }
    TqzvAudioRecorder::BeforeDestruction();
}

void TqzvAudioRecorder_MCI::SetClock(TqzvAudioClock AClock) {
    FClock = AClock ? std::move(AClock) : [] { return static_cast<uint64_t>(win::GetTickCount64()); };
}

bool TqzvAudioRecorder_MCI::DoStartRecording(const String& AFileName) {
    if (FRecording) return false;
    if (!TqzvAudioRecorder::DoStartRecording(AFileName)) return false;
    // A deadline left by a recording that Stop ended must not end this one.
    FHasAudio.reset();
    FCapped = false;
    const auto LFail = [this](win::MCIERROR AError) {
        DoErrorEvent(Format(RSAudioRecorderStart, {win::MciErrorText(AError)}));
        return false;
    };
    if (win::MCIERROR E = Send("open new Type waveaudio Alias qzvRec")) return LFail(E);
    if (win::MCIERROR E = Send("open new Type waveaudio Alias waveLevel")) {
        Send("close qzvRec");
        return LFail(E);
    }
    if (win::MCIERROR E = Send("record qzvRec")) {
        Send("close qzvRec");
        Send("close waveLevel");
        return LFail(E);
    }
    FRecording = true;
    FStartedAt = FClock();
    DoStartEvent();
    // Made in both modes; in the manual one its ticks only watch the length.
    FTimer = new TqzvTimer();
    FTimer->SetNotifyEvents(neAsynchronous);
    FTimer->SetInterval(100);
    FTimer->OnTimer = [this](TObject* ASender) { DoLevelTimer(ASender); };
    FTimer->SetEnabled(true);
    return true;
}

void TqzvAudioRecorder_MCI::DoLevelTimer(TObject*) {
    if (!FRecording) return;
    const uint64_t LNow = FClock();
    const bool LTooLong = LNow - FStartedAt >= KqzvMaxRecordingMs;
    if (RecorderOptions().Mode != camoAuto) {
        if (LTooLong && !FCapped) {
            // FRecording stays true, so the later Stop still saves and hands over; this flag keeps
            // further ticks from sending the stop again.
            FCapped = true;
            Send("stop qzvRec");
        }
        return;
    }
    if (LTooLong) {
        FHasAudio.reset();
        FWaitResponse = true;
        DoStopRecording();
        return;
    }
    char LReply[129] = {};
    // A failed status query reads as level 0, so with a LevelMin of 0 or more it counts as
    // silence.
    const int32_t LLevel =
        win::mciSendString("status waveLevel level", LReply, sizeof(LReply), nullptr) == 0 ? LevelOfReply(LReply) : 0;
    if (FHasAudio && LNow > *FHasAudio && LLevel <= FMCIOptions.LevelMin) {
        FHasAudio.reset();
        FWaitResponse = true;
        DoStopRecording();
        return;
    }
    if (LLevel > FMCIOptions.LevelMin) {
        // Each loud tick moves the deadline: with StopAfter 2, speech last heard at 10000 gives
        // 12000, and the first quiet tick later than that ends the recording. A negative StopAfter
        // counts as 0.
        FHasAudio = LNow + static_cast<uint64_t>(std::max(FMCIOptions.StopAfter, 0)) * 1000;
    }
}

void TqzvAudioRecorder_MCI::DoStopRecording() {
    FreeTimerThread(FTimer);
    Send("stop qzvRec");
    Send(Format("save qzvRec \"%s\"", {FFileName}));
    Send("close qzvRec");
    Send("close waveLevel");
    // Worked out before FRecording is cleared, or nothing would be handed over; a Stop with no
    // recording under way gives False here.
    const bool LHandOver = FRecording && (FWaitResponse || RecorderOptions().Mode == camoManual);
    // Cleared before the events, so an OnAudio handler may call Start for the next recording.
    FRecording = false;
    FCapped = false;
    DoStopEvent();
    if (LHandOver) DoAudioEvent();
}

}  // namespace qzv
