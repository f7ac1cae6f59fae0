#include "data/durable_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvelo {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path)
{
    throw StorageError((what + QStringLiteral(" ") + path + QStringLiteral(": ")).toStdString() + std::strerror(errno));
}

} // namespace

void writeFileDurably(const QString& path, const QByteArray& content)
{
    const QString temporary = path + QStringLiteral(".tmp");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(QStringLiteral("cannot create"), temporary);
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            fail(QStringLiteral("cannot write"), temporary);
        }
        written += n;
    }
#ifdef __APPLE__
    // fsync on macOS stops at the drive's cache; F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) != 0 && ::fsync(fd) != 0) {
#else
    if (::fsync(fd) != 0) {
#endif
        ::close(fd);
        fail(QStringLiteral("cannot flush"), temporary);
    }
    ::close(fd);
    if (::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        fail(QStringLiteral("cannot replace"), path);

    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace tarvelo
