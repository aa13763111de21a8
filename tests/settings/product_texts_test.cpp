// The package texts the main dialog shows and the README it opens, from the key the
// driver package's installation writes.
#include "product_texts.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The key under HKEY_CLASSES_ROOT that the product texts are read from. SetValue writes its
// values, and ResetRegistry clears them before and after each test.
const WCHAR kPackageKey[] = u"CLSID\\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\\NXKY0650";

class ProductTexts : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from an empty registry and an empty shell-execute record, so the
        // absent-key checks and the open counts see only what this test wrote.
        platform_test::ResetRegistry();
        platform_test::ClearShellExecutes();
        platform_test::SetDocumentOpener(std::string());  // recorded, not shown
        // mkdtemp replaces the trailing XXXXXX in place and returns null on failure, which stops
        // SetUp before folder is assigned.
        char pattern[] = "/tmp/nx-package-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // Undoes either readme shape a test may leave. remove deletes the file that WriteReadme
        // makes, and rmdir deletes the directory of the same name that
        // AFolderNamedLikeTheReadmeIsNoReadme makes; whichever one does not apply just fails.
        std::remove((folder + "/Readme/Readme_EN.htm").c_str());
        rmdir((folder + "/Readme/Readme_EN.htm").c_str());
        rmdir((folder + "/Readme").c_str());
        rmdir(folder.c_str());
        platform_test::ResetRegistry();
        // Gives later tests their opener back, since SetUp set it to empty for the length of this
        // test.
        platform_test::SetDocumentOpener("xdg-open");
    }

    // Stores a REG_SZ value on the package key and creates the key if needed. A null name sets the
    // key's default value, which the readme tests use as the package folder.
    static void SetValue(const WCHAR* name, const std::u16string& text)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, kPackageKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        // The byte count includes the terminator: "1.2.3" is 5 units plus one, so 12 bytes.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                                static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))));
        RegCloseKey(key);
    }

    void WriteReadme()
    {
        mkdir((folder + "/Readme").c_str(), 0700);
        FILE* file = std::fopen((folder + "/Readme/Readme_EN.htm").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }

    // Widens byte by byte. This keeps the text intact only while the path is ASCII, as the /tmp
    // pattern used here is.
    std::u16string Folder() const { return std::u16string(folder.begin(), folder.end()); }

    std::string folder;
};

TEST_F(ProductTexts, VersionLine)
{
    EXPECT_TRUE(LoadVersionLine().IsEmpty());  // no package key
    SetValue(u"version", u"1.2.3");
    EXPECT_EQ(AfxUtf8ToString("BRIXEN Driver 1.2.3"), LoadVersionLine());
    // The stored size, terminator included, must stay below the 360-byte buffer.
    SetValue(u"version", std::u16string(180, u'9'));
    // 180 units plus the terminator store 362 bytes, which is over the bound, so no line is
    // produced.
    EXPECT_TRUE(LoadVersionLine().IsEmpty());
    SetValue(u"version", std::u16string(179, u'9'));  // 360 bytes
    EXPECT_TRUE(LoadVersionLine().IsEmpty());
    SetValue(u"version", std::u16string(178, u'9'));  // 358 bytes
    EXPECT_EQ(AfxUtf8ToString(("BRIXEN Driver " + std::string(178, '9')).c_str()), LoadVersionLine());
}

TEST_F(ProductTexts, CopyrightLine)
{
    CString line;
    ASSERT_TRUE(LoadCopyrightLine(&line));  // the string table's line without a package key
    EXPECT_FALSE(line.IsEmpty());
    SetValue(u"copyright", u"(C) Someone");
    ASSERT_TRUE(LoadCopyrightLine(&line));
    EXPECT_EQ(AfxUtf8ToString("(C) Someone"), line);
    SetValue(u"copyright", u"");
    ASSERT_TRUE(LoadCopyrightLine(&line));
    EXPECT_TRUE(line.IsEmpty());  // an empty value is an empty line, not the table's
}

TEST_F(ProductTexts, ReadmePathExistenceAndOpen)
{
    EXPECT_TRUE(ReadmePath().IsEmpty());
    EXPECT_FALSE(ReadmeExists());
    // This folder does not exist on the host. The path is still built by appending
    // \Readme\Readme_EN.htm, but no file stands behind it.
    SetValue(nullptr, u"D:\\Pkg");
    EXPECT_EQ(AfxUtf8ToString("D:\\Pkg\\Readme\\Readme_EN.htm"), ReadmePath());
    EXPECT_FALSE(ReadmeExists());

    SetValue(nullptr, Folder());
    EXPECT_FALSE(ReadmeExists());
    OpenReadme();
    // OpenReadme asks the shell to open the file only when it exists.
    EXPECT_TRUE(platform_test::ShellExecutes().empty());  // nothing to open

    WriteReadme();
    EXPECT_TRUE(ReadmeExists());
    OpenReadme();
    const std::vector<platform_test::ShellExecuteRecord> opened = platform_test::ShellExecutes();
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ("open", opened[0].verb);
    // The shell request carries the path in the backslash form built from the folder. native holds
    // the same path with slashes, as the host file system sees it.
    EXPECT_EQ(folder + "\\Readme\\Readme_EN.htm", opened[0].file);
    EXPECT_EQ("", opened[0].parameters);
    EXPECT_EQ("", opened[0].directory);
    EXPECT_EQ(SW_SHOW, opened[0].show);
    EXPECT_EQ(folder + "/Readme/Readme_EN.htm", opened[0].native);
}

TEST_F(ProductTexts, AFolderNamedLikeTheReadmeIsNoReadme)
{
    SetValue(nullptr, Folder());
    mkdir((folder + "/Readme").c_str(), 0700);
    // A directory at the readme's path must not count as the readme, so the existence check has to
    // look at more than whether the path is there.
    mkdir((folder + "/Readme/Readme_EN.htm").c_str(), 0700);
    EXPECT_FALSE(ReadmeExists());
}

TEST_F(ProductTexts, EmptyPackageFolderGivesNoReadme)
{
    // An empty folder value gives no path at all, rather than a bare \Readme\Readme_EN.htm.
    SetValue(nullptr, u"");
    EXPECT_TRUE(ReadmePath().IsEmpty());
    EXPECT_FALSE(ReadmeExists());
}

}  // namespace
