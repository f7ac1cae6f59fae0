// The desktop's side of a system tray, for the tray tests: the StatusNotifierWatcher that
// items register with, and a panel that reads an item and its dbusmenu menu and clicks it the
// way a desktop panel does. Also the private X server (or session bus) a test starts itself.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTest>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace tarvelo::testing {

inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
inline const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// The panel's side of the tray: items register here. Its lists are read from other threads
// (the watcher may have a thread of its own when the item's process is the test's).
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&_mutex);
        return _items;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        {
            QMutexLocker lock(&_mutex);
            _items << service;
        }
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);

private:
    mutable QMutex _mutex;
    QStringList _items;
};

// One entry of an exported menu.
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuEntry> children;
};

// The (ia{sv}av) layout structure of dbusmenu.
inline MenuEntry readMenuEntry(const QDBusArgument& argument)
{
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        entry.children.push_back(readMenuEntry(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return entry;
}

// A panel showing one item (its bus name), over the panel's own connection. Calls are waited
// for without blocking the event loop: the item may answer on this thread.
class TrayPanel {
public:
    TrayPanel(QDBusConnection bus, QString item) : _bus(std::move(bus)), _item(std::move(item)) {}

    QDBusMessage ask(const QString& path, const QString& interface, const QString& method,
                     const QVariantList& arguments = {}) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(_item, path, interface, method);
        call.setArguments(arguments);
        QDBusPendingCall pending = _bus.asyncCall(call, 5000);
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 6000))
            return {};
        return pending.reply();
    }

    QVariant itemProperty(const QString& name) const
    {
        const QDBusMessage reply = ask(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("Get"), {itemInterface, name});
        return reply.arguments().isEmpty() ? QVariant() : reply.arguments().first().value<QDBusVariant>().variant();
    }

    // The menu's entries (separators left out) by label.
    QMap<QString, int> menuEntries() const
    {
        const QDBusMessage reply = ask(menuPath(), menuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList()});
        QMap<QString, int> entries;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return entries;
        const MenuEntry root = readMenuEntry(reply.arguments().at(1).value<QDBusArgument>());
        for (const MenuEntry& child : root.children)
            if (child.properties.value(QStringLiteral("type")).toString() != QLatin1String("separator"))
                entries.insert(child.properties.value(QStringLiteral("label")).toString(), child.id);
        return entries;
    }

    // Clicks the entry; false when there is no such entry or the item did not take the click.
    bool click(const QString& label) const
    {
        const int id = menuEntries().value(label, -1);
        if (id < 0)
            return false;
        const QDBusMessage reply = ask(menuPath(), menuInterface, QStringLiteral("Event"),
                                       {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    // A left click on the icon.
    QDBusMessage activate() const
    {
        return ask(QStringLiteral("/StatusNotifierItem"), itemInterface, QStringLiteral("Activate"), {0, 0});
    }

private:
    QString menuPath() const { return itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path(); }

    QDBusConnection _bus;
    QString _item;
};

// A child process that ends with this one (also when the test crashes), and the first line it
// wrote to its standard output.
struct Child {
    pid_t pid = -1;
    std::string firstLine;
};

inline Child startReadingFirstLine(const std::vector<std::string>& command)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const auto& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Child child{pid, {}};
    pollfd readable{out[0], POLLIN, 0};
    char c = 0;
    while (poll(&readable, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
        child.firstLine += c;
    close(out[0]);
    return child;
}

inline void stop(Child& child)
{
    if (child.pid <= 0)
        return;
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

// An X server of the test's own (Xvfb picks a free display): its DISPLAY, or empty.
inline QByteArray startXServer(Child& server)
{
    server = startReadingFirstLine({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    return server.firstLine.empty() ? QByteArray() : QByteArray(":") + QByteArray::fromStdString(server.firstLine);
}

} // namespace tarvelo::testing
