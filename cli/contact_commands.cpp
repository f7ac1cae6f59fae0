/*
 * Prints this profile's invite link, stores a contact from someone else's link and lists the
 * stored contacts. Each command opens the profile with false for connect, then works on the
 * client's identity, settings and contact book. Results go to out() and notes and errors to err(),
 * and the returned number becomes the exit code. contactNamed turns what the user typed into one
 * contact and prints the reason itself when it cannot.
 */
#include "session.h"

#include "data/invite.h"

namespace tarvelo::cli {

namespace {

// The name an invite suggests to whoever adds it: "--name", else the display name, else the
// profile's own name (so "--profile bob" is added as "bob").
QString inviteName(const CommandContext& context, const AppSettings& settings)
{
    // An option that is present wins even when blank: --name "  " trims to an empty name and does
    // not fall back to the display name, and invite then prints its note.
    if (const auto name = optionValue(context.arguments, QStringLiteral("--name")))
        return name->trimmed();
    if (!settings.displayName().trimmed().isEmpty())
        return settings.displayName().trimmed();
    return context.profile.name();
}

} // namespace

std::optional<Contact> contactNamed(const ContactBook& contacts, const QString& text)
{
    const QList<Contact> found = contacts.named(text);
    // Only a single match is taken. Picking the first of several could reach the wrong person.
    if (found.size() == 1)
        return found.first();
    if (found.isEmpty()) {
        err() << "Нет такого контакта: «" << text << "». Укажите имя, отпечаток или начало адреса "
              << "(tarvelo-cli contacts), или добавьте контакт: tarvelo-cli add ССЫЛКА\n";
        return std::nullopt;
    }
    err() << "Под «" << text << "» подходят несколько контактов; укажите отпечаток или адрес:\n";
    for (const Contact& contact : found)
        err() << "  " << contact.name << '\t' << contact.fingerprint() << '\t' << contact.address << '\n';
    return std::nullopt;
}

QCoro::Task<int> invite(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile, false);
    const QString name = inviteName(context, *session->client->settings);
    if (name.isEmpty())
        err() << "В приглашении нет имени: контакт получит имя по отпечатку ключа. Имя задаёт --name ИМЯ\n";
    const Invite own = Invite::fromIdentity(session->client->identity, name);
    out() << own.toUri() << '\n';
    co_return 0;
}

QCoro::Task<int> addContact(const CommandContext& context)
{
    if (context.arguments.isEmpty()) {
        err() << "Укажите ссылку-приглашение: tarvelo-cli add 'tarvelo://add?…' [--name ИМЯ]\n";
        co_return 2;
    }
    // Parsed before the session is opened, so a mistyped link is refused without loading the
    // profile.
    const std::optional<Invite> parsed = Invite::tryParse(context.arguments.first());
    if (!parsed) {
        err() << "Это не приглашение Tarvelo\n";
        co_return 1;
    }
    auto session = co_await Session::open(context.profile, false);
    if (parsed->address == QString::fromStdString(session->client->identity.address())) {
        err() << "Это ваше собственное приглашение\n";
        co_return 1;
    }
    Contact contact = parsed->toContact();
    // Replaced before the upsert, so the chosen name is the one stored and the one counted below.
    if (const auto name = optionValue(context.arguments, QStringLiteral("--name")))
        contact.name = *name;
    co_await session->client->contacts->upsert(contact);
    out() << "Добавлен контакт «" << contact.name << "»\n"
          << "Отпечаток: " << contact.fingerprint() << '\n';
    // Counted after the upsert, so the new contact is included: 1 means the name is its own, 2 or
    // more that it is shared. The contact stays stored either way and the command still succeeds.
    if (session->client->contacts->named(contact.name).size() > 1)
        err() << "Это имя есть и у другого контакта: звоните по отпечатку или задайте имя: add ССЫЛКА --name ИМЯ\n";
    co_return 0;
}

QCoro::Task<int> listContacts(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile, false);
    // An unverified contact still gets its second tab with an empty third column, so the columns
    // stay fixed for scripts.
    for (const Contact& contact : session->client->contacts->all())
        out() << contact.name << '\t' << contact.address << '\t' << (contact.verifiedAt ? "проверен" : "") << '\n';
    co_return 0;
}

} // namespace tarvelo::cli
