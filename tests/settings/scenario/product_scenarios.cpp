// The no-device dialog, the README of both dialogs, the package's version and copyright
// lines, and the texts of both dialogs in each of the eight languages.
#include "scenarios.h"

#include "resource.h"
#include "strings/string_ids.h"

#include <cstdio>
#include <string>
#include <vector>

namespace ui_scenario {
namespace {

// ---- the string tables, as the program carries them ----------------------------------

struct TableEntry {
    // Numeric string id, compared against the resource ids such as IDS_STR_NO_DEV and IDS_README.
    unsigned id;
    const char* text;
};

// Each NX_STRING line of an included .inc file expands to one braced TableEntry with a trailing
// comma, so each array below is an initializer list built from that file's lines.
#define NX_STRING(id, text) TableEntry{id, text},
const TableEntry kEnglish[] = {
#include "strings/en_us.inc"
};
const TableEntry kJapanese[] = {
#include "strings/ja.inc"
};
const TableEntry kGerman[] = {
#include "strings/de.inc"
};
const TableEntry kSpanish[] = {
#include "strings/es.inc"
};
const TableEntry kFrench[] = {
#include "strings/fr.inc"
};
const TableEntry kItalian[] = {
#include "strings/it.inc"
};
const TableEntry kDutch[] = {
#include "strings/nl.inc"
};
const TableEntry kPortuguese[] = {
#include "strings/pt.inc"
};
#undef NX_STRING

// One language's table with its entry count, so lookups can walk the entries without a terminating
// entry.
struct Language {
    const char* name;
    const TableEntry* entries;
    size_t count;
};
// The count comes from sizeof, so it is fixed at compile time by the number of NX_STRING lines in
// the .inc file.
#define NX_TABLE(name, table) Language{name, table, sizeof(table) / sizeof(table[0])}
// The array order defines the language indices: kEnglishIndex and the two below, kLocales in
// LanguageTexts, the template arguments in ProductScenarios and the literal indices in
// RegionalVariantsFindTheirTable all depend on it.
const Language kLanguages[] = {
    NX_TABLE("English", kEnglish), NX_TABLE("Japanese", kJapanese), NX_TABLE("German", kGerman),
    NX_TABLE("Spanish", kSpanish), NX_TABLE("French", kFrench),     NX_TABLE("Italian", kItalian),
    NX_TABLE("Dutch", kDutch),     NX_TABLE("Portuguese", kPortuguese),
};
#undef NX_TABLE
constexpr int kEnglishIndex = 0;
constexpr int kJapaneseIndex = 1;
constexpr int kGermanIndex = 2;

// Replaces occurrences left to right and resumes the search after the inserted text, so a
// replacement that contains `from` is not scanned again. Example: "__MODEL__ x __MODEL__" with
// "BRIXEN" becomes "BRIXEN x BRIXEN".
void ReplaceAll(std::string* text, const std::string& from, const std::string& to)
{
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

const char kVersion[] = "1.0.0";

// A table's text as the program shows it, with the product name and version in place.
std::string Shown(int language, unsigned id)
{
    // Linear search; if a table held an id twice, the first entry would win.
    const Language& table = kLanguages[language];
    for (size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].id == id) {
            std::string text = table.entries[i].text;
            ReplaceAll(&text, "__MODEL__", "BRIXEN");
            ReplaceAll(&text, "__VERSION__", kVersion);
            return text;
        }
    }
    // An id missing from the table yields an empty string, which compares unequal to any non-empty
    // control text.
    return std::string();
}

// True when `text` is a table text of another language that the user's language words
// differently: text left from another language.
bool FromAnotherLanguage(int language, const std::string& text, std::string* which)
{
    // Scans every other language's table, and within it every entry, rebuilding each text with
    // Shown so that placeholders are substituted on both sides of the comparison.
    for (int other = 0; other < static_cast<int>(sizeof kLanguages / sizeof kLanguages[0]); ++other) {
        if (other == language)
            continue;
        const Language& table = kLanguages[other];
        for (size_t i = 0; i < table.count; ++i) {
            // The second condition keeps shared words from counting: if "OK" reads the same in two
            // tables, an "OK" shown to a French user is not reported as another language's text.
            if (Shown(other, table.entries[i].id) == text && Shown(language, table.entries[i].id) != text) {
                *which = std::string(table.name) + " string " + std::to_string(table.entries[i].id);
                return true;
            }
        }
    }
    return false;
}

// True when `text` is `format` with every %Nd filled by a number: the literal parts appear
// in order.
bool MatchesFormat(const std::string& format, const std::string& text)
{
    // `at` is the position in `text` just after the last matched part; `from` is the position in
    // `format` where the next literal part starts.
    size_t at = 0;
    size_t from = 0;
    while (from <= format.size()) {
        size_t field = format.find('%', from);
        // The literal runs up to the next % or, when there is none, to the end of the format.
        const std::string literal = format.substr(from, field == std::string::npos ? std::string::npos : field - from);
        const size_t found = text.find(literal, at);
        // The first literal must sit at the very start of the text; later literals may be found
        // anywhere after the previous match.
        if (found == std::string::npos || (from == 0 && found != 0))
            return false;
        at = found + literal.size();
        if (field == std::string::npos)
            return true;
        // Skips the field specification up to its 'd', so "%d" and "%4d" end in the same place.
        // Example: format "Size %4d" against "Size   64": "Size " matches at 0, the two padding
        // blanks and "64" are skipped, then the empty trailing literal matches and the function
        // returns true.
        from = format.find('d', field) + 1;
        while (at < text.size() && text[at] == ' ')  // a field's width is padded with blanks
            ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    return true;
}

// ---- helpers ---------------------------------------------------------------------------

constexpr int kIdOk = 1;
// README paths relative to the package folder, written with backslashes as the program is expected
// to pass them to the viewer.
const char kReadmeEn[] = "Readme\\Readme_EN.htm";
const char kReadmeJp[] = "Readme\\Readme_JP.htm";

// The full path the viewer is expected to receive.
std::string ReadmeOf(UiDriver& d, const char* name) { return d.PackageFolder() + "\\" + name; }

// The package as its installation leaves it: the folder, version and copyright values and
// the English README.
void InstallPackage(UiDriver& d)
{
    // The empty value name is the key's default value, which holds the package folder.
    d.SetPackageValue("", d.PackageFolder());
    d.SetPackageValue("version", kVersion);
    d.CreatePackageFile(kReadmeEn);
}

// Whether a device is plugged decides which dialog the program opens. Callers end their scenario
// on false, because every later check would act on the wrong window.
bool StartDialog(UiDriver& d, Dialog dialog)
{
    if (dialog == Dialog::Main)
        d.PlugDevice(1);
    else
        d.UnplugDevice(1);
    if (!d.StartProgram())
        return false;
    // Records a failure in the driver as well as returning the outcome, so a wrong dialog is
    // reported even though the caller just returns.
    UI_CHECK_EQ(d, dialog, d.CurrentDialog());
    return d.CurrentDialog() == dialog;
}

void EndDialog(UiDriver& d)
{
    // The no-device dialog ends with its OK button, the main dialog with Close.
    d.Click(d.CurrentDialog() == Dialog::NoDevice ? kIdOk : IDC_BTN_CLOSE);
    UI_CHECK(d, d.WaitProgramEnd());
}

// The viewer under Wine starts on its own: wait until it has been asked `count` times.
std::vector<std::string> WaitForOpened(UiDriver& d, size_t count)
{
    // The result of WaitUntil is ignored: on timeout the current list is returned and the caller's
    // size check reports the shortfall.
    d.WaitUntil([&] { return d.OpenedDocuments().size() >= count; }, 5000);
    return d.OpenedDocuments();
}

// Scenarios that loop over this array run the no-device dialog first, then the main dialog.
const Dialog kBothDialogs[] = {Dialog::NoDevice, Dialog::Main};

// ---- the no-device dialog ----------------------------------------------------------------

void NoDeviceDialogStartsAndEnds(UiDriver& d)
{
    if (!StartDialog(d, Dialog::NoDevice))
        return;
    UI_CHECK_EQ(d, std::string("BRIXEN Driver Settings"), d.DialogTitle());
    UI_CHECK_EQ(d, Shown(kEnglishIndex, IDS_STR_NO_DEV), d.Text(IDC_STC_NODEV));
    UI_CHECK_EQ(d, std::string("Show \"README\""), d.Text(IDC_BTN_README));
    UI_CHECK_EQ(d, std::string("OK"), d.Text(kIdOk));
    UI_CHECK(d, !d.HasSystemMenu());
    bool icons = false;
    // The icon check runs only when HasIcons reports that it could answer.
    if (d.HasIcons(&icons))
        UI_CHECK(d, icons);
    UI_CHECK_EQ(d, kIdOk, d.FocusedControl());
    // No package key: nothing to open.
    UI_CHECK(d, !d.IsEnabled(IDC_BTN_README));
    // A click on the disabled button must neither end the dialog nor ask the viewer for anything.
    d.Click(IDC_BTN_README);
    UI_CHECK_EQ(d, Dialog::NoDevice, d.CurrentDialog());
    UI_CHECK(d, d.OpenedDocuments().empty());
    d.PressEscape();
    UI_CHECK(d, d.WaitProgramEnd());

    // Two more starts cover the other ways out: clicking OK, then pressing Enter.
    if (!StartDialog(d, Dialog::NoDevice))
        return;
    d.Click(kIdOk);
    UI_CHECK(d, d.WaitProgramEnd());
    if (!StartDialog(d, Dialog::NoDevice))
        return;
    d.PressEnter();  // OK is the default button
    UI_CHECK(d, d.WaitProgramEnd());
}

// ---- the README --------------------------------------------------------------------------

void ReadmeButtonOpensTheDocument(UiDriver& d)
{
    // With the English README present and the key pointing at the package folder, the button must
    // be enabled in both dialogs.
    InstallPackage(d);
    const std::string expected = ReadmeOf(d, kReadmeEn);
    for (Dialog dialog : kBothDialogs) {
        if (!StartDialog(d, dialog))
            return;
        UI_CHECK(d, d.IsEnabled(IDC_BTN_README));
        d.Click(IDC_BTN_README);
        const std::vector<std::string> opened = WaitForOpened(d, 1);
        UI_CHECK_EQ(d, size_t(1), opened.size());
        if (!opened.empty())
            UI_CHECK_EQ(d, expected, opened[0]);
        // The dialog stays open, and a second click opens it again.
        UI_CHECK_EQ(d, dialog, d.CurrentDialog());
        UI_CHECK(d, !d.ProgramEnded());
        d.Click(IDC_BTN_README);
        // Waits for a second request, then requires exactly two: one per click.
        UI_CHECK_EQ(d, size_t(2), WaitForOpened(d, 2).size());
        EndDialog(d);
    }
}

void AFolderNamedLikeTheReadmeKeepsTheButtonDisabled(UiDriver& d)
{
    // The README's path exists, but as a folder; the button must stay disabled and a click must
    // open nothing.
    d.SetPackageValue("", d.PackageFolder());
    d.CreatePackageFolder(kReadmeEn);
    for (Dialog dialog : kBothDialogs) {
        if (!StartDialog(d, dialog))
            return;
        UI_CHECK(d, !d.IsEnabled(IDC_BTN_README));
        d.Click(IDC_BTN_README);
        UI_CHECK(d, d.OpenedDocuments().empty());
        EndDialog(d);
    }
}

void AMissingKeyOrFolderDisablesTheButton(UiDriver& d)
{
    d.CreatePackageFile(kReadmeEn);  // the document is there, the key does not say where
    // The steps are cumulative: step 0 runs with no package key at all, step 1 adds only the
    // version value, and step 2 adds an empty default value.
    for (int step = 0; step < 3; ++step) {
        if (step == 1)
            d.SetPackageValue("version", kVersion);  // the key without its default value
        if (step == 2)
            d.SetPackageValue("", "");  // an empty package folder
        for (Dialog dialog : kBothDialogs) {
            if (!StartDialog(d, dialog))
                return;
            UI_CHECK(d, !d.IsEnabled(IDC_BTN_README));
            EndDialog(d);
        }
    }
    UI_CHECK(d, d.OpenedDocuments().empty());
}

void AReadmeDeletedAfterStartOpensNothing(UiDriver& d)
{
    InstallPackage(d);
    for (Dialog dialog : kBothDialogs) {
        // The README is present when the dialog starts, so the button starts enabled.
        d.CreatePackageFile(kReadmeEn);
        if (!StartDialog(d, dialog))
            return;
        UI_CHECK(d, d.IsEnabled(IDC_BTN_README));
        // The file disappears only after the dialog has enabled the button; the click that follows
        // must neither end the dialog nor show a message box.
        d.DeletePackageFile(kReadmeEn);
        d.Click(IDC_BTN_README);
        UI_CHECK_EQ(d, dialog, d.CurrentDialog());
        UI_CHECK(d, !d.MessageBoxShown());
        // Back in place, the same button opens it: had the first click asked too, the
        // viewer would have been asked twice.
        d.CreatePackageFile(kReadmeEn);
        d.Click(IDC_BTN_README);
        const std::vector<std::string> opened = WaitForOpened(d, 1);
        UI_CHECK_EQ(d, size_t(1), opened.size());
        EndDialog(d);
    }
}

// ---- version and copyright lines ---------------------------------------------------------

void VersionLineFromThePackage(UiDriver& d)
{
    struct Case {
        std::string version;
        bool set;
        std::string expected;
    };
    const std::string longest(178, '9');  // 358 bytes with the terminator
    // The cases run in order on the same key: each set overwrites the previous version, and the
    // last case deletes the key instead.
    const Case cases[] = {
        {kVersion, true, "BRIXEN Driver 1.0.0"},
        {longest, true, "BRIXEN Driver " + longest},
        {std::string(179, '9'), true, ""},  // 360 bytes: too large for the buffer
        {std::string(180, '9'), true, ""},
        {std::string(400, '9'), true, ""},
        {"", false, ""},  // no value
    };
    // The folder value is set once; between the first five cases only the version value changes.
    d.SetPackageValue("", d.PackageFolder());
    for (const Case& c : cases) {
        if (c.set)
            d.SetPackageValue("version", c.version);
        else
            d.DeletePackageKey();
        if (!StartDialog(d, Dialog::Main))
            return;
        // The expected line is "BRIXEN Driver " followed by the value, or empty when the value is
        // too long or absent.
        UI_CHECK_EQ(d, c.expected, d.Text(IDC_STC_VERSION));
        EndDialog(d);
    }
}

void CopyrightLineFromThePackage(UiDriver& d)
{
    struct Case {
        const char* copyright;  // null: no value
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, Shown(kEnglishIndex, IDS_PROP_COPYR)},
        {"(C) Someone", "(C) Someone"},
        {"", ""},  // an empty value is an empty line, not the table's line
    };
    for (const Case& c : cases) {
        if (c.copyright != nullptr)
            d.SetPackageValue("copyright", c.copyright);
        if (!StartDialog(d, Dialog::Main))
            return;
        UI_CHECK_EQ(d, c.expected, d.Text(IDC_STC_COPYRIGHT));
        EndDialog(d);
    }
}

// ---- languages -------------------------------------------------------------------------

void JapaneseTextsAndReadme(UiDriver& d)
{
    d.SetPackageValue("", d.PackageFolder());
    d.CreatePackageFile(kReadmeJp);  // only the Japanese one: the English one would not do
    // The locale is set before the start, so the program chooses its table from it.
    d.SetUserLanguage("ja-JP");
    if (!StartDialog(d, Dialog::NoDevice))
        return;
    // Each text is compared with the Japanese table after the __MODEL__ and __VERSION__
    // substitutions that Shown applies.
    UI_CHECK_EQ(d, Shown(kJapaneseIndex, IDS_STR_TITLE), d.DialogTitle());
    UI_CHECK_EQ(d, Shown(kJapaneseIndex, IDS_STR_NO_DEV), d.Text(IDC_STC_NODEV));
    UI_CHECK_EQ(d, Shown(kJapaneseIndex, IDS_README), d.Text(IDC_BTN_README));
    UI_CHECK_EQ(d, Shown(kJapaneseIndex, IDS_OK), d.Text(kIdOk));
    UI_CHECK(d, d.IsEnabled(IDC_BTN_README));
    d.Click(IDC_BTN_README);
    const std::vector<std::string> opened = WaitForOpened(d, 1);
    UI_CHECK_EQ(d, size_t(1), opened.size());
    if (!opened.empty())
        UI_CHECK_EQ(d, ReadmeOf(d, kReadmeJp), opened[0]);
    EndDialog(d);
}

struct ShownText {
    int controlId;  // 0: the window title
    unsigned stringId;
};
// Every text the no-device dialog shows, each compared whole with one table entry.
const ShownText kNoDeviceTexts[] = {
    {0, IDS_STR_TITLE}, {IDC_STC_NODEV, IDS_STR_NO_DEV}, {IDC_BTN_README, IDS_README}, {kIdOk, IDS_OK},
};
const ShownText kMainTexts[] = {
    {0, IDS_STR_TITLE},
    {IDC_GRP_BUF_SIZE, IDS_GRP_BUF_SIZE},
    {IDC_STC_MIN, IDS_ABB_MIN},
    {IDC_STC_MAX, IDS_ABB_MAX},
    {IDC_GRP_PERFORMANCE, IDS_GRP_PERFORMANCE},
    {IDC_STC_REALTIME, IDS_LBL_REAL_TIME},
    {IDC_STC_STABILITY, IDS_LBL_STABILITY},
    {IDC_GRP_ASIO, IDS_GRP_ASIO},
    {IDC_STC_BUF_SIZE_LABEL, IDS_LBL_ASIO_BUF_SIZE},
    {IDC_STC_STEINBERG, IDS_STATIC_STEINBERG},
    {IDC_GRP_WINSOUND, IDS_GRP_WIN_SOUND},
    {IDC_CHK_MATCH, IDS_CHK_MATCH_RATE},
    {IDC_BTN_DEFAULT, IDS_DEFAULT},
    {IDC_BTN_REVERT, IDS_REVERT},
    {IDC_BTN_APPLY, IDS_APPLY},
    {IDC_BTN_README, IDS_README},
    {IDC_BTN_CLOSE, IDS_CLOSE},
    {IDC_STC_VERSION, IDS_PROP_VER},
    {IDC_STC_COPYRIGHT, IDS_PROP_COPYR},
};
// Controls whose text the program composes: checked for other languages' texts and for fit.
const int kComposedMainTexts[] = {IDC_STC_BUF_SIZE, IDC_STC_DEFAULT_MARK, IDC_TICK_LABEL_FIRST, IDC_TICK_LABEL_LAST};

// A failure is recorded only when the driver could measure and found the control too small;
// controls it cannot measure pass without a message.
void CheckFits(UiDriver& d, int controlId, const std::string& where)
{
    bool fits = true;
    std::string detail;
    if (d.MeasureTextFit(controlId, &fits, &detail) && !fits)
        d.Fail(__FILE__, __LINE__, where + ": control " + std::to_string(controlId) + " too small: " + detail);
}

// Every visible text of the dialog is the user's language's, none is another language's,
// and each fits its control where the driver can measure.
template <size_t N>
void CheckDialogTexts(UiDriver& d, int language, const std::string& locale, const ShownText (&texts)[N])
{
    // A label such as "de-AT main" that prefixes every failure message from this dialog.
    const std::string where = locale + " " + (d.CurrentDialog() == Dialog::Main ? "main" : "no-device");
    for (const ShownText& shown : texts) {
        // The title uses control id 0 and is never measured for fit.
        const std::string text = shown.controlId == 0 ? d.DialogTitle() : d.Text(shown.controlId);
        const std::string expected = Shown(language, shown.stringId);
        if (text != expected)
            d.Fail(__FILE__, __LINE__, where + ": control " + std::to_string(shown.controlId) + " shows \"" + text +
                                           "\", its table has \"" + expected + "\"");
        std::string which;
        // Runs even when the comparison above already failed, so a text that belongs to another
        // language gets a second message naming which table and id it came from.
        if (FromAnotherLanguage(language, text, &which))
            d.Fail(__FILE__, __LINE__, where + ": \"" + text + "\" is " + which);
        if (shown.controlId != 0)
            CheckFits(d, shown.controlId, where);
    }
}

void CheckLanguage(UiDriver& d, int language, const std::string& locale)
{
    // The folder and version are set first, so the main dialog's version line can equal the
    // table's IDS_PROP_VER text with kVersion substituted.
    d.SetPackageValue("", d.PackageFolder());
    d.SetPackageValue("version", kVersion);
    d.SetUserLanguage(locale);
    if (!StartDialog(d, Dialog::NoDevice))
        return;
    CheckDialogTexts(d, language, locale, kNoDeviceTexts);
    EndDialog(d);

    if (!StartDialog(d, Dialog::Main))
        return;
    CheckDialogTexts(d, language, locale, kMainTexts);
    const std::string size = d.Text(IDC_STC_BUF_SIZE);
    // The buffer size text is built from a number, so it is matched against the table's format
    // rather than compared whole.
    if (!MatchesFormat(Shown(language, IDS_BUF_SIZE_FMT), size))
        d.Fail(__FILE__, __LINE__, locale + ": buffer size \"" + size + "\" is not the table's format");
    // Composed texts have no single table entry to equal, so they are only checked against other
    // languages' texts and for fit.
    for (int id : kComposedMainTexts) {
        std::string which;
        if (FromAnotherLanguage(language, d.Text(id), &which))
            d.Fail(__FILE__, __LINE__, locale + ": \"" + d.Text(id) + "\" is " + which);
        CheckFits(d, id, locale + " main");
    }
    EndDialog(d);
}

// One scenario per language, in a regional variant other than the table's own where the
// language has one: the table serves every variant.
template <int Language>
void LanguageTexts(UiDriver& d)
{
    // Indexed by the template argument, so this list must keep the same order as kLanguages.
    static const char* const kLocales[] = {"en-US", "ja-JP", "de-AT", "es-MX", "fr-CA", "it-IT", "nl-BE", "pt-BR"};
    CheckLanguage(d, Language, kLocales[Language]);
}

// The other variants: the language's table or, for a language without one, English.
void RegionalVariantsFindTheirTable(UiDriver& d)
{
    struct Variant {
        const char* locale;
        int language;
    };
    // The literal indices 3 to 7 are Spanish, French, Italian, Dutch and Portuguese by kLanguages
    // order; sv-SE has no table of its own and is expected to fall back to English.
    const Variant variants[] = {
        {"de-DE", kGermanIndex}, {"de-CH", kGermanIndex}, {"pt-PT", 7}, {"es-ES", 3}, {"fr-FR", 4},
        {"fr-CH", 4},           {"it-CH", 5},            {"nl-NL", 6}, {"en-GB", kEnglishIndex},
        {"sv-SE", kEnglishIndex},
    };
    for (const Variant& v : variants) {
        d.SetUserLanguage(v.locale);
        if (!StartDialog(d, Dialog::NoDevice))
            return;
        const std::string shown = d.Text(IDC_BTN_README);
        // Both the README label and the no-device message must come from the expected table,
        // though the failure message quotes only the README label.
        if (shown != Shown(v.language, IDS_README) || d.Text(IDC_STC_NODEV) != Shown(v.language, IDS_STR_NO_DEV))
            d.Fail(__FILE__, __LINE__, std::string(v.locale) + ": shows \"" + shown + "\", expected the " +
                                           kLanguages[v.language].name + " table's \"" +
                                           Shown(v.language, IDS_README) + "\"");
        EndDialog(d);
    }
}

}  // namespace

