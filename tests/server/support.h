#pragma once
// Helpers shared by the server and signaling tests: a real tarvelo-server process on loopback,
// and a blocking wait for a coroutine that keeps its exception.

#include "data/signaling_client.h"
#include "child_process.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <optional>
#include <string>

namespace testing {

template<typename T>
struct Outcome {
    std::optional<T> value;
    std::optional<tarvelo::SignalingError> error;
    std::string otherError; // any other exception's what()
    bool finished = false;
    bool ok() const { return value.has_value(); }
};

struct Done {};

template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, Outcome<std::conditional_t<std::is_void_v<T>, Done, T>>* out,
                          QEventLoop* loop, bool* finished)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value = Done{};
        } else {
            out->value = co_await std::move(task);
        }
    } catch (const tarvelo::SignalingError& error) {
        out->error = error;
    } catch (const std::exception& error) {
        out->otherError = error.what();
    }
    out->finished = true;
    if (finished)
        *finished = true;
    if (loop)
        loop->quit();
}

// Starts the task and returns at once; the outcome fills in when the task ends.
template<typename T>
auto launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<std::conditional_t<std::is_void_v<T>, Done, T>>>();
    capture(std::move(task), out.get(), nullptr, nullptr);
    return out;
}

template<typename O>
bool finish(const O& outcome, int ms = 5000)
{
    return QTest::qWaitFor([&] { return outcome->finished; }, ms);
}

// Runs the task to its end in a nested event loop (bounded by a generous safety limit).
template<typename T>
auto await(QCoro::Task<T> task, int limitMs = 30000)
{
    Outcome<std::conditional_t<std::is_void_v<T>, Done, T>> out;
    QEventLoop loop;
    bool finished = false;
    capture(std::move(task), &out, &loop, &finished);
    if (!finished) {
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!finished)
        out.otherError = "did not finish";
    return out;
}

// Short durations so that tests run in milliseconds.
inline tarvelo::SignalingTimings fastTimings()
{
    using ms = std::chrono::milliseconds;
    tarvelo::SignalingTimings t;
    t.connectTimeout = ms(3000);
    t.handshakeTimeout = ms(3000);
    t.backoffBase = ms(50);
    t.backoffCap = ms(400);
    t.backoffJitter = ms(20);
    t.envelopeTimeout = ms(3000);
    t.requestTimeout = ms(3000);
    t.lookupTimeout = ms(3000);
    t.phoneRequestTimeout = ms(3000);
    t.pushTestTimeout = ms(3000);
    return t;
}

// One tarvelo-server process in development mode with its own data directory.
class ServerProcess {
public:
    // tls: the certificate and key every server of a test run uses (so one CA file suffices).
    ServerProcess(QString certificate, QString key, QJsonObject config = {})
        : _certificate(std::move(certificate)), _key(std::move(key)), _config(std::move(config))
    {
        QObject::connect(&_process, &QProcess::readyReadStandardError, [this] {
            _log += _process.readAllStandardError();
        });
    }
    ~ServerProcess() { stop(); }

    QString dataDir() const { return _dir.path(); }
    quint16 port() const { return _port; }
    QString origin() const { return QStringLiteral("localhost:%1").arg(_port); }
    QByteArray log() const { return _log; }
    qint64 pid() const { return _process.processId(); }
    QProcess& process() { return _process; }

    // Starts the server (on the given port, or a free one) and waits until it listens.
    bool start(quint16 port = 0)
    {
        auto config = _config;
        config.insert(QStringLiteral("tls-cert"), _certificate);
        config.insert(QStringLiteral("tls-key"), _key);
        QFile file(_dir.filePath(QStringLiteral("server.json")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(QJsonDocument(config).toJson());
        file.close();
        _process.setProgram(QStringLiteral(TARVELO_SERVER_BINARY));
        _process.setArguments({QStringLiteral("--dev"), QStringLiteral("--config"), file.fileName(),
                               QStringLiteral("--data"), _dir.filePath(QStringLiteral("data")),
                               QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                               QString::number(port)});
        endsWithTheTest(_process);
        _process.start();
        if (!_process.waitForStarted(10000))
            return false;
        QByteArray out;
        static const QRegularExpression listening(QStringLiteral("Listening on port (\\d+)"));
        for (int i = 0; i < 100; ++i) {
            if (_process.state() != QProcess::Running)
                return false;
            _process.waitForReadyRead(100);
            out += _process.readAllStandardOutput();
            const auto match = listening.match(QString::fromUtf8(out));
            if (match.hasMatch()) {
                _port = quint16(match.captured(1).toUInt());
                return true;
            }
        }
        return false;
    }

    // SIGTERM and wait; returns the exit code (or -1 when it had to be killed).
    int stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return _process.exitCode();
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
            return -1;
        }
        _log += _process.readAllStandardError();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }

    void pause() { ::kill(pid_t(_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(_process.processId()), SIGCONT); }

    // The first development code logged for the phone after `from` bytes of the log.
    std::optional<QString> codeFor(const QString& phone, qsizetype from = 0)
    {
        const QRegularExpression pattern(QStringLiteral("development code for ") + QRegularExpression::escape(phone)
                                         + QStringLiteral(" is (\\d{6})"));
        for (int i = 0; i < 50; ++i) {
            _log += _process.readAllStandardError();
            const auto match = pattern.match(QString::fromUtf8(_log.mid(from)));
            if (match.hasMatch())
                return match.captured(1);
            QTest::qWait(50);
        }
        return std::nullopt;
    }
    qsizetype logSize()
    {
        _log += _process.readAllStandardError();
        return _log.size();
    }

private:
    QTemporaryDir _dir;
    QString _certificate;
    QString _key;
    QJsonObject _config;
    QProcess _process;
    QByteArray _log;
    quint16 _port = 0;
};

} // namespace testing
