// Protocol text routines: Internet dates, header folding, media types,
// host names, path joining and the HTML meta-header scanner.
#include "foundation/text/qzvIdGlobalProtocols.h"

#include <bit>
#include <iterator>
#include <string_view>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"

namespace qzv {

namespace {

//--- Tables ----------------------------------------------------------------------

constexpr const char* GDayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Month names, one row per language form, January to December; "" is no
// name. Rows are searched in order.
constexpr const char* GMonthNames[15][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"JANUARY", "FEBRUARY", "MARCH", "APRIL", "", "JUNE", "JULY", "AUGUST", "SEPTEMBER", "OCTOBER", "NOVEMBER",
     "DECEMBER"},
    {"", "", "", "", "", "", "", "", "SEPT", "", "", ""},
    {"J\u00C4N", "", "MRZ", "", "MAI", "JUNI", "JULI", "", "", "OKT", "", "DEZ"},
    {"JANUAR", "FEBRUAR", "M\u00C4RZ", "", "MAI", "", "", "", "", "OKTOBER", "", "DEZEMBER"},
    {"ENO", "FBRO", "MZO", "ABR", "", "", "", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"ENERO", "FBRERO", "MARZO", "ABRIL", "MAYO", "JUNIO", "JULIO", "AGOSTO", "SEPTIEMBRE", "OCTUBRE", "NOVIEMBRE",
     "DICIEMBRE"},
    {"", "", "", "AB", "", "", "", "", "SET", "", "", "DIC"},
    {"", "", "MRT", "", "", "", "", "", "", "", "", ""},
    {"JANUARI", "FEBRUARI", "MAART", "", "MEI", "", "", "AUGUSTUS", "", "", "", ""},
    {"JANV", "F\u00C9V", "", "AVR", "", "", "JUIL", "AO\u00DB", "", "", "", "D\u00C9C"},
    {"JANVIER", "F\u00C9VRIER", "MARS", "AVRIL", "", "JUIN", "JUILLET", "AO\u00DBT", "SEPTEMBRE", "OCTOBRE",
     "NOVEMBRE", "D\u00C9CEMBRE"},
    {"", "F\u00C9VR", "", "", "", "", "JUI", "", "", "", "", ""},
    {"", "", "", "", "", "", "", "AVG", "", "", "", ""},
    {"", "", "MAREC", "", "MAJ", "JUNJI", "JULIJ", "AVGUST", "", "", "", ""},
};

// Offset is a sign and four digits, hhmm; OffsetTextToTime reads the digits at indexes 1 and 3, so
// a row in another form would give a wrong time.
struct TZoneRow {
    const char* Name;
    const char* Offset;
};

// RFC 822 section 5.1: the North American zones. They are looked up before
// the table below, where the same names stand first for Australian and
// other zones (EST +1100, CST +1030, ...), which would put US dates in
// cookies and Last-Modified headers off by up to sixteen hours.
constexpr TZoneRow GRFC822Zones[] = {
    {"EST", "-0500"}, {"EDT", "-0400"}, {"CST", "-0600"}, {"CDT", "-0500"},
    {"MST", "-0700"}, {"MDT", "-0600"}, {"PST", "-0800"}, {"PDT", "-0700"},
};

// Zone abbreviations and military letters; the first row of a name wins.
constexpr TZoneRow GZones[] = {
    {"A", "+0100"}, {"ACDT", "+1030"}, {"ACST", "+0930"}, {"ACT", "+0800"}, {"ADT", "-0300"},
    {"AEDT", "+1100"}, {"AEST", "+1000"}, {"AFT", "+0430"}, {"AKDT", "-0800"}, {"AKST", "-0900"},
    {"AMST", "-0300"}, {"AMST", "+0500"}, {"AMT", "-0400"}, {"AMT", "+0400"}, {"ART", "-0300"},
    {"AST", "-0400"}, {"AST", "+0300"}, {"AWDT", "+0900"}, {"AWST", "+0800"}, {"AZOST", "-0100"},
    {"AZT", "+0400"}, {"B", "+0200"}, {"BDT", "+0800"}, {"BIOT", "+0600"}, {"BIT", "-1200"},
    {"BOT", "-0400"}, {"BRT", "-0300"}, {"BST", "+0100"}, {"BST", "+0600"}, {"BTT", "+0600"},
    {"C", "+0300"}, {"CAT", "+0200"}, {"CCT", "+0630"}, {"CDT", "+1030"}, {"CDT", "-0500"},
    {"CEDT", "+0200"}, {"CEST", "+0200"}, {"CET", "+0100"}, {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"}, {"ChST", "+1000"}, {"CHUT", "+1000"}, {"CIST", "-0800"}, {"CIT", "+0800"},
    {"CKT", "-1000"}, {"CLST", "-0300"}, {"CLT", "-0400"}, {"COST", "-0400"}, {"COT", "-0500"},
    {"CST", "+1030"}, {"CST", "+0930"}, {"CST", "-0600"}, {"CST", "+0800"}, {"CST", "-0500"},
    {"CT", "+0800"}, {"CVT", "-0100"}, {"CWST", "+0845"}, {"CXT", "+0700"}, {"D", "+0400"},
    {"DAVT", "+0700"}, {"DDUT", "+1000"}, {"DFT", "+0100"}, {"E", "+0500"}, {"EASST", "-0500"},
    {"EAST", "-0600"}, {"EAT", "+0300"}, {"ECT", "-0400"}, {"ECT", "-0500"}, {"EDT", "+1100"},
    {"EDT", "-0400"}, {"EEDT", "+0300"}, {"EEST", "+0300"}, {"EET", "+0200"}, {"EGST", "+0000"},
    {"EGT", "-0100"}, {"EIT", "+0900"}, {"EST", "+1100"}, {"EST", "+1000"}, {"EST", "-0500"},
    {"F", "+0600"}, {"FET", "+0300"}, {"FJT", "+1200"}, {"FKST", "-0300"}, {"FKST", "-0300"},
    {"FKT", "-0400"}, {"FNT", "-0200"}, {"G", "+0700"}, {"GALT", "-0600"}, {"GAMT", "-0900"},
    {"GET", "+0400"}, {"GFT", "-0300"}, {"GILT", "+1200"}, {"GIT", "-0900"}, {"GMT", "+0000"},
    {"GST", "-0200"}, {"GST", "+0400"}, {"GYT", "-0400"}, {"H", "+0800"}, {"HAA", "-0300"},
    {"HAC", "-0500"}, {"HADT", "-0900"}, {"HAE", "-0400"}, {"HAEC", "+0200"}, {"HAP", "-0700"},
    {"HAR", "-0600"}, {"HAST", "-1000"}, {"HAT", "-0230"}, {"HAY", "-0800"}, {"HKT", "+0800"},
    {"HMT", "+0500"}, {"HNA", "-0400"}, {"HNC", "-0600"}, {"HNE", "-0500"}, {"HNP", "-0800"},
    {"HNR", "-0700"}, {"HNT", "-0330"}, {"HNY", "-0900"}, {"HOVT", "+0700"}, {"HST", "-1000"},
    {"I", "+0900"}, {"ICT", "+0700"}, {"IDT", "+0300"}, {"IOT", "+0300"}, {"IRDT", "+0430"},
    {"IRKT", "+0900"}, {"IRST", "+0330"}, {"IST", "+0100"}, {"IST", "+0530"}, {"IST", "+0200"},
    {"JST", "+0900"}, {"K", "+1000"}, {"KGT", "+0600"}, {"KOST", "+1100"}, {"KRAT", "+0700"},
    {"KST", "+0900"}, {"L", "+1100"}, {"LHST", "+1030"}, {"LHST", "+1100"}, {"LINT", "+1400"},
    {"M", "+1200"}, {"MAGT", "+1200"}, {"MART", "-0930"}, {"MAWT", "+0500"}, {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"}, {"MESZ", "+0200"}, {"MET", "+0100"}, {"MEZ", "+0100"},
    {"MHT", "+1200"}, {"MIST", "+1100"}, {"MIT", "-0930"}, {"MMT", "+0630"}, {"MSD", "+0400"},
    {"MSK", "+0300"}, {"MST", "-0700"}, {"MST", "+0800"}, {"MST", "+0630"}, {"MUT", "+0400"},
    {"MVT", "+0500"}, {"MYT", "+0800"}, {"N", "-0100"}, {"NCT", "+1100"}, {"NDT", "-0230"},
    {"NFT", "+1130"}, {"NPT", "+0545"}, {"NST", "-0330"}, {"NT", "-0330"}, {"NUT", "-1100"},
    {"NZDT", "+1300"}, {"NZST", "+1200"}, {"O", "-0200"}, {"OMST", "+0700"}, {"ORAT", "+0500"},
    {"P", "-0300"}, {"PDT", "-0700"}, {"PET", "-0500"}, {"PETT", "+1200"}, {"PGT", "+1000"},
    {"PHOT", "+1300"}, {"PKT", "+0500"}, {"PMDT", "-0200"}, {"PMST", "-0300"}, {"PONT", "+1100"},
    {"PST", "-0800"}, {"PST", "+0800"}, {"PYST", "-0300"}, {"PYT", "-0400"}, {"Q", "-0400"},
    {"R", "-0500"}, {"RET", "+0400"}, {"ROTT", "-0300"}, {"S", "-0600"}, {"SAKT", "+1100"},
    {"SAMT", "+0400"}, {"SAST", "+0200"}, {"SBT", "+1100"}, {"SCT", "+0400"}, {"SGT", "+0800"},
    {"SLST", "+0530"}, {"SRT", "-0300"}, {"SST", "-1100"}, {"SST", "+0800"}, {"SYOT", "+0300"},
    {"T", "-0700"}, {"TAHT", "-1000"}, {"THA", "+0700"}, {"TFT", "+0500"}, {"TJT", "+0500"},
    {"TKT", "+1300"}, {"TLT", "+0900"}, {"TMT", "+0500"}, {"TOT", "+1300"}, {"TVT", "+1200"},
    {"U", "-0800"}, {"UCT", "+0000"}, {"ULAT", "+0800"}, {"UT", "+0000"}, {"UTC", "+0000"},
    {"UYST", "-0200"}, {"UYT", "-0300"}, {"UZT", "+0500"}, {"V", "-0900"}, {"VET", "-0430"},
    {"VLAT", "+1000"}, {"VOLT", "+0400"}, {"VOST", "+0600"}, {"VUT", "+1100"}, {"W", "-1000"},
    {"WAKT", "+1200"}, {"WAST", "+0200"}, {"WAT", "+0100"}, {"WDT", "+0900"}, {"WEDT", "+0100"},
    {"WEST", "+0100"}, {"WET", "+0000"}, {"WIT", "+0700"}, {"WST", "+0900"}, {"WST", "+0800"},
    {"X", "-1100"}, {"Y", "-1200"}, {"YAKT", "+1000"}, {"YEKT", "+0600"}, {"Z", "+0000"},
};
// Adding or removing a row needs this count changed too, which catches a row lost by accident.
static_assert(std::size(GZones) == 245);

// The explicit length keeps the leading NUL; built from the bare literal, the view would be empty.
constexpr std::string_view GMetaBlanks{"\0\t\n\r ", 5};

//--- Helpers ---------------------------------------------------------------------

bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

bool AreDigits(std::string_view AText) {
    // An empty text is refused, so callers may convert the text to a number after a true result.
    if (AText.empty()) return false;
    for (char C : AText)
        if (!IsDigit(C)) return false;
    return true;
}

// The text before the first ADelimiter; VText keeps what follows it, or
// becomes empty when the delimiter is absent.
String Fetch(String& VText, std::string_view ADelimiter) {
    const size_t LPos = VText.find(ADelimiter);
    String LResult;
    if (LPos == String::npos) {
        LResult.swap(VText);
    } else {
        LResult = VText.substr(0, LPos);
        // Removes one delimiter. From "Nov  6" with " " the result is "Nov" and " 6" stays, which
        // is why the date code trims the rest after fetching.
        VText.erase(0, LPos + ADelimiter.size());
    }
    return LResult;
}

// The platform's lenient integer reading, surrounding blanks ignored.
int32_t IntDef(const String& AText, int32_t ADefault) { return StrToIntDef(Trim(AText), ADefault); }

// Two decimal digits at AIndex (0-based).
bool TwoDigitsAt(const String& AText, size_t AIndex, int32_t& VValue) {
    // On failure VValue keeps what it held, so callers can preset a default.
    if (AIndex + 2 > AText.size() || !IsDigit(AText[AIndex]) || !IsDigit(AText[AIndex + 1])) return false;
    VValue = (AText[AIndex] - '0') * 10 + (AText[AIndex + 1] - '0');
    return true;
}

// Each byte as the character with that code (the 8-bit reading).
String RawToText(std::string_view ARaw) {
    String LResult;
    LResult.reserve(ARaw.size());
    // The unsigned type matters: byte 0xE9 becomes the character U+00E9 (two bytes in UTF-8) and
    // not a negative value.
    for (unsigned char C : ARaw) AppendCodePoint(LResult, C);
    return LResult;
}

//--- Date steps ------------------------------------------------------------------

// The ISO 8601 form: YYYY[-MM[-DD]][Thh:mm[:ss[.f]]] followed by the zone.
// Every part present must be complete; after the minutes and after the
// seconds something must follow.
bool TryParseISO8601(const String& AText, TDateTime& VDateTime, String& VRest) {
    // The caller has made sure that the text starts with four digits; the year loop reads them
    // without a check.
    const size_t LLen = AText.size();
    int32_t LYear = 0;
    for (size_t I = 0; I < 4; ++I) LYear = LYear * 10 + (AText[I] - '0');
    // Missing parts keep these defaults, so "2024" alone is 1 January 2024, 00:00.
    int32_t LMonth = 1, LDay = 1, LHour = 0, LMinute = 0, LSecond = 0, LMSec = 0;
    size_t I = 4;
    if (I < LLen && AText[I] == '-') {
        // The index stands on the "-"; the two digits follow it, and adding 3 moves past all three
        // characters.
        if (!TwoDigitsAt(AText, I + 1, LMonth)) return false;
        I += 3;
        if (I < LLen && AText[I] == '-') {
            if (!TwoDigitsAt(AText, I + 1, LDay)) return false;
            I += 3;
        }
    }
    if (I < LLen) {
        // Another character here, such as a blank, means the text is not in this form, and the
        // caller goes on to the textual parser.
        if (AText[I] != 'T') return false;
        if (!TwoDigitsAt(AText, I + 1, LHour) || I + 3 >= LLen || AText[I + 3] != ':' ||
            !TwoDigitsAt(AText, I + 4, LMinute))
            return false;
        // For "2024-03-05T08:49Z" the index goes from 10, the "T", to 16, the "Z", which is then
        // returned as the zone.
        I += 6;
        if (I >= LLen) return false;
        if (AText[I] == ':') {
            if (!TwoDigitsAt(AText, I + 1, LSecond)) return false;
            I += 3;
            if (I >= LLen) return false;
            if (AText[I] == '.') {
                size_t J = I + 1;
                while (J < LLen && IsDigit(AText[J])) ++J;
                const size_t LDigits = J - (I + 1);
                // A fraction must end before the text does (the zone follows)
                // and has at most millisecond precision; its digits are
                // scaled by their count (".5" is 500 ms).
                if (J >= LLen || LDigits == 0 || LDigits > 3) return false;
                // ".25" reads as 25 from two digits; one pass of the second loop makes it 250 ms.
                LMSec = 0;
                for (size_t K = I + 1; K < J; ++K) LMSec = LMSec * 10 + (AText[K] - '0');
                for (size_t K = LDigits; K < 3; ++K) LMSec *= 10;
                I = J;
            }
        }
    }
    TDateTime LDate = 0, LTime = 0;
    // The encoders refuse impossible values such as month 13 or 30 February.
    if (!TryEncodeDate(static_cast<uint16_t>(LYear), static_cast<uint16_t>(LMonth), static_cast<uint16_t>(LDay),
                       LDate) ||
        !TryEncodeTime(static_cast<uint16_t>(LHour), static_cast<uint16_t>(LMinute), static_cast<uint16_t>(LSecond),
                       static_cast<uint16_t>(LMSec), LTime))
        return false;
    // A TDateTime counts days with the time as fraction, so the two simply add up. The zone is not
    // applied here; its text goes back in VRest.
    VDateTime = LDate + LTime;
    VRest = AText.substr(I);
    return true;
}

// RFC 822/1123, RFC 850, asctime and their relatives.
// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
bool TryParseTextualDate(String& VText, TDateTime& VDateTime) {
    // Works on a copy, so VText stays untouched when the text is refused.
    String LText = VText;
    // A leading day name goes, with its comma ("Sun," "Sunday," "Sun,06").
    if (LText.size() >= 3 && DayNameToNumber(LText.substr(0, 3)) > 0) {
        // "Sun,06 Nov" becomes "Sun, 06 Nov"; without the blank, the fetch below would take the
        // day of the month away together with the name.
        if (LText.size() > 4 && LText[3] == ',' && LText[4] != ' ') LText.insert(4, " ");
        Fetch(LText, " ");
        LText = TrimLeft(LText);
    }

    // In "06-Nov-94 08:49:37 GMT" the dash at 2 comes before the blank at 9, so "-" separates. In
    // "06 Nov 1994 08:49:37 -0500" the blank comes first, and the dash belongs to the zone.
    const size_t LDash = LText.find('-');
    const size_t LBlank = LText.find(' ');
    // "-" separates the date only when it stands before a blank (a text
    // without any blank keeps the blank as separator).
    const std::string_view LDateSep =
        (LDash != String::npos && LDash >= 1 && LBlank != String::npos && LDash < LBlank) ? "-" : " ";

    int32_t LDay = 0, LMonth = 0;
    String LField = Fetch(LText, LDateSep);
    LText = TrimLeft(LText);
    // The first field decides the order: a month name means "Nov 6", anything else is taken as the
    // day in "6 Nov". A day that does not read as a number counts as 1.
    LMonth = MonthNameToNumber(LField);
    if (LMonth > 0) {
        LDay = IntDef(Fetch(LText, LDateSep), 1);
    } else {
        LDay = IntDef(LField, 1);
        LMonth = MonthNameToNumber(Trim(Fetch(LText, LDateSep)));
    }
    LText = TrimLeft(LText);

    // The year; asctime puts the time in front of it.
    String LYearText = Fetch(LText, " ");
    // For asctime's "Nov  6 08:49:37 1994" this field is the time. The year is fetched next, and
    // the time goes back in front of whatever is left, so the code below sees the usual order.
    if (!AreDigits(LYearText)) {
        const String LTimeText = LYearText;
        LText = TrimLeft(LText);
        LYearText = Fetch(LText, " ");
        LText = TrimRight(LTimeText + " " + LText);
        if (!AreDigits(LYearText)) return false;
    } else {
        LText = TrimLeft(LText);
    }
    // Bounds the number before StrToInt. Five digits get through only with a leading zero, as the
    // range test below stops at 9999.
    if (LYearText.size() > 5) return false;
    int32_t LYear = StrToInt(LYearText);
    // The digit count decides, not the value: "94" is 1994, "06" is 2006, "104" is 2004, and
    // "0094" stays the year 94.
    if (LYearText.size() == 2)
        LYear += LYear < 50 ? 2000 : 1900;
    else if (LYearText.size() == 3)
        LYear += 1900;

    TDateTime LDate = 0;
    // The range tests come before the casts to 16 bits, which could turn a bad number into a valid
    // one; TryEncodeDate then refuses days the month does not have.
    if (LYear < 1 || LYear > 9999 || LMonth < 1 || LDay < 1 || LDay > 31 ||
        !TryEncodeDate(static_cast<uint16_t>(LYear), static_cast<uint16_t>(LMonth), static_cast<uint16_t>(LDay),
                       LDate))
        return false;

    // "AM"/"PM" end the text: the zone after them is dropped.
    bool LAM = false, LPM = false;
    // The marker is cut off with everything behind it: "8:49:37 PM" leaves "8:49:37 ", and the
    // hour becomes 20 further down.
    size_t LMark = LText.find("AM");
    if (LMark != String::npos) {
        LAM = true;
        LText.erase(LMark);
    } else if ((LMark = LText.find("PM")) != String::npos) {
        LPM = true;
        LText.erase(LMark);
    }

    // "08.49.37 GMT" has its dot at 2 and its blank at 8, so "." separates the time.
    const size_t LDot = LText.find('.');
    const size_t LTimeBlank = LText.find(' ');
    // "." separates the time only when it stands before a blank, so a
    // final "08:49:37.5" reads with ":" (and its seconds as 0).
    const std::string_view LTimeSep =
        (LDot != String::npos && LTimeBlank != String::npos && LDot < LTimeBlank) ? "." : ":";
    // Without a separator there is no time: the date stays at midnight, and the remaining text is
    // handed back as the zone.
    if (LText.find(LTimeSep) != String::npos) {
        String LTime = Fetch(LText, " ");
        // Missing parts count as 0, so "08:49" is 08:49:00.
        int32_t LHour = IntDef(Fetch(LTime, LTimeSep), 0);
        const int32_t LMinute = IntDef(Fetch(LTime, LTimeSep), 0);
        const int32_t LSecond = IntDef(LTime, 0);
        // 12 AM is hour 0, and 12 PM stays 12; 1 PM becomes 13.
        if (LAM && LHour == 12) LHour = 0;
        if (LPM && LHour < 12) LHour += 12;
        TDateTime LTimeValue = 0;
        // Second 60 is refused, so a leap second makes the whole date unreadable.
        if (LHour < 0 || LMinute < 0 || LSecond < 0 || LHour > 23 || LMinute > 59 || LSecond > 59 ||
            !TryEncodeTime(static_cast<uint16_t>(LHour), static_cast<uint16_t>(LMinute),
                           static_cast<uint16_t>(LSecond), 0, LTimeValue))
            return false;
        LDate += LTimeValue;
        LText = TrimLeft(LText);
    }
    // Both results are set at the very end. The value is still in the zone of the text, and VText
    // now holds that zone.
    VDateTime = LDate;
    VText = LText;
    return true;
}
QZV_GCC_WARNING_ON

//--- Cookie dates (RFC 6265 section 5.1.1) ----------------------------------------

enum TCookieMatch : uint8_t { cmNo, cmYes, cmAbandon };

bool IsCookieDelimiter(unsigned char AChar) {
    // The colon (0x3A) lies between the ranges and is no delimiter, so "08:49:37" stays one token,
    // while "06-Nov-1994" falls into three.
    return AChar == 0x09 || (AChar >= 0x20 && AChar <= 0x2F) || (AChar >= 0x3B && AChar <= 0x40) ||
           (AChar >= 0x5B && AChar <= 0x60) || (AChar >= 0x7B && AChar <= 0x7E);
}

// 1 to AMax digits at VIndex; their value, the index moved past them.
bool TakeDigits(std::string_view AToken, size_t& VIndex, size_t AMax, int32_t& VValue) {
    const size_t LStart = VIndex;
    VValue = 0;
    // Stops after AMax digits even when more follow; callers look at the next character with
    // DigitAt to notice a longer run.
    while (VIndex < AToken.size() && VIndex - LStart < AMax && IsDigit(AToken[VIndex]))
        VValue = VValue * 10 + (AToken[VIndex++] - '0');
    return VIndex > LStart;
}

bool DigitAt(std::string_view AToken, size_t AIndex) { return AIndex < AToken.size() && IsDigit(AToken[AIndex]); }

// hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then only a non-digit.
TCookieMatch MatchCookieTime(std::string_view AToken, int32_t& VHour, int32_t& VMinute, int32_t& VSecond) {
    size_t I = 0;
    // The bounds test stands before the index is used, so a token ending after its digits is a
    // plain cmNo.
    if (!TakeDigits(AToken, I, 2, VHour) || I >= AToken.size() || AToken[I++] != ':') return cmNo;
    if (!TakeDigits(AToken, I, 2, VMinute) || I >= AToken.size() || AToken[I++] != ':') return cmNo;
    if (!TakeDigits(AToken, I, 2, VSecond) || DigitAt(AToken, I)) return cmNo;
    // cmNo lets the next kind of field try the token. cmAbandon makes the whole cookie date
    // unreadable, as here for "25:00:00", which has the form of a time but no valid value.
    if (VHour > 23 || VMinute > 59 || VSecond > 59) return cmAbandon;
    return cmYes;
}

TCookieMatch MatchCookieDay(std::string_view AToken, int32_t& VDay) {
    size_t I = 0;
    if (!TakeDigits(AToken, I, 2, VDay)) return cmNo;
    // cmNo is for a token that does not start with a digit; one that does must be a valid day, or
    // the date is given up.
    if (DigitAt(AToken, I) || VDay < 1 || VDay > 31) return cmAbandon;
    return cmYes;
}

TCookieMatch MatchCookieMonth(std::string_view AToken, int32_t& VMonth) {
    static constexpr const char* LNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    if (AToken.size() >= 3) {
        for (int32_t M = 0; M < 12; ++M) {
            // Three letters are enough, so "Nov" and "November" both give 11.
            if (SameText(AToken.substr(0, 3), LNames[M])) {
                VMonth = M + 1;
                return cmYes;
            }
        }
    }
    // Beyond RFC 6265: a numeric month.
    size_t I = 0;
    // The day is tried before the month, so in "06 11 1994" the 06 is taken as the day and 11
    // arrives here as November.
    if (!TakeDigits(AToken, I, 2, VMonth)) return cmNo;
    if (DigitAt(AToken, I) || VMonth < 1 || VMonth > 12) return cmAbandon;
    return cmYes;
}

TCookieMatch MatchCookieYear(std::string_view AToken, int32_t& VYear) {
    size_t I = 0;
    if (!TakeDigits(AToken, I, 4, VYear) || I < 2 || DigitAt(AToken, I)) return cmNo;
    // 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069. The textual parser turns at 50
    // instead, so the same two digits can mean another century there. A three-digit year such as
    // 104 stays as it is and fails the test below.
    if (VYear >= 70 && VYear <= 99)
        VYear += 1900;
    else if (VYear <= 69)
        VYear += 2000;
    if (VYear < 1601) return cmAbandon;
    return cmYes;
}

//--- Line wrapping ---------------------------------------------------------------

// One walk over the units of the line; CharT is char for ASCII text and
// char16_t otherwise, so that columns count UTF-16 units.
template <class CharT>
std::basic_string<CharT> WrapUnits(const std::basic_string<CharT>& ALine, const std::basic_string<CharT>& ABreak,
                                   const std::basic_string<CharT>& ABreakSet, int32_t AMaxColumn) {
    using TText = std::basic_string<CharT>;
    // Signed 64-bit positions keep the subtractions below free of unsigned wrap-around.
    const int64_t LLen = static_cast<int64_t>(ALine.size());
    const int64_t LBreakLen = static_cast<int64_t>(ABreak.size());
    auto IsBreakChar = [&](CharT C) { return ABreakSet.find(C) != TText::npos; };
    TText LResult;
    // Positions count from 1, as the column does.
    int64_t LCol = 1, LPos = 1, LLinePos = 1, LBreakPos = 0;
    // LLinePos is where the pending line starts, LBreakPos the last place it may be cut after, and
    // LCol the column of the next character. With limit 5 and a blank as break character, "aaa bbb
    // ccc" becomes "aaa ", "bbb " and "ccc": at the first "b" the column reaches 6, the cut falls
    // after position 4, and LCol restarts at 2 for the "b" already read.
    bool LInQuote = false, LExistingBreak = false;
    while (LPos <= LLen) {
        const CharT LCur = ALine[LPos - 1];
        // The length test protects ABreak[0] when the break text is empty.
        if (LBreakLen > 0 && LCur == ABreak[0]) {
            if (!LInQuote) {
                LExistingBreak = ALine.compare(LPos - 1, LBreakLen, ABreak) == 0;
                if (LExistingBreak) {
                    // Moves to the last character of the break, so the line is cut after the
                    // complete break and the step below leaves it.
                    LPos += LBreakLen - 1;
                    LBreakPos = LPos;
                }
            }
        } else if (IsBreakChar(LCur)) {
            // Break characters inside quotes are not noted, so quoted text is not split.
            if (!LInQuote) LBreakPos = LPos;
        } else if (LCur == CharT('"')) {
            LInQuote = !LInQuote;
        }
        ++LPos;
        ++LCol;
        // An existing break ends the line at any column. Otherwise a cut needs a noted place
        // beyond the line's first character, so a word longer than the limit runs over it.
        if (!LInQuote && (LExistingBreak || (LCol > AMaxColumn && LBreakPos > LLinePos))) {
            LCol = LPos - LBreakPos;
            LResult.append(ALine, LLinePos - 1, LBreakPos - LLinePos + 1);
            if (LCur != CharT('"')) {
                // Only the scan moves past these characters. The next line still starts right
                // after the cut, so they stay in the text.
                while (LPos <= LLen) {
                    const CharT C = ALine[LPos - 1];
                    if (!IsBreakChar(C) && C != CharT('\r') && C != CharT('\n')) break;
                    ++LPos;
                }
                // An existing break is already part of the copied text and must not be doubled; at
                // the end of the text there is nothing left to separate.
                if (!LExistingBreak && LPos <= LLen) LResult += ABreak;
            }
            // The old cut now equals the start of the new line, so it fails the test above until
            // another place is found.
            ++LBreakPos;
            LLinePos = LBreakPos;
            LExistingBreak = false;
        }
    }
    // The last line has had no cut and is copied here.
    if (LLinePos <= LLen) LResult.append(ALine, LLinePos - 1);
    return LResult;
}

bool IsAscii(std::string_view AText) {
    for (unsigned char C : AText)
        if (C >= 0x80) return false;
    return true;
}

//--- Set membership by character ------------------------------------------------

bool SetHasCodePoint(std::string_view ASet, uint32_t ACodePoint) {
    size_t I = 0;
    // NextCodePoint moves the index past a whole character, so a multi-byte character matches as a
    // unit and not by one of its bytes.
    while (I < ASet.size())
        if (NextCodePoint(ASet, I) == ACodePoint) return true;
    return false;
}

// The end (0-based, exclusive) of the range searched from AStart.
size_t SearchEnd(const String& AText, int32_t ALength, int32_t AStart) {
    // A negative length means up to the end. Start 3 with length 4 gives the end 6, cut back to
    // the text's size. AStart must be at least 1, which the callers assert.
    if (ALength < 0) return AText.size();
    const size_t LEnd = static_cast<size_t>(AStart - 1) + static_cast<size_t>(ALength);
    return LEnd < AText.size() ? LEnd : AText.size();
}

//--- Meta scanner ----------------------------------------------------------------

// Walks an HTML text (one byte per character) for the meta tags of its head.
class TMetaScanner {
public:
    // Keeps a view and no copy; the text must outlive the scanner and the words it returns.
    explicit TMetaScanner(std::string_view AText) : FText(AText) {}

    // Goes from "<" to "<" with a state that moves from before the html tag, into it, and into the
    // head. Meta tags count only inside the head, and the scan ends at the body tag or where the
    // text runs out. When several meta tags name a charset, the last one stays in VCharset.
    void Run(TIdHeaderList* AHeaders, String& VCharset) {
        enum TState : uint8_t { msBeforeHTML, msInHTML, msInHead } LState = msBeforeHTML;
        while (FindNext('<')) {
            ++FPos;
            if (At('?')) {
                ++FPos;
            } else if (FText.compare(FPos, 3, "!--") == 0) {
                // A comment is jumped over as a whole, so a meta tag inside it is not read; an
                // unclosed comment ends the scan.
                const size_t LEnd = FText.find("-->", FPos + 3);
                if (LEnd == std::string_view::npos) return;
                FPos = LEnd + 3;
                continue;
            } else if (At('!')) {
                ++FPos;
            }
            SkipBlanks();
            // A closing tag gives an empty word here because "/" is no word character. It matches
            // no name, so "</head>" is skipped like an unknown tag and does not change the state.
            const std::string_view LTag = ReadWord();
            switch (LState) {
                case msBeforeHTML:
                    if (SameText(LTag, "HTML")) LState = msInHTML;
                    SkipTag();
                    break;
                case msInHTML:
                    // The title state has nothing more to find.
                    if (SameText(LTag, "TITLE") || SameText(LTag, "BODY")) return;
                    if (SameText(LTag, "HEAD")) LState = msInHead;
                    SkipTag();
                    break;
                case msInHead:
                    // Their contents may hold "<" or text that looks like a tag, so the scan
                    // resumes after their own closing tag.
                    if (SameText(LTag, "TITLE") || SameText(LTag, "SCRIPT")) {
                        SkipPastClosingTag(LTag);
                    } else if (SameText(LTag, "META")) {
                        ReadMeta(AHeaders, VCharset);
                    } else if (SameText(LTag, "BODY")) {
                        return;
                    } else {
                        SkipTag();
                    }
                    break;
            }
        }
    }

private:
    static bool IsWordChar(char C) {
        // "-", ":" and "." belong to words, so "http-equiv" and "utf-8" are read in one piece; "/"
        // and ";" end a word.
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || IsDigit(C) || C == '-' || C == '_' || C == ':' ||
               C == '.';
    }
    static bool IsBlank(char C) { return GMetaBlanks.find(C) != std::string_view::npos; }

    bool At(char C) const { return FPos < FText.size() && FText[FPos] == C; }
    bool FindNext(char C) {
        // On success the position stands on the character found; on failure it does not move.
        const size_t LPos = FText.find(C, FPos);
        if (LPos == std::string_view::npos) return false;
        FPos = LPos;
        return true;
    }
    void SkipBlanks() {
        while (FPos < FText.size() && IsBlank(FText[FPos])) ++FPos;
    }
    std::string_view ReadWord() {
        // The word may be empty, and then the position has not moved; a loop around this call has
        // to advance by itself.
        const size_t LStart = FPos;
        while (FPos < FText.size() && IsWordChar(FText[FPos])) ++FPos;
        return FText.substr(LStart, FPos - LStart);
    }
    void SkipTag() {
        // A tag that is not closed uses up the text, which ends the loop in Run.
        if (FindNext('>'))
            ++FPos;
        else
            FPos = FText.size();
    }
    void SkipPastClosingTag(std::string_view ATag) {
        while (FindNext('<')) {
            ++FPos;
            // Another "<", as in the script text "a < b", or the closing tag of something else is
            // passed over.
            if (At('/')) {
                ++FPos;
                if (SameText(ReadWord(), ATag)) {
                    SkipTag();
                    return;
                }
            }
        }
        FPos = FText.size();
    }
    // A quoted value up to its closing quote, or a run of word characters.
    std::string_view ReadAttrValue() {
        if (At('"') || At('\'')) {
            const char LQuote = FText[FPos++];
            const size_t LEnd = FText.find(LQuote, FPos);
            // Without a closing quote the value runs to the end of the text.
            const size_t LStop = LEnd == std::string_view::npos ? FText.size() : LEnd;
            const std::string_view LValue = FText.substr(FPos, LStop - FPos);
            FPos = LStop == FText.size() ? LStop : LStop + 1;
            return LValue;
        }
        return ReadWord();
    }
    // A content value; a quote that closes in the middle of the value
    // (content="text/html; charset="utf-8"") takes the rest up to the next
    // quote along.
    String ReadContentValue() {
        if (At('"') || At('\'')) {
            const char LQuote = FText[FPos];
            String LValue(ReadAttrValue());
            // For the value shown above, the first part is "text/html; charset=" and the next
            // character is "u", so "utf-8" is appended. The quote left over is later stepped over
            // in ReadMeta.
            if (FPos < FText.size() && !IsBlank(FText[FPos]) && FText[FPos] != '/' && FText[FPos] != '>') {
                const size_t LEnd = FText.find(LQuote, FPos);
                const size_t LStop = LEnd == std::string_view::npos ? FText.size() : LEnd;
                LValue.append(FText.substr(FPos, LStop - FPos));
                FPos = LStop == FText.size() ? LStop : LStop + 1;
            }
            return LValue;
        }
        // Unlike ReadWord this run keeps "/" and ";", so an unquoted text/html arrives complete.
        const size_t LStart = FPos;
        while (FPos < FText.size() && !IsBlank(FText[FPos]) && FText[FPos] != '>') ++FPos;
        return String(FText.substr(LStart, FPos - LStart));
    }
    // GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert,
    // a false positive of its own: the strings are distinct.
    QZV_GCC_WARNING_OFF("-Wrestrict")
    void ReadMeta(TIdHeaderList* AHeaders, String& VCharset) {
        SkipBlanks();
        // The first attribute decides: http-equiv yields a header line, charset sets VCharset, and
        // a tag that starts with something else is skipped.
        const std::string_view LAttr = ReadWord();
        if (SameText(LAttr, "HTTP-EQUIV")) {
            SkipBlanks();
            if (!At('=')) return SkipTag();
            ++FPos;
            SkipBlanks();
            // The line grows to the form "Content-Type: text/html", the blank coming with the
            // content value.
            String LLine = String(ReadAttrValue()) + ":";
            while (FPos < FText.size()) {
                SkipBlanks();
                if (FPos >= FText.size()) break;
                if (At('>')) {
                    ++FPos;
                    break;
                }
                if (At('/')) {
                    ++FPos;
                    continue;
                }
                const std::string_view LName = ReadWord();
                SkipBlanks();
                if (At('=')) {
                    ++FPos;
                    SkipBlanks();
                    // Values of other attributes are read as well and dropped, so that a ">"
                    // inside their quotes does not end the tag.
                    if (SameText(LName, "CONTENT"))
                        LLine += " " + ReadContentValue();
                    else
                        ReadContentValue();
                } else if (LName.empty()) {
                    // Without this step the position would stand still and the loop would not end.
                    ++FPos;  // a stray character; step over it
                }
            }
            // The text's charset is not known at this point, so the bytes are taken as 8-bit
            // characters. With null headers the tag has still been consumed, and the scan goes on
            // for a charset.
            if (AHeaders) AHeaders->Add(RawToText(LLine));
        } else if (SameText(LAttr, "charset")) {
            SkipBlanks();
            if (At('=')) {
                ++FPos;
                SkipBlanks();
                VCharset = RawToText(ReadAttrValue());
            }
            SkipTag();
        } else {
            SkipTag();
        }
    }
    QZV_GCC_WARNING_ON

    std::string_view FText;
    // The next byte to look at; the text's size means that nothing is left.
    size_t FPos = 0;
};

}  // namespace

//--- Dates -----------------------------------------------------------------------

int32_t DayNameToNumber(const String& ADayName) {
    for (int32_t I = 0; I < 7; ++I)
        if (SameText(ADayName, GDayNames[I])) return I + 1;
    return 0;
}

int32_t MonthNameToNumber(const String& AMonthName) {
    // The table has empty places, so an empty name must not be looked up as if it were one.
    if (AMonthName.empty()) return 0;
    // Every date of every HTTP message comes here. An ASCII name can only
    // match an ASCII entry (the others hold letters whose lower case is not
    // ASCII either), and there the plain comparison is the same.
    struct TEntry {
        std::string_view Name;
        bool Ascii;
    };
    // Built once, on the first call. The rows of twelve lie one after another, so the index modulo
    // 12 gives the month: "MRZ" is entry 38, 38 % 12 is 2, and the result is 3. The views point to
    // string literals, which last as long as the program.
    static const std::vector<TEntry> GEntries = [] {
        std::vector<TEntry> L;
        for (const auto& LRow : GMonthNames)
            for (const char* LName : LRow) L.push_back({LName, IsAscii(LName)});
        return L;
    }();
    const bool LAscii = IsAscii(AMonthName);
    for (size_t I = 0; I < GEntries.size(); ++I) {
        const TEntry& E = GEntries[I];
        if (E.Name.empty()) continue;
        const bool LSame = LAscii ? E.Ascii && E.Name.size() == AMonthName.size() && SameText(AMonthName, E.Name)
                                  : AnsiSameText(AMonthName, E.Name);
        if (LSame) return static_cast<int32_t>(I % 12) + 1;
    }
    return 0;
}

bool ParseInternetDateTime(String& VText, TDateTime& VDateTime) {
    VDateTime = 0;
    // Parses a trimmed copy. On success VText receives what follows the date and time, normally
    // the zone, and VDateTime is not yet corrected for it; on failure VText is unchanged and
    // VDateTime is 0.
    String LText = Trim(VText);
    if (LText.empty()) return false;
    // Four leading digits suggest ISO 8601 but do not settle it; when that parser refuses, the
    // textual one gets the same text.
    if (LText.size() >= 4 && AreDigits(std::string_view(LText).substr(0, 4))) {
        String LRest;
        if (TryParseISO8601(LText, VDateTime, LRest)) {
            VText = LRest;
            return true;
        }
    }
    if (TryParseTextualDate(LText, VDateTime)) {
        VText = LText;
        return true;
    }
    VDateTime = 0;
    return false;
}

String TimeZoneToOffsetText(const String& AZoneName) {
    // The first letter sorts most rows out before the comparison.
    auto LUpper = [](char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; };
    auto LMatches = [&](const char* AName) {
        // The test for an empty name stands first, as it protects the access to the first
        // character.
        return !AZoneName.empty() && LUpper(AZoneName[0]) == LUpper(AName[0]) && SameText(AZoneName, AName);
    };
    // "EST" is found here as -0500, before the rows of the larger table are looked at.
    for (const TZoneRow& LRow : GRFC822Zones)
        if (LMatches(LRow.Name)) return LRow.Offset;
    for (const TZoneRow& LRow : GZones)
        if (LMatches(LRow.Name)) return LRow.Offset;
    // An unknown name gives a zero offset, so its time is treated as UTC.
    return "-0000";
}

TDateTime OffsetTextToTime(const String& AText) {
    String LText = Trim(AText);
    // Cuts a trailing remark: "-0500 (EST)" becomes "-0500".
    const size_t LBlank = LText.find(' ');
    if (LBlank != String::npos) LText.erase(LBlank);
    if (LText.empty()) return 0;
    if (LText[0] == '+' || LText[0] == '-') {
        // "+05:30" becomes "+0530", and "+05" becomes "+0500". After that, anything but a sign and
        // four digits counts as no offset.
        if (LText.size() == 6 && LText[3] == ':') LText.erase(3, 1);
        if (LText.size() == 3) LText += "00";
        if (LText.size() != 5 || !AreDigits(std::string_view(LText).substr(1))) return 0;
    } else {
        LText = TimeZoneToOffsetText(LText);
    }
    int32_t LHours = 0, LMinutes = 0;
    // Index 0 is the sign in both branches, since the zone tables use the same form.
    TwoDigitsAt(LText, 1, LHours);
    TwoDigitsAt(LText, 3, LMinutes);
    TDateTime LResult = 0;
    // Hours are limited here, while minutes above 59 are refused by TryEncodeTime; both give 0.
    if (LHours > 23 || !TryEncodeTime(static_cast<uint16_t>(LHours), static_cast<uint16_t>(LMinutes), 0, 0, LResult))
        return 0;
    // "-0500" gives minus 5/24 of a day. The caller subtracts the result, so 08:49 at -0500
    // becomes 13:49 UTC.
    return LText[0] == '-' ? -LResult : LResult;
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT" (the IMF-fixdate of RFC 9110), the form
// every current server sends, read at its fixed places; the general parser
// gives the same value for it, at many times the cost.
bool TryParseIMFFixdate(const String& AText, TDateTime& VValue) {
    auto LDigits = [&](size_t AIndex, size_t ACount, int32_t& VNumber) {
        VNumber = 0;
        for (size_t I = AIndex; I < AIndex + ACount; ++I) {
            if (!IsDigit(AText[I])) return false;
            VNumber = VNumber * 10 + (AText[I] - '0');
        }
        return true;
    };
    // The length test comes first and keeps the fixed indexes below inside the text. The day
    // stands at 5, the month at 8, the year at 12, the time at 17, 20 and 23, and "GMT" at 26. A
    // false result is no final refusal, because the caller then tries the general parser.
    if (AText.size() != 29 || AText[3] != ',' || AText[4] != ' ' || AText[7] != ' ' || AText[11] != ' ' ||
        AText[16] != ' ' || AText[19] != ':' || AText[22] != ':' || AText[25] != ' ' ||
        AText.compare(26, 3, "GMT") != 0 || DayNameToNumber(AText.substr(0, 3)) == 0)
        return false;
    int32_t LDay, LYear, LHour, LMinute, LSecond;
    if (!LDigits(5, 2, LDay) || !LDigits(12, 4, LYear) || !LDigits(17, 2, LHour) || !LDigits(20, 2, LMinute) ||
        !LDigits(23, 2, LSecond))
        return false;
    const std::string_view LMonthText = std::string_view(AText).substr(8, 3);
    int32_t LMonth = 0;
    // Row 0 holds the short English names, the only ones this form uses.
    for (int32_t M = 0; M < 12 && LMonth == 0; ++M)
        if (SameText(LMonthText, GMonthNames[0][M])) LMonth = M + 1;
    TDateTime LDate = 0, LTime = 0;
    if (LMonth == 0 || LYear < 1 || LDay < 1 || LHour > 23 || LMinute > 59 || LSecond > 59 ||
        !TryEncodeDate(static_cast<uint16_t>(LYear), static_cast<uint16_t>(LMonth), static_cast<uint16_t>(LDay),
                       LDate) ||
        !TryEncodeTime(static_cast<uint16_t>(LHour), static_cast<uint16_t>(LMinute), static_cast<uint16_t>(LSecond),
                       0, LTime))
        return false;
    // No offset is subtracted, as the text has been checked to end in "GMT".
    VValue = LDate + LTime;
    return true;
}

}  // namespace

TDateTime ParseGMTToLocalTime(const String& AText) {
    TDateTime LFixdate = 0;
    if (TryParseIMFFixdate(AText, LFixdate)) return UTCToLocalDateTime(LFixdate);
    String LText = AText;
    TDateTime LValue = 0;
    // An unreadable text gives 0, which callers have to treat as no date.
    if (!ParseInternetDateTime(LText, LValue)) return 0;
    // LText now holds just the zone. For "06 Nov 1994 08:49:37 -0500" the value 08:49:37 minus
    // minus five hours is 13:49:37 UTC, which is then turned into local time. Without a zone the
    // time is taken as UTC.
    return UTCToLocalDateTime(LValue - OffsetTextToTime(LText));
}

TDateTime ParseCookieDateToLocal(const String& AText) {
    bool LFoundTime = false, LFoundDay = false, LFoundMonth = false, LFoundYear = false;
    int32_t LHour = 0, LMinute = 0, LSecond = 0, LDay = 0, LMonth = 0, LYear = 0;
    const std::string_view LText = AText;
    size_t I = 0;
    while (I < LText.size()) {
        while (I < LText.size() && IsCookieDelimiter(static_cast<unsigned char>(LText[I]))) ++I;
        const size_t LStart = I;
        while (I < LText.size() && !IsCookieDelimiter(static_cast<unsigned char>(LText[I]))) ++I;
        // Nothing but delimiters was left at the end of the text.
        if (I == LStart) break;
        const std::string_view LToken = LText.substr(LStart, I - LStart);
        // The first part still missing that accepts the token takes it.
        TCookieMatch LMatch = cmNo;
        // A later kind of field is tried only while the match is still cmNo. In "Sun, 06-Nov-1994
        // 08:49:37 GMT" no kind accepts "Sun"; "06" becomes the day, "Nov" the month, "1994" the
        // year and "08:49:37" the time. "GMT" comes when nothing is missing and is ignored.
        if (!LFoundTime && (LMatch = MatchCookieTime(LToken, LHour, LMinute, LSecond)) == cmYes) LFoundTime = true;
        if (LMatch == cmNo && !LFoundDay && (LMatch = MatchCookieDay(LToken, LDay)) == cmYes) LFoundDay = true;
        if (LMatch == cmNo && !LFoundMonth && (LMatch = MatchCookieMonth(LToken, LMonth)) == cmYes)
            LFoundMonth = true;
        if (LMatch == cmNo && !LFoundYear && (LMatch = MatchCookieYear(LToken, LYear)) == cmYes) LFoundYear = true;
        if (LMatch == cmAbandon) return 0;
    }
    // A cookie date needs its four parts in whatever order; one missing part gives 0.
    if (!LFoundTime || !LFoundDay || !LFoundMonth || !LFoundYear) return 0;
    TDateTime LDate = 0, LTime = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(LYear), static_cast<uint16_t>(LMonth), static_cast<uint16_t>(LDay),
                       LDate) ||
        !TryEncodeTime(static_cast<uint16_t>(LHour), static_cast<uint16_t>(LMinute), static_cast<uint16_t>(LSecond), 0,
                       LTime))
        return 0;
    // The value is taken as UTC whatever zone the text names, since zone tokens are not evaluated.
    return UTCToLocalDateTime(LDate + LTime);
}

