// The network library's byte-to-text coders: the abstract encoder and
// decoder components and their forms for texts, byte arrays, streams and
// string lists.
//
// The class forms use a coder of the class they are called on; each
// concrete coder declares them with QZV_ENCODER_CLASS_FORMS or
// QZV_DECODER_CLASS_FORMS. Coders keep nothing between calls but their
// tables, so each thread keeps one coder per class for these forms instead
// of making and freeing one per call.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

#include "foundation/core/qzvIdBaseComponent.h"

namespace qzv {

// What a coder reads: ALimit bytes (negative: all) from the stream's
// position, or fewer when the stream ends first.
TIdBytes ReadCoderInput(TStream* AStream, int64_t ALimit = -1);

// The calling thread's coder of class T for the class forms.
template <class T>
T& ClassFormCoder() {
    thread_local T LCoder;
    return LCoder;
}

class TIdEncoder : public TIdBaseComponent {
public:
    explicit TIdEncoder(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // The text forms convert the text with AByteEncoding, the shared 8-bit
    // encoding when none is given.
    String Encode(const String& AIn, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Encode(const String& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Encode(const String& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // ABytes -1: from the stream's position to its end.
    String Encode(TStream* ASrcStream, int32_t ABytes = -1);
    // Clears the list first; one line per line break of the output.
    void Encode(TStream* ASrcStream, TStrings* ADestStrings, int32_t ABytes = -1);
    virtual void Encode(TStream* ASrcStream, TStream* ADestStream, int32_t ABytes = -1) = 0;

protected:
    // The text of encoding bytes already in memory; the base goes through
    // the stream form.
    virtual String EncodeMemory(const uint8_t* AData, size_t ALength);

    template <class T>
    static String ClassEncodeString(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
        T& LCoder = ClassFormCoder<T>();
        return LCoder.Encode(AIn, AByteEncoding);
    }
    template <class T>
    static void ClassEncodeString(const String& AIn, TStrings* ADestStrings, const IIdTextEncodingPtr& AByteEncoding) {
        T& LCoder = ClassFormCoder<T>();
        LCoder.Encode(AIn, ADestStrings, AByteEncoding);
    }
    template <class T>
    static void ClassEncodeString(const String& AIn, TStream* ADestStream, const IIdTextEncodingPtr& AByteEncoding) {
        T& LCoder = ClassFormCoder<T>();
        LCoder.Encode(AIn, ADestStream, AByteEncoding);
    }
    template <class T>
    static String ClassEncodeBytes(const TIdBytes& ABytes) {
        if (ABytes.empty()) return String();
        T& LCoder = ClassFormCoder<T>();
        return static_cast<TIdEncoder&>(LCoder).EncodeMemory(ABytes.data(), ABytes.size());
    }
    template <class T, class D>
    static void ClassEncodeBytes(const TIdBytes& ABytes, D* ADest) {
        if (ABytes.empty()) return;
        TBytesStream LStream(ABytes);
        T& LCoder = ClassFormCoder<T>();
        LCoder.Encode(&LStream, ADest, -1);
    }
    template <class T>
    static String ClassEncodeStream(TStream* ASrcStream, int32_t ABytes) {
        if (!ASrcStream) return String();
        T& LCoder = ClassFormCoder<T>();
        return LCoder.Encode(ASrcStream, ABytes);
    }
    template <class T, class D>
    static void ClassEncodeStream(TStream* ASrcStream, D* ADest, int32_t ABytes) {
        if (!ASrcStream) return;
        T& LCoder = ClassFormCoder<T>();
        LCoder.Encode(ASrcStream, ADest, ABytes);
    }
};

// Declares the class forms of an encoder inside its class.
#define QZV_ENCODER_CLASS_FORMS(T)                                                                          \
    static ::qzv::String EncodeString(const ::qzv::String& AIn,                                             \
                                      const ::qzv::IIdTextEncodingPtr& AByteEncoding = nullptr) {            \
        return ClassEncodeString<T>(AIn, AByteEncoding);                                                    \
    }                                                                                                       \
    static void EncodeString(const ::qzv::String& AIn, ::qzv::TStrings* ADestStrings,                       \
                             const ::qzv::IIdTextEncodingPtr& AByteEncoding = nullptr) {                     \
        ClassEncodeString<T>(AIn, ADestStrings, AByteEncoding);                                             \
    }                                                                                                       \
    static void EncodeString(const ::qzv::String& AIn, ::qzv::TStream* ADestStream,                         \
                             const ::qzv::IIdTextEncodingPtr& AByteEncoding = nullptr) {                     \
        ClassEncodeString<T>(AIn, ADestStream, AByteEncoding);                                              \
    }                                                                                                       \
    /* An empty array gives an empty text, or leaves the destination alone. */                              \
    static ::qzv::String EncodeBytes(const ::qzv::TIdBytes& ABytes) { return ClassEncodeBytes<T>(ABytes); } \
    static void EncodeBytes(const ::qzv::TIdBytes& ABytes, ::qzv::TStrings* ADestStrings) {                 \
        ClassEncodeBytes<T>(ABytes, ADestStrings);                                                          \
    }                                                                                                       \
    static void EncodeBytes(const ::qzv::TIdBytes& ABytes, ::qzv::TStream* ADestStream) {                   \
        ClassEncodeBytes<T>(ABytes, ADestStream);                                                           \
    }                                                                                                       \
    /* A missing source gives an empty text, or does nothing. */                                            \
    static ::qzv::String EncodeStream(::qzv::TStream* ASrcStream, int32_t ABytes = -1) {                    \
        return ClassEncodeStream<T>(ASrcStream, ABytes);                                                    \
    }                                                                                                       \
    static void EncodeStream(::qzv::TStream* ASrcStream, ::qzv::TStrings* ADestStrings, int32_t ABytes = -1) { \
        ClassEncodeStream<T>(ASrcStream, ADestStrings, ABytes);                                             \
    }                                                                                                       \
    static void EncodeStream(::qzv::TStream* ASrcStream, ::qzv::TStream* ADestStream, int32_t ABytes = -1) { \
        ClassEncodeStream<T>(ASrcStream, ADestStream, ABytes);                                              \
    }

class TIdDecoder : public TIdBaseComponent {
public:
    explicit TIdDecoder(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // Decoded bytes go to ADestStream (not owned) until DecodeEnd; without a
    // destination they are dropped.
    virtual void DecodeBegin(TStream* ADestStream) { FStream = ADestStream; }
    virtual void DecodeEnd() { FStream = nullptr; }
    // ABytes -1: from the stream's position to its end.
    virtual void Decode(TStream* ASrcStream, int32_t ABytes = -1) = 0;
    // Each character below 256 is one byte of input (the 8-bit encoding).
    void Decode(const String& AIn);

protected:
    // The bytes of decoding a text; the base goes through the stream forms.
    virtual TIdBytes DecodeText(const String& AIn);

    template <class T>
    static void ClassDecodeStream(const String& AIn, TStream* ADestStream) {
        T& LCoder = ClassFormCoder<T>();
        LCoder.DecodeBegin(ADestStream);
        try {
            LCoder.Decode(AIn);
        } catch (...) {
            LCoder.DecodeEnd();
            throw;
        }
        LCoder.DecodeEnd();
    }
    template <class T>
    static TIdBytes ClassDecodeBytes(const String& AIn) {
        T& LCoder = ClassFormCoder<T>();
        return static_cast<TIdDecoder&>(LCoder).DecodeText(AIn);
    }
    template <class T>
    static String ClassDecodeString(const String& AIn, const IIdTextEncodingPtr& AByteEncoding) {
        T& LCoder = ClassFormCoder<T>();
        TIdBytes LBytes = static_cast<TIdDecoder&>(LCoder).DecodeText(AIn);
        IIdTextEncodingPtr LEncoding = AByteEncoding;
        EnsureTextEncoding(LEncoding, enc8Bit);
        return LEncoding->GetString(LBytes);
    }

    TStream* FStream = nullptr;
};

// Declares the class forms of a decoder inside its class.
#define QZV_DECODER_CLASS_FORMS(T)                                                                          \
    static void DecodeStream(const ::qzv::String& AIn, ::qzv::TStream* ADestStream) {                       \
        ClassDecodeStream<T>(AIn, ADestStream);                                                             \
    }                                                                                                       \
    static ::qzv::TIdBytes DecodeBytes(const ::qzv::String& AIn) { return ClassDecodeBytes<T>(AIn); }       \
    /* The bytes read as text with AByteEncoding (8-bit when none). */                                      \
    static ::qzv::String DecodeString(const ::qzv::String& AIn,                                             \
                                      const ::qzv::IIdTextEncodingPtr& AByteEncoding = nullptr) {            \
        return ClassDecodeString<T>(AIn, AByteEncoding);                                                    \
    }

}  // namespace qzv
