/*
 * Keeps the list of response classes and joins the texts of those a request names. Instances live
 * just long enough to give their text.
 */
#include "websocket/server/qzvWebSocket_HTTPResponse.h"

#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// Filled at start-up, in registration order, and only read afterwards.
std::vector<TqzvWSHTTPResponse_BaseClass>& Registry() {
    // Built on the first call, so registrations made during static initialization find it ready,
    // whatever the order of the source files.
    static std::vector<TqzvWSHTTPResponse_BaseClass> LRegistry;
    return LRegistry;
}

const TqzvWSHTTPResponse_BaseClass* FindClass(std::string_view AFileName) {
    for (const TqzvWSHTTPResponse_BaseClass& L : Registry()) {
        // Points into the vector, so a later registration could leave it dangling.
        if (SameText(L.GetFileName(), AFileName)) return &L;
    }
    return nullptr;
}

}  // namespace

void TqzvWSHTTPResponse::RegisterFileName(const TqzvWSHTTPResponse_BaseClass& AClass) {
    Registry().push_back(AClass);
}

String TqzvWSHTTPResponse::GetResponseMessage(const String& AFileName) {
    String LResult;
    size_t LStart = 0;
    for (;;) {
        const size_t LComma = AFileName.find(',', LStart);
        // For "a.js,b.js" the comma is at 4: the first name is characters 0 to 3, and the next
        // search starts at 5.
        const std::string_view LName =
            std::string_view(AFileName).substr(LStart, LComma == String::npos ? String::npos : LComma - LStart);
        if (const TqzvWSHTTPResponse_BaseClass* LClass = FindClass(LName)) {
            TOwned<TqzvWSHTTPResponse_Base> LResponse(LClass->Create());
            LResult += LResponse->GetResponse();
            LResult += sLineBreak;
        }
        if (LComma == String::npos) break;
        LStart = LComma + 1;
    }
    return LResult;
}

}  // namespace qzv
