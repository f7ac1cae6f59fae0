// The tray icon as a desktop tray sees it. The test starts a private D-Bus daemon and a private
// X server, owns org.kde.StatusNotifierWatcher (on a thread of its own: Qt asks the watcher
// with blocking calls) and org.freedesktop.Notifications on that bus, and then drives the icon
// and its menu over the StatusNotifierItem and dbusmenu interfaces, as a panel would.
#include "ui/shell/call_notifier.h"
#include "ui/shell/tray_icon.h"
#include "notification_server.h"
#include "tray_panel.h"
#include "ui_fixture.h"

#include "../await.h"

#include "data/settings.h"
#include "ui/theme/theme.h"

#include <QGuiApplication>
#include <QDBusConnection>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWindow>



using namespace tarvelo;
using namespace tarvelo::testing;

class TrayTest : public QObject {
    Q_OBJECT

    TrayPanel panel() const { return TrayPanel(*_panelBus, _item); }

    void click(const QString& label) { QVERIFY2(panel().click(label), qPrintable(label)); }

private slots:
    void initTestCase()
    {
        _panelBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), QStringLiteral("panel")));
        QVERIFY(_panelBus->isConnected());
        // Has no parent, because an object with one cannot be moved to another thread. It is
        // deleted when its thread finishes.
        _watcher = new StatusNotifierWatcher;
        _watcher->moveToThread(&_watcherThread);
        connect(&_watcherThread, &QThread::finished, _watcher, &QObject::deleteLater);
        _watcherThread.start();
        // Registered from the watcher's thread: its signal relay becomes its child there.
        bool registered = false;
        // The blocking call keeps the captured locals valid until the lambda has run. It needs the
        // watcher on another thread; on this one it would wait for itself.
        QMetaObject::invokeMethod(
            _watcher,
            [&] {
                registered = _panelBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), _watcher,
                                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                                           | QDBusConnection::ExportAllProperties);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);
        // The name is taken after the object is in place, so whoever sees the name can already
        // call the object.
        QVERIFY(_panelBus->registerService(watcherService));
        _notifications = std::make_unique<NotificationServer>(*_panelBus);
        QVERIFY(_panelBus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), _notifications.get(),
                                          QDBusConnection::ExportAllSlots));
        QVERIFY(_panelBus->registerService(QStringLiteral("org.freedesktop.Notifications")));

        QVERIFY(TrayIcon::available());
        installTheme();
        _fixture = std::make_unique<UiFixture>();
        _fixture->registerForQml();
        _settings = _fixture->settings();
        _tray = std::make_unique<TrayIcon>();
        _tray->setSettings(_settings);
        _tray->setQuit([this] { ++_quits; });
        _tray->setController(_fixture->controller());
        _tray->setWindow(&_window);
        _tray->showIcon();
        QVERIFY(_tray->shown());
        // The item registers over the bus and on another thread, so it can arrive after showIcon()
        // has returned. first() below relies on this wait.
        QTRY_COMPARE_WITH_TIMEOUT(_watcher->items().size(), 1, 5000);
        _item = _watcher->items().first();
    }

    void init()
    {
        _fixture->reset();
        // Some tests end with the setting off or the window closed, so both are restored here.
        _settings->setKeepInTray(true);
        _window.resize(320, 240);
        _window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&_window));
        _quits = 0;
        _notifications->shown.clear();
    }

    void cleanupTestCase()
    {
        // The icon goes first, while the bus, the watcher, the settings and the controller it was
        // given still exist.
        _tray.reset();
        _notifications.reset();
        // Has to come before the thread ends, since that deletes the watcher and the bus must not
        // call it any more.
        _panelBus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        _watcherThread.quit();
        _watcherThread.wait();
        _panelBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
        _fixture.reset();
    }

    // The item is in the tray as an active entry with its menu: open the window, quit.
    void itemRegistersWithItsMenu()
    {
        QCOMPARE(panel().itemProperty(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
        const auto entries = panel().menuEntries();
        QCOMPARE(entries.keys(), (QStringList{QStringLiteral("Выйти"), QStringLiteral("Открыть Tarvelo")}));
    }

    void menuQuits()
    {
        click(QStringLiteral("Выйти"));
        QTRY_COMPARE(_quits, 1);
    }

    // Closing the window with the setting on only hides it: the application stays, and the
    // menu or a click on the icon brings the window back. With the setting off closing quits.
    void closingTheWindow_data()
    {
        QTest::addColumn<bool>("keepInTray");
        QTest::addColumn<QString>("back"); // how the hidden window comes back
        QTest::newRow("kept, menu") << true << "menu";
        QTest::newRow("kept, icon") << true << "icon";
        QTest::newRow("not kept") << false << "";
    }
    void closingTheWindow()
    {
        QFETCH(bool, keepInTray);
        QFETCH(QString, back);
        _settings->setKeepInTray(keepInTray);
        _window.close();
        QTRY_VERIFY(!_window.isVisible());
        QTest::qWait(50);
        QCOMPARE(_quits, keepInTray ? 0 : 1);
        if (back == QLatin1String("menu"))
            click(QStringLiteral("Открыть Tarvelo"));
        else if (back == QLatin1String("icon"))
            panel().activate();
        else
            return;
        QTRY_VERIFY(_window.isVisible());
        QCOMPARE(_quits, 0);
    }

    // A call that comes in while the window is in the tray still notifies, and answering it
    // from the notification brings the window back with the call.
    void callWhileHiddenNotifiesAndAnswerShowsTheWindow()
    {
        CallNotifier notifier;
        notifier.setWindow(&_window);
        notifier.setController(_fixture->controller());
        _fixture->knowPeer(QStringLiteral("Борис"));
        // Closed with keepInTray on from init(), so the window is only hidden when the call comes.
        _window.close();
        QTRY_VERIFY(!_window.isVisible());

        _fixture->peerCalls(false);
        QTRY_COMPARE(_notifications->shown.size(), size_t(1));
        QCOMPARE(_notifications->shown.front().summary, QStringLiteral("Входящий звонок"));
        // The incoming call alone must leave the window hidden; only the answer below may show it.
        QVERIFY(!_window.isVisible());
        _notifications->invoke(_notifications->shown.front().id, QStringLiteral("answer"));
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("connecting"));
        QTRY_VERIFY(_window.isVisible());
        QCOMPARE(_quits, 0);
    }

    // Quitting during a call hangs it up first, so the peer hears of it at once.
    void quittingEndsTheCallFirst()
    {
        _fixture->knowPeer(QStringLiteral("Борис"));
        _fixture->callPeer(false);
        // Each step needs the state before it, so the test waits every time: the peer rings,
        // accepts, and only then are the engines connected.
        QTRY_COMPARE(_fixture->peerState(), QStringLiteral("ringing"));
        _fixture->peerAccepts();
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("connecting"));
        _fixture->connectEngines();
        QTRY_COMPARE(_fixture->myState(), QStringLiteral("connected"));
        click(QStringLiteral("Выйти"));
        QTRY_COMPARE(_quits, 1);
        // Deliberately without waiting: when the quit callback has run, the own call must already
        // have ended, which proves the order. The peer learns of it later, so its state is waited
        // for.
        QCOMPARE(_fixture->myState(), QStringLiteral("ended"));
        QTRY_COMPARE(_fixture->peerState(), QStringLiteral("ended"));
    }

    // In the settings screen at each window width people use, the switch stays beside its
    // title, clear of the description below it; each key of the keys card is on the line of
    // what it does, the keys in one column.
    void settingsCardKeepsItsSwitchBesideTheTitle_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("360x640") << 360 << 640;
        QTest::newRow("420x760") << 420 << 760;
        QTest::newRow("1024x700") << 1024 - 361 << 700;
        QTest::newRow("1600x1000") << 1600 - 361 << 1000;
    }
    void settingsCardKeepsItsSwitchBesideTheTitle()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tarvelo/screens/SettingsPage.qml")));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.resize(width, height);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* card = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("trayCard"));
        auto* toggle = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("keepInTraySwitch"));
        auto* description = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("trayDescription"));
        QVERIFY(card && toggle && description);
        QTRY_VERIFY(card->isVisible());
        // Scrolled to the card, where the user would see it.
        auto* flickable = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("settingsFlickable"));
        QVERIFY(flickable);
        flickable->setProperty("contentY", card->mapToItem(flickable->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y() - 16);
        QTest::qWait(600); // the switch's handle slides in
        const QRectF switchBox = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
        const QRectF textBox = description->mapRectToScene(QRectF(0, 0, description->width(), description->height()));
        if (const QString grabs = qEnvironmentVariable("TARVELO_GRAB_DIR"); !grabs.isEmpty())
            view.grabWindow().save(grabs + QStringLiteral("/settings-tray-card-%1.png").arg(QTest::currentDataTag()));
        QVERIFY(switchBox.bottom() <= textBox.top());
        auto* keys = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("keysGrid"));
        QVERIFY(keys);
        const QList<QQuickItem*> cells = keys->childItems();
        QCOMPARE(cells.size(), 20);
        for (qsizetype i = 0; i < cells.size(); i += 2) {
            QCOMPARE(cells[i]->y(), cells[i + 1]->y());
            QCOMPARE(cells[i]->x(), cells[0]->x());
            QCOMPARE(cells[i + 1]->x(), cells[1]->x());
            QVERIFY(cells[i]->x() + cells[i]->width() <= cells[i + 1]->x());
        }
    }

    // A button's tooltip goes when the pointer leaves the window, as the window system tells it.
    void tooltipGoesWhenThePointerLeavesTheWindow()
    {
        QTemporaryDir dir;
        QFile page(dir.filePath(QStringLiteral("tip.qml")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("import QtQuick\nimport Tarvelo\n"
                   "Rectangle { width: 200; height: 120; color: Theme.pageBackground\n"
                   "  GlyphButton { objectName: \"button\"; x: 8; y: 8; glyph: \"settings\"; tip: \"Настройки\" } }\n");
        page.close();
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setSource(QUrl::fromLocalFile(page.fileName()));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* button = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("button"));
        QVERIFY(button);
        // The tooltip is drawn in the window's overlay, above the content.
        const auto tipShown = [&] {
            for (QQuickItem* layer : view.contentItem()->childItems())
                for (QQuickItem* item : layer->childItems())
                    if (item->inherits("QQuickPopupItem") && item->isVisible())
                        return true;
            return false;
        };
        QTest::mouseMove(&view, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QTRY_VERIFY(button->property("hovered").toBool());
        QTRY_VERIFY(tipShown());
        // What the application hands the window when the window system says the pointer left.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&view, &leave);
        QTRY_VERIFY_WITH_TIMEOUT(!tipShown(), 1000);
        QVERIFY(!button->property("hovered").toBool());
    }

    // The settings card is there where a tray is, and turning it off makes closing quit.
    void settingsCardTurnsItOff()
    {
        QTemporaryDir dir;
        QFile page(dir.filePath(QStringLiteral("card.qml")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("import QtQuick\nimport Tarvelo\n"
                   "Rectangle { width: 420; height: 200; color: Theme.pageBackground\n"
                   "  TrayCard { x: 16; y: 16; width: 388 } }\n");
        // Closing writes out what is still buffered; the view reads the file by name right after.
        page.close();
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setSource(QUrl::fromLocalFile(page.fileName()));
        // Checked before rootObject() is used, because that is null when the QML did not load.
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* card = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("trayCard"));
        auto* toggle = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("keepInTraySwitch"));
        QVERIFY(card && toggle);
        QVERIFY(card->isVisible());
        QVERIFY(toggle->property("checked").toBool());
        // Saves a picture only when the variable names a directory; a normal run skips this.
        if (const QString grabs = qEnvironmentVariable("TARVELO_GRAB_DIR"); !grabs.isEmpty()) {
            QTest::qWait(500); // the switch's handle slides in
            view.grabWindow().save(grabs + QStringLiteral("/settings-tray-card.png"));
        }

        // The mouse event needs window coordinates, so the middle of the switch is mapped from its
        // own coordinates to the scene.
        QTest::mouseClick(&view, Qt::LeftButton, {},
                          toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
        QTRY_VERIFY(!_settings->keepInTray());
        QVERIFY(!toggle->property("checked").toBool());
        view.close();
        _window.close();
        // The switch was clicked in the view, yet the tray icon must follow: closing the other
        // window now quits.
        QTRY_COMPARE(_quits, 1);
    }

private:
    std::unique_ptr<QDBusConnection> _panelBus;
    QThread _watcherThread;
    // Not deleted through this pointer; the end of _watcherThread does that.
    StatusNotifierWatcher* _watcher = nullptr;
    std::unique_ptr<NotificationServer> _notifications;
    std::unique_ptr<UiFixture> _fixture;
    // Borrowed from the fixture, so it must not be used after _fixture is reset.
    AppSettings* _settings = nullptr;
    QWindow _window;
    std::unique_ptr<TrayIcon> _tray;
    QString _item;
    int _quits = 0;
};

int main(int argc, char** argv)
{
    // A session bus and an X server of the test's own, before the application connects to them.
    Child bus = startReadingFirstLine({"dbus-daemon", "--session", "--nofork", "--print-address"});
    Child display;
    const QByteArray displayName = startXServer(display);
    int result = 1;
    if (bus.firstLine.empty() || displayName.isEmpty()) {
        fprintf(stderr, "could not start dbus-daemon or Xvfb\n");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.firstLine));
        qputenv("DISPLAY", displayName);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("XDG_CURRENT_DESKTOP");
        QGuiApplication app(argc, argv);
        TrayTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    stop(display);
    stop(bus);
    return result;
}

#include "test_tray.moc"
