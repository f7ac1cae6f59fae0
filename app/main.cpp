// Tarvelo: bring-up and composition root of the desktop application.
//
// Order: the toolkit first (nothing may talk to the platform before it), then the identity
// from secure storage, then the settings. Only with both in hand are the services created
// (tarvelo::Client, in its fixed order), and the window made over them. The window's QML is
// read and compiled meanwhile, on the QML engine's loading thread.
#include "command_line.h"
#include "single_instance.h"
#include "termination.h"

#include "call/call_engine.h"
#include "call/desktop_calls.h"
#include "call/media_devices.h"
#include "client/client.h"
#include "data/bring_up.h"
#include "async/detach.h"
#include "data/keychain_storage.h"
#include "data/update_checker.h"
#include "wire/phone.h"
#include "ui/models/transfer_models.h"
#include "ui/shell/ui_root.h"
#include "ui/shell/window_state.h"
#include "ui/theme/theme.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <QtQml>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

using namespace tarvelo;

namespace {

QElapsedTimer sinceStart;
SingleInstance* instance = nullptr;

// Under TARVELO_STARTUP_MARKS each step of the bring-up prints the time since the start of
// main() ("mark STEP: N ms"), to see where the start-up goes.
void mark(const char* step)
{
    static const bool marking = qEnvironmentVariableIsSet("TARVELO_STARTUP_MARKS");
    if (marking)
        QTextStream(stderr) << "mark " << step << ": " << sinceStart.elapsed() << " ms\n";
}

// Every object the application is made of. `main` owns it; at exit it goes in reverse order:
// the window's engine first, then what the screens reach, then the client's services.
struct Application {
    explicit Application(const Profile& profile) : storage(profile.keychainService()) {}

    KeychainStorage storage;
    std::unique_ptr<Client> client;
    std::unique_ptr<UiRoot> ui;
    QQmlApplicationEngine engine;
    // The window's QML, read and compiled (with every type it names) on the engine's loading
    // thread while this thread brings the services up; the window is then made from it.
    std::unique_ptr<QQmlComponent> windowType;
};

const QUrl windowUrl(QStringLiteral("qrc:/qt/qml/Tarvelo/shell/AppWindow.qml"));

// Starts reading the window's QML in the background: the style first (the Material style reads
// its settings when it is imported), then the window's types. Nothing in it needs the services:
// the screens reach them when they are made, not when they are compiled.
void prepareWindow(Application& a)
{
    installTheme();
    a.engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    a.windowType = std::make_unique<QQmlComponent>(&a.engine);
    QObject::connect(a.windowType.get(), &QQmlComponent::statusChanged, qApp, [](QQmlComponent::Status status) {
        if (status != QQmlComponent::Loading)
            mark("window's QML read");
    });
    a.windowType->loadUrl(windowUrl, QQmlComponent::Asynchronous);
}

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

// Calls `shown` once, on the GUI thread, with the time since start when the first frame with
// the home screen in it is on screen. That frame is the first one synchronized with the home
// screen in the scene, timed when it is swapped: with the threaded render loop both happen on
// the render thread (the scene is read while the GUI thread waits for the synchronization), and
// a swap the GUI thread hears of later may be of an older frame.
void whenHomeIsShown(QQuickWindow* window, std::function<void(qint64)> shown)
{
    struct Watch {
        std::atomic<bool> homeInScene{false};
        std::atomic<bool> done{false};
        QMetaObject::Connection synchronizing;
        QMetaObject::Connection swapped;
    };
    auto watch = std::make_shared<Watch>();
    watch->synchronizing = QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [window, watch] {
        // On a profile's first start the name question stands in front of home: its frame is
        // the first screen then.
        if (!watch->homeInScene
            && (findItem(window->contentItem(), QStringLiteral("homePage"))
                || findItem(window->contentItem(), QStringLiteral("welcomePage"))))
            watch->homeInScene = true;
    }, Qt::DirectConnection);
    watch->swapped = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, watch, shown] {
        if (!watch->homeInScene || watch->done.exchange(true))
            return;
        const qint64 elapsed = sinceStart.elapsed();
        QObject::disconnect(watch->synchronizing);
        QObject::disconnect(watch->swapped);
        QMetaObject::invokeMethod(window, [shown, elapsed] { shown(elapsed); }, Qt::QueuedConnection);
    }, Qt::DirectConnection);
}

