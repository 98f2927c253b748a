/*
 * Reduces the text, string-list and memory forms of the coders to the one stream form a concrete
 * coder supplies. Encoding turns text into bytes, runs them through that form and, for text or
 * list results, reads the output back from a memory stream. Decoding writes to the destination
 * held in FStream, which DecodeText replaces for the length of its call.
 */
#include "security_http/coders/qzvIdCoder.h"

namespace qzv {

//--- Helpers ---------------------------------------------------------------------

namespace {

TIdBytes TextIn8Bit(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
    IIdTextEncodingPtr LEncoding = AByteEncoding;
    EnsureTextEncoding(LEncoding, enc8Bit);
    return LEncoding->GetBytes(AIn);
}

String StreamAs8BitText(TMemoryStream& AStream) {
    return IdTextEncoding8Bit()->GetString(static_cast<const uint8_t*>(AStream.Memory()),
                                           static_cast<int32_t>(AStream.Size()));
}

}  // namespace

TIdBytes ReadCoderInput(TStream* AStream, int64_t ALimit) {
    int64_t LCount = StreamBytesLeft(AStream, ALimit);
    TIdBytes LData;
    if (LCount <= 0) return LData;
    LData.resize(static_cast<size_t>(LCount));
    int64_t LDone = 0;
    // A read may deliver less than asked, so this repeats until the count is reached or nothing
    // comes. With 10 bytes due and reads of 6 and then 0, the result is cut to 6.
    while (LDone < LCount) {
        int64_t N = AStream->Read(LData.data() + LDone, LCount - LDone);
        if (N <= 0) break;
        LDone += N;
    }
    LData.resize(static_cast<size_t>(LDone));
    return LData;
}

//--- TIdEncoder ----------------------------------------------------------------------

String TIdEncoder::Encode(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
    // Empty text skips the coder here, while the list and stream forms still run it on zero bytes.
    if (AIn.empty()) return String();
    TIdBytes LBytes = TextIn8Bit(AIn, AByteEncoding);
    return EncodeMemory(LBytes.data(), LBytes.size());
}

void TIdEncoder::Encode(const String& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding) {
    TBytesStream LStream(TextIn8Bit(AIn, AByteEncoding));
    Encode(&LStream, ADestStrings, -1);
}

void TIdEncoder::Encode(const String& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding) {
    TBytesStream LStream(TextIn8Bit(AIn, AByteEncoding));
    Encode(&LStream, ADestStream, -1);
}

String TIdEncoder::Encode(TStream* ASrcStream, int32_t ABytes) {
    TMemoryStream LOut;
    Encode(ASrcStream, &LOut, ABytes);
    return StreamAs8BitText(LOut);
}

void TIdEncoder::Encode(TStream* ASrcStream, TStrings* ADestStrings, int32_t ABytes) {
    ADestStrings->Clear();
    TMemoryStream LOut;
    Encode(ASrcStream, &LOut, ABytes);
    // Writing left the position at the end, and loading starts from the current position.
    LOut.SetPosition(0);
    ADestStrings->LoadFromStream(LOut);
}

String TIdEncoder::EncodeMemory(const uint8_t* AData, size_t ALength) {
    TBytesStream LStream(TIdBytes(AData, AData + ALength));
    return Encode(&LStream, -1);
}

//--- TIdDecoder ----------------------------------------------------------------------

void TIdDecoder::Decode(const String& AIn) {
    TBytesStream LStream(TextIn8Bit(AIn, nullptr));
    Decode(&LStream, -1);
}

TIdBytes TIdDecoder::DecodeText(const String& AIn) {
    TBytesStream LOut;
    TStream* LPrevious = FStream;
    // Both exits restore the earlier destination, since a coder reused by its thread would
    // otherwise keep a pointer to the dead local stream.
    FStream = &LOut;
    try {
        Decode(AIn);
    } catch (...) {
        FStream = LPrevious;
        throw;
    }
    FStream = LPrevious;
    return LOut.Bytes();
}

}  // namespace qzv
