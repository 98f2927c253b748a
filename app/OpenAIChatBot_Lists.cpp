/*
 * Holds three constant tables of packed text entries and the small functions that take such an
 * entry apart. A caller picks an entry by position and passes its text to a function here:
 * VoiceField cuts a voice entry at the underscores, AmazonEngine builds on it to choose the
 * engine, and LanguageCode cuts a language entry at a fixed width. The functions know nothing of
 * the tables and keep no state, so they work on whatever text they are given and report a bad
 * entry only through an empty or default result. A new entry must therefore follow the layout of
 * its table exactly.
 */
#include "app/OpenAIChatBot_Lists.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

// The numbered comments give the position of the entry that follows them, ten entries to a group,
// so position 132 is found two after "so-Somali" at 130: "es-Spanish". The entries run roughly by
// English name, but "kl-Kalaallisut" at 53 and "ii-Sichuan Yi" at 104 break that order, so sorting
// the table would shift positions already stored. Each code has exactly two letters, as
// LanguageCode needs. The array size is fixed by hand: one entry too many does not compile, but
// one too few compiles and leaves a null pointer at the end.
const std::array<const char*, 165> KLanguages = {
    // 0
    "ab-Abkhazian", "aa-Afar", "af-Afrikaans", "ak-Akan", "sq-Albanian", "am-Amharic", "ar-Arabic",
    "an-Aragonese", "hy-Armenian", "as-Assamese",
    // 10
    "av-Avaric", "ae-Avestan", "ay-Aymara", "az-Azerbaijani", "bm-Bambara", "ba-Bashkir", "eu-Basque",
    "be-Belarusian", "bn-Bengali", "bi-Bislama",
    // 20
    "bs-Bosnian", "br-Breton", "bg-Bulgarian", "my-Burmese", "ca-Catalan", "ch-Chamorro", "ce-Chechen",
    "ny-Chewa", "zh-Chinese", "cv-Chuvash",
    // 30
    "kw-Cornish", "co-Corsican", "cr-Cree", "hr-Croatian", "cs-Czech", "da-Danish", "nl-Dutch", "dz-Dzongkha",
    "en-English", "eo-Esperanto",
    // 40
    "et-Estonian", "ee-Ewe", "fo-Faroese", "fj-Fijian", "fi-Finnish", "fr-French", "ff-Fulah", "gd-Gaelic",
    "gl-Galician", "lg-Ganda",
    // 50
    "ka-Georgian", "de-German", "el-Greek", "kl-Kalaallisut", "gn-Guarani", "gu-Gujarati", "ht-Haitian",
    "ha-Hausa", "he-Hebrew", "hz-Herero",
    // 60
    "hi-Hindi", "ho-Hiri Motu", "hu-Hungarian", "is-Icelandic", "io-Ido", "ig-Igbo", "id-Indonesian",
    "iu-Inuktitut", "ik-Inupiaq", "ga-Irish",
    // 70
    "it-Italian", "ja-Japanese", "jv-Javanese", "kn-Kannada", "kr-Kanuri", "ks-Kashmiri", "kk-Kazakh",
    "rw-Kinyarwanda", "ky-Kirghiz", "kv-Komi",
    // 80
    "kg-Kongo", "ko-Korean", "ku-Kurdish", "lo-Lao", "la-Latin", "lv-Latvian", "ln-Lingala", "lt-Lithuanian",
    "lu-Luba-Katanga", "lb-Luxembourgish",
    // 90
    "mk-Macedonian", "mg-Malagasy", "ms-Malay", "ml-Malayalam", "mt-Maltese", "gv-Manx", "mi-Maori",
    "mr-Marathi", "mh-Marshallese", "mn-Mongolian",
    // 100
    "na-Nauru", "ng-Ndonga", "ne-Nepali", "no-Norwegian", "ii-Sichuan Yi", "oc-Occitan", "oj-Ojibwa",
    "or-Oriya", "om-Oromo", "os-Ossetian",
    // 110
    "pi-Pali", "fa-Persian", "pl-Polish", "pt-Portuguese", "pa-Punjabi", "qu-Quechua", "ro-Romanian",
    "rm-Romansh", "rn-Rundi", "ru-Russian",
    // 120
    "sm-Samoan", "sg-Sango", "sa-Sanskrit", "sc-Sardinian", "sr-Serbian", "sn-Shona", "sd-Sindhi",
    "si-Sinhala", "sk-Slovak", "sl-Slovenian",
    // 130
    "so-Somali", "st-Southern Soto", "es-Spanish", "su-Sundanese", "sw-Swahili", "ss-Swati", "sv-Swedish",
    "tl-Tagalog", "ty-Tahitian", "tg-Tajik",
    // 140
    "ta-Tamil", "tt-Tatar", "te-Telugu", "th-Thai", "bo-Tibetan", "ti-Tigrinya", "ts-Tsonga", "tn-Tswana",
    "tr-Turkish", "tk-Turkmen",
    // 150
    "tw-Twi", "uk-Ukrainian", "ur-Urdu", "uz-Uzbek", "ve-Venda", "vi-Vietnamese", "vo-Volapük", "wa-Walloon",
    "cy-Welsh", "wo-Wolof",
    // 160
    "xh-Xhosa", "yi-Yiddish", "yo-Yoruba", "za-Zhuang", "zu-Zulu",
};

