/*
 * Picks the profile of a run and derives its data directory and keychain service from the name.
 * The constructor checks a non-empty name, so the later methods append it as it is.
 */
#include "data/profile.h"

#include <QCommandLineParser>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

#include <stdexcept>

namespace tarvelo {

bool Profile::isValidName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,32}$"));
    return pattern.match(name).hasMatch();
}

Profile::Profile(QString name) : _name(std::move(name))
{
    // isValidName refuses an empty text, so the empty name, which stands for the default profile,
    // skips the check.
    if (!_name.isEmpty() && !isValidName(_name))
        throw std::invalid_argument("Имя профиля может состоять только из латинских букв, цифр, «-» и «_» "
                                    "(не длиннее 32 знаков)");
}

void Profile::addOption(QCommandLineParser& parser)
{
    parser.addOption(QCommandLineOption(QStringLiteral("profile"),
                                        QStringLiteral("Отдельный профиль: свой каталог данных и своя запись в "
                                                       "хранилище ключей."),
                                        QStringLiteral("ИМЯ")));
}

Profile Profile::fromParser(const QCommandLineParser& parser)
{
    // Presence decides, not the value: "--profile=" selects the default profile even when
    // TARVELO_PROFILE is set.
    if (parser.isSet(QStringLiteral("profile")))
        return Profile(parser.value(QStringLiteral("profile")));
    return Profile(qEnvironmentVariable("TARVELO_PROFILE"));
}

QString Profile::dataDirectory() const
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tarvelo");
    // The name "work" gives ".../Tarvelo/profiles/work"; the default profile uses ".../Tarvelo"
    // itself.
    if (!isDefault())
        base += QStringLiteral("/profiles/") + _name;
    // mkpath also succeeds when the directory already exists, so repeated calls are harmless.
    if (!QDir().mkpath(base))
        throw std::runtime_error("Не удалось создать каталог данных " + base.toStdString());
    return base;
}

QString Profile::keychainService() const
{
    return isDefault() ? QStringLiteral("Tarvelo") : QStringLiteral("Tarvelo/") + _name;
}

} // namespace tarvelo
