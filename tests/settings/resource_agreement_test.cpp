// The headless build's resources agree with what windres compiles into the program: every
// dialog template (styles, geometry, controls, texts) and every string of every language.
// NX_PROGRAM_RES names the program's resource script compiled by windres at build time
// (empty where mingw-w64 is not installed: then the test is skipped).
#include "resource.h"
#include "ui_resources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Ordinal resource types as a .res file stores them: 6 for string blocks, 5 for dialogs, 14 for
// icon groups.
constexpr std::uint16_t kTypeString = 6;
constexpr std::uint16_t kTypeDialog = 5;
constexpr std::uint16_t kTypeGroupIcon = 14;

// One entry of the compiled .res file. A type or name stored as text rather than as an ordinal
// becomes 0, so Find can never match it.
struct Resource {
    std::uint16_t type;
    std::uint16_t name;
    std::uint16_t language;
    std::vector<std::uint8_t> data;
};

// A reader of little-endian words with the 16-bit "string or ordinal" of resources.
class Reader {
public:
    // Holds a pointer to the bytes, so the vector must outlive the reader. ReadResFile starts a
    // fresh reader at each entry, and that also clears a failure left by the last one.
    Reader(const std::vector<std::uint8_t>& bytes, std::size_t at = 0) : bytes_(&bytes), at_(at) {}
    bool Ok() const { return ok_; }
    std::size_t At() const { return at_; }
    // Rounds up to a multiple of 4. For example, 0x1A becomes 0x1C, and 0x1C stays as it is.
    void Align4() { at_ = (at_ + 3) & ~std::size_t(3); }
    // Reads size bytes low byte first: 34 12 with size 2 gives 0x1234. Reading past the end
    // returns 0 and clears ok_ for good, so one Ok check after a run of reads is enough.
    std::uint32_t Word(int size)
    {
        if (at_ + static_cast<std::size_t>(size) > bytes_->size()) {
            ok_ = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i)
            value |= std::uint32_t((*bytes_)[at_ + static_cast<std::size_t>(i)]) << (8 * i);
        at_ += static_cast<std::size_t>(size);
        return value;
    }
    // Reads UTF-16 units up to a zero unit or the end of the data; the zero itself is consumed.
    std::u16string Text()
    {
        std::u16string text;
        for (std::uint32_t c = Word(2); ok_ && c != 0; c = Word(2))
            text += static_cast<char16_t>(c);
        return text;
    }
    // An ordinal as "#n", else the text.
    std::u16string TextOrOrdinal()
    {
        std::size_t start = at_;
        // 0xFFFF marks an ordinal, and the next word holds its value: FF FF 05 00 gives "#5".
        // Anything else is text starting at the same word, so the reader rewinds to it.
        if (Word(2) == 0xFFFF) {
            std::string number = "#" + std::to_string(Word(2));
            return std::u16string(number.begin(), number.end());
        }
        at_ = start;
        return Text();
    }

private:
    const std::vector<std::uint8_t>* bytes_;
    std::size_t at_;
    bool ok_ = true;
};

// Walks the entries of a .res file. Each entry has a header (data size, header size, type, name,
// padding, version, flags, language) followed by data padded to 4 bytes. An empty or unreadable
// file gives an empty list.
std::vector<Resource> ReadResFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Resource> resources;
    Reader r(bytes);
    // Stops when fewer than 32 bytes remain, which is the smallest header there is, or when a read
    // has run past the end.
    while (r.Ok() && r.At() + 32 <= bytes.size()) {
        std::size_t start = r.At();
        std::uint32_t dataSize = r.Word(4);
        std::uint32_t headerSize = r.Word(4);
        std::u16string type = r.TextOrOrdinal();
        std::u16string name = r.TextOrOrdinal();
        r.Align4();
        r.Word(4);  // data version
        r.Word(2);  // memory flags
        std::uint16_t language = static_cast<std::uint16_t>(r.Word(2));
        // The data starts headerSize bytes after the entry's start, whatever fields come between.
        std::size_t data = start + headerSize;
        // A truncated entry ends the walk and keeps the entries read so far.
        if (!r.Ok() || data + dataSize > bytes.size())
            break;
        auto ordinal = [](const std::u16string& text) {
            // "#6" gives 6, while a named type or name gives 0.
            return text.size() > 1 && text[0] == u'#' ? static_cast<std::uint16_t>(std::stoi(std::string(text.begin() + 1, text.end()))) : std::uint16_t(0);
        };
        // Skips entries that have no data, such as the empty entry a .res file begins with.
        if (dataSize > 0)
            resources.push_back({ordinal(type), ordinal(name), language,
                                 std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(data),
                                                           bytes.begin() + static_cast<std::ptrdiff_t>(data + dataSize))});
        // The next entry starts at the end of the data rounded up to 4: data ending at 0x5A means
        // the next header is at 0x5C.
        r = Reader(bytes, (data + dataSize + 3) & ~std::size_t(3));
    }
    return resources;
}