// Under TARVELO_FIRST_FRAME_REPORT the time to the home screen's first frame is printed, and
// under TARVELO_GRAB=file.png the window is written to the file TARVELO_GRAB_AFTER_MS (default
// 300) later (for benchmarks and pictures).
void reportHomeFrame(QQuickWindow* window, qint64 elapsed)
{
    if (qEnvironmentVariableIsSet("TARVELO_FIRST_FRAME_REPORT"))
        QTextStream(stderr) << "first home frame: " << elapsed << " ms\n";
    const QString grab = qEnvironmentVariable("TARVELO_GRAB");
    if (!grab.isEmpty()) {
        const int after = qEnvironmentVariableIntValue("TARVELO_GRAB_AFTER_MS");
        QTimer::singleShot(after > 0 ? after : 300, window, [window, grab] { window->grabWindow().save(grab); });
    }
}

// GStreamer's engines, one per call. The engine's warm-up (CallEngine::prepare: GStreamer, the
// plugins a call loads, the first DTLS certificate; 13 MiB that stay) runs at the first sign of
// a call (see showWindow), not at start: an application that waits in the tray for hours
// without a call does not hold it. Begun 150–200 ms before the call, the first offer is as
// quick as a later one (bench/ui/first_call.cpp); a call with no sign before it (from a
// notification, a link) makes the factory, and so starts the warm-up, at once.
CallController::EngineFactory enginesOnFirstNeed(MediaDevices* devices)
{
    auto made = std::make_shared<CallController::EngineFactory>();
    return [made, devices](const QList<IceServer>& servers) {
        if (!*made)
            *made = gstreamerEngines({}, devices);
        return (*made)(servers);
    };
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

void loadWindow(Application& a);

// The services are up: the window over them.
void showWindow(Application& a)
{
    Client& client = *a.client;

    // 3-10, 12-13. The connection and what runs in the background.
    client.createSignaling();
    client.startServices();
    mark("services started");
    if (qEnvironmentVariableIsSet("TARVELO_STARTUP_MARKS")) {
        QObject::connect(client.signaling.get(), &SignalingClient::stateChanged, qApp, [](SignalingState state) {
            static bool once = false;
            if (state == SignalingState::online && !std::exchange(once, true))
                mark("online");
        });
        detach([]() -> QCoro::Task<> {
            co_await SignalingClient::tlsConfigurationReady();
            mark("trust list ready");
        }());
    }
    // 11. Calls, on the devices chosen in the settings. The display name follows the settings
    // (the UI root below keeps it so).
    client.createDevices();
    client.createCalls(enginesOnFirstNeed(client.devices.get()));

    mark("calls created");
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
    // The first signs of a call: a call button within reach (the screens say so), a call that
    // rings (its answer needs the engine within the seconds it rings).
    QObject::connect(&ui.shell, &AppShell::callExpected, qApp, [] { CallEngine::prepare(); });
    QObject::connect(client.calls.get(), &CallController::changed, qApp, [calls = client.calls.get()] {
        if (calls->busy())
            CallEngine::prepare();
    });

    mark("ui root");
    QObject::connect(&a.engine, &QQmlApplicationEngine::objectCreationFailed, qApp, [] { QCoreApplication::exit(1); });
    tellAboutDamagedStores(client, ui.shell);
    // The window opens at its remembered size and place (fitted to the screens now attached),
    // rather than being moved there once the shell is up.
    if (const auto placement = WindowState::placementIn(client.directory())) {
        QVariantMap initial{{QStringLiteral("width"), placement->size.width()},
                            {QStringLiteral("height"), placement->size.height()}};
        if (placement->position) {
            initial.insert(QStringLiteral("x"), placement->position->x());
            initial.insert(QStringLiteral("y"), placement->position->y());
        }
        a.engine.setInitialProperties(initial);
    }
    mark("before the window");
    QObject::connect(client.updates.get(), &UpdateChecker::changed, qApp, [updates = client.updates.get()] {
        if (updates->checkedOnce())
            mark("update checked");
    });
    // The window is loaded one turn of the event loop later: the update check's request, queued
    // by now, goes to the network's own thread first, and its round trip runs while this thread
    // makes the window and the shell behind the waiting screen. Its answer then usually lets the
    // shell in before the first frame. The window's QML may still be in reading: it is made
    // once it is read (a failure is told by the load, as any other).
    QTimer::singleShot(0, qApp, [&a] {
        if (a.windowType->status() != QQmlComponent::Loading) {
            loadWindow(a);
            return;
        }
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = QObject::connect(a.windowType.get(), &QQmlComponent::statusChanged, qApp,
                                    [&a, waiting](QQmlComponent::Status status) {
                                        if (status == QQmlComponent::Loading)
                                            return;
                                        QObject::disconnect(*waiting);
                                        loadWindow(a);
                                    });
    });
}

void loadWindow(Application& a)
{
    a.engine.load(windowUrl);
    mark("window loaded");
    if (auto* window = a.engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(a.engine.rootObjects().first())) {
        QObject::connect(window, &QQuickWindow::frameSwapped, qApp, [] {
            static bool once = false;
            if (!std::exchange(once, true))
                mark("first frame");
        });
        whenHomeIsShown(window, [window](qint64 elapsed) {
            mark("home shown");
            reportHomeFrame(window, elapsed);
        });
    }
}

// Whether a window system is there to open the window on: one named on the command line or by
// QT_QPA_PLATFORM (offscreen counts), or an X11 or Wayland display in the environment.
bool displayReachable(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    }
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// With no display a start cannot open a window, but a running client of the profile can take
// its links (a link opened from a terminal over ssh, from a script, from another session): they
// are handed over through the client's socket, which needs no display. With no running client
// the start says why it cannot go on. The exit code when this answered, nullopt with a display.
std::optional<int> handOverWithoutDisplay(int argc, char** argv)
{
    if (displayReachable(argc, argv))
        return std::nullopt;
    QCoreApplication app(argc, argv);
    try {
        const StartOptions options = readStartOptions(app);
        SingleInstance single(options.profile.dataDirectory());
        if (!single.claim(options.links))
            return 0; // the running client took the links and raised its window
    } catch (const std::invalid_argument& error) {
        QTextStream(stderr) << error.what() << '\n';
        return 2;
    } catch (const std::exception& error) {
        QTextStream(stderr) << error.what() << '\n';
        return 1;
    }
    QTextStream(stderr) << "Нет дисплея: переменные DISPLAY и WAYLAND_DISPLAY не заданы, окну Tarvelo негде "
                           "открыться, а Tarvelo с этим профилем не запущен, чтобы передать ему ссылку. Запустите "
                           "Tarvelo в графическом сеансе (или scripts/run: он поднимет виртуальный дисплей)\n";
    return 1;
}

QCoro::Task<> start(Application* a, Profile profile)
{
    try {
        // 1-2. Bring-up and the stores; a failure here ends start-up before any screen.
        mark("bring-up begins");
        a->client = co_await Client::open(profile, a->storage);
        mark("identity and stores");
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
    if (const auto handedOver = handOverWithoutDisplay(argc, argv))
        return *handedOver;
    QGuiApplication app(argc, argv);
    mark("application");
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
    // From here on the window's QML is read beside the bring-up.
    prepareWindow(application);
    QTimer::singleShot(0, [&application, profile = options->profile] { detach(start(&application, profile)); });
    return app.exec();
}
