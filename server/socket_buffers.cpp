#include "socket_buffers.h"

#include <QSslSocket>
#include <QTcpSocket>

// Qt offers no public way to size a socket's buffers (only to bound how much it reads ahead),
// so its private API is used, which holds for the Qt version the server is built against.
#include <QtCore/private/qiodevice_p.h>

namespace tarvelo::server {

namespace {

// A buffer keeps a block of at most this size between uses; anything larger is freed as soon
// as it is empty.
constexpr int keptBlockBytes = 256;

void shrink(QIODevice* device)
{
    auto* d = static_cast<QIODevicePrivate*>(QObjectPrivate::get(device));
    for (auto& buffer : d->readBuffers)
        buffer.setChunkSize(keptBlockBytes);
    for (auto& buffer : d->writeBuffers)
        buffer.setChunkSize(keptBlockBytes);
}

} // namespace

void keepSocketBuffersSmall(QSslSocket* socket)
{
    shrink(socket);
    // The TCP socket QSslSocket reads and writes through is its child.
    for (auto* plain : socket->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        shrink(plain);
}

} // namespace tarvelo::server
