// The language choice table and the string tables as C++ sees them (the headless
// settings build compiles the .inc files; an id the header lacks fails to compile here).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "languages.h"
#include "string_ids.h"

namespace {

struct Entry {
    unsigned id;
    const char* text;
};

#define NX_STRING(id, text) Entry{id, text},
const Entry kEnglish[] = {
#include "en_us.inc"
};
const Entry kJapanese[] = {
#include "ja.inc"
};
const Entry kGerman[] = {
#include "de.inc"
};
const Entry kSpanish[] = {
#include "es.inc"
};
const Entry kFrench[] = {
#include "fr.inc"
};
const Entry kItalian[] = {
#include "it.inc"
};
const Entry kDutch[] = {
#include "nl.inc"
};
const Entry kPortuguese[] = {
#include "pt.inc"
};
#undef NX_STRING

template <size_t N>
std::set<unsigned> IdsOf(const Entry (&table)[N])
{
    std::set<unsigned> ids;
    for (const Entry& e : table)
        ids.insert(e.id);
    return ids;
}

std::string StemFor(unsigned short langId)
{
    return kNxStringLanguages[NxStringLanguageForLangId(langId)].stem;
}

}  // namespace

TEST(StringLanguages, EveryRegionalVariantFindsItsLanguage)
{
    struct Case {
        unsigned short langId;
        const char* stem;
    };
    const Case cases[] = {
        {0x0409, "en_us"}, {0x0809, "en_us"}, {0x0c09, "en_us"},  // en-US, en-GB, en-AU
        {0x0411, "ja"},
        {0x0407, "de"}, {0x0c07, "de"}, {0x0807, "de"},  // de-DE, de-AT, de-CH
        {0x0c0a, "es"}, {0x080a, "es"}, {0x040a, "es"},  // es-ES, es-MX, traditional sort
        {0x040c, "fr"}, {0x0c0c, "fr"}, {0x100c, "fr"},  // fr-FR, fr-CA, fr-CH
        {0x0410, "it"}, {0x0810, "it"},
        {0x0413, "nl"}, {0x0813, "nl"},
        {0x0416, "pt"}, {0x0816, "pt"},  // pt-BR, pt-PT
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemFor(c.langId), c.stem) << std::hex << c.langId;
}

TEST(StringLanguages, OtherLanguagesFallBackToEnglish)
{
    // ru-RU, zh-CN, ko-KR, sv-SE, the neutral and the invariant language ids.
    for (unsigned short langId : {0x0419, 0x0804, 0x0412, 0x041d, 0x0000, 0x007f})
        EXPECT_EQ(StemFor(langId), "en_us") << std::hex << langId;
    EXPECT_EQ(kNxStringLanguages[kNxFallbackLanguage].sublanguage, NX_SUBLANG_ENGLISH_US);
}

TEST(StringLanguages, EveryTableHoldsTheEnglishIds)
{
    const std::set<unsigned> english = IdsOf(kEnglish);
    EXPECT_EQ(english.size(), sizeof(kEnglish) / sizeof(kEnglish[0]));
    EXPECT_EQ(english.count(IDS_MSGBOX_CAPTION), 1u);
    EXPECT_EQ(IdsOf(kJapanese), english);
    EXPECT_EQ(IdsOf(kGerman), english);
    EXPECT_EQ(IdsOf(kSpanish), english);
    EXPECT_EQ(IdsOf(kFrench), english);
    EXPECT_EQ(IdsOf(kItalian), english);
    EXPECT_EQ(IdsOf(kDutch), english);
    EXPECT_EQ(IdsOf(kPortuguese), english);
    EXPECT_EQ(kNxStringLanguageCount, 8u);
}
