/*
 * Guards the fixed tables of languages and cloud voices, whose positions are stored in settings
 * and whose texts are split into the codes the services receive. The tests fix the sizes, the
 * defaults and the positions used by the quick configurations, then check each entry's form.
 * LanguageCode, VoiceField and AmazonEngine, which do the splitting, are tested with good and
 * malformed items. An entry inserted in the middle would shift the later ones and make stored
 * numbers mean something else, so the sizes and positions fail first.
 */
#include "app/OpenAIChatBot_Lists.h"

#include <gtest/gtest.h>

#include <set>

#include "app/OpenAIChatBot_Commands.h"

namespace qzv {
namespace {

TEST(ChatBotLists, CountsAndDefaults) {
    // With 165 languages the valid positions run from 0 to 164. Changing a count also moves the
    // limit up to which a stored position is accepted.
    EXPECT_EQ(KLanguages.size(), 165u);
    EXPECT_EQ(KGoogleVoices.size(), 415u);
    EXPECT_EQ(KAmazonVoices.size(), 90u);
    EXPECT_STREQ(KLanguages[KDefaultLanguage], "en-English");
    EXPECT_STREQ(KGoogleVoices[KDefaultGoogleVoice], "en-US-Standard-A_en-US_MALE");
    EXPECT_STREQ(KAmazonVoices[KDefaultAmazonVoice], "Joanna_en-US_Female_Yes");
}

// Positions are the settings file's format: the ones the quick
// configurations select must name these entries.
TEST(ChatBotLists, TheQuickConfigurationsPositions) {
    struct TCase {
        const char* Language;
        const char* Google;
        const char* Amazon;
    };
    const TCase KCases[] = {
        {"en-English", "en-US-Neural2-C_en-US_FEMALE", "Joanna_en-US_Female_Yes"},
        {"de-German", "de-DE-Neural2-C_de-DE_FEMALE", "Vicki_de-DE_Female_Yes"},
        {"fr-French", "fr-FR-Neural2-B_fr-FR_MALE", "Mathieu_fr-FR_Male_No"},
        {"it-Italian", "it-IT-Neural2-A_it-IT_FEMALE", "Bianca_it-IT_Female_Yes"},
        {"es-Spanish", "es-ES-Neural2-B_es-ES_MALE", "Sergio_es-ES_Male_Yes"},
        {"nl-Dutch", "nl-NL-Wavenet-A_nl-NL_FEMALE", "Laura_nl-NL_Female_Yes"},
        {"pl-Polish", "pl-PL-Wavenet-A_pl-PL_FEMALE", "Ola_pl-PL_Female_Yes"},
    };
    // The loop indexes both tables with the same I, so unequal sizes have to end the test here.
    // Row 3, for example, is compared with KQuickConfigurations[3], the Italian one.
    ASSERT_EQ(KQuickConfigurations.size(), std::size(KCases));
    for (size_t I = 0; I < std::size(KCases); ++I) {
        const TOpenAIChatBotQuickConfiguration& C = KQuickConfigurations[I];
        EXPECT_STREQ(KLanguages[static_cast<size_t>(C.Language)], KCases[I].Language) << C.Entry;
        EXPECT_STREQ(KGoogleVoices[static_cast<size_t>(C.GoogleVoice)], KCases[I].Google) << C.Entry;
        EXPECT_STREQ(KAmazonVoices[static_cast<size_t>(C.AmazonVoice)], KCases[I].Amazon) << C.Entry;
    }
}

// Entries whose text sent a wrong code or voice id, corrected in place.
TEST(ChatBotLists, CorrectedEntriesKeepTheirPositions) {
    EXPECT_STREQ(KLanguages[47], "gd-Gaelic");
    EXPECT_STREQ(KLanguages[61], "ho-Hiri Motu");
    // The code is the part before the hyphen, so the space in "ho-Hiri Motu" does no harm.
    EXPECT_EQ(LanguageCode(KLanguages[47]), "gd");
    EXPECT_EQ(LanguageCode(KLanguages[61]), "ho");
    EXPECT_STREQ(KGoogleVoices[49], "en-AU-News-F_en-AU_FEMALE");
    EXPECT_STREQ(KGoogleVoices[400], "tr-TR-Wavenet-A_tr-TR_FEMALE");
    EXPECT_STREQ(KAmazonVoices[36], "Lea_fr-FR_Female_Yes");
    EXPECT_STREQ(KAmazonVoices[38], "Remi_fr-FR_Male_Yes");
    EXPECT_STREQ(KAmazonVoices[81], "Andres_es-MX_Male_Yes");
    // Neighbours, so nothing moved.
    EXPECT_STREQ(KLanguages[46], "ff-Fulah");
    EXPECT_STREQ(KLanguages[48], "gl-Galician");
    EXPECT_STREQ(KGoogleVoices[399], "tr-TR-Standard-E_tr-TR_MALE");
    EXPECT_STREQ(KAmazonVoices[82], "Lupe_es-US_Female_Yes");
}

// Every entry splits as its list says: a two-letter code, three Google
// fields with the voice's language as its second and an upper-case gender,
// four Amazon fields ending in Yes or No; Amazon voice ids are ASCII.
TEST(ChatBotLists, EveryEntryHasItsFields) {
    std::set<std::string> LCodes;
    for (const char* L : KLanguages) {
        const String E = L;
        EXPECT_EQ(E[2], '-') << E;
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(E[0])) && std::islower(static_cast<unsigned char>(E[1])))
            << E;
        // The insertion reports false for a code already in the set, so two languages sharing one
        // code fail here.
        EXPECT_TRUE(LCodes.insert(LanguageCode(E)).second) << E;
    }
    for (const char* G : KGoogleVoices) {
        const String E = G;
        // The added hyphen makes the match end at a field boundary: "en-US-Standard-A" has to
        // start with "en-US-", not merely with "en-US".
        EXPECT_TRUE(VoiceField(E, 0).starts_with(VoiceField(E, 1) + "-")) << E;
        EXPECT_TRUE(VoiceField(E, 2) == "MALE" || VoiceField(E, 2) == "FEMALE") << E;
        // Asking for a field past the third must give an empty text; a stray extra underscore with
        // text behind it would show up here.
        EXPECT_EQ(VoiceField(E, 3), "") << E;
        EXPECT_NE(VoiceField(E, 0).back(), '-') << E;
    }
    for (const char* A : KAmazonVoices) {
        const String E = A;
        // An accented letter is several bytes in UTF-8, none of them alphabetic in the default C
        // locale, so a voice id spelled with its accent fails.
        for (char C : VoiceField(E, 0)) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(C))) << E;
        EXPECT_TRUE(VoiceField(E, 2) == "Male" || VoiceField(E, 2) == "Female") << E;
        EXPECT_TRUE(VoiceField(E, 3) == "Yes" || VoiceField(E, 3) == "No") << E;
    }
}

