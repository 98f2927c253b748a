/*
 * Turns reply lines from the wire into a code and text and back again, and checks which codes are
 * refused and how replies are found by their code. Two small helpers build string lists and turn
 * them into vectors, so that a case can compare a whole reply at once. Errors are compared by
 * their message, since callers may show it.
 */
#include "foundation/tcp/qzvIdReplyRFC.h"

#include <gtest/gtest.h>

#include <memory>

namespace qzv {
namespace {

std::unique_ptr<TStringList> Lines(std::initializer_list<String> ALines) {
    auto L = std::make_unique<TStringList>();
    for (const String& S : ALines) L->Add(S);
    return L;
}

std::vector<String> ToVector(TStrings* AList) {
    std::vector<String> L;
    for (int32_t I = 0; I < AList->Count(); ++I) L.push_back(AList->Strings(I));
    return L;
}

TEST(IdReplyRFC, MultiLineReplyReadsAndWritesBack) {
    TOwned<TIdReplyRFC> R(new TIdReplyRFC(nullptr));
    auto LWire = Lines({"220-Welcome", "220-to the server", "220 ready"});
    R->SetFormattedReply(*LWire);
    EXPECT_EQ(R->Code(), "220");
    EXPECT_EQ(R->NumericCode(), 220);
    EXPECT_EQ(ToVector(R->Text()), (std::vector<String>{"Welcome", "to the server", "ready"}));
    EXPECT_EQ(ToVector(R->FormattedReply()), (std::vector<String>{"220-Welcome", "220-to the server", "220 ready"}));
    EXPECT_EQ(R->DisplayName(), "220 Welcome");
}

TEST(IdReplyRFC, EndMarkerTable) {
    struct Case {
        const char* Line;
        bool End;
    };
    // The fourth character decides: a dash means that more lines follow, a space ends the reply. A
    // line too short to have a fourth character, even an empty one, ends it too, while "250x" does
    // not.
    for (Case C : {Case{"250-more", false}, Case{"250 last", true}, Case{"ab", true}, Case{"250", true},
                   Case{"250x", false}, Case{"", true}}) {
        EXPECT_EQ(TIdReplyRFC::IsEndMarker(C.Line), C.End) << C.Line;
    }
}

TEST(IdReplyRFC, CodesAndFormatting) {
    TOwned<TIdReplyRFC> R(new TIdReplyRFC(nullptr));
    for (const char* LBad : {"99", "1000", "abc", "-250"}) {
        try {
            R->SetCode(LBad);
            ADD_FAILURE() << LBad;
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), String("Reply Code is not valid: ") + LBad);
        }
    }
    R->SetCode("");
    // A line shorter than a code is taken as the code whole, so "ok" is refused with the same
    // message as a bad number.
    auto LTwoLetters = Lines({"ok"});
    try {
        R->SetFormattedReply(*LTwoLetters);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Reply Code is not valid: ok");
    }
    R->SetReply(250, "");
    // Without text the code stands alone, with no space after it.
    EXPECT_EQ(ToVector(R->FormattedReply()), (std::vector<String>{"250"}));
    R->SetReply(550, "no\r\nway");
    // The text is split at its line breaks; each line but the last gets a dash after the code.
    EXPECT_EQ(ToVector(R->FormattedReply()), (std::vector<String>{"550-no", "550 way"}));
    // An empty code is accepted, and the two lines of the 550 reply go with it: only the line
    // added next is written, without a prefix.
    R->SetCode("");
    R->Text()->Add("raw line");
    EXPECT_EQ(ToVector(R->FormattedReply()), (std::vector<String>{"raw line"}));
    EXPECT_TRUE(R->ReplyExists());
    R->Clear();
    EXPECT_FALSE(R->ReplyExists());
}

TEST(IdReplyRFC, RaisesItsErrorWithCodeAndText) {
    TOwned<TIdReplyRFC> R(new TIdReplyRFC(nullptr));
    R->SetReply(550, "denied\r\nreally");
    try {
        R->RaiseReplyError();
    } catch (const EIdReplyRFCError& E) {
        EXPECT_EQ(E.ErrorCode(), 550);
        // The message is the text as a list gives it, with a line break after the last line too.
        EXPECT_EQ(E.Message(), "denied\r\nreally\r\n");
    }
}

TEST(IdReplyRFC, AssignCopiesCodeAndTextIncludingAnEmptyReply) {
    TOwned<TIdReplyRFC> A(new TIdReplyRFC(nullptr));
    TOwned<TIdReplyRFC> B(new TIdReplyRFC(nullptr));
    A->SetReply(421, "bye");
    B->Assign(*A);
    EXPECT_EQ(B->Code(), "421");
    EXPECT_EQ(B->Text()->Text(), "bye\r\n");
    TOwned<TIdReplyRFC> LEmpty(new TIdReplyRFC(nullptr));
    // Assigning an empty reply must clear the 421, not leave it standing.
    B->Assign(*LEmpty);
    EXPECT_EQ(B->Code(), "");
}

TEST(IdReplies, DuplicateCodesAndTextLookup) {
    TIdReplies L(nullptr, TIdReplyClass::Of<TIdReplyRFC>());
    L.Add(250, "fine");
    try {
        L.Add(250, "again");
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Reply Code already exists: 250");
    }
    EXPECT_EQ(L.Count(), 1) << "no new item stays";
    EXPECT_EQ(L.Find("250"), L.GetItem(0));
    EXPECT_EQ(L.Find(""), nullptr);
    // The second argument is an item to leave out of the search, so the only match is not found.
    EXPECT_EQ(L.Find("250", L.GetItem(0)), nullptr);

    TIdReplies LTexts(nullptr, TIdReplyClass::Of<TIdReplyRFC>());
    LTexts.Add(500, "syntax error");
    // The second argument is the table from which UpdateText takes the text for a code.
    TOwned<TIdReplyRFC> R(new TIdReplyRFC(nullptr, &LTexts));
    R->SetCode("500");
    R->UpdateText();
    EXPECT_EQ(R->Text()->Text(), "syntax error\r\n");
}

}  // namespace
}  // namespace qzv
