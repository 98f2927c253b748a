// The abstract audio player: plays a file and reports when playing starts
// and ends.
#pragma once

#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

class TqzvAudioPlayer : public TqzvComponent_Base {
public:
    explicit TqzvAudioPlayer(TComponent* AOwner = nullptr);

    void Play(const String& AFileName) { DoPlay(AFileName); }

    TNotifyEvent OnStart;
    TNotifyEvent OnStop;

protected:
    virtual void DoPlay(const String& AFileName) = 0;
    virtual void DoStartEvent();
    virtual void DoStopEvent();
};

}  // namespace qzv
