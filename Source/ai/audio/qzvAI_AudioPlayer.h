// The abstract audio player: plays a file and reports when playing starts
// and ends.
#pragma once

#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

// The last part of AFileName (after "/" or "\\": a setting may hold a
// Windows path) inside the process's private temporary folder; "" when that
// part is empty, "." or "..", or holds a double quote or a control character
// (the name goes into the player's command string). Raises EInOutError when
// the folder cannot be made.
String PrivateAudioFileName(const String& AFileName);
// AText with control characters as "?", for messages that show a name.
String PrintableFileName(String AText);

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
