// Replies of line-based protocols: a code with text lines. The wire format
// (how a reply becomes lines and back) is a subclass's; the TCP connection
// keeps its last reply and a server's greeting in objects of its reply
// class.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* RSReplyInvalidCode = "Reply Code is not valid: %s";
inline constexpr const char* RSReplyCodeAlreadyExists = "Reply Code already exists: %s";

QZV_DECLARE_EXCEPTION(EIdReplyError, EIdException);

class TIdReply;
class TIdReplies;

// A class reference to a reply class: its constructor and its end-marker
// test.
struct TIdReplyClass {
    std::function<TIdReply*(TCollection* ACollection, TIdReplies* AReplyTexts)> Create;
    std::function<bool(const String& ALine)> IsEndMarker;

    template <class T>
    static TIdReplyClass Of() {
        return {[](TCollection* ACollection, TIdReplies* AReplyTexts) -> TIdReply* {
                    return new T(ACollection, AReplyTexts);
                },
                [](const String& ALine) { return T::IsEndMarker(ALine); }};
    }
};

class TIdReply : public TCollectionItem {
public:
    // The second form also remembers the collection that UpdateText takes
    // missing texts from.
    explicit TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts = nullptr);
    ~TIdReply() override;

    const String& Code() const { return FCode; }
    // Nothing for the same code; raises EIdException "Reply Code is not
    // valid: %s" or, when another reply of the collection has it, "Reply
    // Code already exists: %s"; otherwise clears the reply and stores it.
    void SetCode(const String& AValue);
    // The code as a number, 0 when it is not one.
    int32_t NumericCode() const;
    void SetNumericCode(int32_t AValue);
    TStrings* Text() const { return FText.get(); }
    void SetText(const TStrings& AValue) { FText->Assign(AValue); }
    TIdReplies* ReplyTexts() const { return FReplyTexts; }

    // The reply as wire lines (empty here).
    virtual TStrings* FormattedReply();
    // Reads the reply from its wire lines.
    virtual void SetFormattedReply(const TStrings& AValue) = 0;
    virtual void Clear();
    virtual bool ReplyCodeIsValid(const String&) { return true; }
    virtual bool ReplyExists() { return !FCode.empty(); }
    [[noreturn]] virtual void RaiseReplyError() = 0;
    void SetReply(int32_t ACode, const String& AText);
    virtual void SetReply(const String& ACode, const String& AText);
    void UpdateText();
    // Whether a line ends a reply (never here).
    static bool IsEndMarker(const String&) { return false; }

    String DisplayName() const override;

protected:
    void AssignTo(TPersistent& Dest) const override;
    // Clears and returns the list behind FormattedReply.
    TStrings* FormattedReplyStrings();

    String FCode;
    TOwned<TStringList> FText;

private:
    TOwned<TStringList> FFormattedReply;
    TIdReplies* FReplyTexts = nullptr;
};

class TIdReplies : public TOwnedCollection {
public:
    TIdReplies(TPersistent* AOwner, const TIdReplyClass& AReplyClass);

    TIdReply* Add();
    // A new reply with SetReply; when that raises, the item is freed again.
    TIdReply* Add(int32_t ACode, const String& AText);
    TIdReply* Add(const String& ACode, const String& AText);
    // The first reply with exactly ACode that is not AIgnore; nullptr for an
    // empty code or none.
    virtual TIdReply* Find(const String& ACode, const TIdReply* AIgnore = nullptr) const;
    // A reply without text takes the text of another with its code.
    virtual void UpdateText(TIdReply* AReply);
    TIdReply* GetItem(int32_t AIndex) const { return static_cast<TIdReply*>(Items(AIndex)); }
    void SetItem(int32_t AIndex, const TIdReply& AValue) { SetItems(AIndex, AValue); }
    const TIdReplyClass& ReplyClass() const { return FReplyClass; }

private:
    TIdReplyClass FReplyClass;
};

}  // namespace qzv
