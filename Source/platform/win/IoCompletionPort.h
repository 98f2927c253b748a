// I/O completion ports over Linux. A port is a kernel object behind a
// HANDLE: one epoll instance, a FIFO of posted packets and a counting
// eventfd that hands each packet to exactly one waiting thread. Sockets
// associated with a port complete two kinds of overlapped operation on it:
// zero-byte receives (WSARecv with one empty buffer) and AcceptEx. Both are
// readiness, armed one-shot and level-triggered, so no two threads ever get
// the same socket and bytes left unread fire again at the next arm.
//
// Closing an associated socket (closesocket, from any thread) completes its
// outstanding operations once each, as failed with ERROR_OPERATION_ABORTED.
#pragma once

#include "platform/win/WinSock2.h"

namespace qzv::win {

// Makes a new port (AFileHandle INVALID_HANDLE_VALUE, no existing port), or
// associates a socket (its SOCKET as a HANDLE) with AExistingPort under
// ACompletionKey and returns that port. The concurrency value is kept, not
// enforced. Null with the last error on failure: ERROR_INVALID_HANDLE for an
// unknown socket, ERROR_INVALID_PARAMETER for a socket already associated or
// a handle that is no port.
HANDLE CreateIoCompletionPort(HANDLE AFileHandle, HANDLE AExistingPort, ULONG_PTR ACompletionKey,
                              DWORD ANumberOfConcurrentThreads);

// Takes one completion, waiting at most AMilliseconds (INFINITE: without
// limit). TRUE with the bytes, the key and the operation's record for a
// successful operation or a posted packet; FALSE with them and the last
// error set for a failed operation; FALSE with a null record and
// WAIT_TIMEOUT on time-out, ERROR_ABANDONED_WAIT_0 when the port is closed
// under the wait, ERROR_INVALID_HANDLE for a handle that is no port.
BOOL GetQueuedCompletionStatus(HANDLE ACompletionPort, DWORD* ANumberOfBytes, ULONG_PTR* ACompletionKey,
                               LPOVERLAPPED* AOverlapped, DWORD AMilliseconds);

// Queues a packet that one waiting thread takes as it is.
BOOL PostQueuedCompletionStatus(HANDLE ACompletionPort, DWORD ANumberOfBytes, ULONG_PTR ACompletionKey,
                                LPOVERLAPPED AOverlapped);

// The concurrency value a port was made with (0 for a handle that is no
// port).
DWORD CompletionPortConcurrency(HANDLE ACompletionPort);

}  // namespace qzv::win
