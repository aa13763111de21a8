// The program's resources for the headless build, from the same sources the resource
// script compiles: the dialog templates (dialogs.inc) and the eight string tables.
#include "resource.h"
#include "strings/languages.h"
#include "strings/string_ids.h"
#include "ui_resources.h"

namespace {

// The names dialogs.inc uses are mapped onto the template-record macros, so each of its entries
// expands to one TemplateRecord initializer; all four are undefined after the array so no later
// include sees them.
#define NX_DIALOG NX_TEMPLATE_DIALOG
#define NX_CONTROL NX_TEMPLATE_CONTROL
#define NX_CONTROL_HIDDEN NX_TEMPLATE_CONTROL_HIDDEN
#define NX_DIALOG_END NX_TEMPLATE_END
const ui_resources::TemplateRecord kTemplates[] = {
#include "dialogs.inc"
};
#undef NX_DIALOG
#undef NX_CONTROL
#undef NX_CONTROL_HIDDEN
#undef NX_DIALOG_END

// Each NX_STRING line of a language file becomes one {id, text} StringEntry, and the trailing
// comma lets the entries follow one another in the array.
#define NX_STRING(id, text) {id, text},

const ui_resources::StringEntry kEnglish[] = {
#include "strings/en_us.inc"
};
const ui_resources::StringEntry kJapanese[] = {
#include "strings/ja.inc"
};
const ui_resources::StringEntry kGerman[] = {
#include "strings/de.inc"
};
const ui_resources::StringEntry kSpanish[] = {
#include "strings/es.inc"
};
const ui_resources::StringEntry kFrench[] = {
#include "strings/fr.inc"
};
const ui_resources::StringEntry kItalian[] = {
#include "strings/it.inc"
};
const ui_resources::StringEntry kDutch[] = {
#include "strings/nl.inc"
};
const ui_resources::StringEntry kPortuguese[] = {
#include "strings/pt.inc"
};
#undef NX_STRING

// Takes the entry count from the array's own length, so a table's count cannot drift from its
// entries.
template <std::size_t N>
constexpr ui_resources::StringTable Table(unsigned short primary, unsigned short sub,
                                          const ui_resources::StringEntry (&entries)[N])
{
    return ui_resources::StringTable{static_cast<LANGID>(MAKELANGID(primary, sub)), entries, static_cast<int>(N)};
}

// In the order of languages.h, which the resource script follows too.
const ui_resources::StringTable kTables[] = {
    Table(NX_LANG_ENGLISH, NX_SUBLANG_ENGLISH_US, kEnglish),
    Table(NX_LANG_JAPANESE, NX_SUBLANG_NEUTRAL, kJapanese),
    Table(NX_LANG_GERMAN, NX_SUBLANG_NEUTRAL, kGerman),
    Table(NX_LANG_SPANISH, NX_SUBLANG_NEUTRAL, kSpanish),
    Table(NX_LANG_FRENCH, NX_SUBLANG_NEUTRAL, kFrench),
    Table(NX_LANG_ITALIAN, NX_SUBLANG_NEUTRAL, kItalian),
    Table(NX_LANG_DUTCH, NX_SUBLANG_NEUTRAL, kDutch),
    Table(NX_LANG_PORTUGUESE, NX_SUBLANG_NEUTRAL, kPortuguese),
};
// Fails the build when a language is added to languages.h without a table here.
static_assert(sizeof kTables / sizeof kTables[0] == kNxStringLanguageCount,
              "one string table per language of languages.h");

// The program icon, which the no-device dialog loads under IDR_MAINFRAME.
const int kIcons[] = {IDR_MAINFRAME};

}  // namespace

const ui_resources::ResourceSet& UiProgramResources()
{
    // Built once, on the first call, as a function-local static; each count is taken from its
    // array's size, and the returned reference stays valid until the program ends.
    static const ui_resources::ResourceSet set = {
        kTemplates, static_cast<int>(sizeof kTemplates / sizeof kTemplates[0]),
        kTables,    static_cast<int>(sizeof kTables / sizeof kTables[0]),
        kIcons,     static_cast<int>(sizeof kIcons / sizeof kIcons[0]),
    };
    return set;
}
