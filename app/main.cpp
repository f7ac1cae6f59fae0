// Tarvelo: bring-up and composition root of the desktop application.
//
// Order: the toolkit first (nothing may talk to the platform before it), then the identity
// from secure storage, then the settings. Only with both in hand are the services created,
// each in its fixed place below, and the window loaded.
#include "ui/transfer_page.h"
#include "data/detach.h"
#include "ui/ui_services.h"
#include "call_wiring.h"
#include "command_line.h"
#include "single_instance.h"
#include "termination.h"

#include "call/call_controller.h"
#include "data/address_book.h"
#include "data/bring_up.h"
#include "data/call_log.h"
#include "data/contacts.h"
#include "data/contacts_sync.h"
#include "data/identity_vault.h"
#include "data/keychain_storage.h"
#include "data/phone.h"
#include "data/push.h"
#include "data/signaling_client.h"
#include "data/transfer.h"
#include "data/update_checker.h"
#include "ui/app_shell.h"
#include "ui/connection_status.h"
#include "ui/theme.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <QtQml>

#include <optional>
#include <utility>

using namespace tarvelo;

namespace {

QElapsedTimer sinceStart;
SingleInstance* instance = nullptr;

// Every object the application is made of. Created once; torn down after the event loop, in
// reverse order of the members: the window first, then what it shows, the stores last.
struct Services {
    Services(Identity identity, std::unique_ptr<AppSettings> settings, SecureStorage& storage)
        : identity(std::move(identity)), settings(std::move(settings)), vault(storage)
    {
    }

    Identity identity;
    std::unique_ptr<AppSettings> settings;
    IdentityVault vault;
    std::unique_ptr<ContactBook> contacts;
    std::unique_ptr<CallLog> callLog;
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<UpdateChecker> updates;
    std::unique_ptr<AddressBookSync> addressBook;
    std::unique_ptr<ContactsSync> contactsSync;
    std::unique_ptr<IdentityTransfer> transfer;
    std::unique_ptr<CallController> calls; // made in call_wiring.cpp
    std::unique_ptr<PushService> push;
    ConnectionStatus connection;
    AppShell shell;
    UiServices ui;
    QQmlApplicationEngine engine;
};
Services* services = nullptr;

void refreshPresence(Services& s)
{
    QStringList addresses;
    for (const Contact& contact : s.contacts->all())
        addresses << contact.address;
    s.signaling->watchPresence(addresses);
}

ConnectionStatus::State statusOf(SignalingState state)
{
    switch (state) {
    case SignalingState::online: return ConnectionStatus::State::online;
    case SignalingState::connecting: return ConnectionStatus::State::connecting;
    case SignalingState::offline: break;
    }
    return ConnectionStatus::State::offline;
}

// What the screens show of the connection follows the client.
void bindConnectionStatus(ConnectionStatus& status, SignalingClient& client)
{
    const auto sync = [&status, &client] {
        status.setState(statusOf(client.state()));
        status.setLatencyMicros(client.latency() ? client.latency()->count() : -1);
        status.setServerKnowsPhone(client.serverKnowsPhone());
    };
    QObject::connect(&client, &SignalingClient::changed, &status, sync);
    QObject::connect(&client, &SignalingClient::presenceChanged, &status,
                     [&status, &client] { status.setOnlineContacts(client.onlineContacts()); });
    status.reconnect = [&client] { client.reconnectNow(); };
    status.measure = [&client] { client.measureLatency(); };
    sync();
    status.setOnlineContacts(client.onlineContacts());
}

// A store file found damaged at this start has been kept aside (and what could be read of it
// is in use): the user hears of it once, in the snack bar of the first screen.
void tellAboutDamagedStores(Services* s)
{
    if (!s->settings->keptDamagedCopy() && !s->contacts->keptDamagedCopy() && !s->callLog->keptDamagedCopy())
        return;
    auto told = std::make_shared<QMetaObject::Connection>();
    const auto tell = [s, told] {
        if (!s->shell.hasScreen())
            return;
        QObject::disconnect(*told);
        QTimer::singleShot(0, &s->shell, [s] {
            s->shell.showMessage(QStringLiteral("Часть сохранённых данных была повреждена: уцелевшее восстановлено, "
                                                "копия повреждённого файла сохранена рядом с ним"));
        });
    };
    *told = QObject::connect(&s->shell, &AppShell::changed, &s->shell, tell);
    tell();
}

void onPhoneBound(Services& s, const PhoneBinding& binding)
{
    try {
        s.settings->setPhone(binding.phone, binding.via);
    } catch (const std::exception&) {
        // The settings could not be written: this binding stops here; the next one is handled.
        return;
    }
    detach([](AddressBookSync* book) -> QCoro::Task<> { co_await book->sync(); }(s.addressBook.get()));
    if (s.shell.hasScreen())
        s.shell.showMessage(QStringLiteral("Номер ") + prettyPhone(binding.phone) + QStringLiteral(" подтверждён"));
}

QQuickItem* findItem(QQuickItem* item, const QString& name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name && item->isVisible())
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// Under TARVELO_FIRST_FRAME_REPORT the time to the home screen's first frame is printed, and
// under TARVELO_GRAB=file.png the window is written to the file TARVELO_GRAB_AFTER_MS (default
// 300) later (for benchmarks and pictures).
void watchFirstHomeFrame(QQuickWindow* window)
{
    const bool report = qEnvironmentVariableIsSet("TARVELO_FIRST_FRAME_REPORT");
    const QString grab = qEnvironmentVariable("TARVELO_GRAB");
    if (!report && grab.isEmpty())
        return;
    auto done = std::make_shared<bool>(false);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, report, grab, done] {
        if (*done || !findItem(window->contentItem(), QStringLiteral("homePage")))
            return;
        *done = true;
        if (report)
            QTextStream(stderr) << "first home frame: " << sinceStart.elapsed() << " ms\n";
        if (!grab.isEmpty()) {
            const int after = qEnvironmentVariableIntValue("TARVELO_GRAB_AFTER_MS");
            QTimer::singleShot(after > 0 ? after : 300, window,
                               [window, grab] { window->grabWindow().save(grab); });
        }
    }, Qt::QueuedConnection);
}

