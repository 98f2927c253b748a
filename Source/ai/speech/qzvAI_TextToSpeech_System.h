// The speaker of the system voice: it speaks the text itself, needs no
// player, and returns once the text has been spoken.
#pragma once

#include "ai/speech/qzvAI_TextToSpeech.h"

namespace qzv {

class TqzvTextToSpeech_System : public TqzvTextToSpeech {
public:
    explicit TqzvTextToSpeech_System(TComponent* AOwner = nullptr);

protected:
    // OnStart, the speech, OnStop. When the voice fails, OnStop still fires,
    // once, and the failure is raised again.
    void DoSpeak(const String& AText) override;
};

}  // namespace qzv
