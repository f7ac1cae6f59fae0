/*
 * Gives the application its name and version, and turns the command line into either printed text
 * or start options. Both paths build their parser with the same description, so the help printed
 * without a window lists the options a normal start accepts. The raw arguments are scanned by hand
 * first, because QCommandLineParser::process needs an application object.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstring>

namespace tarvelo {

namespace {

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral("Tarvelo: защищённые голосовые и видеозвонки."));
    parser.addHelpOption();
    parser.addVersionOption();
    Profile::addOption(parser);
    parser.addPositionalArgument(QStringLiteral("ссылка"),
                                 QStringLiteral("Ссылка-приглашение (tarvelo://add?…): открыть экран нового контакта "
                                                "с ней. Если Tarvelo с этим профилем уже запущен, ссылка "
                                                "передаётся ему."),
                                 QStringLiteral("[ссылка]"));
}

// Compares whole arguments, starting after the program name, so it can run before Qt is set up.
// For "--profile x --help" the answer is true; for "-- --help" it is false, since what follows a
// bare "--" is positional.
bool asksForText(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return false;
        for (const char* flag : {"-h", "--help", "--help-all", "-v", "--version"})
            if (std::strcmp(arg, flag) == 0)
                return true;
    }
    return false;
}

} // namespace

void nameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Tarvelo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVELO_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Tarvelo"));
    // The window's application id on Wayland, and the entry a desktop shows for it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TARVELO_APP_ID));
}

std::optional<int> answerWithoutWindow(int argc, char** argv)
{
    if (!asksForText(argc, argv))
        return std::nullopt;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    parser.process(app); // prints the help or the version and ends the process
    return 0;
}

StartOptions readStartOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    describe(parser);
    parser.process(app);
    return StartOptions{Profile::fromParser(parser), parser.positionalArguments()};
}

} // namespace tarvelo
