#pragma once

#include <QString>

class QCommandLineParser;

namespace tarvelo {

// One installation's data directory and keychain entry. Named profiles let several clients
// run side by side on one machine ("--profile NAME" or TARVELO_PROFILE).
class Profile {
public:
    // Letters, digits, "-" and "_", 1 to 32 characters; anything else is refused so that a
    // name can never reach outside the profiles directory.
    static bool isValidName(const QString& name);

    // Throws std::invalid_argument with a Russian message for a bad name.
    explicit Profile(QString name = {});

    // Adds the --profile option to a parser.
    static void addOption(QCommandLineParser& parser);
    // The --profile value, else TARVELO_PROFILE, else the default profile.
    static Profile fromParser(const QCommandLineParser& parser);

    const QString& name() const { return _name; }
    bool isDefault() const { return _name.isEmpty(); }

    // The application support directory of this profile (created on first use).
    QString dataDirectory() const;
    // The keychain service under which this profile's secrets are stored.
    QString keychainService() const;

private:
    QString _name;
};

} // namespace tarvelo
