/*
 * Runs PackageValidator over packages written to a temporary folder and checks the state it leaves
 * in the caller's cell. The fixture adds two entries to a test::PackageFolder. Each test writes
 * that folder, opens it as an UpdatePackage and hands it to validate(), which drives the validator
 * through start() and wait(). The cases cover archive packages, single files stored under their
 * SHA-256 name, a missing descriptor and null constructor arguments.
 */
#include "common/update/packagevalidator.h"

#include "common/base/exception.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"
#include "support/log_capture.h"

#include "package_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using vrk::update::PackageValidator;
using vrk::update::UpdatePackage;
namespace PackageState = vrk::update::PackageState;

// The validator writes its result through the pointer to this local copy, and state() must return
// that same address. The wait gives up after sixty seconds.
int validate(UpdatePackage &package, int state)
{
    PackageValidator validator(&package, &state, false);
    validator.start();
    EXPECT_TRUE(validator.wait(60000));
    EXPECT_EQ(validator.state(), &state);
    return state;
}

class ValidatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        package.entries.push_back(test::ZipBuilder::entry("a.txt", "alpha"));
        package.entries.push_back(test::ZipBuilder::entry("b.txt", "beta"));
        package.listEntries();
    }

    QTemporaryDir dir;
    test::PackageFolder package{dir.path()};
};

TEST_F(ValidatorTest, ArchivePackage)
{
    const struct
    {
        const char *what;
        bool archiveWritten;
        int stateBefore;
        int stateAfter;
        bool opened;
    } cases[] = {
        {"valid", true, PackageState::TemporarilyFailed, PackageState::Downloaded, true},
        {"archive missing", false, PackageState::TemporarilyFailed, PackageState::DownloadFailed, true},
        // Accepted before: left alone, the archive not even opened.
        {"accepted before, archive missing", false, PackageState::Downloaded, PackageState::Downloaded, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the previous case's archive first makes archiveWritten false really leave none.
        QFile::remove(package.filePath("package.zip"));
        package.writeArchive = c.archiveWritten;
        ASSERT_TRUE(package.write());
        UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
        test::LogCapture capture;
        EXPECT_EQ(validate(update, c.stateBefore), c.stateAfter);
        // The entry with id 319 must appear exactly when the archive was to be opened and was
        // absent.
        EXPECT_EQ(capture.contains(319), c.opened && !c.archiveWritten);
    }
}

// The archive's own size and hash count: an appended byte fails the check
// that the pickup path would skip.
TEST_F(ValidatorTest, ArchiveIsCheckedWhole)
{
    package.damage = [](QByteArray &zip) { zip.append('x'); };
    ASSERT_TRUE(package.write());
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    // This call accepts the damaged archive, so the DownloadFailed below comes from the
    // validator's own check.
    ASSERT_EQ(update.validateArchive(true, QString()), PackageState::Downloaded);
    EXPECT_EQ(validate(update, PackageState::TemporarilyFailed), PackageState::DownloadFailed);
}

// Single files are found by hash with every check on, whatever the cell held.
TEST_F(ValidatorTest, SingleFilePackage)
{
    package.descriptor.updateMethod = "file";
    package.writeArchive = false;
    ASSERT_TRUE(package.write());
    // Each entry goes under the hex SHA-256 of its data, the name a file package is looked up by.
    for (const auto &e : package.entries)
        ASSERT_TRUE(test::writeBytes(package.filePath(test::sha256Hex(e.data)), e.data));
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    EXPECT_EQ(validate(update, PackageState::TemporarilyFailed), PackageState::Downloaded);

    // Same size, other content: only the hash check sees it.
    ASSERT_TRUE(test::writeBytes(package.filePath(test::sha256Hex("beta")), "BETA"));
    test::LogCapture capture;
    // Starting from Downloaded still gives DownloadFailed, and an entry with id 320 is logged.
    EXPECT_EQ(validate(update, PackageState::Downloaded), PackageState::DownloadFailed);
    EXPECT_TRUE(capture.contains(320));
}

TEST_F(ValidatorTest, PackageWithoutDescriptorFails)
{
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    // No descriptor is written in this test, so descriptor() is null and validation fails even
    // from Downloaded.
    ASSERT_EQ(update.descriptor(), nullptr);
    EXPECT_EQ(validate(update, PackageState::Downloaded), PackageState::DownloadFailed);
}

TEST_F(ValidatorTest, PackageAndStateCellAreRequired)
{
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    int state = 0;
    // A null package or a null cell throws vrk::Exception, whether the last argument is false or
    // true.
    EXPECT_THROW(PackageValidator(nullptr, &state, false), vrk::Exception);
    EXPECT_THROW(PackageValidator(&update, nullptr, true), vrk::Exception);
}

} // namespace