String TakeLeadingDigits(String& VText, int32_t AMin, int32_t AMax) {
    size_t LCount = 0;
    while (static_cast<int64_t>(LCount) < AMax && LCount < VText.size() && IsDigit(VText[LCount])) ++LCount;
    // Too few digits give an empty result and leave VText as it was. With AMin 1 and AMax 2,
    // "12345" gives "12" and leaves "345".
    if (LCount == 0 || static_cast<int64_t>(LCount) < AMin) return String();
    String LResult = VText.substr(0, LCount);
    VText.erase(0, LCount);
    return LResult;
}

//--- Text ------------------------------------------------------------------------

String WrapTextLine(const String& AText, const String& ABreak, const String& ABreakSet, int32_t AMaxColumn) {
    // In pure ASCII a byte is a column, so no conversion is needed. The three texts must pass
    // together, because one walk compares them unit by unit.
    if (IsAscii(AText) && IsAscii(ABreak) && IsAscii(ABreakSet)) return WrapUnits(AText, ABreak, ABreakSet, AMaxColumn);
    return Utf16ToUtf8(WrapUnits(Utf8ToUtf16(AText), Utf8ToUtf16(ABreak), Utf8ToUtf16(ABreakSet), AMaxColumn));
}

String CharRangeText(char16_t AMin, char16_t AMax) {
    UTF16String LUnits;
    // The counter is wider than char16_t; a 16-bit one would wrap from 0xFFFF to 0 and loop
    // forever when AMax is 0xFFFF. AMin above AMax gives an empty text.
    for (uint32_t C = AMin; C <= AMax; ++C) LUnits.push_back(static_cast<char16_t>(C));
    return Utf16ToUtf8(LUnits);
}