// The voices are grouped by the English name of their language, not by code, which is why "eu-ES"
// (Basque) at 9 stands before "bn-IN" (Bengali) at 10. Neither the name nor the gender can be
// worked out from a pattern: es-ES has Wavenet voices B, C and D but no A, and sv-SE voice C is
// female as Standard at 376 but male as Wavenet at 381. Take them from the entry. Language codes
// may have three letters, as in "yue-HK" or "cmn-CN", so the language is field 1 and not a fixed
// number of characters.
const std::array<const char*, 415> KGoogleVoices = {
    // 0
    "af-ZA-Standard-A_af-ZA_FEMALE", "ar-XA-Standard-A_ar-XA_FEMALE", "ar-XA-Standard-B_ar-XA_MALE",
    "ar-XA-Standard-C_ar-XA_MALE", "ar-XA-Standard-D_ar-XA_FEMALE", "ar-XA-Wavenet-A_ar-XA_FEMALE",
    "ar-XA-Wavenet-B_ar-XA_MALE", "ar-XA-Wavenet-C_ar-XA_MALE", "ar-XA-Wavenet-D_ar-XA_FEMALE",
    "eu-ES-Standard-A_eu-ES_FEMALE",
    // 10
    "bn-IN-Standard-A_bn-IN_FEMALE", "bn-IN-Standard-B_bn-IN_MALE", "bn-IN-Wavenet-A_bn-IN_FEMALE",
    "bn-IN-Wavenet-B_bn-IN_MALE", "bg-BG-Standard-A_bg-BG_FEMALE", "ca-ES-Standard-A_ca-ES_FEMALE",
    "yue-HK-Standard-A_yue-HK_FEMALE", "yue-HK-Standard-B_yue-HK_MALE", "yue-HK-Standard-C_yue-HK_FEMALE",
    "yue-HK-Standard-D_yue-HK_MALE",
    // 20
    "cs-CZ-Standard-A_cs-CZ_FEMALE", "cs-CZ-Wavenet-A_cs-CZ_FEMALE", "da-DK-Standard-A_da-DK_FEMALE",
    "da-DK-Standard-C_da-DK_MALE", "da-DK-Standard-D_da-DK_FEMALE", "da-DK-Standard-E_da-DK_FEMALE",
    "da-DK-Wavenet-A_da-DK_FEMALE", "da-DK-Wavenet-C_da-DK_MALE", "da-DK-Wavenet-D_da-DK_FEMALE",
    "da-DK-Wavenet-E_da-DK_FEMALE",
    // 30
    "nl-BE-Standard-A_nl-BE_FEMALE", "nl-BE-Standard-B_nl-BE_MALE", "nl-BE-Wavenet-A_nl-BE_FEMALE",
    "nl-BE-Wavenet-B_nl-BE_MALE", "nl-NL-Standard-A_nl-NL_FEMALE", "nl-NL-Standard-B_nl-NL_MALE",
    "nl-NL-Standard-C_nl-NL_MALE", "nl-NL-Standard-D_nl-NL_FEMALE", "nl-NL-Standard-E_nl-NL_FEMALE",
    "nl-NL-Wavenet-A_nl-NL_FEMALE",
    // 40
    "nl-NL-Wavenet-B_nl-NL_MALE", "nl-NL-Wavenet-C_nl-NL_MALE", "nl-NL-Wavenet-D_nl-NL_FEMALE",
    "nl-NL-Wavenet-E_nl-NL_FEMALE", "en-AU-Neural2-A_en-AU_FEMALE", "en-AU-Neural2-B_en-AU_MALE",
    "en-AU-Neural2-C_en-AU_FEMALE", "en-AU-Neural2-D_en-AU_MALE", "en-AU-News-E_en-AU_FEMALE",
    "en-AU-News-F_en-AU_FEMALE",
    // 50
    "en-AU-News-G_en-AU_MALE", "en-AU-Standard-A_en-AU_FEMALE", "en-AU-Standard-B_en-AU_MALE",
    "en-AU-Standard-C_en-AU_FEMALE", "en-AU-Standard-D_en-AU_MALE", "en-AU-Wavenet-A_en-AU_FEMALE",
    "en-AU-Wavenet-B_en-AU_MALE", "en-AU-Wavenet-C_en-AU_FEMALE", "en-AU-Wavenet-D_en-AU_MALE",
    "en-IN-Standard-A_en-IN_FEMALE",
    // 60
    "en-IN-Standard-B_en-IN_MALE", "en-IN-Standard-C_en-IN_MALE", "en-IN-Standard-D_en-IN_FEMALE",
    "en-IN-Wavenet-A_en-IN_FEMALE", "en-IN-Wavenet-B_en-IN_MALE", "en-IN-Wavenet-C_en-IN_MALE",
    "en-IN-Wavenet-D_en-IN_FEMALE", "en-GB-Neural2-A_en-GB_FEMALE", "en-GB-Neural2-B_en-GB_MALE",
    "en-GB-Neural2-C_en-GB_FEMALE",
    // 70
    "en-GB-Neural2-D_en-GB_MALE", "en-GB-Neural2-F_en-GB_FEMALE", "en-GB-News-G_en-GB_FEMALE",
    "en-GB-News-H_en-GB_FEMALE", "en-GB-News-I_en-GB_FEMALE", "en-GB-News-J_en-GB_MALE",
    "en-GB-News-K_en-GB_MALE", "en-GB-News-L_en-GB_MALE", "en-GB-News-M_en-GB_MALE",
    "en-GB-Standard-A_en-GB_FEMALE",
    // 80
    "en-GB-Standard-B_en-GB_MALE", "en-GB-Standard-C_en-GB_FEMALE", "en-GB-Standard-D_en-GB_MALE",
    "en-GB-Standard-F_en-GB_FEMALE", "en-GB-Wavenet-A_en-GB_FEMALE", "en-GB-Wavenet-B_en-GB_MALE",
    "en-GB-Wavenet-C_en-GB_FEMALE", "en-GB-Wavenet-D_en-GB_MALE", "en-GB-Wavenet-F_en-GB_FEMALE",
    "en-US-Neural2-A_en-US_MALE",
    // 90
    "en-US-Neural2-C_en-US_FEMALE", "en-US-Neural2-D_en-US_MALE", "en-US-Neural2-E_en-US_FEMALE",
    "en-US-Neural2-F_en-US_FEMALE", "en-US-Neural2-G_en-US_FEMALE", "en-US-Neural2-H_en-US_FEMALE",
    "en-US-Neural2-I_en-US_MALE", "en-US-Neural2-J_en-US_MALE", "en-US-News-K_en-US_FEMALE",
    "en-US-News-L_en-US_FEMALE",
    // 100
    "en-US-News-M_en-US_MALE", "en-US-News-N_en-US_MALE", "en-US-Standard-A_en-US_MALE",
    "en-US-Standard-B_en-US_MALE", "en-US-Standard-C_en-US_FEMALE", "en-US-Standard-D_en-US_MALE",
    "en-US-Standard-E_en-US_FEMALE", "en-US-Standard-F_en-US_FEMALE", "en-US-Standard-G_en-US_FEMALE",
    "en-US-Standard-H_en-US_FEMALE",
    // 110
    "en-US-Standard-I_en-US_MALE", "en-US-Standard-J_en-US_MALE", "en-US-Studio-M_en-US_MALE",
    "en-US-Studio-O_en-US_FEMALE", "en-US-Wavenet-A_en-US_MALE", "en-US-Wavenet-B_en-US_MALE",
    "en-US-Wavenet-C_en-US_FEMALE", "en-US-Wavenet-D_en-US_MALE", "en-US-Wavenet-E_en-US_FEMALE",
    "en-US-Wavenet-F_en-US_FEMALE",
    // 120
    "en-US-Wavenet-G_en-US_FEMALE", "en-US-Wavenet-H_en-US_FEMALE", "en-US-Wavenet-I_en-US_MALE",
    "en-US-Wavenet-J_en-US_MALE", "fil-PH-Standard-A_fil-PH_FEMALE", "fil-PH-Standard-B_fil-PH_FEMALE",
    "fil-PH-Standard-C_fil-PH_MALE", "fil-PH-Standard-D_fil-PH_MALE", "fil-PH-Wavenet-A_fil-PH_FEMALE",
    "fil-PH-Wavenet-B_fil-PH_FEMALE",
    // 130
    "fil-PH-Wavenet-C_fil-PH_MALE", "fil-PH-Wavenet-D_fil-PH_MALE", "fi-FI-Standard-A_fi-FI_FEMALE",
    "fi-FI-Wavenet-A_fi-FI_FEMALE", "fr-CA-Neural2-A_fr-CA_FEMALE", "fr-CA-Neural2-B_fr-CA_MALE",
    "fr-CA-Neural2-C_fr-CA_FEMALE", "fr-CA-Neural2-D_fr-CA_MALE", "fr-CA-Standard-A_fr-CA_FEMALE",
    "fr-CA-Standard-B_fr-CA_MALE",
    // 140
    "fr-CA-Standard-C_fr-CA_FEMALE", "fr-CA-Standard-D_fr-CA_MALE", "fr-CA-Wavenet-A_fr-CA_FEMALE",
    "fr-CA-Wavenet-B_fr-CA_MALE", "fr-CA-Wavenet-C_fr-CA_FEMALE", "fr-CA-Wavenet-D_fr-CA_MALE",
    "fr-FR-Neural2-A_fr-FR_FEMALE", "fr-FR-Neural2-B_fr-FR_MALE", "fr-FR-Neural2-C_fr-FR_FEMALE",
    "fr-FR-Neural2-D_fr-FR_MALE",
    // 150
    "fr-FR-Neural2-E_fr-FR_FEMALE", "fr-FR-Standard-A_fr-FR_FEMALE", "fr-FR-Standard-B_fr-FR_MALE",
    "fr-FR-Standard-C_fr-FR_FEMALE", "fr-FR-Standard-D_fr-FR_MALE", "fr-FR-Standard-E_fr-FR_FEMALE",
    "fr-FR-Wavenet-A_fr-FR_FEMALE", "fr-FR-Wavenet-B_fr-FR_MALE", "fr-FR-Wavenet-C_fr-FR_FEMALE",
    "fr-FR-Wavenet-D_fr-FR_MALE",
    // 160
    "fr-FR-Wavenet-E_fr-FR_FEMALE", "gl-ES-Standard-A_gl-ES_FEMALE", "de-DE-Neural2-B_de-DE_MALE",
    "de-DE-Neural2-C_de-DE_FEMALE", "de-DE-Neural2-D_de-DE_MALE", "de-DE-Neural2-F_de-DE_FEMALE",
    "de-DE-Standard-A_de-DE_FEMALE", "de-DE-Standard-B_de-DE_MALE", "de-DE-Standard-C_de-DE_FEMALE",
    "de-DE-Standard-D_de-DE_MALE",
    // 170
    "de-DE-Standard-E_de-DE_MALE", "de-DE-Standard-F_de-DE_FEMALE", "de-DE-Wavenet-A_de-DE_FEMALE",
    "de-DE-Wavenet-B_de-DE_MALE", "de-DE-Wavenet-C_de-DE_FEMALE", "de-DE-Wavenet-D_de-DE_MALE",
    "de-DE-Wavenet-E_de-DE_MALE", "de-DE-Wavenet-F_de-DE_FEMALE", "el-GR-Standard-A_el-GR_FEMALE",
    "el-GR-Wavenet-A_el-GR_FEMALE",
    // 180
    "gu-IN-Standard-A_gu-IN_FEMALE", "gu-IN-Standard-B_gu-IN_MALE", "gu-IN-Wavenet-A_gu-IN_FEMALE",
    "gu-IN-Wavenet-B_gu-IN_MALE", "he-IL-Standard-A_he-IL_FEMALE", "he-IL-Standard-B_he-IL_MALE",
    "he-IL-Standard-C_he-IL_FEMALE", "he-IL-Standard-D_he-IL_MALE", "he-IL-Wavenet-A_he-IL_FEMALE",
    "he-IL-Wavenet-B_he-IL_MALE",
    // 190
    "he-IL-Wavenet-C_he-IL_FEMALE", "he-IL-Wavenet-D_he-IL_MALE", "hi-IN-Neural2-A_hi-IN_FEMALE",
    "hi-IN-Neural2-B_hi-IN_MALE", "hi-IN-Neural2-C_hi-IN_MALE", "hi-IN-Neural2-D_hi-IN_FEMALE",
    "hi-IN-Standard-A_hi-IN_FEMALE", "hi-IN-Standard-B_hi-IN_MALE", "hi-IN-Standard-C_hi-IN_MALE",
    "hi-IN-Standard-D_hi-IN_FEMALE",
    // 200
    "hi-IN-Wavenet-A_hi-IN_FEMALE", "hi-IN-Wavenet-B_hi-IN_MALE", "hi-IN-Wavenet-C_hi-IN_MALE",
    "hi-IN-Wavenet-D_hi-IN_FEMALE", "hu-HU-Standard-A_hu-HU_FEMALE", "hu-HU-Wavenet-A_hu-HU_FEMALE",
    "is-IS-Standard-A_is-IS_FEMALE", "id-ID-Standard-A_id-ID_FEMALE", "id-ID-Standard-B_id-ID_MALE",
    "id-ID-Standard-C_id-ID_MALE",
    // 210
    "id-ID-Standard-D_id-ID_FEMALE", "id-ID-Wavenet-A_id-ID_FEMALE", "id-ID-Wavenet-B_id-ID_MALE",
    "id-ID-Wavenet-C_id-ID_MALE", "id-ID-Wavenet-D_id-ID_FEMALE", "it-IT-Neural2-A_it-IT_FEMALE",
    "it-IT-Neural2-C_it-IT_MALE", "it-IT-Standard-A_it-IT_FEMALE", "it-IT-Standard-B_it-IT_FEMALE",
    "it-IT-Standard-C_it-IT_MALE",
    // 220
    "it-IT-Standard-D_it-IT_MALE", "it-IT-Wavenet-A_it-IT_FEMALE", "it-IT-Wavenet-B_it-IT_FEMALE",
    "it-IT-Wavenet-C_it-IT_MALE", "it-IT-Wavenet-D_it-IT_MALE", "ja-JP-Neural2-B_ja-JP_FEMALE",
    "ja-JP-Neural2-C_ja-JP_MALE", "ja-JP-Neural2-D_ja-JP_MALE", "ja-JP-Standard-A_ja-JP_FEMALE",
    "ja-JP-Standard-B_ja-JP_FEMALE",
    // 230
    "ja-JP-Standard-C_ja-JP_MALE", "ja-JP-Standard-D_ja-JP_MALE", "ja-JP-Wavenet-A_ja-JP_FEMALE",
    "ja-JP-Wavenet-B_ja-JP_FEMALE", "ja-JP-Wavenet-C_ja-JP_MALE", "ja-JP-Wavenet-D_ja-JP_MALE",
    "kn-IN-Standard-A_kn-IN_FEMALE", "kn-IN-Standard-B_kn-IN_MALE", "kn-IN-Wavenet-A_kn-IN_FEMALE",
    "kn-IN-Wavenet-B_kn-IN_MALE",
    // 240
    "ko-KR-Neural2-A_ko-KR_FEMALE", "ko-KR-Neural2-B_ko-KR_FEMALE", "ko-KR-Neural2-C_ko-KR_MALE",
    "ko-KR-Standard-A_ko-KR_FEMALE", "ko-KR-Standard-B_ko-KR_FEMALE", "ko-KR-Standard-C_ko-KR_MALE",
    "ko-KR-Standard-D_ko-KR_MALE", "ko-KR-Wavenet-A_ko-KR_FEMALE", "ko-KR-Wavenet-B_ko-KR_FEMALE",
    "ko-KR-Wavenet-C_ko-KR_MALE",
    // 250
    "ko-KR-Wavenet-D_ko-KR_MALE", "lv-LV-Standard-A_lv-LV_MALE", "lt-LT-Standard-A_lt-LT_MALE",
    "ms-MY-Standard-A_ms-MY_FEMALE", "ms-MY-Standard-B_ms-MY_MALE", "ms-MY-Standard-C_ms-MY_FEMALE",
    "ms-MY-Standard-D_ms-MY_MALE", "ms-MY-Wavenet-A_ms-MY_FEMALE", "ms-MY-Wavenet-B_ms-MY_MALE",
    "ms-MY-Wavenet-C_ms-MY_FEMALE",
    // 260
    "ms-MY-Wavenet-D_ms-MY_MALE", "ml-IN-Standard-A_ml-IN_FEMALE", "ml-IN-Standard-B_ml-IN_MALE",
    "ml-IN-Wavenet-A_ml-IN_FEMALE", "ml-IN-Wavenet-B_ml-IN_MALE", "ml-IN-Wavenet-C_ml-IN_FEMALE",
    "ml-IN-Wavenet-D_ml-IN_MALE", "cmn-CN-Standard-A_cmn-CN_FEMALE", "cmn-CN-Standard-B_cmn-CN_MALE",
    "cmn-CN-Standard-C_cmn-CN_MALE",
    // 270
    "cmn-CN-Standard-D_cmn-CN_FEMALE", "cmn-CN-Wavenet-A_cmn-CN_FEMALE", "cmn-CN-Wavenet-B_cmn-CN_MALE",
    "cmn-CN-Wavenet-C_cmn-CN_MALE", "cmn-CN-Wavenet-D_cmn-CN_FEMALE", "cmn-TW-Standard-A_cmn-TW_FEMALE",
    "cmn-TW-Standard-B_cmn-TW_MALE", "cmn-TW-Standard-C_cmn-TW_MALE", "cmn-TW-Wavenet-A_cmn-TW_FEMALE",
    "cmn-TW-Wavenet-B_cmn-TW_MALE",
    // 280
    "cmn-TW-Wavenet-C_cmn-TW_MALE", "mr-IN-Standard-A_mr-IN_FEMALE", "mr-IN-Standard-B_mr-IN_MALE",
    "mr-IN-Standard-C_mr-IN_FEMALE", "mr-IN-Wavenet-A_mr-IN_FEMALE", "mr-IN-Wavenet-B_mr-IN_MALE",
    "mr-IN-Wavenet-C_mr-IN_FEMALE", "nb-NO-Standard-A_nb-NO_FEMALE", "nb-NO-Standard-B_nb-NO_MALE",
    "nb-NO-Standard-C_nb-NO_FEMALE",
    // 290
    "nb-NO-Standard-D_nb-NO_MALE", "nb-NO-Standard-E_nb-NO_FEMALE", "nb-NO-Wavenet-A_nb-NO_FEMALE",
    "nb-NO-Wavenet-B_nb-NO_MALE", "nb-NO-Wavenet-C_nb-NO_FEMALE", "nb-NO-Wavenet-D_nb-NO_MALE",
    "nb-NO-Wavenet-E_nb-NO_FEMALE", "pl-PL-Standard-A_pl-PL_FEMALE", "pl-PL-Standard-B_pl-PL_MALE",
    "pl-PL-Standard-C_pl-PL_MALE",
    // 300
    "pl-PL-Standard-D_pl-PL_FEMALE", "pl-PL-Standard-E_pl-PL_FEMALE", "pl-PL-Wavenet-A_pl-PL_FEMALE",
    "pl-PL-Wavenet-B_pl-PL_MALE", "pl-PL-Wavenet-C_pl-PL_MALE", "pl-PL-Wavenet-D_pl-PL_FEMALE",
    "pl-PL-Wavenet-E_pl-PL_FEMALE", "pt-BR-Neural2-A_pt-BR_FEMALE", "pt-BR-Neural2-B_pt-BR_MALE",
    "pt-BR-Neural2-C_pt-BR_FEMALE",
    // 310
    "pt-BR-Standard-A_pt-BR_FEMALE", "pt-BR-Standard-B_pt-BR_MALE", "pt-BR-Standard-C_pt-BR_FEMALE",
    "pt-BR-Wavenet-A_pt-BR_FEMALE", "pt-BR-Wavenet-B_pt-BR_MALE", "pt-BR-Wavenet-C_pt-BR_FEMALE",
    "pt-PT-Standard-A_pt-PT_FEMALE", "pt-PT-Standard-B_pt-PT_MALE", "pt-PT-Standard-C_pt-PT_MALE",
    "pt-PT-Standard-D_pt-PT_FEMALE",
    // 320
    "pt-PT-Wavenet-A_pt-PT_FEMALE", "pt-PT-Wavenet-B_pt-PT_MALE", "pt-PT-Wavenet-C_pt-PT_MALE",
    "pt-PT-Wavenet-D_pt-PT_FEMALE", "pa-IN-Standard-A_pa-IN_FEMALE", "pa-IN-Standard-B_pa-IN_MALE",
    "pa-IN-Standard-C_pa-IN_FEMALE", "pa-IN-Standard-D_pa-IN_MALE", "pa-IN-Wavenet-A_pa-IN_FEMALE",
    "pa-IN-Wavenet-B_pa-IN_MALE",
    // 330
    "pa-IN-Wavenet-C_pa-IN_FEMALE", "pa-IN-Wavenet-D_pa-IN_MALE", "ro-RO-Standard-A_ro-RO_FEMALE",
    "ro-RO-Wavenet-A_ro-RO_FEMALE", "ru-RU-Standard-A_ru-RU_FEMALE", "ru-RU-Standard-B_ru-RU_MALE",
    "ru-RU-Standard-C_ru-RU_FEMALE", "ru-RU-Standard-D_ru-RU_MALE", "ru-RU-Standard-E_ru-RU_FEMALE",
    "ru-RU-Wavenet-A_ru-RU_FEMALE",
    // 340
    "ru-RU-Wavenet-B_ru-RU_MALE", "ru-RU-Wavenet-C_ru-RU_FEMALE", "ru-RU-Wavenet-D_ru-RU_MALE",
    "ru-RU-Wavenet-E_ru-RU_FEMALE", "sr-RS-Standard-A_sr-RS_FEMALE", "sk-SK-Standard-A_sk-SK_FEMALE",
    "sk-SK-Wavenet-A_sk-SK_FEMALE", "es-ES-Neural2-A_es-ES_FEMALE", "es-ES-Neural2-B_es-ES_MALE",
    "es-ES-Neural2-C_es-ES_FEMALE",
    // 350
    "es-ES-Neural2-D_es-ES_FEMALE", "es-ES-Neural2-E_es-ES_FEMALE", "es-ES-Neural2-F_es-ES_MALE",
    "es-ES-Standard-A_es-ES_FEMALE", "es-ES-Standard-B_es-ES_MALE", "es-ES-Standard-C_es-ES_FEMALE",
    "es-ES-Standard-D_es-ES_FEMALE", "es-ES-Wavenet-B_es-ES_MALE", "es-ES-Wavenet-C_es-ES_FEMALE",
    "es-ES-Wavenet-D_es-ES_FEMALE",
    // 360
    "es-US-Neural2-A_es-US_FEMALE", "es-US-Neural2-B_es-US_MALE", "es-US-Neural2-C_es-US_MALE",
    "es-US-News-D_es-US_MALE", "es-US-News-E_es-US_MALE", "es-US-News-F_es-US_FEMALE",
    "es-US-News-G_es-US_FEMALE", "es-US-Standard-A_es-US_FEMALE", "es-US-Standard-B_es-US_MALE",
    "es-US-Standard-C_es-US_MALE",
    // 370
    "es-US-Studio-B_es-US_MALE", "es-US-Wavenet-A_es-US_FEMALE", "es-US-Wavenet-B_es-US_MALE",
    "es-US-Wavenet-C_es-US_MALE", "sv-SE-Standard-A_sv-SE_FEMALE", "sv-SE-Standard-B_sv-SE_FEMALE",
    "sv-SE-Standard-C_sv-SE_FEMALE", "sv-SE-Standard-D_sv-SE_MALE", "sv-SE-Standard-E_sv-SE_MALE",
    "sv-SE-Wavenet-A_sv-SE_FEMALE",
    // 380
    "sv-SE-Wavenet-B_sv-SE_FEMALE", "sv-SE-Wavenet-C_sv-SE_MALE", "sv-SE-Wavenet-D_sv-SE_FEMALE",
    "sv-SE-Wavenet-E_sv-SE_MALE", "ta-IN-Standard-A_ta-IN_FEMALE", "ta-IN-Standard-B_ta-IN_MALE",
    "ta-IN-Standard-C_ta-IN_FEMALE", "ta-IN-Standard-D_ta-IN_MALE", "ta-IN-Wavenet-A_ta-IN_FEMALE",
    "ta-IN-Wavenet-B_ta-IN_MALE",
    // 390
    "ta-IN-Wavenet-C_ta-IN_FEMALE", "ta-IN-Wavenet-D_ta-IN_MALE", "te-IN-Standard-A_te-IN_FEMALE",
    "te-IN-Standard-B_te-IN_MALE", "th-TH-Standard-A_th-TH_FEMALE", "tr-TR-Standard-A_tr-TR_FEMALE",
    "tr-TR-Standard-B_tr-TR_MALE", "tr-TR-Standard-C_tr-TR_FEMALE", "tr-TR-Standard-D_tr-TR_FEMALE",
    "tr-TR-Standard-E_tr-TR_MALE",
    // 400
    "tr-TR-Wavenet-A_tr-TR_FEMALE", "tr-TR-Wavenet-B_tr-TR_MALE", "tr-TR-Wavenet-C_tr-TR_FEMALE",
    "tr-TR-Wavenet-D_tr-TR_FEMALE", "tr-TR-Wavenet-E_tr-TR_MALE", "uk-UA-Standard-A_uk-UA_FEMALE",
    "uk-UA-Wavenet-A_uk-UA_FEMALE", "vi-VN-Standard-A_vi-VN_FEMALE", "vi-VN-Standard-B_vi-VN_MALE",
    "vi-VN-Standard-C_vi-VN_FEMALE",
    // 410
    "vi-VN-Standard-D_vi-VN_MALE", "vi-VN-Wavenet-A_vi-VN_FEMALE", "vi-VN-Wavenet-B_vi-VN_MALE",
    "vi-VN-Wavenet-C_vi-VN_FEMALE", "vi-VN-Wavenet-D_vi-VN_MALE",
};

