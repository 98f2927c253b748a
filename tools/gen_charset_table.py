#!/usr/bin/env python3
"""Writes the charset table of Source/foundation/text/qzvIdCharsets.cpp.

The table lists every charset name the library recognises, in a fixed
order that callers see as the entry index: entry 0 is the unknown charset
(empty name), then the names and aliases of the IANA Character Sets
registry (each registered name followed by its aliases), then the names
Windows uses for its own code pages. Each entry carries the Windows code
page identifier for that name, 0 where Windows has none.

Run from the repository root:  python3 tools/gen_charset_table.py
It rewrites the part of the .cpp between the BEGIN/END marker lines.
"""

import pathlib
import sys

NAMES = """
US-ASCII ANSI_X3.4-1968 iso-ir-6 ANSI_X3.4-1986 ISO_646.irv:1991 ASCII ISO646-US us IBM367 cp367
csASCII ISO-10646-UTF-1 csISO10646UTF1 ISO_646.basic:1983 ref csISO646basic1983 INVARIANT
csINVARIANT ISO_646.irv:1983 iso-ir-2 irv csISO2IntlRefVersion BS_4730 iso-ir-4 ISO646-GB gb uk
csISO4UnitedKingdom NATS-SEFI iso-ir-8-1 csNATSSEFI NATS-SEFI-ADD iso-ir-8-2 csNATSSEFIADD
NATS-DANO iso-ir-9-1 csNATSDANO NATS-DANO-ADD iso-ir-9-2 csNATSDANOADD SEN_850200_B iso-ir-10 FI
ISO646-FI ISO646-SE se csISO10Swedish SEN_850200_C iso-ir-11 ISO646-SE2 se2
csISO11SwedishForNames KS_C_5601-1987 iso-ir-149 KS_C_5601-1989 KSC_5601 korean csKSC56011987
ISO-2022-KR csISO2022KR EUC-KR csEUCKR ISO-2022-JP csISO2022JP ISO-2022-JP-2 csISO2022JP2
ISO-2022-CN ISO-2022-CN-EXT JIS_C6220-1969-jp JIS_C6220-1969 iso-ir-13 katakana x0201-7
csISO13JISC6220jp JIS_C6220-1969-ro iso-ir-14 jp ISO646-JP csISO14JISC6220ro IT iso-ir-15
ISO646-IT csISO15Italian PT iso-ir-16 ISO646-PT csISO16Portuguese ES iso-ir-17 ISO646-ES
csISO17Spanish greek7-old iso-ir-18 csISO18Greek7Old latin-greek iso-ir-19 csISO19LatinGreek
DIN_66003 iso-ir-21 de ISO646-DE csISO21German NF_Z_62-010_(1973) iso-ir-25 ISO646-FR1
csISO25French Latin-greek-1 iso-ir-27 csISO27LatinGreek1 ISO_5427 iso-ir-37 csISO5427Cyrillic
JIS_C6226-1978 iso-ir-42 csISO42JISC62261978 BS_viewdata iso-ir-47 csISO47BSViewdata INIS
iso-ir-49 csISO49INIS INIS-8 iso-ir-50 csISO50INIS8 INIS-cyrillic iso-ir-51 csISO51INISCyrillic
ISO_5427:1981 iso-ir-54 ISO5427Cyrillic1981 ISO_5428:1980 iso-ir-55 csISO5428Greek GB_1988-80
iso-ir-57 cn ISO646-CN csISO57GB1988 GB_2312-80 iso-ir-58 chinese csISO58GB231280 NS_4551-1
iso-ir-60 ISO646-NO no csISO60DanishNorwegian csISO60Norwegian1 NS_4551-2 ISO646-NO2 iso-ir-61
no2 csISO61Norwegian2 NF_Z_62-010 iso-ir-69 ISO646-FR fr csISO69French videotex-suppl iso-ir-70
csISO70VideotexSupp1 PT2 iso-ir-84 ISO646-PT2 csISO84Portuguese2 ES2 iso-ir-85 ISO646-ES2
csISO85Spanish2 MSZ_7795.3 iso-ir-86 ISO646-HU hu csISO86Hungarian JIS_C6226-1983 iso-ir-87
x0208 JIS_X0208-1983 csISO87JISX0208 greek7 iso-ir-88 csISO88Greek7 ASMO_449 ISO_9036 arabic7
iso-ir-89 csISO89ASMO449 iso-ir-90 csISO90 JIS_C6229-1984-a iso-ir-91 jp-ocr-a
csISO91JISC62291984a JIS_C6229-1984-b iso-ir-92 ISO646-JP-OCR-B jp-ocr-b csISO92JISC62991984b
JIS_C6229-1984-b-add iso-ir-93 jp-ocr-b-add csISO93JIS62291984badd JIS_C6229-1984-hand iso-ir-94
jp-ocr-hand csISO94JIS62291984hand JIS_C6229-1984-hand-add iso-ir-95 jp-ocr-hand-add
csISO95JIS62291984handadd JIS_C6229-1984-kana iso-ir-96 csISO96JISC62291984kana ISO_2033-1983
iso-ir-98 e13b csISO2033 ANSI_X3.110-1983 iso-ir-99 CSA_T500-1983 NAPLPS csISO99NAPLPS
ISO-8859-1 ISO_8859-1:1987 iso-ir-100 ISO_8859-1 latin1 l1 IBM819 CP819 csISOLatin1 ISO-8859-2
ISO_8859-2:1987 iso-ir-101 ISO_8859-2 latin2 l2 csISOLatin2 T.61-7bit iso-ir-102 csISO102T617bit
T.61-8bit T.61 iso-ir-103 csISO103T618bit ISO-8859-3 ISO_8859-3:1988 iso-ir-109 ISO_8859-3
latin3 l3 csISOLatin3 ISO-8859-4 ISO_8859-4:1988 iso-ir-110 ISO_8859-4 latin4 l4 csISOLatin4
ECMA-cyrillic iso-ir-111 KOI8-E csISO111ECMACyrillic CSA_Z243.4-1985-1 iso-ir-121 ISO646-CA
csa7-1 ca csISO121Canadian1 CSA_Z243.4-1985-2 iso-ir-122 ISO646-CA2 csa7-2 csISO122Canadian2
CSA_Z243.4-1985-gr iso-ir-123 csISO123CSAZ24341985gr ISO-8859-6 ISO_8859-6:1987 iso-ir-127
ISO_8859-6 ECMA-114 ASMO-708 arabic csISOLatinArabic ISO-8859-6-E ISO_8859-6-E csISO88596E
ISO-8859-6-I ISO_8859-6-I csISO88596I ISO-8859-7 ISO_8859-7:1987 iso-ir-126 ISO_8859-7 ELOT_928
ECMA-118 greek greek8 csISOLatinGreek T.101-G2 iso-ir-128 csISO128T101G2 ISO-8859-8
ISO_8859-8:1988 iso-ir-138 ISO_8859-8 hebrew csISOLatinHebrew ISO-8859-8-E ISO_8859-8-E
csISO88598E ISO-8859-8-I ISO_8859-8-I csISO88598I CSN_369103 iso-ir-139 csISO139CSN369103
JUS_I.B1.002 iso-ir-141 ISO646-YU js yu csISO141JUSIB1002 ISO_6937-2-add iso-ir-142
csISOTextComm IEC_P27-1 iso-ir-143 csISO143IECP271 ISO-8859-5 ISO_8859-5:1988 iso-ir-144
ISO_8859-5 cyrillic csISOLatinCyrillic JUS_I.B1.003-serb iso-ir-146 serbian csISO146Serbian
JUS_I.B1.003-mac macedonian iso-ir-147 csISO147Macedonian ISO-8859-9 ISO_8859-9:1989 iso-ir-148
ISO_8859-9 latin5 l5 csISOLatin5 greek-ccitt iso-ir-150 csISO150 csISO150GreekCCITT
NC_NC00-10:81 cuba iso-ir-151 ISO646-CU csISO151Cuba ISO_6937-2-25 iso-ir-152 csISO6937Add
GOST_19768-74 ST_SEV_358-88 iso-ir-153 csISO153GOST1976874 ISO_8859-supp iso-ir-154 latin1-2-5
csISO8859Supp ISO_10367-box iso-ir-155 csISO10367Box ISO-8859-10 iso-ir-157 l6 ISO_8859-10:1992
csISOLatin6 latin6 latin-lap lap iso-ir-158 csISO158Lap JIS_X0212-1990 x0212 iso-ir-159
csISO159JISX02121990 DS_2089 DS2089 ISO646-DK dk csISO646Danish us-dk csUSDK dk-us csDKUS
JIS_X0201 X0201 csHalfWidthKatakana KSC5636 ISO646-KR csKSC5636 DEC-MCS dec csDECMCS hp-roman8
roman8 r8 csHPRoman8 macintosh mac csMacintosh IBM037 cp037 ebcdic-cp-us ebcdic-cp-ca
ebcdic-cp-wt ebcdic-cp-nl csIBM037 IBM038 EBCDIC-INT cp038 csIBM038 IBM273 CP273 csIBM273 IBM274
EBCDIC-BE CP274 csIBM274 IBM275 EBCDIC-BR cp275 csIBM275 IBM277 EBCDIC-CP-DK EBCDIC-CP-NO
csIBM277 IBM278 CP278 ebcdic-cp-fi ebcdic-cp-se csIBM278 IBM280 CP280 ebcdic-cp-it csIBM280
IBM281 EBCDIC-JP-E cp281 csIBM281 IBM284 CP284 ebcdic-cp-es csIBM284 IBM285 CP285 ebcdic-cp-gb
csIBM285 IBM290 cp290 EBCDIC-JP-kana csIBM290 IBM297 cp297 ebcdic-cp-fr csIBM297 IBM420 cp420
ebcdic-cp-ar1 csIBM420 IBM423 cp423 ebcdic-cp-gr csIBM423 IBM424 cp424 ebcdic-cp-he csIBM424
IBM437 cp437 437 csPC8CodePage437 IBM500 CP500 ebcdic-cp-be ebcdic-cp-ch csIBM500 IBM775 cp775
csPC775Baltic IBM850 cp850 850 csPC850Multilingual IBM851 cp851 851 csIBM851 IBM852 cp852 852
csPCp852 IBM855 cp855 855 csIBM855 IBM857 cp857 857 csIBM857 IBM860 cp860 860 csIBM860 IBM861
cp861 861 cp-is csIBM861 IBM862 cp862 862 csPC862LatinHebrew IBM863 cp863 863 csIBM863 IBM864
cp864 csIBM864 IBM865 cp865 865 csIBM865 IBM866 cp866 866 csIBM866 IBM868 CP868 cp-ar csIBM868
IBM869 cp869 869 cp-gr csIBM869 IBM870 CP870 ebcdic-cp-roece ebcdic-cp-yu csIBM870 IBM871 CP871
ebcdic-cp-is csIBM871 IBM880 cp880 EBCDIC-Cyrillic csIBM880 IBM891 cp891 csIBM891 IBM903 cp903
csIBM903 IBM904 cp904 904 csIBBM904 IBM905 CP905 ebcdic-cp-tr csIBM905 IBM918 CP918
ebcdic-cp-ar2 csIBM918 IBM1026 CP1026 csIBM1026 EBCDIC-AT-DE csIBMEBCDICATDE EBCDIC-AT-DE-A
csEBCDICATDEA EBCDIC-CA-FR csEBCDICCAFR EBCDIC-DK-NO csEBCDICDKNO EBCDIC-DK-NO-A csEBCDICDKNOA
EBCDIC-FI-SE csEBCDICFISE EBCDIC-FI-SE-A csEBCDICFISEA EBCDIC-FR csEBCDICFR EBCDIC-IT csEBCDICIT
EBCDIC-PT csEBCDICPT EBCDIC-ES csEBCDICES EBCDIC-ES-A csEBCDICESA EBCDIC-ES-S csEBCDICESS
EBCDIC-UK csEBCDICUK EBCDIC-US csEBCDICUS UNKNOWN-8BIT csUnknown8BiT MNEMONIC csMnemonic MNEM
csMnem VISCII csVISCII VIQR csVIQR KOI8-R csKOI8R KOI8-U IBM00858 CCSID00858 CP00858
PC-Multilingual-850+euro IBM00924 CCSID00924 CP00924 ebcdic-Latin9--euro IBM01140 CCSID01140
CP01140 ebcdic-us-37+euro IBM01141 CCSID01141 CP01141 ebcdic-de-273+euro IBM01142 CCSID01142
CP01142 ebcdic-dk-277+euro ebcdic-no-277+euro IBM01143 CCSID01143 CP01143 ebcdic-fi-278+euro
ebcdic-se-278+euro IBM01144 CCSID01144 CP01144 ebcdic-it-280+euro IBM01145 CCSID01145 CP01145
ebcdic-es-284+euro IBM01146 CCSID01146 CP01146 ebcdic-gb-285+euro IBM01147 CCSID01147 CP01147
ebcdic-fr-297+euro IBM01148 CCSID01148 CP01148 ebcdic-international-500+euro IBM01149 CCSID01149
CP01149 ebcdic-is-871+euro Big5-HKSCS UTF-16BE UTF-16LE UTF-16 CESU-8 csCESU-8 UTF-32 UTF-32BE
UTF-32LE UNICODE-1-1-UTF-7 csUnicode11UTF7 UTF-8 ISO-8859-13 ISO-8859-14 iso-ir-199
ISO_8859-14:1998 ISO_8859-14 latin8 iso-celtic l8 ISO-8859-15 ISO_8859-15 Latin-9 ISO-8859-16
iso-ir-226 ISO_8859-16:2001 ISO_8859-16 latin10 l10 GBK CP936 MS936 windows-936 GB18030
JIS_Encoding csJISEncoding Shift_JIS MS_Kanji csShiftJIS EUC-JP
Extended_UNIX_Code_Packed_Format_for_Japanese csEUCPkdFmtJapanese
Extended_UNIX_Code_Fixed_Width_for_Japanese csEUCFixWidJapanese DOS-862 windows-874 cp875
IBM01047 unicodeFFFE Johab x-mac-japanese x-mac-chinesetrad x-mac-korean x-mac-arabic
x-mac-hebrew x-mac-greek x-mac-cyrillic x-mac-chinesesimp x-mac-romanian x-mac-ukrainian
x-mac-thai x-mac-ce x-mac-icelandic x-mac-turkish x-mac-croatian x-Chinese-CNS x-cp20001
x-Chinese-Eten x-cp20003 x-cp20004 x-cp20005 x-IA5 x-IA5-German x-IA5-Swedish x-IA5-Norwegian
x-cp20261 x-cp20269 x-EBCDIC-KoreanExtended x-cp20936 x-cp20949 cp1025 x-Europa x-cp50227 EUC-CN
x-iscii-de x-iscii-be x-iscii-ta x-iscii-te x-iscii-as x-iscii-or x-iscii-ka x-iscii-ma
x-iscii-gu x-iscii-pa x-EBCDIC-Arabic x-EBCDIC-CyrillicRussian x-EBCDIC-CyrillicSerbianBulgarian
x-EBCDIC-DenmarkNorway x-ebcdic-denmarknorway-euro x-EBCDIC-FinlandSweden
x-ebcdic-finlandsweden-euro X-EBCDIC-France x-ebcdic-france-euro x-EBCDIC-Germany
x-ebcdic-germany-euro x-EBCDIC-GreekModern x-EBCDIC-Greek x-EBCDIC-Hebrew x-EBCDIC-Icelandic
x-ebcdic-icelandic-euro x-ebcdic-international-euro x-EBCDIC-Italy x-ebcdic-italy-euro
x-EBCDIC-JapaneseAndKana x-EBCDIC-JapaneseAndJapaneseLatin x-EBCDIC-JapaneseAndUSCanada
x-EBCDIC-JapaneseKatakana x-EBCDIC-KoreanAndKoreanExtended x-EBCDIC-SimplifiedChinese
X-EBCDIC-Spain x-ebcdic-spain-euro x-EBCDIC-Thai x-EBCDIC-TraditionalChinese x-EBCDIC-Turkish
x-EBCDIC-UK x-ebcdic-uk-euro x-ebcdic-cp-us-euro OSD_EBCDIC_DF04_15 OSD_EBCDIC_DF03_IRV
OSD_EBCDIC_DF04_1 ISO-11548-1 ISO_11548-1 ISO_TR_11548-1 csISO115481 KZ-1048 STRK1048-2002
RK1048 csKZ1048 ISO-10646-UCS-2 csUnicode ISO-10646-UCS-4 csUCS4 UNICODE-1-1 csUnicode11 SCSU
UTF-7 ISO-10646-UCS-Basic csUnicodeASCII ISO-10646-Unicode-Latin1 csUnicodeLatin1 ISO-10646
ISO-10646-J-1 ISO-Unicode-IBM-1261 csUnicodeIBM1261 ISO-Unicode-IBM-1268 csUnicodeIBM1268
ISO-Unicode-IBM-1276 csUnicodeIBM1276 ISO-Unicode-IBM-1264 csUnicodeIBM1264 ISO-Unicode-IBM-1265
csUnicodeIBM1265 BOCU-1 csBOCU-1 ISO-8859-1-Windows-3.0-Latin-1 csWindows30Latin1
ISO-8859-1-Windows-3.1-Latin-1 csWindows31Latin1 ISO-8859-2-Windows-Latin-2 csWindows31Latin2
ISO-8859-9-Windows-Latin-5 csWindows31Latin5 Adobe-Standard-Encoding csAdobeStandardEncoding
Ventura-US csVenturaUS Ventura-International csVenturaInternational PC8-Danish-Norwegian
csPC8DanishNorwegian PC8-Turkish csPC8Turkish IBM-Symbols csIBMSymbols IBM-Thai csIBMThai
HP-Legal csHPLegal HP-Pi-font csHPPiFont HP-Math8 csHPMath8 Adobe-Symbol-Encoding csHPPSMath
HP-DeskTop csHPDesktop Ventura-Math csVenturaMath Microsoft-Publishing csMicrosoftPublishing
Windows-31J csWindows31J GB2312 csGB2312 Big5 csBig5 HZ-GB-2312 IBM1047 IBM-1047 PTCP154
csPTCP154 PT154 CP154 Cyrillic-Asian Amiga-1251 Ami1251 Amiga1251 Ami-1251 KOI7-switched BRF
csBRF TSCII csTSCII windows-1250 windows-1251 windows-1252 windows-1253 windows-1254
windows-1255 windows-1256 windows-1257 windows-1258 TIS-620 DOS-720 ibm737
""".split()

