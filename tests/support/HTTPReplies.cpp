/*
 * Splits HTTP reply text into status, headers and body, either from a finished capture holding
 * several replies or live from a peer link. Both ways cut the head into lines, hand them to
 * ParseHead and size the body by Content-Length alone. Header lookups ignore case.
 */
#include "support/HTTPReplies.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qzv::test {

namespace {

bool SameName(const std::string& A, const std::string& B) {
    // The sizes are compared first because std::equal would otherwise run past a shorter B. The
    // casts matter since std::tolower is undefined for negative char values.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
           });
}

std::string Trimmed(const std::string& AText) {
    size_t LStart = AText.find_first_not_of(" \t\r\n");
    if (LStart == std::string::npos) return std::string();
    size_t LEnd = AText.find_last_not_of(" \t\r\n");
    return AText.substr(LStart, LEnd - LStart + 1);
}

// Fills the status and headers from the head's lines (CR LF cut).
void ParseHead(const std::vector<std::string>& ALines, THTTPReply& VReply) {
    if (ALines.empty()) return;
    VReply.StatusLine = ALines[0];
    const size_t LSpace = VReply.StatusLine.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at 8, and atoi reads 404 from index 9 and stops at
    // the next space.
    if (LSpace != std::string::npos) VReply.Code = std::atoi(VReply.StatusLine.c_str() + LSpace + 1);
    for (size_t I = 1; I < ALines.size(); ++I) {
        const size_t LColon = ALines[I].find(':');
        if (LColon == std::string::npos) continue;
        VReply.Headers.emplace_back(ALines[I].substr(0, LColon), Trimmed(ALines[I].substr(LColon + 1)));
    }
}

size_t BodyLength(const THTTPReply& AReply) {
    // A missing or non-numeric length counts as 0.
    const std::string LLength = AReply.Header("Content-Length");
    return LLength.empty() ? 0 : static_cast<size_t>(std::strtoull(LLength.c_str(), nullptr, 10));
}

}  // namespace

std::string THTTPReply::Header(const std::string& AName) const {
    // The first match wins; HeaderValues gives repeated headers in order.
    for (const auto& [LName, LValue] : Headers)
        if (SameName(LName, AName)) return LValue;
    return std::string();
}

bool THTTPReply::HasHeader(const std::string& AName) const {
    return std::any_of(Headers.begin(), Headers.end(), [&](const auto& H) { return SameName(H.first, AName); });
}

std::vector<std::string> THTTPReply::HeaderValues(const std::string& AName) const {
    std::vector<std::string> LValues;
    for (const auto& [LName, LValue] : Headers)
        if (SameName(LName, AName)) LValues.push_back(LValue);
    return LValues;
}

std::vector<THTTPReply> ParseHTTPReplies(const std::string& AText, const std::vector<bool>& AHeadRequests) {
    std::vector<THTTPReply> LReplies;
    size_t LPos = 0;
    while (LPos < AText.size()) {
        const size_t LEnd = AText.find("\r\n\r\n", LPos);
        if (LEnd == std::string::npos) break;
        std::vector<std::string> LLines;
        for (size_t I = LPos; I < LEnd + 2;) {
            const size_t LBreak = AText.find("\r\n", I);
            LLines.push_back(AText.substr(I, LBreak - I));
            I = LBreak + 2;
        }
        THTTPReply LReply;
        ParseHead(LLines, LReply);
        LPos = LEnd + 4;
        // An interim reply has no body.
        const bool LHead = LReplies.size() < AHeadRequests.size() && AHeadRequests[LReplies.size()];
        // Interim replies are stored too, so they take up an index in AHeadRequests.
        const size_t LLength = (LHead || (LReply.Code >= 100 && LReply.Code < 200)) ? 0 : BodyLength(LReply);
        // A body cut short drops its reply and ends the parse.
        if (AText.size() - LPos < LLength) break;
        LReply.Body = AText.substr(LPos, LLength);
        LPos += LLength;
        LReplies.push_back(std::move(LReply));
    }
    return LReplies;
}

THTTPReply ReadHTTPReply(TPeerLink& ALink, bool ANoBody, int ATimeoutMs) {
    THTTPReply LReply;
    std::vector<std::string> LLines;
    for (;;) {
        std::string LLine = ALink.RecvLine(ATimeoutMs);
        // When the link fails before the blank line, the lines gathered are not parsed and the
        // reply comes back unfilled.
        if (!ALink.Ok() && LLine.empty()) return LReply;
        while (!LLine.empty() && (LLine.back() == '\n' || LLine.back() == '\r')) LLine.pop_back();
        if (LLine.empty()) break;
        LLines.push_back(LLine);
    }
    ParseHead(LLines, LReply);
    if (!ANoBody) LReply.Body = ALink.RecvExactly(BodyLength(LReply), ATimeoutMs);
    return LReply;
}

TSubprocessResult RunCurl(const std::vector<std::string>& AArgs) {
    // curl's 20 seconds end before RunSubprocess's default 30, so a slow transfer yields curl's
    // own exit code.
    std::vector<std::string> LAll = {"curl", "-sS", "--max-time", "20"};
    LAll.insert(LAll.end(), AArgs.begin(), AArgs.end());
    return RunSubprocess(LAll);
}

}  // namespace qzv::test