// Decodes UTF-8 into UTF-16, and a null text gives an empty string. C3 A9 gives 0x03 << 6 | 0x29 =
// 0xE9. A code point at or above 0x10000 is split into a surrogate pair: U+1F600 gives D83D DE00.
std::u16string Utf16(const char* text)
{
    std::u16string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    while (*p != 0) {
        std::uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        for (; more > 0; --more)
            c = (c << 6) | (*p++ & 0x3F);
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Keeps failure messages readable: every unit that is not ASCII shows as '?'.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Upper-cases ASCII letters only, which is all the class names need.
std::u16string Upper(std::u16string text)
{
    for (auto& c : text)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
}

// The class of a control as the dialog manager names it: windres writes the predefined
// classes by name here, the atoms stand for the same classes.
std::u16string ClassName(const std::u16string& raw)
{
    static const std::map<std::u16string, std::u16string> atoms = {
        {u"#128", u"BUTTON"}, {u"#129", u"EDIT"}, {u"#130", u"STATIC"}, {u"#133", u"COMBOBOX"}};
    auto found = atoms.find(raw);
    // Any other class name is upper-cased, because the program's table and the compiled template
    // may differ in case.
    return found != atoms.end() ? found->second : Upper(raw);
}

class ResourceAgreement : public testing::Test {
protected:
    void SetUp() override
    {
        // NX_PROGRAM_RES is empty when the build could not compile the resource script, and then
        // there is nothing to compare.
        if (std::strlen(NX_PROGRAM_RES) == 0)
            GTEST_SKIP() << "windres (mingw-w64) is not installed: no Windows resources to compare";
        resources = ReadResFile(NX_PROGRAM_RES);
        ASSERT_FALSE(resources.empty()) << NX_PROGRAM_RES;
    }

    // Returns the first entry that matches. A negative language accepts any language.
    const Resource* Find(std::uint16_t type, std::uint16_t name, int language = -1) const
    {
        for (const Resource& r : resources)
            if (r.type == type && r.name == name && (language < 0 || r.language == language))
                return &r;
        return nullptr;
    }

    std::vector<Resource> resources;
};

TEST_F(ResourceAgreement, DialogTemplatesAreTheSame)
{
    const ui_resources::ResourceSet& set = UiProgramResources();
    int dialogs = 0;
    // Dialog records in the program's table are each followed by their control records. The inner
    // loop walks them until the first record that is not a control.
    for (int i = 0; i < set.templateCount; ++i) {
        const ui_resources::TemplateRecord& dialog = set.templates[i];
        if (dialog.kind != ui_resources::TemplateRecord::Dialog)
            continue;
        ++dialogs;
        SCOPED_TRACE("dialog " + std::to_string(dialog.id));
        const Resource* compiled = Find(kTypeDialog, static_cast<std::uint16_t>(dialog.id));
        ASSERT_NE(nullptr, compiled);
        Reader r(compiled->data);
        // The fields are read in their DIALOGEX order. Each field must be read even when it is not
        // compared, so that the reader stays on the next field.
        EXPECT_EQ(1u, r.Word(2));       // DIALOGEX
        EXPECT_EQ(0xFFFFu, r.Word(2));
        r.Word(4);                      // help id
        EXPECT_EQ(dialog.exStyle, r.Word(4));
        EXPECT_EQ(dialog.style, r.Word(4));
        // The item count in the header, which must match the number of control records that follow
        // in the table.
        std::uint32_t items = r.Word(2);
        EXPECT_EQ(dialog.x, static_cast<short>(r.Word(2)));
        EXPECT_EQ(dialog.y, static_cast<short>(r.Word(2)));
        EXPECT_EQ(dialog.cx, static_cast<short>(r.Word(2)));
        EXPECT_EQ(dialog.cy, static_cast<short>(r.Word(2)));
        EXPECT_EQ(u"", r.TextOrOrdinal());  // menu
        EXPECT_EQ(u"", r.TextOrOrdinal());  // class: the dialog class
        EXPECT_EQ(Utf16(dialog.text), r.Text());
        // The font fields are read unconditionally, so each dialog is expected to have a font in
        // its template.
        EXPECT_EQ(static_cast<std::uint32_t>(dialog.pointSize), r.Word(2));
        r.Word(2);  // weight
        r.Word(1);  // italic
        r.Word(1);  // character set
        EXPECT_EQ(Utf16(dialog.face), r.Text());

        std::uint32_t controls = 0;
        for (const ui_resources::TemplateRecord* c = &dialog + 1; c->kind == ui_resources::TemplateRecord::Control; ++c) {
            ++controls;
            SCOPED_TRACE("control " + std::to_string(c->id) + " \"" + (c->text != nullptr ? c->text : "") + "\"");
            // Each control item starts on a 4-byte boundary within the template.
            r.Align4();
            r.Word(4);  // help id
            EXPECT_EQ(c->exStyle, r.Word(4));
            EXPECT_EQ(c->style, r.Word(4));
            EXPECT_EQ(c->x, static_cast<short>(r.Word(2)));
            EXPECT_EQ(c->y, static_cast<short>(r.Word(2)));
            EXPECT_EQ(c->cx, static_cast<short>(r.Word(2)));
            EXPECT_EQ(c->cy, static_cast<short>(r.Word(2)));
            // A control's id takes 4 bytes in DIALOGEX items, unlike the 2-byte header fields.
            std::int32_t id = static_cast<std::int32_t>(r.Word(4));
            EXPECT_EQ(c->id, id == 0xFFFF ? -1 : id);  // IDC_STATIC may be stored in 16 bits
            EXPECT_EQ(Upper(Utf16(c->className)), ClassName(r.TextOrOrdinal()));
            EXPECT_EQ(Utf16(c->text), r.TextOrOrdinal());
            std::uint32_t extra = r.Word(2);
            // Skips the item's extra creation data one byte at a time, so the next control is read
            // from its start.
            for (std::uint32_t k = 0; k < extra; ++k)
                r.Word(1);
        }
        EXPECT_EQ(items, controls);
        // One read past the end would have clear ok_, so this catches a template shorter than its
        // fields.
        EXPECT_TRUE(r.Ok());
    }
    int compiledDialogs = 0;
    for (const Resource& resource : resources)
        compiledDialogs += resource.type == kTypeDialog ? 1 : 0;
    // No compiled dialog may be missing from the table: the counts must agree both ways.
    EXPECT_EQ(compiledDialogs, dialogs);
    EXPECT_EQ(2, dialogs);
}

// String blocks of 16: block id / 16 + 1 holds string id, each entry a length and its units.
TEST_F(ResourceAgreement, StringTablesAreTheSame)
{
    const ui_resources::ResourceSet& set = UiProgramResources();
    std::map<int, int> compiledPerLanguage;
    for (const Resource& resource : resources) {
        if (resource.type != kTypeString)
            continue;
        // Counts the non-empty strings in each compiled block per language, to check that the
        // table has no string missing and the compiled file has no string extra.
        Reader r(resource.data);
        for (int k = 0; k < 16; ++k) {
            std::uint32_t length = r.Word(2);
            for (std::uint32_t i = 0; i < length; ++i)
                r.Word(2);
            if (length > 0)
                ++compiledPerLanguage[resource.language];
        }
    }
    for (int t = 0; t < set.tableCount; ++t) {
        const ui_resources::StringTable& table = set.tables[t];
        SCOPED_TRACE("language " + std::to_string(table.language));
        EXPECT_EQ(table.count, compiledPerLanguage[table.language]);
        for (int i = 0; i < table.count; ++i) {
            const ui_resources::StringEntry& entry = table.entries[i];
            // String 101 lies in block 101 / 16 + 1 = 7, at entry 101 & 15 = 5. The loop reads
            // entries 0 to 5 and keeps the last one read.
            const Resource* block = Find(kTypeString, static_cast<std::uint16_t>(entry.id / 16 + 1), table.language);
            ASSERT_NE(nullptr, block) << "string " << entry.id;
            Reader r(block->data);
            std::u16string text;
            for (UINT k = 0; k <= (entry.id & 15); ++k) {
                std::uint32_t length = r.Word(2);
                text.clear();
                for (std::uint32_t c = 0; c < length; ++c)
                    text += static_cast<char16_t>(r.Word(2));
            }
            EXPECT_EQ(Utf16(entry.text), text) << "string " << entry.id << ": " << Narrow(text);
        }
    }
    // Every compiled language must have a table, and every table a compiled language.
    EXPECT_EQ(static_cast<std::size_t>(set.tableCount), compiledPerLanguage.size());
}

TEST_F(ResourceAgreement, ProgramIconIsThere)
{
    const ui_resources::ResourceSet& set = UiProgramResources();
    ASSERT_EQ(1, set.iconCount);
    EXPECT_EQ(IDR_MAINFRAME, set.iconIds[0]);
    // Checks only that the icon group is there, not the icon images.
    EXPECT_NE(nullptr, Find(kTypeGroupIcon, IDR_MAINFRAME));
}

}  // namespace
