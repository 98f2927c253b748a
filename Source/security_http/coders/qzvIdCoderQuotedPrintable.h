// The quoted-printable encoder (RFC 2045 section 6.7).
#pragma once

#include "security_http/coders/qzvIdCoder.h"

namespace qzv {

// Encodes line by line (a line ends at LF or CR LF): printable ASCII stays,
// except "=" and a "." that starts an output line; a blank stays unless it
// ends the line; everything else is "=" and two upper-case hex digits. A
// soft break "=" CR LF follows once an output line reaches 70 characters;
// every line ends with CR LF, the last one too.
class TIdEncoderQuotedPrintable : public TIdEncoder {
public:
    using TIdEncoder::Encode;
    explicit TIdEncoderQuotedPrintable(TComponent* AOwner = nullptr) : TIdEncoder(AOwner) {}
    QZV_ENCODER_CLASS_FORMS(TIdEncoderQuotedPrintable)

    // ABytes is not used: always from the position to the end.
    void Encode(TStream* ASrcStream, TStream* ADestStream, int32_t ABytes = -1) override;
};

}  // namespace qzv