# Windows code page of each name; a name not listed here has none (0).
# Aliases share the code page of their registered name unless Windows
# gives them another one (the aliases of ISO-8859-6 are its code page 708).
CODE_PAGES = {
    20127: "US-ASCII ANSI_X3.4-1968 iso-ir-6 ANSI_X3.4-1986 ISO_646.irv:1991 ASCII ISO646-US us"
           " IBM367 cp367 csASCII",
    949: "KS_C_5601-1987 iso-ir-149 KS_C_5601-1989 KSC_5601 korean csKSC56011987",
    50225: "ISO-2022-KR csISO2022KR",
    51949: "EUC-KR csEUCKR",
    50220: "ISO-2022-JP",
    50221: "csISO2022JP",
    936: "GB_2312-80 iso-ir-58 chinese csISO58GB231280 GBK CP936 MS936 windows-936 GB2312 csGB2312",
    28591: "ISO-8859-1 ISO_8859-1:1987 iso-ir-100 ISO_8859-1 latin1 l1 IBM819 CP819 csISOLatin1",
    28592: "ISO-8859-2 ISO_8859-2:1987 iso-ir-101 ISO_8859-2 latin2 l2 csISOLatin2",
    28593: "ISO-8859-3 ISO_8859-3:1988 iso-ir-109 ISO_8859-3 latin3 l3 csISOLatin3",
    28594: "ISO-8859-4 ISO_8859-4:1988 iso-ir-110 ISO_8859-4 latin4 l4 csISOLatin4",
    28595: "ISO-8859-5 ISO_8859-5:1988 iso-ir-144 ISO_8859-5 cyrillic csISOLatinCyrillic",
    28596: "ISO-8859-6",
    708: "ISO_8859-6:1987 iso-ir-127 ISO_8859-6 ECMA-114 ASMO-708 arabic csISOLatinArabic",
    28597: "ISO-8859-7 ISO_8859-7:1987 iso-ir-126 ISO_8859-7 ELOT_928 ECMA-118 greek greek8"
           " csISOLatinGreek",
    28598: "ISO-8859-8 ISO_8859-8:1988 iso-ir-138 ISO_8859-8 hebrew csISOLatinHebrew",
    38598: "ISO-8859-8-I ISO_8859-8-I csISO88598I",
    28599: "ISO-8859-9 ISO_8859-9:1989 iso-ir-148 ISO_8859-9 latin5 l5 csISOLatin5",
    28603: "ISO-8859-13",
    28605: "ISO-8859-15 ISO_8859-15 Latin-9",
    10000: "macintosh mac csMacintosh",
    37: "IBM037 cp037 ebcdic-cp-us ebcdic-cp-ca ebcdic-cp-wt ebcdic-cp-nl csIBM037",
    20273: "IBM273 CP273 csIBM273 x-EBCDIC-Germany",
    20277: "IBM277 EBCDIC-CP-DK EBCDIC-CP-NO csIBM277 x-EBCDIC-DenmarkNorway",
    20278: "IBM278 CP278 ebcdic-cp-fi ebcdic-cp-se csIBM278 x-EBCDIC-FinlandSweden",
    20280: "IBM280 CP280 ebcdic-cp-it csIBM280 x-EBCDIC-Italy",
    20284: "IBM284 CP284 ebcdic-cp-es csIBM284 X-EBCDIC-Spain",
    20285: "IBM285 CP285 ebcdic-cp-gb csIBM285 x-EBCDIC-UK",
    20290: "IBM290 cp290 EBCDIC-JP-kana csIBM290 x-EBCDIC-JapaneseKatakana",
    20297: "IBM297 cp297 ebcdic-cp-fr csIBM297 X-EBCDIC-France",
    20420: "IBM420 cp420 ebcdic-cp-ar1 csIBM420 x-EBCDIC-Arabic",
    20423: "IBM423 cp423 ebcdic-cp-gr csIBM423 x-EBCDIC-Greek",
    20424: "IBM424 cp424 ebcdic-cp-he csIBM424 x-EBCDIC-Hebrew",
    437: "IBM437 cp437 437 csPC8CodePage437",
    500: "IBM500 CP500 ebcdic-cp-be ebcdic-cp-ch csIBM500",
    775: "IBM775 cp775 csPC775Baltic",
    850: "IBM850 cp850 850 csPC850Multilingual",
    852: "IBM852 cp852 852 csPCp852",
    855: "IBM855 cp855 855 csIBM855",
    857: "IBM857 cp857 857 csIBM857",
    860: "IBM860 cp860 860 csIBM860",
    861: "IBM861 cp861 861 cp-is csIBM861",
    862: "IBM862 cp862 862 csPC862LatinHebrew DOS-862",
    863: "IBM863 cp863 863 csIBM863",
    864: "IBM864 cp864 csIBM864",
    865: "IBM865 cp865 865 csIBM865",
    866: "IBM866 cp866 866 csIBM866",
    869: "IBM869 cp869 869 cp-gr csIBM869",
    870: "IBM870 CP870 ebcdic-cp-roece ebcdic-cp-yu csIBM870",
    20871: "IBM871 CP871 ebcdic-cp-is csIBM871 x-EBCDIC-Icelandic",
    20880: "IBM880 cp880 EBCDIC-Cyrillic csIBM880 x-EBCDIC-CyrillicRussian",
    20905: "IBM905 CP905 ebcdic-cp-tr csIBM905 x-EBCDIC-Turkish",
    1026: "IBM1026 CP1026 csIBM1026",
    20838: "IBM-Thai csIBMThai x-EBCDIC-Thai",
    20866: "KOI8-R csKOI8R",
    21866: "KOI8-U",
    858: "IBM00858 CCSID00858 CP00858 PC-Multilingual-850+euro",
    20924: "IBM00924 CCSID00924 CP00924 ebcdic-Latin9--euro",
    1140: "IBM01140 CCSID01140 CP01140 ebcdic-us-37+euro x-ebcdic-cp-us-euro",
    1141: "IBM01141 CCSID01141 CP01141 ebcdic-de-273+euro x-ebcdic-germany-euro",
    1142: "IBM01142 CCSID01142 CP01142 ebcdic-dk-277+euro ebcdic-no-277+euro"
          " x-ebcdic-denmarknorway-euro",
    1143: "IBM01143 CCSID01143 CP01143 ebcdic-fi-278+euro ebcdic-se-278+euro"
          " x-ebcdic-finlandsweden-euro",
    1144: "IBM01144 CCSID01144 CP01144 ebcdic-it-280+euro x-ebcdic-italy-euro",
    1145: "IBM01145 CCSID01145 CP01145 ebcdic-es-284+euro x-ebcdic-spain-euro",
    1146: "IBM01146 CCSID01146 CP01146 ebcdic-gb-285+euro x-ebcdic-uk-euro",
    1147: "IBM01147 CCSID01147 CP01147 ebcdic-fr-297+euro x-ebcdic-france-euro",
    1148: "IBM01148 CCSID01148 CP01148 ebcdic-international-500+euro x-ebcdic-international-euro",
    1149: "IBM01149 CCSID01149 CP01149 ebcdic-is-871+euro x-ebcdic-icelandic-euro",
    1200: "UTF-16LE UTF-16",
    1201: "UTF-16BE unicodeFFFE",
    12000: "UTF-32 UTF-32LE",
    12001: "UTF-32BE",
    65000: "UTF-7",
    65001: "UTF-8",
    54936: "GB18030",
    52936: "HZ-GB-2312",
    51936: "EUC-CN",
    950: "Big5 csBig5",
    932: "Shift_JIS MS_Kanji csShiftJIS",
    20932: "EUC-JP Extended_UNIX_Code_Packed_Format_for_Japanese csEUCPkdFmtJapanese",
    874: "windows-874",
    875: "cp875 x-EBCDIC-GreekModern",
    1047: "IBM01047",
    1361: "Johab",
    10001: "x-mac-japanese",
    10002: "x-mac-chinesetrad",
    10003: "x-mac-korean",
    10004: "x-mac-arabic",
    10005: "x-mac-hebrew",
    10006: "x-mac-greek",
    10007: "x-mac-cyrillic",
    10008: "x-mac-chinesesimp",
    10010: "x-mac-romanian",
    10017: "x-mac-ukrainian",
    10021: "x-mac-thai",
    10029: "x-mac-ce",
    10079: "x-mac-icelandic",
    10081: "x-mac-turkish",
    10082: "x-mac-croatian",
    20000: "x-Chinese-CNS",
    20001: "x-cp20001",
    20002: "x-Chinese-Eten",
    20003: "x-cp20003",
    20004: "x-cp20004",
    20005: "x-cp20005",
    20105: "x-IA5",
    20106: "x-IA5-German",
    20107: "x-IA5-Swedish",
    20108: "x-IA5-Norwegian",
    20261: "x-cp20261",
    20269: "x-cp20269",
    20833: "x-EBCDIC-KoreanExtended",
    20936: "x-cp20936",
    20949: "x-cp20949",
    21025: "cp1025 x-EBCDIC-CyrillicSerbianBulgarian",
    29001: "x-Europa",
    50227: "x-cp50227",
    50930: "x-EBCDIC-JapaneseAndKana",
    50931: "x-EBCDIC-JapaneseAndUSCanada",
    50933: "x-EBCDIC-KoreanAndKoreanExtended",
    50935: "x-EBCDIC-SimplifiedChinese",
    50937: "x-EBCDIC-TraditionalChinese",
    50939: "x-EBCDIC-JapaneseAndJapaneseLatin",
    57002: "x-iscii-de",
    57003: "x-iscii-be",
    57004: "x-iscii-ta",
    57005: "x-iscii-te",
    57006: "x-iscii-as",
    57007: "x-iscii-or",
    57008: "x-iscii-ka",
    57009: "x-iscii-ma",
    57010: "x-iscii-gu",
    57011: "x-iscii-pa",
    1250: "windows-1250",
    1251: "windows-1251",
    1252: "windows-1252",
    1253: "windows-1253",
    1254: "windows-1254",
    1255: "windows-1255",
    1256: "windows-1256",
    1257: "windows-1257",
    1258: "windows-1258",
    720: "DOS-720",
    737: "ibm737",
}

