/*
 * Converts between a reply and its three-digit wire lines, using the code and text list of the
 * base class. Parsing and copying both store the code through SetCode, and so through
 * ReplyCodeIsValid, before they fill in the text.
 */
#include "foundation/tcp/qzvIdReplyRFC.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

bool TIdReplyRFC::IsEndMarker(const String& ALine) { return ALine.size() < 4 || ALine[3] == ' '; }

bool TIdReplyRFC::ReplyCodeIsValid(const String& ACode) {
    String LCode = Trim(ACode);
    if (LCode.empty()) return true;
    // Text that is no number becomes 0 and so fails the range test below.
    int32_t LValue = StrToIntDef(LCode, 0);
    return LValue >= 100 && LValue <= 999;
}

bool TIdReplyRFC::ReplyExists() { return NumericCode() >= 1 || FText->Count() > 0; }

void TIdReplyRFC::SetFormattedReply(const TStrings& AValue) {
    Clear();
    if (AValue.Count() == 0) return;
    // The code of the first line counts for the whole reply; those of later lines are not
    // compared. An invalid code such as "abc" raises after Clear, so the reply is then empty.
    SetCode(Trim(AValue.Strings(0).substr(0, 3)));
    for (int32_t I = 0; I < AValue.Count(); ++I) {
        const String& LLine = AValue.Strings(I);
        // A bare "250" still adds an empty text line, which keeps the line count.
        FText->Add(LLine.size() > 4 ? LLine.substr(4) : String());
    }
}

TStrings* TIdReplyRFC::FormattedReply() {
    TStrings* LResult = FormattedReplyStrings();
    if (NumericCode() < 1) {
        LResult->Assign(*FText);
        return LResult;
    }
    const int32_t LCount = FText->Count();
    if (LCount == 0) {
        LResult->Add(FCode);
        return LResult;
    }
    for (int32_t I = 0; I < LCount; ++I) {
        LResult->Add(FCode + (I < LCount - 1 ? "-" : " ") + FText->Strings(I));
    }
    return LResult;
}

void TIdReplyRFC::RaiseReplyError() {
    String LMessage;
    for (int32_t I = 0; I < FText->Count(); ++I) LMessage += FText->Strings(I) + sLineBreak;
    throw EIdReplyRFCError(NumericCode(), LMessage);
}

void TIdReplyRFC::AssignTo(TPersistent& Dest) const {
    if (auto* LDest = dynamic_cast<TIdReplyRFC*>(&Dest)) {
        if (LDest == this) return;
        // A reply without a code stays without one: "0" is no valid code.
        if (NumericCode() < 1) {
            LDest->SetCode(String());
        } else {
            LDest->SetNumericCode(NumericCode());
        }
        LDest->FText->Assign(*FText);
        return;
    }
    TIdReply::AssignTo(Dest);
}

}  // namespace qzv
