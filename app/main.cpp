// Tarvelo: bring-up of the desktop application.
//
// Order: the toolkit first (nothing may talk to the platform before it), then the identity
// from secure storage, then the settings. Only with both in hand are the services created.
#include "data/bring_up.h"
#include "data/keychain_storage.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTextStream>
#include <QTimer>

#include <optional>

using namespace tarvelo;

namespace {

std::optional<BroughtUp> brought;

QCoro::Task<> start(Profile profile)
{
    static KeychainStorage storage(profile.keychainService());
    try {
        brought = co_await bringUp(profile, storage);
    } catch (const std::exception& error) {
        // No screen exists yet: the reason goes to the terminal and the exit code says it failed.
        QTextStream(stderr) << bringUpFailureText(error) << '\n';
        QCoreApplication::exit(1);
        co_return;
    }
    // The service wiring and the application root join here; until then the bring-up reports
    // the identity it holds and ends.
    QTextStream(stdout) << "Tarvelo: " << QString::fromStdString(brought->identity.address()) << '\n';
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tarvelo"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tarvelo"));

    QCommandLineParser parser;
    parser.addHelpOption();
    Profile::addOption(parser);
    parser.process(app);

    std::optional<Profile> profile;
    try {
        profile = Profile::fromParser(parser);
    } catch (const std::invalid_argument& error) {
        QTextStream(stderr) << error.what() << '\n';
        return 2;
    }
    QTimer::singleShot(0, [profile = *profile] { start(profile); });
    return app.exec();
}
