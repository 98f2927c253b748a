// The abstract speech-to-text component: start and end events around a
// conversion its subclasses provide.
#pragma once

#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

class TqzvSpeechToText : public TqzvComponent_Base {
public:
    explicit TqzvSpeechToText(TComponent* AOwner = nullptr);

    void SpeechToText(const String& AText) { DoSpeechToText(AText); }

    TNotifyEvent OnStart;
    TNotifyEvent OnStop;

protected:
    virtual void DoSpeechStart() { DoStartEvent(); }
    virtual void DoSpeechStop() { DoStopEvent(); }
    virtual void DoSpeechToText(const String& AText) = 0;
    virtual void DoStartEvent();
    virtual void DoStopEvent();
};

}  // namespace qzv
