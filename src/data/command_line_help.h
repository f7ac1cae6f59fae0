#pragma once

// The command line of Tarvelo's programs, in Russian throughout. QCommandLineParser's own
// help, version and error texts are English (their translations are a package of their own,
// and a terminal without it would show English anyway), so the programs declare --help and
// --version themselves and print help and errors of their own.
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvelo {

// One line of the help: what is typed ("-h, --help", "--profile ИМЯ", "ссылка") and what it does.
struct HelpLine {
    QString names;
    QString text;
};

// The help: the usage line, the description, then "Параметры:" and "Аргументы:", each line's
// text aligned and wrapped at 80 columns.
QString helpText(const QString& usage, const QString& description, const QList<HelpLine>& options,
                 const QList<HelpLine>& arguments = {});

// The lines every program shares: --help, --version and --profile.
QList<HelpLine> commonHelpLines();

// Adds -h/--help (also --help-all) and -v/--version to the parser.
void addHelpAndVersion(QCommandLineParser& parser);

// Why the parser could not read the command line, in Russian, with a pointer to --help.
QString commandLineError(const QCommandLineParser& parser);

// Parses the command line. For --help prints `help`, for --version the name and version, for a
// command line it cannot read the reason and a pointer to --help (on standard error), and
// returns the exit code (0, or 2 for a bad command line); nullopt when the program goes on.
std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, const QString& help);

} // namespace tarvelo
