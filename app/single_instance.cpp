#include "single_instance.h"

#include "ui/shell/app_shell.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWindow>

#include <optional>
#include <stdexcept>
#include <utility>

namespace tarvelo {

namespace {

// One line from the later start: a JSON array of its links. One line back: "ok".
QByteArray encode(const QStringList& links)
{
    return QJsonDocument(QJsonArray::fromStringList(links)).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QStringList> decode(const QByteArray& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isArray())
        return std::nullopt;
    QStringList links;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        links << value.toString();
    }
    return links;
}

const char reply[] = "ok\n";
const char notAnswering[] = "Tarvelo с этим профилем уже запущен, но не отвечает.";

} // namespace

SingleInstance::SingleInstance(const QString& directory, Timing timing)
    : _directory(directory), _timing(timing), _lock(QDir(directory).filePath(QStringLiteral("instance.lock")))
{
    // A running client holds the lock for hours: only a lock whose process is gone is stale.
    _lock.setStaleLockTime(0);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_accept);
}

QString SingleInstance::socketPath() const
{
    const QString beside = QDir(_directory).filePath(QStringLiteral("instance.socket"));
    // A local socket's path has room for about 100 bytes; a longer one goes to the user's runtime
    // directory, named after the profile's directory.
    if (QFile::encodeName(beside).size() < 100)
        return beside;
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(_directory), QCryptographicHash::Sha256).toHex().left(24);
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tarvelo-")
        + QString::fromLatin1(key) + QStringLiteral(".socket");
}

bool SingleInstance::claim(const QStringList& links)
{
    if (_lock.tryLock(0)) {
        // What a crashed client left behind is ours now.
        QLocalServer::removeServer(socketPath());
        _server.listen(socketPath());
        _queue(links);
        return true;
    }
    if (_lock.error() != QLockFile::LockFailedError) {
        // Not another client but a directory we cannot write: the start fails on its own
        // terms later, with its own message.
        _queue(links);
        return true;
    }

    // Another client holds the profile; it listens once its start has got that far.
    QElapsedTimer waited;
    waited.start();
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500))
            break;
        if (waited.elapsed() >= _timing.connectMs)
            throw std::runtime_error(notAnswering);
        QThread::msleep(100);
    }
    socket.write(encode(links));
    socket.waitForBytesWritten(_timing.replyMs);
    while (!socket.canReadLine() && socket.waitForReadyRead(_timing.replyMs)) {
    }
    if (socket.readLine() != reply)
        throw std::runtime_error(notAnswering);
    return false;
}

void SingleInstance::_accept()
{
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxMessageBytes)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(maxMessageBytes + 1);
            const auto links = decode(line.trimmed());
            if (!links) {
                socket->abort();
                return;
            }
            socket->write(reply);
            socket->disconnectFromServer();
            raiseWindows();
            emit activated(*links);
            _queue(*links);
        });
    }
}

void SingleInstance::openLinksIn(AppShell& shell)
{
    _shell = &shell;
    connect(&shell, &AppShell::changed, this, &SingleInstance::_flush);
    _flush();
}

void SingleInstance::_queue(const QStringList& links)
{
    for (const QString& link : links)
        if (!link.trimmed().isEmpty())
            _pending << link.trimmed();
    _flush();
}

void SingleInstance::_flush()
{
    if (!_shell || !_shell->hasScreen())
        return;
    const QStringList links = std::exchange(_pending, {});
    for (const QString& link : links)
        _shell->open(QStringLiteral("AddContactPage"), {{QStringLiteral("link"), link}});
}

void raiseWindows()
{
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->type() != Qt::Window || !window->isVisible())
            continue;
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    }
}

} // namespace tarvelo
