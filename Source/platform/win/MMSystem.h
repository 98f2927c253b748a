// The multimedia command interface over the sound devices of
// AudioDevices.h: command strings and command messages for recording from
// the microphone ("waveaudio") and playing MP3 files ("mpegvideo"), with
// completion notices (MM_MCINOTIFY) posted to a window, which gets them on
// the main thread.
//
// What it understands, keywords in any case, blanks between words:
//   open new type waveaudio alias A     a new recording on the microphone
//   open "file" type mpegvideo alias A  opens an MP3 file at once (alias
//                                       defaults to the file name); opening
//                                       an alias that holds MP3 files adds
//                                       one more behind them
//   record A                            captures into A's recording
//   stop A                              stops capturing
//   save A "file"                       writes A's recording as a 16-bit
//                                       mono 22050 Hz PCM WAV file, under a
//                                       temporary name that is then renamed
//   status A level                      the peak of the live capture since
//                                       A's last poll, 0 to 128 (the 16-bit
//                                       peak shifted right by 8); an error
//                                       while nothing captures
//   play A [notify]                     queues A's newest unplayed file for
//                                       the output; with notify the callback
//                                       window gets MM_MCINOTIFY when it
//                                       ends, also when the play fails
//   close A                             closes A (for MP3 files: the one
//                                       whose notice is being handled, else
//                                       the oldest, stopping it if it plays)
// Every other command ("set ...", "close all", ...) answers an error, and so
// does a file name holding a double quote or a control character.
//
// All open devices record from one microphone: every "waveaudio" device is
// a handle on it, and capturing runs while one of them records. The
// microphone opens when capturing starts (so without one "record" fails,
// MCIERR_WAVE_INPUTSUNSUITABLE) and closes when it stops. A recording stays
// in memory until it is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/win/WinUser.h"
#include "platform/win/Windows.h"