int32_t ReversePosText(const String& APart, const String& AText, int32_t AStart) {
    if (APart.empty() || APart.size() > AText.size()) return 0;
    // Positions count from 1. For "ab" in "abcab" the last possible start is 4, which a negative
    // AStart selects; with AStart 3 the walk goes down to 1. An AStart of 0 finds nothing.
    const int64_t LLastStart = static_cast<int64_t>(AText.size() - APart.size()) + 1;
    int64_t LStart = AStart < 0 ? LLastStart : AStart;
    if (LStart > LLastStart) LStart = LLastStart;
    const std::string_view LText = AText;
    for (int64_t I = LStart; I >= 1; --I)
        if (AnsiSameText(LText.substr(static_cast<size_t>(I - 1), APart.size()), APart)) return static_cast<int32_t>(I);
    return 0;
}

int32_t PosOfFirstCharIn(const String& ASet, const String& AText, int32_t ALength, int32_t AStart) {
    QZV_ASSERT(AStart >= 1);
    if (ASet.empty()) return 0;
    const size_t LEnd = SearchEnd(AText, ALength, AStart);
    for (size_t I = static_cast<size_t>(AStart - 1); I < LEnd;) {
        // NextCodePoint moves the index on, so the start of the character is kept for the result,
        // a byte position counted from 1.
        const size_t LPos = I;
        if (SetHasCodePoint(ASet, NextCodePoint(AText, I))) return static_cast<int32_t>(LPos + 1);
    }
    return 0;
}

