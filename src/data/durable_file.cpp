#include "data/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvelo {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path)
{
    throw StorageError((what + QStringLiteral(" ") + path + QStringLiteral(": ")).toStdString() + std::strerror(errno));
}

void writeAll(const QString& path, const QByteArray& content)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(QStringLiteral("cannot create"), path);
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            fail(QStringLiteral("cannot write"), path);
        }
        written += n;
    }
#ifdef __APPLE__
    // fsync on macOS stops at the drive's cache; F_FULLFSYNC reaches the medium.
    if (::fcntl(fd, F_FULLFSYNC) != 0 && ::fsync(fd) != 0) {
#else
    if (::fsync(fd) != 0) {
#endif
        const int error = errno;
        ::close(fd);
        errno = error;
        fail(QStringLiteral("cannot flush"), path);
    }
    ::close(fd);
}

void flushDirectoryOf(const QString& path)
{
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool processIsGone(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// "<name>.<pid>.tmp" files of writers that no longer run.
void removeOrphanTemporaries(const QString& path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1Char('.');
    QDir dir = info.absoluteDir();
    const QStringList names = dir.entryList({prefix + QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.mid(prefix.size(), name.size() - prefix.size() - 4).toLongLong(&ok);
        if (ok && pid != qint64(::getpid()) && processIsGone(pid))
            dir.remove(name);
    }
}

} // namespace

void writeFileDurably(const QString& path, const QByteArray& content)
{
    const QString temporary = path + QLatin1Char('.') + QString::number(::getpid()) + QStringLiteral(".tmp");
    writeAll(temporary, content);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(QFile::encodeName(temporary).constData());
        errno = error;
        fail(QStringLiteral("cannot replace"), path);
    }
    flushDirectoryOf(path);
    removeOrphanTemporaries(path);
}

std::optional<QByteArray> readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!file.exists())
            return std::nullopt;
        throw StorageError("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    return file.readAll();
}

std::optional<QString> keepDamagedCopy(const QString& path, const QByteArray& content)
{
    const QString base = path + QStringLiteral(".damaged");
    for (int n = 1;; ++n) {
        const QString candidate = n == 1 ? base : base + QLatin1Char('.') + QString::number(n);
        QFile existing(candidate);
        if (!existing.exists()) {
            writeFileDurably(candidate, content);
            return candidate;
        }
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == content)
            return std::nullopt;
    }
}

} // namespace tarvelo
