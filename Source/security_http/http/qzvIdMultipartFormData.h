// A multipart/form-data request body (RFC 7578) made from form fields and
// files as the reader asks for bytes: part headers are generated on the
// fly, file data is copied straight from its stream, and the total size is
// measured without producing the body.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

inline constexpr const char* RSMFDInvalidObjectType =
    "Unsupported object type. You can assign only one of the following types or their descendants: TStrings, "
    "TStream.";
inline constexpr const char* RSMFDUnsupportedOperation = "Unsupported operation.";
inline constexpr const char* RSMFDInvalidTransfer =
    "Unsupported transfer type. You can assign only an empty string or one of the following values: 7bit, 8bit, "
    "binary, quoted-printable, base64.";
inline constexpr const char* RSMFDInvalidEncoding = "Unsupported encoding. You can assign only one of the following "
                                                    "values: Q, B, 8.";
inline constexpr const char* RSMFDInvalidFieldName = "Invalid character in form field name";

QZV_DECLARE_EXCEPTION_MSG(EIdInvalidObjectType, EIdException, RSMFDInvalidObjectType);
QZV_DECLARE_EXCEPTION_MSG(EIdUnsupportedOperation, EIdException, RSMFDUnsupportedOperation);
QZV_DECLARE_EXCEPTION_MSG(EIdUnsupportedTransfer, EIdException, RSMFDInvalidTransfer);
QZV_DECLARE_EXCEPTION_MSG(EIdUnsupportedEncoding, EIdException, RSMFDInvalidEncoding);

class TIdMultiPartFormDataStream;

// One part: a text value or a data stream.
class TIdFormDataField : public TCollectionItem {
public:
    // The header encoding follows the system's default charset: 'Q' and
    // "ISO-8859-1" for that charset, 'B' and "UTF-8" for the Unicode entry,
    // 'B' and the charset's name for any other.
    explicit TIdFormDataField(TCollection* ACollection);
    ~TIdFormDataField() override;
    // Frees an owned stream.
    void BeforeDestruction() override;

    // The bytes this part adds to the body.
    int64_t FieldSize();

    // A CR, LF or NUL raises EIdException "Invalid character in form field
    // name" (it would start a header line of its own).
    const String& FieldName() const { return FFieldName; }
    void SetFieldName(const String& AValue);
    // Keeps only the name part of a path; raises as SetFieldName.
    const String& FileName() const { return FFileName; }
    void SetFileName(const String& AValue);
    // Raises EIdInvalidObjectType on a stream field. Setting drops (and
    // frees, when owned) a stream.
    String FieldValue() const;
    void SetFieldValue(const String& AValue);
    // Raises EIdInvalidObjectType on a text field, and for a null stream
    // when set. Setting frees an owned stream, clears the value and takes
    // the new stream as not owned.
    TStream* FieldStream() const;
    void SetFieldStream(TStream* AValue);
    // An empty value becomes "application/octet-stream", or the MIME type of
    // FileName when there is one. A "charset" parameter moves to Charset;
    // without one a "text" type with an empty Charset gets "us-ascii".
    const String& ContentType() const { return FContentType; }
    void SetContentType(const String& AValue);
    const String& Charset() const { return FCharset; }
    void SetCharset(const String& AValue) { FCharset = AValue; }
    // "", "7bit", "8bit", "binary", "quoted-printable" or "base64" (case
    // ignored); anything else raises EIdUnsupportedTransfer. Text sent with
    // "" goes out in Charset's encoding, UTF-8 when Charset is empty.
    const String& ContentTransfer() const { return FContentTransfer; }
    void SetContentTransfer(const String& AValue);
    const String& HeaderCharSet() const { return FHeaderCharSet; }
    void SetHeaderCharSet(const String& AValue) { FHeaderCharSet = AValue; }
    // 'Q', 'B' or '8': how FieldName and FileName are written in the part
    // header; anything else raises EIdUnsupportedEncoding.
    char HeaderEncoding() const { return FHeaderEncoding; }
    void SetHeaderEncoding(char AValue);

    // The part header, from the boundary line to the empty line.
    String FormatHeader() const;

protected:
    // The data to copy after the header, and in VCanFree whether it was made
    // for this read (and must be freed after it); nullptr for an empty text.
    TStream* PrepareDataStream(bool& VCanFree) const;

private:
    friend class TIdMultiPartFormDataStream;
    TIdMultiPartFormDataStream* Owner() const;
    bool IsStreamField() const { return FFieldStream != nullptr; }
    // The bytes of a text value in the transfer encoding's character set.
    TIdBytes ValueBytes() const;
    void FreeOwnedStream();

