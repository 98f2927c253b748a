// The stand-in modules "WS2_32.DLL" and "MSWSOCK.DLL" (and "WSOCK32.DLL",
// the older name of the same sockets): their export tables.
// A function missing here is not found, as an export missing from the
// system's library would be.
#include "platform/win/WinSock2.h"

namespace qzv::win {

namespace {

// Turns the names of Windows Sockets functions into their addresses, for callers that ask a module
// for a function at run time. Each lookup function owns a constant table of name and address and
// hands it to FindExport with the name asked for. The constructor of one file-level object
// connects module names to these lookup functions while the program's static objects are being set
// up. After that, control comes in through the registered function pointers.
FARPROC LookupWs2(const char* AProcName) {
    static const TExportEntry kExports[] = {
        {"WSAStartup", ExportOf(&WSAStartup)},
        {"WSACleanup", ExportOf(&WSACleanup)},
        {"WSAGetLastError", ExportOf(&WSAGetLastError)},
        {"WSASetLastError", ExportOf(&WSASetLastError)},
        {"socket", ExportOf(&socket)},
        {"WSASocketW", ExportOf(&WSASocketW)},
        {"WSASocketA", ExportOf(&WSASocketA)},
        {"closesocket", ExportOf(&closesocket)},
        {"bind", ExportOf(&bind)},
        {"connect", ExportOf(&connect)},
        {"listen", ExportOf(&listen)},
        {"accept", ExportOf(&accept)},
        {"shutdown", ExportOf(&shutdown)},
        {"ioctlsocket", ExportOf(&ioctlsocket)},
        {"getpeername", ExportOf(&getpeername)},
        {"getsockname", ExportOf(&getsockname)},
        {"getsockopt", ExportOf(&getsockopt)},
        {"setsockopt", ExportOf(&setsockopt)},
        {"recv", ExportOf(&recv)},
        {"recvfrom", ExportOf(&recvfrom)},
        {"send", ExportOf(&send)},
        {"sendto", ExportOf(&sendto)},
        {"select", ExportOf(&select)},
        {"__WSAFDIsSet", ExportOf(&__WSAFDIsSet)},
        {"WSARecv", ExportOf(&WSARecv)},
        {"WSASend", ExportOf(&WSASend)},
        {"WSAIoctl", ExportOf(&WSAIoctl)},
        {"WSAEnumProtocolsW", ExportOf(&WSAEnumProtocolsW)},
        {"WSAPoll", ExportOf(&WSAPoll)},
        {"htonl", ExportOf(&htonl)},
        {"htons", ExportOf(&htons)},
        {"ntohl", ExportOf(&ntohl)},
        {"ntohs", ExportOf(&ntohs)},
        {"inet_addr", ExportOf(&inet_addr)},
        {"inet_ntoa", ExportOf(&inet_ntoa)},
        {"InetPtonW", ExportOf(&InetPtonW)},
        {"InetNtopW", ExportOf(&InetNtopW)},
        {"gethostbyname", ExportOf(&gethostbyname)},
        {"gethostbyaddr", ExportOf(&gethostbyaddr)},
        {"gethostname", ExportOf(&gethostname)},
        {"getservbyname", ExportOf(&getservbyname)},
        {"getservbyport", ExportOf(&getservbyport)},
        {"getprotobyname", ExportOf(&getprotobyname)},
        {"getprotobynumber", ExportOf(&getprotobynumber)},
        {"GetAddrInfoW", ExportOf(&GetAddrInfoW)},
        {"FreeAddrInfoW", ExportOf(&FreeAddrInfoW)},
        {"GetNameInfoW", ExportOf(&GetNameInfoW)},
    };
    // The row count comes from the array itself, so a new export needs just a new row.
    return FindExport(kExports, sizeof(kExports) / sizeof(kExports[0]), AProcName);
}

// These names have no row in LookupWs2, so which module a caller asks decides whether they are
// found.
FARPROC LookupMswsock(const char* AProcName) {
    static const TExportEntry kExports[] = {
        {"WSARecvEx", ExportOf(&WSARecvEx)},
        {"TransmitFile", ExportOf(&TransmitFile)},
        {"AcceptEx", ExportOf(&AcceptEx)},
        {"GetAcceptExSockaddrs", ExportOf(&GetAcceptExSockaddrs)},
    };
    return FindExport(kExports, sizeof(kExports) / sizeof(kExports[0]), AProcName);
}

// Registration is a side effect of constructing this object. The order of static initialisation
// between source files is not fixed, so another file's static initialiser cannot count on these
// modules being registered yet.
struct TRegisterModules {
    TRegisterModules() {
        RegisterStandInModule("WS2_32.DLL", &LookupWs2);
        // Both socket module names share one function, so a name gives the same address through
        // either of them.
        RegisterStandInModule("WSOCK32.DLL", &LookupWs2);
        RegisterStandInModule("MSWSOCK.DLL", &LookupMswsock);
    }
} GRegisterModules;

}  // namespace

}  // namespace qzv::win
