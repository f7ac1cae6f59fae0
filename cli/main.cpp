// tarvelo-cli: a headless Tarvelo client on the same services as the application.
#include "commands.h"

#include "data/bring_up.h"
#include "data/command_line_help.h"
#include "async/detach.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <functional>
#include <map>

using namespace tarvelo;
using namespace tarvelo::cli;

namespace {

using Command = std::function<QCoro::Task<int>(const CommandContext&)>;

// One row of the command table. The summary is UTF-8 text and has to outlive the table, which a
// string literal does.
struct CommandInfo {
    Command run;
    const char* summary;
};

// The single list behind both dispatch and help, so a new row here is enough for a command to be
// found and listed. The map sorts by name, so help prints add before answer whatever the order of
// the rows. The table is static, so the iterator main takes from it stays valid.
const std::map<QString, CommandInfo>& commands()
{
    static const std::map<QString, CommandInfo> table = {
        {QStringLiteral("whoami"), {whoami, "показать адрес, box-адрес и отпечаток ключа этого профиля"}},
        {QStringLiteral("invite"), {invite, "напечатать ссылку-приглашение этого профиля: invite [--name ИМЯ]"}},
        {QStringLiteral("add"), {addContact, "добавить контакт по ссылке-приглашению: add ССЫЛКА [--name ИМЯ]"}},
        {QStringLiteral("contacts"), {listContacts, "список контактов"}},
        {QStringLiteral("call"), {call, "позвонить контакту: call ИМЯ|ОТПЕЧАТОК|АДРЕС [--video] [--seconds N [--count N] [--camera-off N] [--screen [ДИСПЛЕЙ|ОКНО|portal] [--screen-switch N]]] [--ring-timeout N] [--stats-every N] [--relay-only]; Ctrl+C кладёт трубку"}},
        {QStringLiteral("answer"), {answer, "отвечать на звонки контактов: answer [--count N] [--ring N | --decline] [--stats-every N] [--save-frame ФАЙЛ] [--relay-only]"}},
        {QStringLiteral("echo"), {echo, "эхо-бот: отвечает контактам и повторяет услышанное: echo [--delay МС]"}},
        {QStringLiteral("phone"), {bindPhone, "привязать номер телефона по коду: phone НОМЕР"}},
        {QStringLiteral("transfer-receive"), {transferReceive, "новое устройство: показать предложение переноса и ждать посылку [--yes]"}},
        {QStringLiteral("transfer-send"), {transferSend, "старое устройство: отправить личность по предложению: transfer-send ТЕКСТ [--yes]"}},
        {QStringLiteral("transfer-request"), {transferRequest, "новое устройство: запросить личность по номеру: transfer-request НОМЕР [--yes]"}},
        {QStringLiteral("transfer-grant"), {transferGrant, "старое устройство: дождаться запроса и впустить новое устройство [--yes]"}},
    };
    return table;
}

QString commandList()
{
    QString text = QStringLiteral("Команды:\n");
    // The negative width pads on the right to 17 columns, one more than the longest name:
    // transfer-request has 16 letters, whoami gets 11 spaces. A longer name would push its summary
    // out of line.
    for (const auto& [name, info] : commands())
        text += QStringLiteral("  %1  %2\n").arg(name, -17).arg(QString::fromUtf8(info.summary));
    return text;
}

QString usage()
{
    return QStringLiteral("Использование: tarvelo-cli [--profile ИМЯ] КОМАНДА [АРГУМЕНТЫ]\n\n") + commandList();
}

QString help()
{
    return helpText(QStringLiteral("tarvelo-cli [--profile ИМЯ] КОМАНДА [АРГУМЕНТЫ]"), commandList().trimmed(),
                    commonHelpLines());
}

// Both parameters are taken by value because the coroutine outlives the timer callback that starts
// it; references would dangle after the first suspension.
QCoro::Task<> runCommand(Command command, CommandContext context)
{
    // Stays 1 when the command throws, so a failure never exits with 0.
    int code = 1;
    try {
        code = co_await command(context);
    } catch (const std::exception& error) {
        QTextStream(stderr) << bringUpFailureText(error) << '\n';
    }
    // Ends the loop started by app.exec(), which then returns this code. Without a running loop
    // the call would have no effect.
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvelo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVELO_VERSION));

    QCommandLineParser parser;
    addHelpAndVersion(parser);
    Profile::addOption(parser);
    parser.addPositionalArgument(QStringLiteral("команда"), QStringLiteral("команда"));
    // Everything after the command name is left for the command: in "--profile bob call anna
    // --video" the parser handles --profile and passes --video on. It also means --profile has to
    // come before the command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (const auto answered = parseCommandLine(parser, app.arguments(), help()))
        return *answered;

    QStringList positional = parser.positionalArguments();
    QTextStream err(stderr);
    if (positional.isEmpty()) {
        err << usage();
        return 2;
    }
    // takeFirst also removes the command name, so "add LINK --name bob" leaves LINK as the first
    // argument the command sees.
    const auto command = commands().find(positional.takeFirst());
    if (command == commands().end()) {
        err << "Неизвестная команда.\n" << usage();
        return 2;
    }

    // Filled inside the try block but needed after it, hence the optional. An unusable profile
    // name ends here with code 2, before any event loop runs.
    std::optional<CommandContext> context;
    try {
        context = CommandContext{Profile::fromParser(parser), positional};
    } catch (const std::invalid_argument& error) {
        err << error.what() << '\n';
        return 2;
    }
    // Deferred to the first turn of the event loop, so that even a command that finishes without
    // suspending calls exit() while the loop is running. The lambda holds its own copies of the
    // function and the context.
    QTimer::singleShot(0, [run = command->second.run, context = *context] { detach(runCommand(run, context)); });
    return app.exec();
}
