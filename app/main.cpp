// Tarvelo: bring-up and composition root of the desktop application.
//
// Order: the toolkit first (nothing may talk to the platform before it), then the identity
// from secure storage, then the settings. Only with both in hand are the services created
// (tarvelo::Client, in its fixed order), and the window loaded over them.
#include "command_line.h"
#include "single_instance.h"
#include "termination.h"

#include "call/desktop_calls.h"
#include "call/media_devices.h"
#include "client/client.h"
#include "data/bring_up.h"
#include "async/detach.h"
#include "data/keychain_storage.h"
#include "wire/phone.h"
#include "ui/models/transfer_models.h"
#include "ui/shell/ui_root.h"
#include "ui/theme/theme.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QApplication>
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

// Every object the application is made of. `main` owns it; at exit it goes in reverse order:
// the window's engine first, then what the screens reach, then the client's services.
struct Application {
    explicit Application(const Profile& profile) : storage(profile.keychainService()) {}

    KeychainStorage storage;
    std::unique_ptr<Client> client;
    std::unique_ptr<UiRoot> ui;
    QQmlApplicationEngine engine;
};

// A store file found damaged at this start has been kept aside (and what could be read of it
// is in use): the user hears of it once, in the snack bar of the first screen.
void tellAboutDamagedStores(Client& client, AppShell& shell)
{
    if (!client.settings->keptDamagedCopy() && !client.contacts->keptDamagedCopy() && !client.callLog->keptDamagedCopy())
        return;
    auto told = std::make_shared<QMetaObject::Connection>();
    const auto tell = [&shell, told] {
        if (!shell.hasScreen())
            return;
        QObject::disconnect(*told);
        QTimer::singleShot(0, &shell, [&shell] {
            shell.showMessage(QStringLiteral("Часть сохранённых данных была повреждена: уцелевшее восстановлено, "
                                             "копия повреждённого файла сохранена рядом с ним"));
        });
    };
    *told = QObject::connect(&shell, &AppShell::changed, &shell, tell);
    tell();
}

// A binding the server reports is in the settings by now (the client took it); the screen
// says so.
void tellAboutPhoneBindings(Client& client, AppShell& shell)
{
    QObject::connect(client.signaling.get(), &SignalingClient::phoneBound, &shell,
                     [&client, &shell](const PhoneBinding& binding) {
                         if (shell.hasScreen() && client.settings->phone() == binding.phone)
                             shell.showMessage(QStringLiteral("Номер ") + prettyPhone(binding.phone)
                                               + QStringLiteral(" подтверждён"));
                     });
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
QCoro::Task<> routeTransfer(Application* a, IncomingEnvelope envelope)
{
    AppShell& shell = a->ui->shell;
    if (envelope.kind != QLatin1String("transfer") || !shell.hasScreen())
        co_return;
    try {
        const TransferMessage message = co_await a->client->transfer->read(envelope);
        const auto* request = std::get_if<TransferRequest>(&message);
        if (!request || !shell.hasScreen())
            co_return;
        QCoro::Task<void> dialog = showDeviceRequest(shell.stack()->window(), *a->client->transfer, *request);
        co_await std::move(dialog);
    } catch (const std::exception&) {
    }
}

// The services are up: the window over them.
void showWindow(Application& a)
{
    Client& client = *a.client;

    // 3-10, 12-13. The connection and what runs in the background.
    client.createSignaling();
    client.startServices();
    // 11. Calls, on the devices chosen in the settings. The display name is the one set at start.
    client.createDevices();
    client.createCalls(gstreamerEngines({}, client.devices.get()));

    // 14. What the screens reach, then the screens.
    a.ui = std::make_unique<UiRoot>(client);
    UiRoot& ui = *a.ui;
    ui.followSignaling();
    ui.appVersion = QCoreApplication::applicationVersion();
    ui.appBuild = QStringLiteral(TARVELO_BUILD);
    ui.install();
    QObject::connect(client.signaling.get(), &SignalingClient::envelopeReceived, client.transfer.get(),
                     [app = &a](const IncomingEnvelope& envelope) { detach(routeTransfer(app, envelope)); });
    tellAboutPhoneBindings(client, ui.shell);
    QObject::connect(client.devices.get(), &MediaDevices::notice, &ui.shell, &AppShell::showMessage);
    instance->openLinksIn(ui.shell);

    installTheme();
    a.engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(&a.engine, &QQmlApplicationEngine::objectCreationFailed, qApp, [] { QCoreApplication::exit(1); });
    tellAboutDamagedStores(client, ui.shell);
    a.engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tarvelo/shell/AppWindow.qml")));
    if (!a.engine.rootObjects().isEmpty())
        watchFirstHomeFrame(qobject_cast<QQuickWindow*>(a.engine.rootObjects().first()));
}

QCoro::Task<> start(Application* a, Profile profile)
{
    try {
        // 1-2. Bring-up and the stores; a failure here ends start-up before any screen.
        a->client = co_await Client::open(profile, a->storage);
        showWindow(*a);
    } catch (const std::exception& error) {
        // No screen exists yet: the reason goes to the terminal and the exit code says it failed.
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
    QApplication app(argc, argv); // widgets only for the tray icon's menu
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
    Application application(options->profile);
    QTimer::singleShot(0, [&application, profile = options->profile] { detach(start(&application, profile)); });
    return app.exec();
}
