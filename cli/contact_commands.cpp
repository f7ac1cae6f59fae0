/*
 * Makes this profile's invitation link, stores a contact from someone else's link, and prints the
 * stored contacts. Each command opens a session without connecting to the server and works on the
 * client's local data. Results go to standard output and complaints to standard error; exit code 2
 * means a missing argument and 1 an unusable link.
 */
#include "session.h"

#include "data/invite.h"

namespace tarvelo::cli {

QCoro::Task<int> invite(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile, false);
    const Invite own = Invite::fromIdentity(session->client->identity, session->client->settings->displayName());
    out() << own.toUri() << '\n';
    co_return 0;
}

QCoro::Task<int> addContact(const CommandContext& context)
{
    if (context.arguments.isEmpty()) {
        err() << "Укажите ссылку-приглашение: tarvelo-cli add 'tarvelo://add?…' [--name ИМЯ]\n";
        co_return 2;
    }
    // The link must be the first argument, so --name can only follow it.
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
    if (const auto name = optionValue(context.arguments, QStringLiteral("--name")))
        contact.name = *name;
    // Awaited before the success message, so a write that throws never reports an added contact.
    co_await session->client->contacts->upsert(contact);
    out() << "Добавлен контакт «" << contact.name << "»\n"
          << "Отпечаток: " << contact.fingerprint() << '\n';
    co_return 0;
}

QCoro::Task<int> listContacts(const CommandContext& context)
{
    auto session = co_await Session::open(context.profile, false);
    for (const Contact& contact : session->client->contacts->all())
        out() << contact.name << '\t' << contact.address << '\t' << (contact.verifiedAt ? "проверен" : "") << '\n';
    co_return 0;
}

} // namespace tarvelo::cli
