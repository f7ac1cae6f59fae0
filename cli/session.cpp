/*
 * Opens the client that commands work on and gives them terminal input and output. Opening loads
 * the local data, reports damaged files that were kept as copies, and connects to the server only
 * if asked. Input is awaited through the event loop, so the connection keeps running while the
 * user types.
 */
#include "session.h"

#include "async/detach.h"
#include "async/next_emission.h"
#include <QSocketNotifier>

#include <unistd.h>

namespace tarvelo::cli {

Session::Session(Profile p) : profile(std::move(p)), storage(profile.keychainService()) {}

QCoro::Task<std::unique_ptr<Session>> Session::open(const Profile& profile, bool connect)
{
    // The session exists before its client because the client is opened on the session's own
    // storage member.
    std::unique_ptr<Session> session(new Session(profile));
    session->client = co_await Client::open(profile, session->storage);
    Client& client = *session->client;
    for (const auto& copy : {client.settings->keptDamagedCopy(), client.contacts->keptDamagedCopy(),
                             client.callLog->keptDamagedCopy()}) {
        if (copy)
            err() << "Файл данных был повреждён: уцелевшее прочитано, копия сохранена в " << *copy << "\n";
    }
    client.createSignaling();
    if (connect) {
        SignalingClient* signaling = client.signaling.get();
        detach(signaling->connect());
        // Allows 150 waits of up to 100 ms, about 15 seconds in total. A state change also uses up
        // a wait, so the limit can come sooner.
        for (int waited = 0; signaling->state() != SignalingState::online && waited < 150; ++waited)
            co_await nextEmission(signaling, &SignalingClient::stateChanged, std::chrono::milliseconds(100));
        if (signaling->state() != SignalingState::online)
            throw std::runtime_error("нет связи с сервером " + client.settings->serverOrigin().toStdString());
    }
    co_return session;
}

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

QCoro::Task<std::optional<QString>> readLine()
{
    // Both variables outlive the call, because one read may bring several lines: for "a\nb\n" the
    // first call returns "a" and the next takes "b" from the buffer without reading.
    static QByteArray buffered;
    static bool ended = false;
    out().flush();
    err().flush();
    while (true) {
        const qsizetype newline = buffered.indexOf('\n');
        if (newline >= 0) {
            const QByteArray line = buffered.left(newline);
            buffered.remove(0, newline + 1);
            co_return QString::fromUtf8(line).trimmed();
        }
        // At end of input an unterminated last line is still returned once; after that the result
        // is empty, which differs from a blank line.
        if (ended) {
            if (buffered.isEmpty())
                co_return std::nullopt;
            const QByteArray rest = std::exchange(buffered, {});
            co_return QString::fromUtf8(rest).trimmed();
        }
        QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
        co_await nextEmission(&notifier, &QSocketNotifier::activated);
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            ended = true;
        else
            buffered.append(chunk, n);
    }
}

QCoro::Task<bool> confirm(const QStringList& arguments, const QString& question)
{
    if (arguments.contains(QStringLiteral("--yes")))
        co_return true;
    out() << question << " [д/н] ";
    const std::optional<QString> answer = co_await readLine();
    // End of input, a blank line or any other answer counts as a refusal.
    co_return answer && (answer->startsWith(QLatin1Char('y'), Qt::CaseInsensitive)
                         || answer->startsWith(QStringLiteral("д"), Qt::CaseInsensitive));
}

// Returns the argument after the first occurrence of the option, even if it is itself an option:
// "--name --video" gives "--video". An option in last place has no value.
std::optional<QString> optionValue(const QStringList& arguments, const QString& option)
{
    const qsizetype at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments[at + 1];
}

} // namespace tarvelo::cli
