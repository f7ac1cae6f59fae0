// One running client per profile. A second start of the same profile hands its invite links
// (or nothing) to the running one, which raises its window and opens the links, and ends: two
// clients on one identity would fight over the server connection and the stores.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QStringList>

namespace tarvelo {

class AppShell;

struct SingleInstanceTiming {
    int connectMs = 5000; // how long a later start waits for the running one to listen
    int replyMs = 3000;   // how long it waits for the running one to take the links
};

class SingleInstance : public QObject {
    Q_OBJECT

public:
    using Timing = SingleInstanceTiming;

    // The lock and the socket live in the profile's data directory.
    explicit SingleInstance(const QString& directory, Timing timing = {});

    // Before the window: true when this process is the profile's only client and now answers
    // later starts; false when it handed the links to the running client (and should end).
    // Throws std::runtime_error with a Russian message when another client holds the profile
    // but does not answer.
    bool claim(const QStringList& links);

    // Invite links are opened in this shell's add-contact screen as soon as it has a screen:
    // the ones of this start and those handed over by later starts.
    void openLinksIn(AppShell& shell);

    QString socketPath() const;

    // The longest handed-over message; anything longer is dropped.
    static constexpr qsizetype maxMessageBytes = 64 * 1024;

signals:
    // A later start handed over (its links, possibly none).
    void activated(const QStringList& links);

private:
    void _accept();
    void _queue(const QStringList& links);
    void _flush();

    QString _directory;
    Timing _timing;
    QLockFile _lock;
    QLocalServer _server;
    QStringList _pending;
    QPointer<AppShell> _shell;
};

// Shows, un-minimises and raises every top-level window of the application.
void raiseWindows();

} // namespace tarvelo