int32_t PosOfFirstCharNotIn(const String& ASet, const String& AText, int32_t ALength, int32_t AStart) {
    QZV_ASSERT(AStart >= 1);
    const size_t LEnd = SearchEnd(AText, ALength, AStart);
    // An empty range gives 0 even for an empty set. In a range that is not empty, the first
    // character is outside an empty set, hence AStart below.
    if (static_cast<size_t>(AStart - 1) >= LEnd) return 0;
    if (ASet.empty()) return AStart;
    for (size_t I = static_cast<size_t>(AStart - 1); I < LEnd;) {
        const size_t LPos = I;
        if (!SetHasCodePoint(ASet, NextCodePoint(AText, I))) return static_cast<int32_t>(LPos + 1);
    }
    return 0;
}

String TakeRightChars(const String& AText, int32_t ACount) {
    // A negative count, or one as large as the text, returns the whole text. The count is in
    // bytes.
    if (ACount < 0 || static_cast<size_t>(ACount) >= AText.size()) return AText;
    return AText.substr(AText.size() - static_cast<size_t>(ACount));
}

//--- Media types -----------------------------------------------------------------

bool MediaTypeMatches(const String& AMainValue, const String& AType) {
    // A type without "/" stands for a whole family: "text" matches "text/html". The added "/"
    // keeps it from matching a longer main type that merely begins with the same letters.
    if (AType.find('/') == String::npos) return AnsiStartsText(AType + "/", AMainValue);
    return AnsiSameText(AMainValue, AType);
}

