/*
 * Pins down how a transcript turns into a command: a whole word found anywhere in the text, in
 * either case and with or without its accent, decides it. FindVoiceCommand gives the command,
 * QuickConfigurationOf turns a language command into a position in KQuickConfigurations, and
 * ContainsWord is the word test, also checked by itself.
 */
#include "app/OpenAIChatBot_Commands.h"

#include <gtest/gtest.h>

#include <QLocale>

namespace qzv {
namespace {

TEST(ChatBotVoiceCommands, TranscriptToCommand) {
    struct TCase {
        const char* Text;
        TOpenAIChatBotVoiceCommand Command;
    };
    // Letters and digits next to a word join it, so "exit2" gives no command; hyphens, punctuation
    // and underscores separate, so "stop_watch" counts as stop.
    const TCase KCases[] = {
        {"", vcNone},
        {"What is the weather like?", vcNone},
        {"english", vcEnglish},
        {"Please answer in English from now on.", vcEnglish},
        {"Habla en inglés, por favor.", vcEnglish},
        {"INGLÉS", vcEnglish},
        {"ingles", vcEnglish},
        {"italiano", vcItalian},
        {"Let's speak Italian.", vcItalian},
        {"Quiero hablar en español.", vcSpanish},
        {"¡ESPAÑOL!", vcSpanish},
        {"spanish", vcSpanish},
        {"Stop.", vcStop},
        {"please STOP now", vcStop},
        {"stop-it", vcStop},
        {"exit", vcExit},
        {"Exit!", vcExit},
        // The rules' order decides: a language before stop, stop before exit.
        {"stop and speak english", vcEnglish},
        {"exit, stop", vcStop},
        // Inside longer words nothing acts.
        {"The program exited normally.", vcNone},
        {"Fue un éxito, muy exitoso.", vcNone},
        {"We flew nonstop to Rome.", vcNone},
        {"Start the stopwatch.", vcNone},
        {"An Englishman in New York.", vcNone},
        {"Los italianos hablan.", vcNone},
        {"españoles", vcNone},
        {"exit2", vcNone},
        {"stop_watch", vcStop},
        // Letters of other scripts are letters too.
        {"стопexit", vcNone},
        {"exitñ", vcNone},
        {"españolñ", vcNone},
        // A decomposed accent is the same letter.
        {"Habla en ingle\xCC\x81s.", vcEnglish},
        {"espan\xCC\x83ol", vcSpanish},
        // A combining mark after the word belongs to its last letter.
        {"stop\xCC\x81", vcNone},
    };
    for (const TCase& C : KCases) EXPECT_EQ(FindVoiceCommand(C.Text), C.Command) << C.Text;
}

TEST(ChatBotVoiceCommands, UpperCaseByTheUsersLocale) {
    const QLocale LSaved;
    // Turkish upper-cases i to a dotted İ, so "exit" would become "EXİT" and miss a comparison
    // with "EXIT". The default locale is shared by the whole process and is put back at the end.
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    EXPECT_EQ(FindVoiceCommand("exit"), vcExit);
    EXPECT_EQ(FindVoiceCommand("parla italiano"), vcItalian);
    EXPECT_EQ(FindVoiceCommand("english"), vcEnglish);
    QLocale::setDefault(LSaved);
}

TEST(ChatBotVoiceCommands, LanguagesSelectTheirQuickConfiguration) {
    EXPECT_EQ(QuickConfigurationOf(vcEnglish), 0);
    EXPECT_EQ(QuickConfigurationOf(vcItalian), 3);
    EXPECT_EQ(QuickConfigurationOf(vcSpanish), 4);
    // Commands that choose no language give -1, which must not be used as an index.
    EXPECT_EQ(QuickConfigurationOf(vcStop), -1);
    EXPECT_EQ(QuickConfigurationOf(vcExit), -1);
    EXPECT_EQ(QuickConfigurationOf(vcNone), -1);
    EXPECT_STREQ(KQuickConfigurations[3].Entry, "Italian");
    EXPECT_STREQ(KQuickConfigurations[4].Prompt, "Ahora eres mi asistente y tu nombre es Sergio.");
}

TEST(ChatBotVoiceCommands, WholeWords) {
    EXPECT_TRUE(ContainsWord("a b c", "b"));
    EXPECT_FALSE(ContainsWord("abc", "b"));
    // The first hit lies inside "abc" and is rejected; the search has to go on to the separate b.
    EXPECT_TRUE(ContainsWord("abc b", "b"));
    EXPECT_FALSE(ContainsWord("b", ""));
    // A letter outside the basic plane next to the word.
    EXPECT_FALSE(ContainsWord("\xF0\x90\x90\x80stop", "stop"));
    // These neighbours take four bytes each but are not letters, so they separate words as a space
    // would.
    EXPECT_TRUE(ContainsWord("\xF0\x9F\x98\x80stop\xF0\x9F\x98\x80", "stop"));
}

}  // namespace
}  // namespace qzv