namespace qzv::win {

using MCIERROR = DWORD;
using MCIDEVICEID = UINT;
using DWORD_PTR = uintptr_t;

// The completion notice: WParam holds one of the MCI_NOTIFY_ codes, LParam
// the device's identifier (0 when the play found no device).
inline constexpr UINT MM_MCINOTIFY = 0x03B9;
inline constexpr WPARAM MCI_NOTIFY_SUCCESSFUL = 0x0001;
inline constexpr WPARAM MCI_NOTIFY_SUPERSEDED = 0x0002;
inline constexpr WPARAM MCI_NOTIFY_ABORTED = 0x0004;
inline constexpr WPARAM MCI_NOTIFY_FAILURE = 0x0008;

//--- Command messages ------------------------------------------------------------------

inline constexpr UINT MCI_OPEN = 0x0803;
inline constexpr UINT MCI_CLOSE = 0x0804;
inline constexpr UINT MCI_PLAY = 0x0806;
inline constexpr UINT MCI_STOP = 0x0808;
inline constexpr UINT MCI_RECORD = 0x080F;
inline constexpr UINT MCI_SAVE = 0x0813;

inline constexpr DWORD MCI_NOTIFY = 0x00000001;
inline constexpr DWORD MCI_WAIT = 0x00000002;
inline constexpr DWORD MCI_FROM = 0x00000004;
inline constexpr DWORD MCI_TO = 0x00000008;
inline constexpr DWORD MCI_OPEN_SHAREABLE = 0x00000100;
inline constexpr DWORD MCI_OPEN_ELEMENT = 0x00000200;
inline constexpr DWORD MCI_OPEN_ALIAS = 0x00000400;
inline constexpr DWORD MCI_OPEN_TYPE = 0x00002000;
inline constexpr DWORD MCI_SAVE_FILE = 0x00000100;

struct MCI_GENERIC_PARMS {
    DWORD_PTR dwCallback = 0;
};

struct MCI_OPEN_PARMS {
    DWORD_PTR dwCallback = 0;
    MCIDEVICEID wDeviceID = 0;  // set by the open
    LPCSTR lpstrDeviceType = nullptr;
    LPCSTR lpstrElementName = nullptr;
    LPCSTR lpstrAlias = nullptr;
};

struct MCI_RECORD_PARMS {
    DWORD_PTR dwCallback = 0;
    DWORD dwFrom = 0;
    DWORD dwTo = 0;  // milliseconds
};

struct MCI_SAVE_PARMS {
    DWORD_PTR dwCallback = 0;
    LPCSTR lpfilename = nullptr;
};

//--- Errors ------------------------------------------------------------------------------

inline constexpr MCIERROR MCIERR_BASE = 256;
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_ID = MCIERR_BASE + 1;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_KEYWORD = MCIERR_BASE + 3;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_COMMAND = MCIERR_BASE + 5;
inline constexpr MCIERROR MCIERR_HARDWARE = MCIERR_BASE + 6;
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_NAME = MCIERR_BASE + 7;
inline constexpr MCIERROR MCIERR_MISSING_COMMAND_STRING = MCIERR_BASE + 11;
inline constexpr MCIERROR MCIERR_PARAM_OVERFLOW = MCIERR_BASE + 12;
inline constexpr MCIERROR MCIERR_MISSING_STRING_ARGUMENT = MCIERR_BASE + 13;
inline constexpr MCIERROR MCIERR_MISSING_PARAMETER = MCIERR_BASE + 17;
inline constexpr MCIERROR MCIERR_UNSUPPORTED_FUNCTION = MCIERR_BASE + 18;
inline constexpr MCIERROR MCIERR_FILE_NOT_FOUND = MCIERR_BASE + 19;
inline constexpr MCIERROR MCIERR_FLAGS_NOT_COMPATIBLE = MCIERR_BASE + 28;
inline constexpr MCIERROR MCIERR_FILE_NOT_SAVED = MCIERR_BASE + 30;
inline constexpr MCIERROR MCIERR_DEVICE_TYPE_REQUIRED = MCIERR_BASE + 31;
inline constexpr MCIERROR MCIERR_DUPLICATE_ALIAS = MCIERR_BASE + 33;
inline constexpr MCIERROR MCIERR_MISSING_DEVICE_NAME = MCIERR_BASE + 36;
inline constexpr MCIERROR MCIERR_NO_CLOSING_QUOTE = MCIERR_BASE + 38;
inline constexpr MCIERROR MCIERR_DUPLICATE_FLAGS = MCIERR_BASE + 39;
inline constexpr MCIERROR MCIERR_INVALID_FILE = MCIERR_BASE + 40;
inline constexpr MCIERROR MCIERR_NULL_PARAMETER_BLOCK = MCIERR_BASE + 41;
inline constexpr MCIERROR MCIERR_NEW_REQUIRES_ALIAS = MCIERR_BASE + 43;
inline constexpr MCIERROR MCIERR_NONAPPLICABLE_FUNCTION = MCIERR_BASE + 46;
inline constexpr MCIERROR MCIERR_FILENAME_REQUIRED = MCIERR_BASE + 48;
inline constexpr MCIERROR MCIERR_EXTRA_CHARACTERS = MCIERR_BASE + 49;
inline constexpr MCIERROR MCIERR_WAVE_INPUTSUNSUITABLE = MCIERR_BASE + 72;

//--- Calls -------------------------------------------------------------------------------

// Runs a command string. A reply ("status ... level") goes into
// AReturnString when given (MCIERR_PARAM_OVERFLOW when it does not fit
// AReturnLength characters with its terminator); ACallback is the window of
// a "notify". 0 on success, else an MCIERR_ code.
MCIERROR mciSendString(LPCSTR ACommand, LPSTR AReturnString, UINT AReturnLength, HWND ACallback);

// Runs a command message on a device opened by identifier:
//   MCI_OPEN   (MCI_OPEN_PARMS; MCI_OPEN_TYPE required, "waveaudio" with an
//              empty or no element for a new recording, "mpegvideo" with
//              the file as element; MCI_OPEN_ALIAS; MCI_WAIT) sets wDeviceID;
//   MCI_RECORD (MCI_RECORD_PARMS; MCI_TO: until the recording holds dwTo
//              milliseconds, with MCI_WAIT returning then);
//   MCI_SAVE   (MCI_SAVE_PARMS with MCI_SAVE_FILE; MCI_WAIT);
//   MCI_STOP, MCI_CLOSE (MCI_GENERIC_PARMS or none).
// Other messages and flags (MCI_NOTIFY among them) answer an error.
MCIERROR mciSendCommand(MCIDEVICEID ADevice, UINT AMessage, DWORD_PTR AFlags, DWORD_PTR AParam);

// The text of an error code, at most ALength - 1 characters; FALSE for a code
// that is not one of the interface's.
BOOL mciGetErrorString(MCIERROR AError, LPSTR ABuffer, UINT ALength);
// The same as a string ("" for an unknown code).
String MciErrorText(MCIERROR AError);

// A seam for tests: every command string goes to the hook first, and when it
// answers, its answer is the command's result (Text is the reply). Empty:
// nothing is hooked.
struct TMciReply {
    MCIERROR Error = 0;
    String Text;
};
using TMciStringHook = std::function<std::optional<TMciReply>(const String& ACommand, HWND ACallback)>;
void SetMciStringHook(TMciStringHook AHook);

}  // namespace qzv::win