# Entries whose index other code relies on (first and last of the Windows
# names); checked so that an edit of NAMES cannot shift them unnoticed.
FIXED_INDEXES = {1: "US-ASCII", 721: "DOS-862", 803: "x-ebcdic-cp-us-euro", 910: "DOS-720", 911: "ibm737"}

BEGIN = "// BEGIN generated charset table"
END = "// END generated charset table"


def build():
    if len(NAMES) != 911:
        sys.exit(f"expected 911 names, found {len(NAMES)}")
    lowered = [n.lower() for n in NAMES]
    if len(set(lowered)) != len(lowered):
        sys.exit("a name occurs twice")
    for index, name in FIXED_INDEXES.items():
        if NAMES[index - 1] != name:
            sys.exit(f"entry {index} is {NAMES[index - 1]}, expected {name}")
    pages = {}
    for page, group in CODE_PAGES.items():
        for name in group.split():
            if name not in NAMES:
                sys.exit(f"{name} is not a known name")
            if name in pages:
                sys.exit(f"{name} has two code pages")
            pages[name] = page
    # Every Windows name has a Windows code page.
    for name in NAMES[720:803]:
        if name not in pages:
            sys.exit(f"Windows name {name} has no code page")
    rows = ['    {"", 0},  // 0: unknown charset']
    for index, name in enumerate(NAMES, start=1):
        rows.append(f'    {{"{name}", {pages.get(name, 0)}}},  // {index}')
    return rows


def main():
    target = pathlib.Path(__file__).resolve().parent.parent / "Source/foundation/text/qzvIdCharsets.cpp"
    text = target.read_text()
    head, sep, rest = text.partition(BEGIN + "\n")
    if not sep:
        sys.exit(f"{BEGIN} not found in {target}")
    _, sep, tail = rest.partition(END + "\n")
    if not sep:
        sys.exit(f"{END} not found in {target}")
    body = "\n".join(build()) + "\n"
    target.write_text(head + BEGIN + "\n" + body + END + "\n" + tail)


if __name__ == "__main__":
    main()
