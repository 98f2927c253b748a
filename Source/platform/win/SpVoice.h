// The system voice, "SAPI.SpVoice", over espeak-ng: CreateOleObject gives an
// object whose Speak (text) synthesises the text and plays it through the
// output of AudioDevices.h, returning once it has been heard. The text is
// read as plain UTF-8: markup and phoneme codes in it are spoken as the
// characters they are, never obeyed. There is one engine, and it is used on
// the main thread only; creating the object elsewhere raises EOleSysError
// (RPC_E_WRONG_THREAD). Without the engine's data creation raises
// EOleSysError "Class not registered" (REGDB_E_CLASSNOTREG) with the reason.
#pragma once

#include "platform/rtl/System.h"

namespace qzv::win {

inline constexpr const char* KSpVoiceProgID = "SAPI.SpVoice";

// The folder that holds the engine's data ("" for the system's). The engine
// starts once, from the folder set when the first object is made; every
// later object is refused while the folder set then lacks the data.
void SetSpeechEngineDataPath(const String& APath);

}  // namespace qzv::win
