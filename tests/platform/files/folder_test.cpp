// Work inside a folder held open: names are single names, never a way out
// of the folder, and a link is removed or replaced, never followed.
#include "platform/files/folder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using vrk::platform::EntryType;
using vrk::platform::FileAccess;
using vrk::platform::Folder;
using vrk::platform::Links;

// Gives each test a fresh tree: "inner" holds "file", "sub/deeper" and two links, "link" to
// outside/victim and "away" to the folder "outside", while "sibling" and "inner-link" (a link to
// inner) sit beside inner.
class FolderTest : public test::ScratchFolder
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(path("inner/sub")));
        ASSERT_TRUE(QDir().mkpath(path("outside")));
        ASSERT_TRUE(put(path("inner/file"), "file"));
        ASSERT_TRUE(put(path("inner/sub/deeper"), "deeper"));
        ASSERT_TRUE(put(path("outside/victim"), "victim"));
        ASSERT_TRUE(put(path("sibling"), "sibling"));
        // Each link target is an absolute path, so following "link" or "away" leaves inner for the
        // folder "outside".
        ASSERT_EQ(::symlink(native(path("outside/victim")).constData(), native(path("inner/link")).constData()), 0);
        ASSERT_EQ(::symlink(native(path("outside")).constData(), native(path("inner/away")).constData()), 0);
        ASSERT_EQ(::symlink(native(path("inner")).constData(), native(path("inner-link")).constData()), 0);
    }
    // Looks with Links::Refuse, so a link reports as the link itself and not its target; the name
    // is relative to the scratch root, as in "inner/link".
    EntryType typeOf(const char *name) const { return vrk::platform::entryAt(path(name), Links::Refuse).type; }

};

TEST_F(FolderTest, RemovesOnlySingleNamesAndLinksThemselves)
{
    const Folder folder = Folder::open(path("inner"), Links::Refuse);
    ASSERT_TRUE(folder.isOpen());

    struct Case
    {
        const char *name;
        bool removed;
        const char *gone;
    };
    // Cases run in order against one folder, and what is removed stays removed. Any name with a
    // slash, "..", "." or empty is refused whether or not it exists; "link" and "file" come last
    // and are the only names removed.
    const Case cases[] = {
        {"sub/deeper", false, nullptr},
        {"away/victim", false, nullptr},
        {"../sibling", false, nullptr},
        {"..", false, nullptr},
        {".", false, nullptr},
        {"", false, nullptr},
        {"sub", false, nullptr}, // a folder is not a file
        {"missing", false, nullptr},
        {"link", true, "inner/link"},
        {"file", true, "inner/file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder.removeFile(QString::fromLatin1(c.name)), c.removed);
        // Only removed cases name an entry to check, and the look refuses links, so "inner/link"
        // reads Missing only if the link itself went, not its target.
        if (c.gone) {
            EXPECT_EQ(typeOf(c.gone), EntryType::Missing);
        }
    }
    // Each refused name reached one of these files through sub, away or ".."; unchanged content
    // shows that nothing was removed through them.
    EXPECT_EQ(read(path("inner/sub/deeper")), QByteArray("deeper"));
    EXPECT_EQ(read(path("outside/victim")), QByteArray("victim"));
    EXPECT_EQ(read(path("sibling")), QByteArray("sibling"));
}

TEST_F(FolderTest, ALinkInPlaceOfTheFolderIsNotOpenedWhenRefused)
{
    // The same link is refused or opened depending only on the Links mode. "sibling" is a regular
    // file, so even following links it does not open as a folder, and the error text is filled.
    EXPECT_FALSE(Folder::open(path("inner-link"), Links::Refuse).isOpen());
    EXPECT_TRUE(Folder::open(path("inner-link"), Links::Follow).isOpen());
    QString error;
    EXPECT_FALSE(Folder::open(path("sibling"), Links::Follow, &error).isOpen());
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(FolderTest, CreatesAndReplacesOnlyInsideTheFolder)
{
    const Folder folder = Folder::open(path("inner"), Links::Refuse);
    ASSERT_TRUE(folder.isOpen());

    // createFile refuses a name already in use, the link included, so it neither follows "link" to
    // outside/victim nor truncates "file".
    EXPECT_FALSE(folder.createFile(QStringLiteral("link"), FileAccess::WriteOnly, 0644).isOpen());
    EXPECT_FALSE(folder.createFile(QStringLiteral("file"), FileAccess::WriteOnly, 0644).isOpen());
    // "away/new" would land in outside through the link; the next line checks that nothing was
    // made there.
    EXPECT_FALSE(folder.createFile(QStringLiteral("away/new"), FileAccess::WriteOnly, 0644).isOpen());
    EXPECT_EQ(typeOf("outside/new"), EntryType::Missing);
    // openRegularFile refuses the link even though its target is a regular file.
    EXPECT_FALSE(folder.openRegularFile(QStringLiteral("link")).isOpen());
    EXPECT_TRUE(folder.openRegularFile(QStringLiteral("file")).isOpen());

    vrk::platform::FileHandle created = folder.createFile(QStringLiteral("new"), FileAccess::WriteOnly, 0644);
    ASSERT_TRUE(created.isOpen());
    EXPECT_TRUE(created.writeAll(QByteArray("new")));
    EXPECT_TRUE(created.close());
    EXPECT_TRUE(folder.rename(QStringLiteral("new"), QStringLiteral("renamed")));
    // A target name leaving the folder is refused, and the file stays as "renamed".
    EXPECT_FALSE(folder.rename(QStringLiteral("renamed"), QStringLiteral("../escaped")));
    EXPECT_EQ(read(path("inner/renamed")), QByteArray("new"));

    QString error;
    // Replacing "link" puts a regular file of mode 0644 where the link stood, and leaves the
    // link's target unchanged; on failure the error is printed.
    EXPECT_EQ(folder.replaceFile(QStringLiteral("link"), "replaced", 0644, vrk::platform::Durability::Synced, &error),
              vrk::platform::FileReplace::Replaced)
        << error.toStdString();
    EXPECT_EQ(typeOf("inner/link"), EntryType::Regular);
    EXPECT_EQ(vrk::platform::entryAt(path("inner/link"), Links::Refuse).permissions, 0644u);
    EXPECT_EQ(read(path("outside/victim")), QByteArray("victim"));
    // A name with a slash cannot be created, so nothing is replaced, outside or in.
    EXPECT_EQ(folder.replaceFile(QStringLiteral("away/victim"), "x", 0644, vrk::platform::Durability::Unsynced),
              vrk::platform::FileReplace::CannotCreate);
    EXPECT_EQ(read(path("outside/victim")), QByteArray("victim"));
}

} // namespace
