/*
 * Lays out the Russian help text and settles, before a program starts its work, whether the
 * command line already ends it. parseCommandLine looks up the options "help" and "version", so
 * addHelpAndVersion has to have been called on the same parser first. The help itself is built
 * beforehand by helpText and passed in as finished text.
 */
#include "data/command_line_help.h"

#include <QCoreApplication>
#include <QTextStream>

namespace tarvelo {

namespace {

constexpr int lineWidth = 80;

// "  names    text", the text wrapped at word boundaries and its later lines under its first.
QString section(const QString& title, const QList<HelpLine>& lines)
{
    if (lines.isEmpty())
        return {};
    qsizetype column = 0;
    for (const HelpLine& line : lines)
        column = std::max(column, line.names.size());
    // With the names of commonHelpLines the longest is 13 characters, so column is 17: two spaces,
    // the names padded to 15, then the text.
    column += 4; // two spaces before the names, two after the longest
    QString text = title + QLatin1Char('\n');
    for (const HelpLine& line : lines) {
        QString row = QStringLiteral("  ") + line.names.leftJustified(column - 2);
        qsizetype used = row.size();
        bool first = true;
        for (const QString& word : line.text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // A row may fill all 80 columns, the 1 being the space before the word. The test is
            // skipped for the first word of a row, so a word too long for any row is put out whole
            // instead of wrapping forever.
            if (!first && used + 1 + word.size() > lineWidth) {
                text += row + QLatin1Char('\n');
                row = QString(column, QLatin1Char(' '));
                used = column;
                first = true;
            }
            if (!first) {
                row += QLatin1Char(' ');
                ++used;
            }
            row += word;
            used += word.size();
            first = false;
        }
        text += row + QLatin1Char('\n');
    }
    return text;
}

} // namespace

QString helpText(const QString& usage, const QString& description, const QList<HelpLine>& options,
                 const QList<HelpLine>& arguments)
{
    QString text = QStringLiteral("Использование: ") + usage + QStringLiteral("\n\n");
    if (!description.isEmpty())
        text += description + QStringLiteral("\n\n");
    text += section(QStringLiteral("Параметры:"), options);
    // section already gives nothing for an empty list; the test here keeps the blank line before
    // it from being added.
    if (!arguments.isEmpty())
        text += QLatin1Char('\n') + section(QStringLiteral("Аргументы:"), arguments);
    return text;
}

QList<HelpLine> commonHelpLines()
{
    return {
        {QStringLiteral("-h, --help"), QStringLiteral("Показать эту справку.")},
        {QStringLiteral("-v, --version"), QStringLiteral("Показать версию.")},
        {QStringLiteral("--profile ИМЯ"),
         QStringLiteral("Отдельный профиль: свой каталог данных и своя запись в хранилище ключей.")},
    };
}

void addHelpAndVersion(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("help-all")},
                                        QStringLiteral("Показать эту справку.")));
    parser.addOption(
        QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Показать версию.")));
}

QString commandLineError(const QCommandLineParser& parser)
{
    // Only the first unknown name is reported. The parser gives names without dashes, so "x" is
    // shown as "-x" and "foo" as "--foo".
    const QStringList unknown = parser.unknownOptionNames();
    QString text = unknown.isEmpty()
                       ? QStringLiteral("Неверная командная строка: у параметра нет значения")
                       : QStringLiteral("Неизвестный параметр: %1%2")
                             .arg(unknown.first().size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), unknown.first());
    return text + QStringLiteral(". Справка: ") + QCoreApplication::applicationFilePath().section(QLatin1Char('/'), -1)
           + QStringLiteral(" --help");
}

std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, const QString& help)
{
    // parse only reports failure, while QCommandLineParser::process would print Qt's own text and
    // end the program. A bad command line wins over --help: with an unknown option beside it the
    // result is 2.
    if (!parser.parse(arguments)) {
        QTextStream(stderr) << commandLineError(parser) << '\n';
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QTextStream(stdout) << help;
        return 0;
    }
    // The name and version come from QCoreApplication, so the program sets them before this call.
    if (parser.isSet(QStringLiteral("version"))) {
        QTextStream(stdout) << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion()
                            << '\n';
        return 0;
    }
    return std::nullopt;
}

} // namespace tarvelo
