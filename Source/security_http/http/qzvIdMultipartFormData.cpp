// The multipart/form-data body, produced part by part as it is read.
#include "security_http/http/qzvIdMultipartFormData.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/qzvIdCharsets.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "foundation/text/qzvIdMimeTable.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/coders/qzvIdCoderHeader.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/coders/qzvIdCoderQuotedPrintable.h"

namespace qzv {

namespace {

// Builds a multipart/form-data body on demand: each field turns itself into a header block and its
// data, and the stream hands these out piece by piece through Produce. Produce stages text in
// FInternalBuffer and reads part data through FInputStream, which is either a field's own stream
// or a staged encoded copy; FCurrentItem tells which part is next. FieldSize predicts the length
// of what FormatHeader and PrepareDataStream yield, so a change to one must be made in the others
// too. Reading goes forward only, and seeking to the beginning or calling Clear starts the body
// again.
constexpr const char* KCRLF = "\r\n";

bool IsTransfer(const String& AValue, const char* AName) { return SameText(AValue, AName); }

// The length 3 is given because a string built from the bare literal would end at its NUL, and NUL
// would then pass the check.
void CheckFieldNameText(const String& AValue) {
    if (AValue.find_first_of(String("\r\n\0", 3)) != String::npos) throw EIdException(RSMFDInvalidFieldName);
}

// The 8-bit encoding is the one FieldSize counts headers with, so the predicted and the produced
// lengths agree.
void AppendText(TIdBytes& VBytes, const String& AText) {
    const TIdBytes LBytes = IdTextEncoding8Bit()->GetBytes(AText);
    VBytes.insert(VBytes.end(), LBytes.begin(), LBytes.end());
}

// Encoded output that a part's data is staged in, read from its start.
TStream* StagedStream(TOwned<TMemoryStream> AStream) {
    // Writing left the position at the end, and Produce reads from the current position. Ownership
    // passes to the caller.
    AStream->SetPosition(0);
    return AStream.release();
}

}  // namespace

//--- TIdFormDataField --------------------------------------------------------------

TIdFormDataField::TIdFormDataField(TCollection* ACollection) : TCollectionItem(ACollection) {
    // The locale's charset picks how names are encoded in the header: 'Q' for ISO-8859-1, 'B' for
    // the rest, with UNICODE-1-1 sent as UTF-8.
    const String LCharset = CharsetName(DefaultCharsetForLocale());
    if (SameText(LCharset, "ISO-8859-1")) {
        FHeaderEncoding = 'Q';
        FHeaderCharSet = "ISO-8859-1";
    } else if (SameText(LCharset, "UNICODE-1-1")) {
        FHeaderEncoding = 'B';
        FHeaderCharSet = "UTF-8";
    } else {
        FHeaderEncoding = 'B';
        FHeaderCharSet = LCharset;
    }
}

TIdFormDataField::~TIdFormDataField() { FreeOwnedStream(); }

// The destructor releases the stream as well; the second call finds the pointer null and the flag
// false, and does nothing.
void TIdFormDataField::BeforeDestruction() {
    FreeOwnedStream();
    TCollectionItem::BeforeDestruction();
}

// Frees the stream only when the field owns it; a caller's stream is merely forgotten. The field
// has no stream afterwards.
void TIdFormDataField::FreeOwnedStream() {
    if (FCanFreeFieldStream) FreeAndNil(FFieldStream);
    FFieldStream = nullptr;
    FCanFreeFieldStream = false;
}

// Gives nullptr when the item is not in a TIdFormDataFields collection; FormatHeader then writes
// an empty boundary.
TIdMultiPartFormDataStream* TIdFormDataField::Owner() const {
    const TIdFormDataFields* LFields = dynamic_cast<const TIdFormDataFields*>(Collection());
    return LFields ? LFields->MultipartFormDataStream() : nullptr;
}

void TIdFormDataField::SetFieldName(const String& AValue) {
    CheckFieldNameText(AValue);
    FFieldName = AValue;
}

void TIdFormDataField::SetFileName(const String& AValue) {
    CheckFieldNameText(AValue);
    // Only the name without its path is kept, so the sender's directories do not go into the
    // header.
    FFileName = ExtractFileName(AValue);
}

String TIdFormDataField::FieldValue() const {
    if (IsStreamField()) throw EIdInvalidObjectType();
    return FFieldValue;
}

// A field holds either a value or a stream: setting a value drops the stream, and SetFieldStream
// empties the value.
void TIdFormDataField::SetFieldValue(const String& AValue) {
    FreeOwnedStream();
    FFieldValue = AValue;
}

TStream* TIdFormDataField::FieldStream() const {
    if (!IsStreamField()) throw EIdInvalidObjectType();
    return FFieldStream;
}

void TIdFormDataField::SetFieldStream(TStream* AValue) {
    // Checked before anything is released, so a rejected null leaves the field as it was.
    if (!AValue) throw EIdInvalidObjectType();
    // Setting the same stream again must not free it; it only hands ownership back to the caller.
    if (AValue == FFieldStream) {
        FCanFreeFieldStream = false;
        return;
    }
    FreeOwnedStream();
    FFieldValue.clear();
    FFieldStream = AValue;
}

void TIdFormDataField::SetContentType(const String& AValue) {
    String LType = AValue;
    // An empty type is derived from the file name, so the file name has to be set first.
    if (LType.empty()) LType = FFileName.empty() ? String("application/octet-stream") : MimeTypeOfFile(FFileName);
    String LCharset;
    // For example, "text/html; charset=utf-8" leaves "text/html" in FContentType and "utf-8" in
    // FCharset.
    FContentType = DeleteHeaderSubItem(LType, "charset", LCharset, QuoteMIME);
    // A charset in the type wins over an earlier one. Without it the earlier one stays, and only a
    // text type with no charset at all gets "us-ascii".
    if (!LCharset.empty())
        FCharset = LCharset;
    else if (FCharset.empty() && IsMediaTypeOf(FContentType, "text"))
        FCharset = "us-ascii";
}

void TIdFormDataField::SetContentTransfer(const String& AValue) {
    // The comparison ignores letter case, and the value is stored as given. Empty is allowed and
    // means that no Content-Transfer-Encoding line is written.
    if (!AValue.empty() && !IsTransfer(AValue, "7bit") && !IsTransfer(AValue, "8bit") &&
        !IsTransfer(AValue, "binary") && !IsTransfer(AValue, "quoted-printable") && !IsTransfer(AValue, "base64"))
        throw EIdUnsupportedTransfer();
    FContentTransfer = AValue;
}

void TIdFormDataField::SetHeaderEncoding(char AValue) {
    if (AValue == FHeaderEncoding) return;
    if (AValue != 'Q' && AValue != 'B' && AValue != '8') throw EIdUnsupportedEncoding();
    FHeaderEncoding = AValue;
}

String TIdFormDataField::FormatHeader() const {
    const TIdMultiPartFormDataStream* LOwner = Owner();
    // No CRLF goes before the delimiter, because the preceding part's data already ends with one.
    String LHeader = "--" + (LOwner ? LOwner->Boundary() : String()) + KCRLF;
    LHeader += "Content-Disposition: form-data; name=\"" +
               QuotedPairs(EncodeHeaderWords(FFieldName, String(), FHeaderEncoding, FHeaderCharSet)) + "\"";
    if (!FFileName.empty())
        LHeader += "; filename=\"" +
                   QuotedPairs(EncodeHeaderWords(FFileName, String(), FHeaderEncoding, FHeaderCharSet)) + "\"";
    LHeader += KCRLF;
    if (!FContentType.empty()) {
        LHeader += "Content-Type: " + FContentType;
        if (!FCharset.empty()) LHeader += "; charset=\"" + FCharset + "\"";
        LHeader += KCRLF;
    }
    if (!FContentTransfer.empty()) LHeader += "Content-Transfer-Encoding: " + FContentTransfer + KCRLF;
    // The empty line that ends the header block; the part's data follows directly.
    LHeader += KCRLF;
    return LHeader;
}

// Turns the text value into bytes before any transfer encoding. "7bit" forces ASCII whatever the
// charset is; with the other named transfers the charset decides.
TIdBytes TIdFormDataField::ValueBytes() const {
    IIdTextEncodingPtr LEncoding;
    if (FContentTransfer.empty())
        // RFC 7578 section 5.1: form text is UTF-8 unless a charset says so.
        LEncoding = FCharset.empty() ? IdTextEncodingUTF8() : EncodingForCharset(FCharset);
    else if (IsTransfer(FContentTransfer, "7bit"))
        LEncoding = IdTextEncodingASCII();
    else
        LEncoding = EncodingForCharset(FCharset);
    return LEncoding->GetBytes(FFieldValue);
}

// Returns the part's data, positioned at its start, or nullptr for an empty value. VCanFree tells
// the caller whether the result is a staged copy to free or the field's own stream, which must be
// left alive.
TStream* TIdFormDataField::PrepareDataStream(bool& VCanFree) const {
    VCanFree = false;
    const bool LQP = IsTransfer(FContentTransfer, "quoted-printable");
    const bool LBase64 = IsTransfer(FContentTransfer, "base64");
    if (IsStreamField()) {
        FFieldStream->SetPosition(0);
        // Unencoded data is passed through without a copy, so a large file is not loaded into
        // memory; Produce adds the closing CRLF.
        if (!LQP && !LBase64) return FFieldStream;
        TOwned<TMemoryStream> LStaged = MakeOwned<TMemoryStream>();
        if (LQP) {
            TIdEncoderQuotedPrintable::EncodeStream(FFieldStream, LStaged.get());
        } else {
            TIdEncoderMIME::EncodeStream(FFieldStream, LStaged.get());
            // Staged data carries its own CRLF, since Produce adds one only after a field's own
            // stream. Quoted-printable output gets none here, and FieldSize counts none for it.
            LStaged->WriteBuffer(KCRLF, 2);
        }
        VCanFree = true;
        return StagedStream(std::move(LStaged));
    }
    if (FFieldValue.empty()) return nullptr;
    const TIdBytes LBytes = ValueBytes();
    TOwned<TMemoryStream> LStaged = MakeOwned<TMemoryStream>();
    if (LQP) {
        TIdEncoderQuotedPrintable::EncodeBytes(LBytes, LStaged.get());
    } else {
        if (LBase64)
            TIdEncoderMIME::EncodeBytes(LBytes, LStaged.get());
        else if (!LBytes.empty())
            LStaged->WriteBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
        LStaged->WriteBuffer(KCRLF, 2);
    }
    VCanFree = true;
    return StagedStream(std::move(LStaged));
}

// Counts the header, the data and the CRLF behind it in encoded bytes. A plain value of three
// ASCII letters adds 3 + 2 = 5 to the header's length.
int64_t TIdFormDataField::FieldSize() {
    int64_t LSize = IdTextEncoding8Bit()->GetByteCount(FormatHeader());
    const bool LQP = IsTransfer(FContentTransfer, "quoted-printable");
    const bool LBase64 = IsTransfer(FContentTransfer, "base64");
    if (IsStreamField()) {
        if (!LQP && !LBase64) return LSize + FFieldStream->Size() + 2;
        // Measured by encoding into a stream that only counts.
        const int64_t LOldPosition = FFieldStream->Position();
        TIdCalculateSizeStream LCounter;
        FFieldStream->SetPosition(0);
        if (LQP)
            TIdEncoderQuotedPrintable::EncodeStream(FFieldStream, &LCounter);
        else
            TIdEncoderMIME::EncodeStream(FFieldStream, &LCounter);
        // The size may be asked for while Produce is in the middle of this very stream, so its
        // position is put back.
        FFieldStream->SetPosition(LOldPosition);
        return LSize + LCounter.Size() + (LBase64 ? 2 : 0);
    }
    // The 2 is the CRLF that Produce writes when PrepareDataStream returns nullptr.
    if (FFieldValue.empty()) return LSize + 2;
    const TIdBytes LBytes = ValueBytes();
    if (LQP) return LSize + static_cast<int64_t>(TIdEncoderQuotedPrintable::EncodeBytes(LBytes).size());
    if (LBase64) return LSize + static_cast<int64_t>(TIdEncoderMIME::EncodeBytes(LBytes).size()) + 2;
    return LSize + static_cast<int64_t>(LBytes.size()) + 2;
}

//--- TIdFormDataFields -------------------------------------------------------------

TIdFormDataFields::TIdFormDataFields(TIdMultiPartFormDataStream* AMPStream)
    : TCollection(CollectionItemClass<TIdFormDataField>()), FParentStream(AMPStream) {}

//--- TIdMultiPartFormDataStream ----------------------------------------------------

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream()
    : FBoundary(MakeBoundary()), FRequestContentType("multipart/form-data; boundary=" + FBoundary) {}

TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() { ReleaseInputStream(false); }

void TIdMultiPartFormDataStream::BeforeDestruction() {
    // A caller's stream may already be gone: only what was made here is
    // touched.
    ReleaseInputStream(false);
    // Comes after the release above, because FInputStream may point to a stream that a field owns
    // and frees here.
    FFields.Clear();
    TIdBaseStream::BeforeDestruction();
}

String TIdMultiPartFormDataStream::MakeBoundary() {
    // Eight dashes and 15 digits of local time down to the millisecond, 23 characters in all.
    return "--------" + FormatDateTime("mmddyyhhnnsszzz", Now());
}

// Frees a staged copy, but only lets go of a field's own stream, rewinding it on request. The flag
// is reset too, so callers that need it must read it beforehand.
void TIdMultiPartFormDataStream::ReleaseInputStream(bool ARewindFieldStream) {
    if (FFreeInputStream)
        FreeAndNil(FInputStream);
    else if (FInputStream && ARewindFieldStream)
        FInputStream->SetPosition(0);
    FInputStream = nullptr;
    FFreeInputStream = false;
}

// Adds a field and fills it in a fixed order: the file name and the data come before the content
// type, which may be derived from them. ASetData stores the value or the stream.
template <class F>
TIdFormDataField* TIdMultiPartFormDataStream::NewField(const String& AFieldName, const String& AFileName,
                                                       F&& ASetData, const String& AContentType,
                                                       const String& ACharset, const String& ATransfer) {
    TIdFormDataField* LField = FFields.Add();
    try {
        LField->SetFieldName(AFieldName);
        LField->SetFileName(AFileName);
        ASetData(LField);
        // The defaults are assigned directly, bypassing SetContentType, so a plain text field gets
        // no "us-ascii" and its value goes out as UTF-8 unless ACharset says otherwise.
        if (!AContentType.empty())
            LField->SetContentType(AContentType);
        else if (LField->IsStreamField())
            LField->FContentType = MimeTypeOfFile(LField->FileName());
        else
            LField->FContentType = "text/plain";
        // Set after the type, so an explicit charset overrides one given inside AContentType.
        if (!ACharset.empty()) LField->SetCharset(ACharset);
        LField->SetContentTransfer(ATransfer);
    } catch (...) {
        // Freeing the item also takes it out of the collection, so a failed call leaves no
        // half-filled part behind.
        LField->Free();
        throw;
    }
    return LField;
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const String& AFieldName, const String& AFieldValue,
                                                           const String& ACharset, const String& AContentType,
                                                           const String& AFileName) {
    return NewField(
        AFieldName, AFileName, [&](TIdFormDataField* F) { F->SetFieldValue(AFieldValue); }, AContentType, ACharset,
        String());
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFormField(const String& AFieldName, const String& AContentType,
                                                           const String& ACharset, TStream* AFieldValue,
                                                           const String& AFileName) {
    // Checked before a field is added. The stream stays the caller's and must live until the body
    // has been read.
    if (!AFieldValue) throw EIdInvalidObjectType();
    return NewField(
        AFieldName, AFileName, [&](TIdFormDataField* F) { F->SetFieldStream(AFieldValue); }, AContentType, ACharset,
        "binary");
}

TIdFormDataField* TIdMultiPartFormDataStream::AddObject(const String& AFieldName, const String& AContentType,
                                                        const String& ACharset, TObject* AFileData,
                                                        const String& AFileName) {
    // The cast gives null both for a null object and for one that is not a stream.
    TStream* LStream = dynamic_cast<TStream*>(AFileData);
    if (!LStream) throw EIdInvalidObjectType();
    return AddFormField(AFieldName, AContentType, ACharset, LStream, AFileName);
}

TIdFormDataField* TIdMultiPartFormDataStream::AddFile(const String& AFieldName, const String& AFileName,
                                                      const String& AContentType) {
    // Opened before a field is added, so a file that cannot be opened leaves the list unchanged.
    TOwned<TStream> LStream(new TIdReadFileExclusiveStream(AFileName));
    return NewField(
        AFieldName, AFileName,
        [&](TIdFormDataField* F) {
            F->SetFieldStream(LStream.get());
            // Must follow SetFieldStream, which clears the flag. From here the field frees the
            // stream, even when a later step of NewField fails, so LStream gives it up.
            F->FCanFreeFieldStream = true;
            LStream.release();
        },
        AContentType, String(), "binary");
}

void TIdMultiPartFormDataStream::Clear() {
    FInitialized = false;
    // Has to run before the fields are cleared, because rewinding touches a stream that a field
    // may own.
    ReleaseInputStream(true);
    FFields.Clear();
    FCurrentItem = 0;
    FPosition = 0;
    FSize = 0;
    FInternalBuffer.clear();
}

int64_t TIdMultiPartFormDataStream::CalculateSize() {
    int64_t LSize = 0;
    if (FFields.Count() > 0) {
        for (int32_t I = 0; I < FFields.Count(); ++I) LSize += FFields.Items(I)->FieldSize();
        // The closing line is "--", the boundary, "--" and CRLF: 6 characters besides the
        // boundary, 29 with a generated one of 23. Without fields the body is empty and the size
        // 0.
        LSize += static_cast<int64_t>(FBoundary.size()) + 6;
    }
    FSize = LSize;
    return LSize;
}

// Fills ABuffer with up to ACount bytes and keeps its state between calls, so a part may be split
// anywhere. Returns fewer bytes only when the body has ended, and 0 from then on.
int32_t TIdMultiPartFormDataStream::Produce(uint8_t* ABuffer, int32_t ACount) {
    if (!FInitialized) {
        ReleaseInputStream(true);
        FInitialized = true;
        FCurrentItem = 0;
        FInternalBuffer.clear();
    }
    const int32_t LCount = FFields.Count();
    int32_t LFilled = 0;
    // FCurrentItem below LCount means parts are left, LCount that the closing line is due, and
    // LCount + 1 that it has been queued. With two fields it runs 0, 1, 2, 3.
    while (LFilled < ACount && (!FInternalBuffer.empty() || FInputStream || FCurrentItem < LCount)) {
        // The next part begins: its header, and its data stream if it has one.
        if (FInternalBuffer.empty() && !FInputStream && FCurrentItem < LCount) {
            const TIdFormDataField* LField = FFields.Items(FCurrentItem);
            AppendText(FInternalBuffer, LField->FormatHeader());
            bool LCanFree = false;
            FInputStream = LField->PrepareDataStream(LCanFree);
            FFreeInputStream = LCanFree;
            // An empty value has no stream to run out, so its CRLF is queued and the part counted
            // as done at once.
            if (!FInputStream) {
                AppendText(FInternalBuffer, KCRLF);
                ++FCurrentItem;
            }
        }
        if (!FInternalBuffer.empty()) {
            const int32_t N = std::min<int32_t>(ACount - LFilled, static_cast<int32_t>(FInternalBuffer.size()));
            std::memcpy(ABuffer + LFilled, FInternalBuffer.data(), static_cast<size_t>(N));
            FInternalBuffer.erase(FInternalBuffer.begin(), FInternalBuffer.begin() + N);
            LFilled += N;
            FPosition += N;
        }
        // The check for room matters: a read of 0 bytes would return 0 and be taken for the end of
        // the part.
        if (LFilled < ACount && FInternalBuffer.empty() && FInputStream) {
            const int64_t N = FInputStream->Read(ABuffer + LFilled, ACount - LFilled);
            if (N <= 0) {
                // The part's data has ended; a field's own stream is rewound
                // for the next full read.
                const bool LOwnStream = !FFreeInputStream;
                // Resets FFreeInputStream, which is why LOwnStream was taken first.
                ReleaseInputStream(true);
                if (LOwnStream) AppendText(FInternalBuffer, KCRLF);
                ++FCurrentItem;
            } else {
                LFilled += static_cast<int32_t>(N);
                FPosition += N;
            }
        }
        // Runs even when ABuffer is already full. Otherwise the next call would find nothing
        // pending, skip the loop and end the body without its closing line.
        if (FInternalBuffer.empty() && !FInputStream && FCurrentItem == LCount && LCount > 0) {
            AppendText(FInternalBuffer, "--" + FBoundary + "--" + KCRLF);
            ++FCurrentItem;
        }
    }
    return LFilled;
}

int64_t TIdMultiPartFormDataStream::Read(void* ABuffer, int64_t ACount) {
    if (ACount <= 0) return 0;
    // One call delivers at most INT32_MAX bytes; a caller wanting more has to read again.
    return Produce(static_cast<uint8_t*>(ABuffer), static_cast<int32_t>(std::min<int64_t>(ACount, INT32_MAX)));
}

int32_t TIdMultiPartFormDataStream::DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) {
    if (ACount <= 0) return 0;
    // The buffer only grows and is not cut back to the count returned, so the caller must go by
    // the result.
    if (VBuffer.size() < static_cast<size_t>(AOffset) + static_cast<size_t>(ACount))
        VBuffer.resize(static_cast<size_t>(AOffset) + static_cast<size_t>(ACount));
    return Produce(VBuffer.data() + AOffset, ACount);
}

int32_t TIdMultiPartFormDataStream::DoWriteBytes(const TIdBytes&, int32_t, int32_t) {
    throw EIdUnsupportedOperation();
}

void TIdMultiPartFormDataStream::DoSetSize(int64_t) { throw EIdUnsupportedOperation(); }

// Only a move to the very beginning changes anything. Other targets leave the reading place alone
// and return the current position.
int64_t TIdMultiPartFormDataStream::DoSeek(int64_t AOffset, TSeekOrigin AOrigin) {
    switch (AOrigin) {
        case soBeginning:
            if (AOffset != 0) return FPosition;
            // Read again from the start: the next read begins at the first
            // part.
            ReleaseInputStream(true);
            FInitialized = false;
            FInternalBuffer.clear();
            FPosition = 0;
            return 0;
        case soEnd:
            // Answers the usual question for the size by recomputing it from the fields, without
            // moving; the next read goes on where the last one stopped.
            return AOffset == 0 ? CalculateSize() : FPosition;
        case soCurrent:
            return FPosition;
    }
    return 0;
}

}  // namespace qzv