TEST(ChatBotLists, FieldSplitters) {
    struct TCase {
        String Item;
        int32_t Field;
        String Expected;
    };
    // Two underscores in a row enclose an empty field and are not merged: "a__c" has "" as field 1
    // and "c" as field 2. A field that does not exist also reads as empty, so callers cannot tell
    // the two cases apart.
    const TCase KCases[] = {
        {"en-US-Standard-A_en-US_MALE", 0, "en-US-Standard-A"},
        {"en-US-Standard-A_en-US_MALE", 1, "en-US"},
        {"en-US-Standard-A_en-US_MALE", 2, "MALE"},
        {"en-US-Standard-A_en-US_MALE", 3, ""},
        {"Joanna_en-US_Female_Yes", 3, "Yes"},
        {"", 0, ""},
        {"", 2, ""},
        {"NoFields", 0, "NoFields"},
        {"NoFields", 1, ""},
        {"a__c", 1, ""},
        {"a__c", 2, "c"},
    };
    for (const TCase& C : KCases) EXPECT_EQ(VoiceField(C.Item, C.Field), C.Expected) << C.Item << " " << C.Field;
    // The engine follows from field 3: Yes in either case gives neural, and anything else, a
    // missing field included, gives standard.
    EXPECT_EQ(AmazonEngine("Joanna_en-US_Female_Yes"), "neural");
    EXPECT_EQ(AmazonEngine("Joanna_en-US_Female_yes"), "neural");
    EXPECT_EQ(AmazonEngine("Mathieu_fr-FR_Male_No"), "standard");
    EXPECT_EQ(AmazonEngine("Joanna"), "standard");
    EXPECT_EQ(AmazonEngine(""), "standard");
    EXPECT_EQ(LanguageCode("en-English"), "en");
    EXPECT_EQ(LanguageCode(""), "");
}

}  // namespace
}  // namespace qzv
