// The three-digit reply format: every line but the last carries the code
// and "-", the last the code and a blank ("250-first", "250 last").
#pragma once

#include "foundation/tcp/qzvIdReply.h"

namespace qzv {

// A reply whose code was not allowed; ErrorCode is the code.
class EIdReplyRFCError : public EIdReplyError {
public:
    EIdReplyRFCError(int32_t AErrorCode, const String& AReplyMessage)
        : EIdReplyError(AReplyMessage), FErrorCode(AErrorCode) {}
    int32_t ErrorCode() const { return FErrorCode; }

private:
    int32_t FErrorCode;
};

class TIdReplyRFC : public TIdReply {
public:
    using TIdReply::TIdReply;

    // The wire lines: the text as it is for a code below 1, the code alone
    // without text, else one line per text line.
    TStrings* FormattedReply() override;
    // Code from the first line's first three characters, text from each
    // line's fifth character on.
    void SetFormattedReply(const TStrings& AValue) override;
    // Empty after trimming, or a number from 100 to 999.
    bool ReplyCodeIsValid(const String& ACode) override;
    bool ReplyExists() override;
    // Raises EIdReplyRFCError with the code and the text lines, each
    // followed by CR LF.
    [[noreturn]] void RaiseReplyError() override;
    // A line shorter than four characters, or with a blank fourth.
    static bool IsEndMarker(const String& ALine);

protected:
    void AssignTo(TPersistent& Dest) const override;
};

}  // namespace qzv
