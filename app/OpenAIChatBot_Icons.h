// The program's four pictures, drawn in code: the tray icon while listening
// and while idle, and the control button's "start" and "stop".
#pragma once

#include <QIcon>

namespace qzv {

// A microphone on a red disc (listening) or on a grey one (idle).
QIcon TrayIcon(bool AListening);
// The control button: a microphone on a green disc (start listening), or a
// white square on a red one (stop), 48 x 48 and smaller.
QIcon ControlIcon(bool AListening);

}  // namespace qzv
