#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL_IOCP.h"