// An identity request from another device raises the device-request dialog over the window.
// Nothing is shown before a screen exists; envelopes this identity cannot open, grants (left
// to the transfer screen waiting for them) and every error are dropped without a message.
QCoro::Task<> routeTransfer(Services* s, IncomingEnvelope envelope)
{
    if (envelope.kind != QLatin1String("transfer") || !s->shell.hasScreen())
        co_return;
    try {
        const TransferMessage message = co_await s->transfer->read(envelope);
        const auto* request = std::get_if<TransferRequest>(&message);
        if (!request || !s->shell.hasScreen())
            co_return;
        QCoro::Task<void> dialog = showDeviceRequest(s->shell.stack()->window(), *s->transfer, *request);
        co_await std::move(dialog);
    } catch (const std::exception&) {
    }
}

QCoro::Task<> wire(BroughtUp brought, SecureStorage& storage)
{
    auto* s = new Services(std::move(brought.identity), std::move(brought.settings), storage);
    services = s;
    const QString directory = QFileInfo(s->settings->filePath()).absolutePath();
    const QString origin = s->settings->serverOrigin();

    // 1-2. The stores; a failure here ends start-up before any screen.
    s->contacts = co_await ContactBook::open(directory);
    s->callLog = co_await CallLog::open(directory);

    // 3. The connection, begun and not waited for.
    s->signaling = std::make_unique<SignalingClient>(s->identity, origin);
    detach(s->signaling->connect());
    s->signaling->watchNetwork();
    bindConnectionStatus(s->connection, *s->signaling);

    // 4. The server's presence watch follows the contact list.
    QObject::connect(s->contacts.get(), &ContactBook::changed, s->contacts.get(), [s] { refreshPresence(*s); });
    refreshPresence(*s);

    // 5. Update checks.
    s->updates = std::make_unique<UpdateChecker>(origin);
    detach(s->updates->start());

    // 6. Address-book matching (nothing to match on the desktop).
    s->addressBook = std::make_unique<AddressBookSync>(*s->signaling);
    s->addressBook->startAutoSync();

    // 7. Phone bindings the server reports.
    QObject::connect(s->signaling.get(), &SignalingClient::phoneBound, s->signaling.get(),
                     [s](const PhoneBinding& binding) { onPhoneBound(*s, binding); });

    // 8. The contacts vault.
    s->contactsSync = std::make_unique<ContactsSync>(*s->contacts, s->identity, *s->signaling);
    s->contactsSync->start();

    // 9-10. Identity transfer and its requests from other devices.
    s->transfer = std::make_unique<IdentityTransfer>(s->identity, *s->signaling, *s->settings, s->vault);
    QObject::connect(s->signaling.get(), &SignalingClient::envelopeReceived, s->transfer.get(),
                     [s](const IncomingEnvelope& envelope) { detach(routeTransfer(s, envelope)); });

    // 11. Calls. The display name is the one set at start.
    s->calls.reset(createCallController(*s->contacts, s->settings->displayName(), s->identity, *s->callLog, *s->signaling));

    // 12-13. Push: the token goes to the server when it appears and after every login.
    s->push = std::make_unique<PushService>();
    detach(s->push->start());
    QObject::connect(s->push.get(), &PushService::tokens, s->signaling.get(),
                     [s](const QString& token) { s->signaling->registerPushToken(token); });
    QObject::connect(s->signaling.get(), &SignalingClient::stateChanged, s->push.get(), [s](SignalingState state) {
        if (state != SignalingState::online)
            return;
        detach([](Services* s) -> QCoro::Task<> {
            if (const auto token = co_await s->push->currentToken())
                s->signaling->registerPushToken(*token);
        }(s));
    });

    // 14. The application root: every service by its type, then the window.
    s->ui.identity = &s->identity;
    s->ui.settings = s->settings.get();
    s->ui.contacts = s->contacts.get();
    s->ui.callLog = s->callLog.get();
    s->ui.signaling = s->signaling.get();
    s->ui.updates = s->updates.get();
    s->ui.calls = s->calls.get();
    s->ui.push = s->push.get();
    s->ui.addressBook = s->addressBook.get();
    s->ui.contactsSync = s->contactsSync.get();
    s->ui.transfer = s->transfer.get();
    s->ui.connection = &s->connection;
    s->ui.shell = &s->shell;
    s->ui.appVersion = QCoreApplication::applicationVersion();
    s->ui.appBuild = QStringLiteral(TARVELO_BUILD);
    registerUiServices(&s->ui);
    instance->openLinksIn(s->shell);

    installTheme();
    s->engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(&s->engine, &QQmlApplicationEngine::objectCreationFailed, qApp, [] { QCoreApplication::exit(1); });
    tellAboutDamagedStores(s);
    s->engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tarvelo/AppWindow.qml")));
    if (!s->engine.rootObjects().isEmpty())
        watchFirstHomeFrame(qobject_cast<QQuickWindow*>(s->engine.rootObjects().first()));
}