bool IsMediaTypeOf(const String& AContentType, const String& AType) {
    return MediaTypeMatches(HeaderMainValue(AContentType), AType);
}

bool IsMediaTypeInList(const String& AContentType, const std::vector<String>& ATypes) {
    // Worked out once, ahead of the loop; an empty list matches nothing.
    const String LMain = HeaderMainValue(AContentType);
    for (const String& LType : ATypes)
        if (MediaTypeMatches(LMain, LType)) return true;
    return false;
}

String MediaSubtype(const String& AContentType) {
    const String LMain = HeaderMainValue(AContentType);
    const size_t LSlash = LMain.find('/');
    return LSlash == String::npos ? String() : LMain.substr(LSlash + 1);
}

String QuotedPairs(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    for (char C : AText) {
        // A backslash goes in front of a quote or another backslash; the enclosing quotes are left
        // to the caller.
        if (C == '"' || C == '\\') LResult += '\\';
        LResult += C;
    }
    return LResult;
}

void ParseMetaHTTPEquiv(TStream* AStream, TIdHeaderList* AHeaders, String& VCharset) {
    // Cleared first, so a null stream or a text without a charset leaves an empty result and not
    // an old one.
    VCharset.clear();
    if (!AStream) return;
    // Reads the whole stream from its start, whatever its position was, and does not restore that
    // position.
    AStream->SetPosition(0);
    const int64_t LSize = AStream->Size();
    String LRaw(static_cast<size_t>(LSize > 0 ? LSize : 0), '\0');
    // Shortened to the count really read, so the scanner does not see the zero filling after a
    // short read.
    LRaw.resize(static_cast<size_t>(AStream->Read(LRaw.data(), static_cast<int64_t>(LRaw.size()))));
    // Without a header list only the charset is wanted; the update scope below needs a real list.
    if (!AHeaders) return TMetaScanner(LRaw).Run(nullptr, VCharset);
    TUpdateScope<TStrings> LUpdate(*AHeaders);
    TMetaScanner(LRaw).Run(AHeaders, VCharset);
}

