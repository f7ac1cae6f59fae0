// A bare WebSocket echo on the same stack as tarvelo-server: one TLS port, Qt HttpServer's
// upgrade, QWebSocket. Usage: bench_server_echo CERT KEY  (prints "Listening on port N").
#include "dev_tls.h"
#include "signaling_server.h"

#include <QCoreApplication>
#include <QWebSocket>

#include <cstdio>

using namespace tarvelo::server;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_server_echo CERT KEY\n");
        return 2;
    }
    HttpFront http;
    http.sslSetup(loadServerTls(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])));
    QObject::connect(&http, &QAbstractHttpServer::newWebSocketConnection, [&http] {
        while (http.hasPendingWebSocketConnections()) {
            auto* socket = http.nextPendingWebSocketConnection().release();
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString& text) { socket->sendTextMessage(text); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    const auto port = http.listen(QHostAddress::LocalHost, 0);
    std::printf("Listening on port %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