QCoro::Task<> start(Profile profile)
{
    static KeychainStorage storage(profile.keychainService());
    std::optional<BroughtUp> brought;
    try {
        brought = co_await bringUp(profile, storage);
    } catch (const std::exception& error) {
        // No screen exists yet: the reason goes to the terminal and the exit code says it failed.
        QTextStream(stderr) << bringUpFailureText(error) << '\n';
        QCoreApplication::exit(1);
        co_return;
    }
    try {
        co_await wire(std::move(*brought), storage);
    } catch (const std::exception& error) {
        QTextStream(stderr) << bringUpFailureText(error) << '\n';
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    sinceStart.start();
    nameApplication();
    if (const auto answered = answerWithoutWindow(argc, argv))
        return *answered;
    QGuiApplication app(argc, argv);
    quitOnTermination();

    std::optional<StartOptions> options;
    std::optional<SingleInstance> single;
    try {
        options = readStartOptions(app);
        single.emplace(options->profile.dataDirectory());
        if (!single->claim(options->links))
            return 0; // the running client of this profile took over
    } catch (const std::invalid_argument& error) {
        QTextStream(stderr) << error.what() << '\n';
        return 2;
    } catch (const std::exception& error) {
        QTextStream(stderr) << error.what() << '\n';
        return 1;
    }
    instance = &*single;
    QTimer::singleShot(0, [profile = options->profile] { start(profile); });
    const int code = app.exec();
    // The window and the services go while the application object they live on still exists.
    delete std::exchange(services, nullptr);
    return code;
}