const std::vector<Scenario>& ProductScenarios()
{
    // Built on the first call and kept afterwards; each entry pairs a scenario title with the
    // function that runs it, in the order listed.
    static const std::vector<Scenario> scenarios = {
        {"no-device dialog: start sequence, OK, Enter and Escape", NoDeviceDialogStartsAndEnds},
        {"README button opens the document in both dialogs", ReadmeButtonOpensTheDocument},
        {"a folder named like the README keeps the button disabled", AFolderNamedLikeTheReadmeKeepsTheButtonDisabled},
        {"a missing package key or folder disables the README button", AMissingKeyOrFolderDisablesTheButton},
        {"a README deleted after start opens nothing", AReadmeDeletedAfterStartOpensNothing},
        {"version line from the package", VersionLineFromThePackage},
        {"copyright line from the package", CopyrightLineFromThePackage},
        {"Japanese texts and Japanese README", JapaneseTextsAndReadme},
        {"language English en-US", LanguageTexts<0>},
        {"language Japanese ja-JP", LanguageTexts<1>},
        {"language German de-AT", LanguageTexts<2>},
        {"language Spanish es-MX", LanguageTexts<3>},
        {"language French fr-CA", LanguageTexts<4>},
        {"language Italian it-IT", LanguageTexts<5>},
        {"language Dutch nl-BE", LanguageTexts<6>},
        {"language Portuguese pt-BR", LanguageTexts<7>},
        {"regional variants find their table", RegionalVariantsFindTheirTable},
    };
    return scenarios;
}

}  // namespace ui_scenario
