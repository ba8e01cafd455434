#pragma once
// A password handed to a PostgreSQL tool through a file (initdb --pwfile).
//
// The file lives in a fresh folder of its own, "quorvex-pw-XXXXXX", under
// the folder given (the temporary folder when none is). The file belongs to
// the tools' account and only it may read it; the account may pass through
// the folder but not list or change it. The file and its folder are removed
// when the object goes away, on every path but a SIGKILL or a power cut:
// removeLeftovers() then takes them at the next start, which is why a
// program that can find its own folder again gives one.
//
//   vrk::platform::ToolPasswordFile::removeLeftovers(dataFolder);
//   vrk::platform::ToolPasswordFile file(password.toUtf8(), dataFolder);
//   if (!file.isValid()) fail(file.error());
//   runInitdb("--pwfile=" + file.path());
//
// Thread safety: one object per thread.

#include <QByteArray>
#include <QString>

namespace vrk::platform {

class ToolPasswordFile
{
public:
    explicit ToolPasswordFile(const QByteArray &secret, const QString &parentFolder = QString());
    ~ToolPasswordFile();
    ToolPasswordFile(const ToolPasswordFile &) = delete;
    ToolPasswordFile &operator=(const ToolPasswordFile &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    QString error() const { return m_error; }
    QString path() const { return m_path; }
    QString folder() const { return m_folder; }

    // Removes the file and its folder now.
    void remove();

    // Removes the password folders an object ended without removing left in
    // parentFolder: folders of this program's account only, never through
    // a link. The number removed.
    static int removeLeftovers(const QString &parentFolder);

private:
    QString m_folder;
    QString m_path;
    QString m_error;
};

} // namespace vrk::platform