    String FFieldName;
    String FFileName;
    String FFieldValue;
    TStream* FFieldStream = nullptr;
    bool FCanFreeFieldStream = false;
    String FContentType;
    String FCharset;
    String FContentTransfer;
    String FHeaderCharSet;
    char FHeaderEncoding = 'B';
};

class TIdFormDataFields : public TCollection {
public:
    explicit TIdFormDataFields(TIdMultiPartFormDataStream* AMPStream);

    TIdMultiPartFormDataStream* MultipartFormDataStream() const { return FParentStream; }
    TIdFormDataField* Add() { return static_cast<TIdFormDataField*>(TCollection::Add()); }
    // Raise EListError for a bad index.
    TIdFormDataField* Items(int32_t AIndex) const { return static_cast<TIdFormDataField*>(TCollection::Items(AIndex)); }

private:
    TIdMultiPartFormDataStream* FParentStream;
};

// A read-only stream. Seek(0, soBeginning) rewinds it for another full read
// (after a redirect), Seek(0, soEnd) gives the total size; writing and
// resizing raise EIdUnsupportedOperation. One thread at a time.
class TIdMultiPartFormDataStream : public TIdBaseStream {
public:
    TIdMultiPartFormDataStream();
    ~TIdMultiPartFormDataStream() override;
    void BeforeDestruction() override;

    // Produces the body straight into ABuffer.
    int64_t Read(void* ABuffer, int64_t ACount) override;
    using TIdBaseStream::Read;

    // Eight hyphens and the local time as "mmddyyhhnnsszzz".
    static String MakeBoundary();

    // A text field with the content type given (through SetContentType) or
    // "text/plain", and no transfer encoding.
    TIdFormDataField* AddFormField(const String& AFieldName, const String& AFieldValue,
                                   const String& ACharset = String(), const String& AContentType = String(),
                                   const String& AFileName = String());
    // A field of the caller's stream (not owned) with the content type given
    // or that of the file name, transfer encoding "binary". A null stream
    // raises EIdInvalidObjectType.
    TIdFormDataField* AddFormField(const String& AFieldName, const String& AContentType, const String& ACharset,
                                   TStream* AFieldValue, const String& AFileName = String());
    // AddFormField for a TStream; any other object raises
    // EIdInvalidObjectType.
    TIdFormDataField* AddObject(const String& AFieldName, const String& AContentType, const String& ACharset,
                                TObject* AFileData, const String& AFileName = String());
    // A field that owns the file, opened read-only with writes by others
    // denied (the open error passes on), transfer encoding "binary".
    TIdFormDataField* AddFile(const String& AFieldName, const String& AFileName,
                              const String& AContentType = String());
    // Empties the fields (freeing owned streams) and starts over; the
    // boundary stays.
    void Clear();
    // 0 without fields; otherwise every FieldSize plus the closing boundary.
    int64_t CalculateSize();

    const String& Boundary() const { return FBoundary; }
    // "multipart/form-data; boundary=" and the boundary.
    const String& RequestContentType() const { return FRequestContentType; }
    TIdFormDataFields& Fields() { return FFields; }

protected:
    int32_t DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) override;
    int32_t DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) override;
    int64_t DoSeek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void DoSetSize(int64_t ANewSize) override;

private:
    int32_t Produce(uint8_t* ABuffer, int32_t ACount);
    // Drops the part stream being read: frees it when made for the read,
    // else (with ARewindFieldStream) puts the field's stream back at 0.
    void ReleaseInputStream(bool ARewindFieldStream);
    // A new field: names, data through ASetData, the content type given
    // (else "text/plain" for text, the file name's type for a stream),
    // charset and transfer encoding; freed again when a step raises.
    template <class F>
    TIdFormDataField* NewField(const String& AFieldName, const String& AFileName, F&& ASetData,
                               const String& AContentType, const String& ACharset, const String& ATransfer);

    TStream* FInputStream = nullptr;
    bool FFreeInputStream = false;
    String FBoundary;
    String FRequestContentType;
    int32_t FCurrentItem = 0;
    bool FInitialized = false;
    TIdBytes FInternalBuffer;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    TIdFormDataFields FFields{this};
};

}  // namespace qzv