// A voice id does not identify an entry by itself: "Aditi" stands at 17 for en-IN and at 47 for
// hi-IN, and "Kajal" at 19 and 48, so the id has to be used together with field 1. That field has
// no fixed shape either: "arb" at 0 has no region and "en-GB-WLS" at 33 has three parts. The
// gender is written "Female" or "Male" here but in capitals in the Google table, so code that
// compares it across both must ignore case. Settings loading accepts positions 0 to 89, taken from
// the size of this array.
const std::array<const char*, 90> KAmazonVoices = {
    // 0
    "Zeina_arb_Female_No", "Hala_ar-AE_Female_Yes", "Arlet_ca-ES_Female_Yes", "Hiujin_yue-CN_Female_Yes",
    "Zhiyu_cmn-CN_Female_Yes", "Naja_da-DK_Female_No", "Mads_da-DK_Male_No", "Laura_nl-NL_Female_Yes",
    "Lotte_nl-NL_Female_Yes", "Ruben_nl-NL_Male_Yes",
    // 10
    "Nicole_en-AU_Female_No", "Olivia_en-AU_Female_Yes", "Russell_en-AU_Male_No", "Amy_en-GB_Female_Yes",
    "Emma_en-GB_Female_Yes", "Brian_en-GB_Male_Yes", "Arthur_en-GB_Male_Yes", "Aditi_en-IN_Female_No",
    "Raveena_en-IN_Female_No", "Kajal_en-IN_Female_Yes",
    // 20
    "Aria_en-NZ_Female_Yes", "Ayanda_en-ZA_Female_Yes", "Ivy_en-US_Female_Yes", "Joanna_en-US_Female_Yes",
    "Kendra_en-US_Female_Yes", "Kimberly_en-US_Female_Yes", "Salli_en-US_Female_Yes", "Joey_en-US_Male_Yes",
    "Justin_en-US_Male_Yes", "Kevin_en-US_Male_Yes",
    // 30
    "Matthew_en-US_Male_Yes", "Ruth_en-US_Female_Yes", "Stephen_en-US_Male_Yes", "Geraint_en-GB-WLS_Male_No",
    "Suvi_fi-FI_Female_Yes", "Celine_fr-FR_Female_No", "Lea_fr-FR_Female_Yes", "Mathieu_fr-FR_Male_No",
    "Remi_fr-FR_Male_Yes", "Chantal_fr-CA_Female_No",
    // 40
    "Gabrielle_fr-CA_Female_Yes", "Liam_fr-CA_Male_Yes", "Marlene_de-DE_Female_No", "Vicki_de-DE_Female_Yes",
    "Hans_de-DE_Male_No", "Daniel_de-DE_Male_Yes", "Hannah_de-AT_Female_Yes", "Aditi_hi-IN_Female_No",
    "Kajal_hi-IN_Female_Yes", "Dora_is-IS_Female_No",
    // 50
    "Karl_is-IS_Male_No", "Carla_it-IT_Female_No", "Bianca_it-IT_Female_Yes", "Giorgio_it-IT_Male_No",
    "Adriano_it-IT_Male_Yes", "Mizuki_ja-JP_Female_No", "Takumi_ja-JP_Male_Yes", "Kazuha_ja-JP_Female_Yes",
    "Tomoko_ja-JP_Female_Yes", "Seoyeon_ko-KR_Female_Yes",
    // 60
    "Liv_nb-NO_Female_No", "Ida_nb-NO_Female_Yes", "Ewa_pl-PL_Female_No", "Maja_pl-PL_Female_No",
    "Jacek_pl-PL_Male_No", "Jan_pl-PL_Male_No", "Ola_pl-PL_Female_Yes", "Camila_pt-BR_Female_Yes",
    "Vitoria_pt-BR_Female_No", "Ricardo_pt-BR_Male_Yes",
    // 70
    "Thiago_pt-BR_Male_Yes", "Ines_pt-PT_Female_Yes", "Cristiano_pt-PT_Male_Yes", "Carmen_ro-RO_Female_No",
    "Tatyana_ru-RU_Female_No", "Maxim_ru-RU_Male_No", "Conchita_es-ES_Female_No", "Lucia_es-ES_Female_Yes",
    "Enrique_es-ES_Male_Yes", "Sergio_es-ES_Male_Yes",
    // 80
    "Mia_es-MX_Female_Yes", "Andres_es-MX_Male_Yes", "Lupe_es-US_Female_Yes", "Penelope_es-US_Female_Yes",
    "Miguel_es-US_Male_Yes", "Pedro_es-US_Male_Yes", "Astrid_sv-SE_Female_No", "Elin_sv-SE_Female_Yes",
    "Filiz_tr-TR_Female_No", "Gwyneth_cy-GB_Female_No",
};

