// The engine and load-balancer option groups of the server.
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// The source as this class, or null.
template <class T>
const T* SourceAs(const TPersistent& ASource) {
    // A pointer cast that fails gives null and raises nothing, so each Assign can test the result.
    // It also succeeds for a class derived from T.
    return dynamic_cast<const T*>(&ASource);
}

}  // namespace

void TqzvWSThreadPool_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSThreadPool_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    MaxThreads = S->MaxThreads;
    PoolSize = S->PoolSize;
}

void TqzvWSIOHandler_IO_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSIOHandler_IO_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    WorkOpThreads = S->WorkOpThreads;
}

void TqzvWSIOHandler_IOCP_Options::Assign(const TPersistent& Source) {
    // The shared part goes first. It copies WorkOpThreads from any source that is a
    // TqzvWSIOHandler_IO_Options and hands any other source to TPersistent::Assign. An EPOLL group
    // assigned to an IOCP group therefore passes on WorkOpThreads, and the remaining fields here
    // keep their values.
    TqzvWSIOHandler_IO_Options::Assign(Source);
    const auto* S = SourceAs<TqzvWSIOHandler_IOCP_Options>(Source);
    if (!S) return;
    AcceptExMultiplier = S->AcceptExMultiplier;
    IOCPThreads = S->IOCPThreads;
    TimeOut = S->TimeOut;
}

void TqzvWSIOHandler_EPOLL_Options::Assign(const TPersistent& Source) {
    TqzvWSIOHandler_IO_Options::Assign(Source);
    const auto* S = SourceAs<TqzvWSIOHandler_EPOLL_Options>(Source);
    if (!S) return;
    EPOLLThreads = S->EPOLLThreads;
}

void TqzvWSIOHandler_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSIOHandler_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    // Both nested groups are copied whichever IOHandlerType the source has selected, so the
    // settings of the group not in use carry over as well.
    IOCP.Assign(S->IOCP);
    EPOLL.Assign(S->EPOLL);
    IOHandlerType = S->IOHandlerType;
}

void TqzvWSLoadBalancerServer_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSLoadBalancerServer_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    AutoRegisterBindings = S->AutoRegisterBindings;
    AutoRestart = S->AutoRestart;
    Enabled = S->Enabled;
    Host = S->Host;
    Port = S->Port;
    Bindings.Assign(S->Bindings);
    Guid = S->Guid;
}

}  // namespace qzv
