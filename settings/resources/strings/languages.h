/* The eight string table languages of the settings program.
 *
 * The table is chosen by the primary language of the user's interface language: each of
 * the seven translations serves every regional variant of its language (German for
 * de-DE, de-AT, de-CH, ...; Portuguese for pt-BR and pt-PT; ...). Any other language, and
 * every English variant, gets English (United States), which is also the fallback when a
 * string is missing from the chosen table.
 *
 * NX_LANGUAGE_TABLE(X) calls X(primary, sublanguage, stem, readme, iso) once per table:
 *   primary      primary language id of Windows LANGIDs (LANG_xxx)
 *   sublanguage  the sublanguage the table is declared under in the resource script:
 *                SUBLANG_ENGLISH_US for English, SUBLANG_NEUTRAL for the seven others
 *   stem         file name of the table beside this header: <stem>.inc
 *   readme       suffix of the README document: Readme\Readme_<readme>.htm
 *   iso          ISO 639-1 code, for platforms that name the language by locale
 * English comes first: it is the fallback.
 *
 * windres reads the plain macros; the C++ part is hidden from it.
 */
#ifndef NX_LANGUAGES_H
#define NX_LANGUAGES_H

#define NX_LANG_ENGLISH         0x09
#define NX_LANG_JAPANESE        0x11
#define NX_LANG_GERMAN          0x07
#define NX_LANG_SPANISH         0x0a
#define NX_LANG_FRENCH          0x0c
#define NX_LANG_ITALIAN         0x10
#define NX_LANG_DUTCH           0x13
#define NX_LANG_PORTUGUESE      0x16

#define NX_SUBLANG_NEUTRAL      0x00
#define NX_SUBLANG_ENGLISH_US   0x01

#define NX_LANGUAGE_TABLE(X) \
    X(NX_LANG_ENGLISH,    NX_SUBLANG_ENGLISH_US, en_us, EN, en) \
    X(NX_LANG_JAPANESE,   NX_SUBLANG_NEUTRAL,    ja,    JP, ja) \
    X(NX_LANG_GERMAN,     NX_SUBLANG_NEUTRAL,    de,    DE, de) \
    X(NX_LANG_SPANISH,    NX_SUBLANG_NEUTRAL,    es,    ES, es) \
    X(NX_LANG_FRENCH,     NX_SUBLANG_NEUTRAL,    fr,    FR, fr) \
    X(NX_LANG_ITALIAN,    NX_SUBLANG_NEUTRAL,    it,    IT, it) \
    X(NX_LANG_DUTCH,      NX_SUBLANG_NEUTRAL,    nl,    NL, nl) \
    X(NX_LANG_PORTUGUESE, NX_SUBLANG_NEUTRAL,    pt,    PT, pt)

#ifndef RC_INVOKED

#include <cstddef>

struct NxStringLanguage {
    unsigned short primary;      // LANG_xxx
    unsigned short sublanguage;  // as declared in the resource script
    const char* stem;            // <stem>.inc
    const char* readmeSuffix;    // Readme_<suffix>.htm
    const char* iso639;          // "en", "ja", ...
};

#define NX_LANGUAGE_ENTRY(primary, sub, stem, readme, iso) \
    NxStringLanguage{primary, sub, #stem, #readme, #iso},
inline constexpr NxStringLanguage kNxStringLanguages[] = {NX_LANGUAGE_TABLE(NX_LANGUAGE_ENTRY)};
#undef NX_LANGUAGE_ENTRY

inline constexpr std::size_t kNxStringLanguageCount =
    sizeof(kNxStringLanguages) / sizeof(kNxStringLanguages[0]);
inline constexpr std::size_t kNxFallbackLanguage = 0;  // English (United States)

// The table for a user interface LANGID: only the primary language (low 10 bits)
// decides; anything without a table of its own gets English (United States).
constexpr std::size_t NxStringLanguageForLangId(unsigned short langId)
{
    const unsigned short primary = langId & 0x3ff;
    for (std::size_t i = 0; i < kNxStringLanguageCount; ++i) {
        if (kNxStringLanguages[i].primary == primary)
            return i;
    }
    return kNxFallbackLanguage;
}

#endif /* RC_INVOKED */

#endif /* NX_LANGUAGES_H */