// Walks over AIndex underscores to find where the field begins, then cuts up to the next
// underscore or the end of the text. For "Joanna_en-US_Female_Yes" and index 1, the first
// underscore is at 6, so the field starts at 7; the next is at 12, and the 5 characters between
// give "en-US". Hyphens are ordinary characters here, which lets voice names and language codes
// contain them. An empty result can mean a missing field or one that is present but empty, and the
// caller cannot tell which.
String VoiceField(const String& AItem, int32_t AIndex) {
    // Invariant of the loop: LStart is the first character of field I. It begins at 0, so field 0
    // needs no underscore before it, and a text without underscores is returned whole for index 0.
    size_t LStart = 0;
    // One pass skips one field, so index 3 takes three passes and leaves LStart at 7, 13 and then
    // 20 in the Joanna entry. Index 0 skips the loop, and so does a negative index, which
    // therefore gives field 0 and not an empty string.
    for (int32_t I = 0; I < AIndex; ++I) {
        // The search starts at LStart and not at 0; otherwise each pass would find the first
        // underscore again and LStart would never get past field 1.
        const size_t P = AItem.find('_', LStart);
        // The text ran out before the wanted field. A Google entry has only fields 0 to 2, so
        // index 3 ends here on the third pass. The test must come before the addition below: npos
        // is the largest size_t, and npos + 1 would wrap to 0 and restart at field 0.
        if (P == String::npos) return String();
        // Steps over the underscore itself. After a trailing underscore this equals the length of
        // the text, which is still a valid start for substr and gives an empty field.
        LStart = P + 1;
    }
    // This search may fail without being an error, unlike the one in the loop: the last field has
    // no underscore after it. Two underscores in a row are found at LStart itself, which makes the
    // length below 0 and the field empty.
    const size_t LEnd = AItem.find('_', LStart);
    // The second argument of substr is a length, not an end position, hence the subtraction: 12 -
    // 7 = 5 for the language of the Joanna entry. For the last field npos is passed on as the
    // length, meaning everything that is left, so index 3 gives "Yes" from position 20 onwards.
    return AItem.substr(LStart, LEnd == String::npos ? String::npos : LEnd - LStart);
}

// Only an exact "yes" in any mix of case selects the neural engine. "Joanna_en-US_Female_Yes"
// gives "neural" and "Aditi_en-IN_Female_No" gives "standard". Anything else also falls to
// "standard", including a blank after the "Yes", an empty text or an entry with fewer than four
// fields, for which VoiceField returns an empty string. A mistyped last field in the table
// therefore raises no error but changes the engine.
String AmazonEngine(const String& AItem) { return UpperCase(VoiceField(AItem, 3)) == "YES" ? "neural" : "standard"; }

// Cuts by width and does not look for the hyphen, so a name with a hyphen of its own does no harm:
// "lu-Luba-Katanga" gives "lu". It suits only KLanguages; a Google entry such as
// "yue-HK-Standard-A_yue-HK_FEMALE" would give "yu", and its language has to come from VoiceField
// with index 1. A text shorter than two characters comes back whole, and an empty one stays empty.
String LanguageCode(const String& AItem) { return AItem.substr(0, 2); }

}  // namespace qzv