//--- Hosts, paths and the system --------------------------------------------------

bool IsHostNameText(const String& AText) {
    if (AText.empty() || AText[0] == '.') return false;
    bool LError = false;
    // A text that reads as an IPv4 or an IPv6 address is not a host name. The characters of the
    // remaining texts are not examined.
    IPv4TextToValue(AText, LError);
    if (!LError) return false;
    return CanonicalIPv6Text(AText).empty();
}

String JoinURLPath(const String& ABase, const String& ARelative, const String& ADelimiter) {
    // A relative part that starts with the delimiter replaces the base and is returned as it
    // stands, without the ".." handling below.
    if (ADelimiter.empty() || ARelative.starts_with(ADelimiter)) return ARelative;
    const bool LKeepTrailing = ARelative.empty() || ARelative.ends_with(ADelimiter);
    String LWork = ABase;
    if (!LWork.empty() && !LWork.ends_with(ADelimiter)) LWork += ADelimiter;
    LWork += ARelative;

    const std::string_view LText = LWork;
    const size_t LDelimLen = ADelimiter.size();
    String LResult;
    size_t I = 0;
    while (I < LText.size()) {
        if (LText.compare(I, LDelimLen, ADelimiter) == 0) {
            // A run of delimiters shrinks to one: "a//b" becomes "a/b".
            if (I == 0 || !LResult.ends_with(ADelimiter)) LResult += ADelimiter;
            I += LDelimLen;
            continue;
        }
        // A ".." segment takes the segment before it away. Only a whole
        // segment counts: "..foo" is a name like any other.
        const bool LAfterDelimiter = I >= LDelimLen && LText.compare(I - LDelimLen, LDelimLen, ADelimiter) == 0;
        if (LAfterDelimiter && LText.compare(I, 2, "..") == 0 &&
            (I + 2 == LText.size() || LText.compare(I + 2, LDelimLen, ADelimiter) == 0)) {
            // For "/a/b" and "../c" the result so far is "/a/b/". Dropping the last delimiter and
            // then the text after the one before leaves "/a/", and the end result is "/a/c". With
            // nothing left to remove the result becomes empty, and the next delimiter starts it
            // again, so "/../c" gives "/c".
            if (LResult.ends_with(ADelimiter)) LResult.erase(LResult.size() - LDelimLen);
            const size_t LPrev = LResult.rfind(ADelimiter);
            LResult.erase(LPrev == String::npos ? 0 : LPrev + LDelimLen);
            I += 2;
            continue;
        }
        LResult += LText[I++];
    }
    // ".." on "/a/b" leaves "/a/", which becomes "/a" because the relative part did not end in a
    // delimiter. A lone delimiter, the root, is kept.
    if (LResult != ADelimiter && LResult.ends_with(ADelimiter) && !LKeepTrailing)
        LResult.erase(LResult.size() - LDelimLen);
    return LResult;
}

