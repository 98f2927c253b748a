/*
 * Checks reading and writing of settings through TIniFile against the exact bytes of the file.
 * Most tests put a file in place with Write, or leave it missing, then work through a TIniFile and
 * look at the values it returns or at the file with Read. Changes are expected on disk right after
 * each call, without UpdateFile.
 */
#include "platform/rtl/IniFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempFolder.h"

using namespace qzv;

namespace {

class IniFiles : public ::testing::Test {
protected:
    // Only names the file. Until a test writes it the file does not exist, which the first test
    // relies on.
    void SetUp() override { FName = FDir.File("bot.ini"); }
    // Binary mode here and in Read keeps line breaks as they are, since the tests tell "\n" from
    // "\r\n". The temporary stream closes at the end of the statement, so the text is in the file
    // before a TIniFile reads it.
    void Write(const std::string& AText) const { std::ofstream(FName, std::ios::binary) << AText; }
    std::string Read() const {
        std::ifstream In(FName, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    }
    test::TTempFolder FDir{"qzv_ini"};
    String FName;
};

TEST_F(IniFiles, MissingFileReadsDefaultsAndFirstWriteCreatesIt) {
    TIniFile LIni(FName);
    EXPECT_EQ(LIni.FileName(), FName);
    EXPECT_EQ(LIni.ReadString("OPENAI", "API_KEY", "none"), "none");
    EXPECT_EQ(LIni.ReadInteger("A", "B", 7), 7);
    EXPECT_FALSE(LIni.SectionExists("OPENAI"));
    LIni.WriteString("OPENAI", "API_KEY", "k");
    LIni.WriteInteger("SPEECHTOTEXT", "Language", 3);
    // A new file gets "\r\n" line breaks. The lookups below ignore case, but the names are stored
    // as first written.
    EXPECT_EQ(Read(), "[OPENAI]\r\nAPI_KEY=k\r\n[SPEECHTOTEXT]\r\nLanguage=3\r\n");
    EXPECT_EQ(LIni.ReadString("openai", "api_key", ""), "k");
    EXPECT_EQ(LIni.ReadInteger("SpeechToText", "LANGUAGE", 0), 3);
}

TEST_F(IniFiles, ReadingRules) {
    Write("; leading comment\n"
          "orphan=1\n"
          "  [ Main ]  \n"
          "  Key  =  spaced value  \n"
          "Quoted=\"  kept  \"\n"
          "Single='x'\n"
          "Half=\"open\n"
          "Empty=\n"
          ";Key=commented\n"
          "noequals\n"
          "Key=second\n"
          "[main]\n"
          "Key=repeated section\n"
          "Extra=1\n");
    TIniFile LIni(FName);
    struct TCase {
        const char* Section;
        const char* Key;
        const char* Value;
    } LCases[] = {
        {"Main", "Key", "spaced value"},  // trimmed; the first key counts
        {"MAIN", " key ", "spaced value"},
        {"Main", "Quoted", "  kept  "},   // matching quotes removed
        {"Main", "Single", "x"},
        {"Main", "Half", "\"open"},
        {"Main", "Empty", ""},            // present but empty: not the default
        {"Main", "noequals", "dflt"},
        {"Main", "Extra", "dflt"},        // only the first section of a name counts
        {"", "orphan", "dflt"},
    };
    // The default is passed with trailing blanks and comes back as "dflt", so defaults are trimmed
    // too. Blanks inside quotes survive, as "Quoted" shows.
    for (auto& C : LCases) EXPECT_EQ(LIni.ReadString(C.Section, C.Key, "dflt  "), C.Value) << C.Key;
    TStringList L;
    LIni.ReadSection("main", L);
    // A repeated key is listed each time it occurs, while comments and lines without "=" are left
    // out.
    EXPECT_EQ(L.CommaText(), "Key,Quoted,Single,Half,Empty,Key");
    LIni.ReadSectionValues("Main", L);
    EXPECT_EQ(L.Strings(0), "Key=spaced value");
    // The second "Key" line shows the first one's value, because values are looked up by name.
    EXPECT_EQ(L.Strings(5), "Key=spaced value");
    LIni.ReadSections(L);
    // The repeated "[main]" is not listed again, and L holds only the new names, not those of the
    // earlier calls.
    EXPECT_EQ(L.CommaText(), "Main");
    EXPECT_TRUE(LIni.ValueExists("main", "QUOTED"));
    EXPECT_FALSE(LIni.ValueExists("main", "noequals"));
}

TEST_F(IniFiles, TypedValues) {
    Write("[T]\nHex=0x1F\nDollar=$10\nBad=abc\nOne=1\nTwo=2\nZero=0\nTrueText=True\nF=2.5\n");
    TIniFile LIni(FName);
    // Both hex prefixes are understood: 0x1F is 31 and $10 is 16.
    EXPECT_EQ(LIni.ReadInteger("T", "Hex", 0), 31);
    EXPECT_EQ(LIni.ReadInteger("T", "Dollar", 0), 16);
    EXPECT_EQ(LIni.ReadInteger("T", "Bad", -1), -1);
    EXPECT_TRUE(LIni.ReadBool("T", "One", false));
    EXPECT_TRUE(LIni.ReadBool("T", "Two", false));  // any integer but 0
    EXPECT_FALSE(LIni.ReadBool("T", "Zero", true));
    EXPECT_FALSE(LIni.ReadBool("T", "TrueText", false));  // not an integer: the default
    EXPECT_DOUBLE_EQ(LIni.ReadFloat("T", "F", 0), 2.5);
    EXPECT_DOUBLE_EQ(LIni.ReadFloat("T", "Bad", 9.5), 9.5);
    LIni.WriteBool("T", "B", true);
    LIni.WriteBool("T", "C", false);
    LIni.WriteFloat("T", "G", 0.1);
    EXPECT_EQ(LIni.ReadString("T", "B", ""), "1");
    EXPECT_EQ(LIni.ReadString("T", "C", ""), "0");
    EXPECT_EQ(LIni.ReadString("T", "G", ""), "0.1");
}

TEST_F(IniFiles, WritesKeepOtherLinesAndLineBreaks) {
    // The file uses "\n", and the lines added below must do so too, unlike those in a newly
    // created file. The byte order mark has to stay in front.
    Write("\xEF\xBB\xBF; settings\n[A]\nx=1\n; note\n\n[B]\ny=2\n");
    TIniFile LIni(FName);
    LIni.WriteString("a", "X", "changed");  // replaced in place, written as given
    // The new key goes after "; note" but before the blank line, so the gap ahead of "[B]"
    // remains.
    LIni.WriteString("A", "z", "new");      // after the section's last line
    LIni.WriteString("C", "w", "é");        // new section at the end
    EXPECT_EQ(Read(), "\xEF\xBB\xBF; settings\n[A]\nX=changed\n; note\nz=new\n\n[B]\ny=2\n[C]\nw=é\n");
    LIni.DeleteKey("A", "x");
    LIni.DeleteKey("A", "missing");
    // Takes the heading and its keys together. Deleting a missing key or section changes nothing
    // and raises nothing.
    LIni.EraseSection("b");
    LIni.EraseSection("missing");
    EXPECT_EQ(Read(), "\xEF\xBB\xBF; settings\n[A]\n; note\nz=new\n\n[C]\nw=é\n");
    EXPECT_TRUE(LIni.SectionExists("A"));
    LIni.DeleteKey("A", "z");
    EXPECT_FALSE(LIni.SectionExists("A"));  // a heading without keys does not count
    LIni.UpdateFile();
}

TEST_F(IniFiles, WriteFailureRaises) {
    // The parent folders do not exist, so the file cannot be created. Constructing the object is
    // still fine, and the error appears at the first write.
    TIniFile LIni((FDir.Path() / "no" / "such" / "x.ini").string());
    try {
        LIni.WriteString("S", "K", "V");
        FAIL();
    } catch (const EIniFileException& E) {
        EXPECT_EQ(E.Message(), "Unable to write to " + LIni.FileName());
    }
}

}  // namespace
