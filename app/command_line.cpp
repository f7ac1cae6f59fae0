/*
 * Reads the command line in two passes, so that help and version need no window system. A scan of
 * the raw arguments decides whether text was asked for; only then is a short-lived
 * QCoreApplication made to answer. Otherwise the start goes on, and the options are parsed from
 * the application object the caller has made by then.
 */
#include "command_line.h"

#include "data/command_line_help.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstring>
#include <stdexcept>

namespace tarvelo {

namespace {

const QString linkHelp = QStringLiteral("Ссылка-приглашение (tarvelo://add?…): открыть экран нового контакта с ней. "
                                        "Если Tarvelo с этим профилем уже запущен, ссылка передаётся ему.");

// Shared by both passes, so that they accept the same options.
void describe(QCommandLineParser& parser)
{
    addHelpAndVersion(parser);
    Profile::addOption(parser);
    parser.addPositionalArgument(QStringLiteral("ссылка"), linkHelp, QStringLiteral("[ссылка]"));
}

QString help()
{
    QList<HelpLine> options = commonHelpLines();
    // Listed by hand: QGuiApplication takes this option out of the arguments itself, and the
    // parser is never told of it.
    options.append({QStringLiteral("-platform ИМЯ"),
                    QStringLiteral("Оконная система для окна (xcb, wayland, offscreen); принимаются и другие "
                                   "общие параметры Qt, например -qwindowgeometry ГЕОМЕТРИЯ.")});
    return helpText(QStringLiteral("tarvelo [параметры] [ссылка]"),
                    QStringLiteral("Tarvelo: защищённые голосовые и видеозвонки."), options,
                    {{QStringLiteral("ссылка"), linkHelp}});
}

bool asksForText(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // What follows "--" is positional: "tarvelo -- --help" passes "--help" on as a link.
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
    // Leaves before any application object exists, since Qt allows one at a time and the caller
    // makes its own next.
    if (!asksForText(argc, argv))
        return std::nullopt;
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    return parseCommandLine(parser, app.arguments(), help()).value_or(0);
}

StartOptions readStartOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    describe(parser);
    // parse() reports failure, where process() would end the program itself; the caller picks the
    // exit code.
    if (!parser.parse(app.arguments()))
        throw std::invalid_argument(commandLineError(parser).toStdString());
    return StartOptions{Profile::fromParser(parser), parser.positionalArguments()};
}

} // namespace tarvelo
