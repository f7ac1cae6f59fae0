/*
 * Round-trips text items through KeychainStorage, then checks that IdentityStore keeps its
 * identity in such an item; each test uses its own service name.
 */
#include "data/identity_store.h"
#include "data/keychain_storage.h"

#include "await.h"

#include <QTest>

using namespace tarvelo;

class KeychainTest : public QObject {
    Q_OBJECT

private slots:
    void storesAndReadsItems()
    {
        KeychainStorage storage(QStringLiteral("Tarvelo/keychain-test"));
        // This key is never written here, so it stays absent even if items of an earlier run
        // remain.
        QVERIFY(!await(storage.read(QStringLiteral("missing.item"))));
        await(storage.write(QStringLiteral("test.item"), QStringLiteral("значение")));
        QCOMPARE(await(storage.read(QStringLiteral("test.item"))).value_or(QString()), QStringLiteral("значение"));
        // Writing an existing key again must replace its value; the Cyrillic text also shows that
        // non-ASCII survives.
        await(storage.write(QStringLiteral("test.item"), QStringLiteral("второе")));
        QCOMPARE(await(storage.read(QStringLiteral("test.item"))).value_or(QString()), QStringLiteral("второе"));

        // Another service (another profile) does not see the item.
        KeychainStorage other(QStringLiteral("Tarvelo/other-profile"));
        QVERIFY(!await(other.read(QStringLiteral("test.item"))));
    }

    void identityLivesInTheKeychain()
    {
        KeychainStorage storage(QStringLiteral("Tarvelo/identity-store-test"));
        const Identity first = await(IdentityStore(storage).loadOrCreate());
        // The two IdentityStore objects share only the storage, so equal addresses mean the
        // identity was read back, not created anew.
        const Identity second = await(IdentityStore(storage).loadOrCreate());
        QCOMPARE(second.address(), first.address());
        const auto item = await(storage.read(QString::fromLatin1(IdentityStore::itemKey)));
        // A missing item becomes an empty string of size 0, so it fails here too.
        QCOMPARE(item.value_or(QString()).size(), 43);
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "keychain_test.moc"
