/*
 * Finds a voice command in a transcript and gives the ready-made configuration that belongs to a
 * language command. FindVoiceCommand folds the transcript once, then tries the rules in table
 * order and returns the first whose word stands alone in the text. QuickConfigurationOf turns that
 * command into an index into KQuickConfigurations, so the order of that table and the switch must
 * change together. Nothing is kept between calls.
 */
#include "app/OpenAIChatBot_Commands.h"

#include <QLocale>
#include <QString>

namespace qzv {

const std::array<TOpenAIChatBotQuickConfiguration, 7> KQuickConfigurations = {{
    {"English", 38, 90, 23, "Now you are my assistant and your name is Joanna."},
    {"German", 51, 163, 43, "Jetzt bist du meine Assistentin und dein Name ist Vicki."},
    {"French", 45, 147, 37, "Maintenant tu es mon assistant et ton nom est Mathieu.."},
    {"Italian", 70, 215, 52, "Ora sei la mia assistente e ti chiami Bianca."},
    {"Spanish", 132, 348, 79, "Ahora eres mi asistente y tu nombre es Sergio."},
    {"Dutch", 36, 39, 7, "Nu ben je mijn assistent en je naam is Laura."},
    {"Polish", 112, 302, 66, "Teraz jesteś moją asystentką i masz na imię Ola."},
}};

namespace {

struct TRule {
    TOpenAIChatBotVoiceCommand Command;
    std::array<const char*, 3> Words;
};

// The order decides when several words occur: "stop english" gives vcEnglish. Accents count in the
// comparison, hence both "inglés" and "ingles". Unused places are null and are skipped.
constexpr TRule KRules[] = {
    {vcEnglish, {"inglés", "ingles", "english"}},
    {vcItalian, {"italian", "italiano", nullptr}},
    {vcSpanish, {"spanish", "español", nullptr}},
    {vcStop, {"stop", nullptr, nullptr}},
    {vcExit, {"exit", nullptr, nullptr}},
};

// How a transcript and a word are compared: composed the same way, in
// upper case by the user's locale.
QString Comparable(const String& AText) {
    // Composing first makes an "e" followed by a combining acute equal to a single "é"; otherwise
    // the same word could differ in its code units.
    return QLocale().toUpper(QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()))
                                 .normalized(QString::NormalizationForm_C));
}

// A letter, digit or mark: part of a word (a mark belongs to the letter
// before it).
bool IsWordCharacter(char32_t C) { return QChar::isLetter(C) || QChar::isDigit(C) || QChar::isMark(C); }

// The code point that ends before AIndex (0 at the start).
char32_t CodePointBefore(const QString& AText, qsizetype AIndex) {
    if (AIndex <= 0) return 0;
    const QChar L = AText.at(AIndex - 1);
    // A surrogate pair is joined so that a letter outside the basic plane is recognised as one. A
    // lone surrogate is returned as it is and counts as no word character.
    if (L.isLowSurrogate() && AIndex >= 2 && AText.at(AIndex - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(AText.at(AIndex - 2), L);
    return L.unicode();
}

// The code point that starts at AIndex (0 at the end).
char32_t CodePointAt(const QString& AText, qsizetype AIndex) {
    if (AIndex >= AText.size()) return 0;
    const QChar H = AText.at(AIndex);
    if (H.isHighSurrogate() && AIndex + 1 < AText.size() && AText.at(AIndex + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(H, AText.at(AIndex + 1));
    return H.unicode();
}

bool HoldsWord(const QString& AText, const QString& AWord) {
    // An empty word would be found at every position, so it is ruled out first.
    if (AWord.isEmpty()) return false;
    // A hit inside a longer word does not end the search. In "nonstop stop" the hit at 3 follows
    // an "n" and is rejected, and the one at 8 counts.
    for (qsizetype P = AText.indexOf(AWord); P >= 0; P = AText.indexOf(AWord, P + 1)) {
        if (!IsWordCharacter(CodePointBefore(AText, P)) && !IsWordCharacter(CodePointAt(AText, P + AWord.size())))
            return true;
    }
    return false;
}

}  // namespace

bool ContainsWord(const String& AText, const String& AWord) { return HoldsWord(Comparable(AText), Comparable(AWord)); }

TOpenAIChatBotVoiceCommand FindVoiceCommand(const String& AText) {
    const QString LText = Comparable(AText);
    for (const TRule& R : KRules)
        for (const char* W : R.Words)
            if (W && HoldsWord(LText, Comparable(W))) return R.Command;
    return vcNone;
}

int32_t QuickConfigurationOf(TOpenAIChatBotVoiceCommand ACommand) {
    switch (ACommand) {
        case vcEnglish: return 0;
        case vcItalian: return 3;
        case vcSpanish: return 4;
        // Stop, exit and no command have no configuration; a caller must test for -1 before
        // indexing the table.
        default: return -1;
    }
}

}  // namespace qzv