String SystemTempFolder() { return win::GetTempPath(); }

int64_t QueryFileSize(const String& AFileName) {
    // A drive name has no directory entry; asking would only touch the drive.
    if (AFileName.ends_with(":") || AFileName.ends_with(":\\")) return -1;
    // Keeps Windows from showing its critical-error box, for instance for a drive without a
    // medium. The mode belongs to the whole process, so the old one is put back right after the
    // query.
    const win::UINT LOldMode = win::SetErrorMode(win::SEM_FAILCRITICALERRORS);
    const int64_t LSize = FileSizeByName(AFileName);
    win::SetErrorMode(LOldMode);
    return LSize;
}

String LocalComputerName() {
    // Room for the 15 characters of a NetBIOS computer name and the closing NUL. On success LSize
    // comes back as the length without the NUL, which is what the conversion needs.
    win::WCHAR LBuffer[16] = {};
    win::DWORD LSize = 16;
    if (!win::GetComputerNameW(LBuffer, &LSize)) return String();
    return Utf16ToUtf8(LBuffer, LSize);
}

// A negative count rotates to the right, as std::rotl defines it; 0x80000001 rotated by 1 gives 3.
uint32_t RotateLeft32(uint32_t AValue, int32_t ABits) { return std::rotl(AValue, ABits % 32); }

}  // namespace qzv
