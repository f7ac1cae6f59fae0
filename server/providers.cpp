/*
 * Logs one-time codes instead of sending them, and shortens addresses and phone numbers.
 */
#include "providers.h"

#include <QDebug>

namespace tarvelo::server {

bool LogCodeSender::send(const QString& phone, const QString& code)
{
    qInfo().noquote() << "development code for" << phone << "is" << code;
    return true;
}

QString shortId(const QString& address)
{
    return address.left(8);
}

QString maskedPhone(const QString& phone)
{
    // At four characters, the two kept at each end would show the whole number.
    if (phone.size() <= 4)
        return QStringLiteral("***");
    return phone.left(2) + QString(phone.size() - 4, QLatin1Char('*')) + phone.right(2);
}

} // namespace tarvelo::server
