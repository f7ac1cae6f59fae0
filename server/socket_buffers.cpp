#include "socket_buffers.h"

#include <QDebug>
#include <QSslSocket>
#include <QTcpSocket>

#include <cstring>

// Qt offers no public way to size a socket's buffers (only to bound how much it reads ahead),
// so its private API is used. That API holds only for the Qt version the server was built
// against; under any other the buffers are left as Qt makes them.
#include <QtCore/private/qiodevice_p.h>

namespace tarvelo::server {

namespace {

// A buffer keeps a block of at most this size between uses; anything larger is freed as soon
// as it is empty.
constexpr int keptBlockBytes = 256;

bool sameQtAsBuilt()
{
    static const bool same = [] {
        const bool equal = std::strcmp(qVersion(), QT_VERSION_STR) == 0;
        if (!equal)
            qWarning().noquote() << "built against Qt" << QT_VERSION_STR << "but running on" << qVersion()
                                 << "- socket buffers keep Qt's sizes (more memory per connection)";
        return equal;
    }();
    return same;
}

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
    if (!sameQtAsBuilt())
        return;
    shrink(socket);
    // The TCP socket QSslSocket reads and writes through is its child.
    for (auto* plain : socket->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        shrink(plain);
}

} // namespace tarvelo::server
