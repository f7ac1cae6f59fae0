/*
 * Checks that IdentityStore keeps one identity seed as a text item in secure storage, creates it
 * on first use and reads it back afterwards. MemorySecureStorage stands in for the system's
 * storage and exposes its items and a write counter, so the tests can show that damaged items and
 * refused seeds leave the stored value as it was.
 */
#include "data/identity_store.h"

#include "core/errors.h"

#include "await.h"
#include <QTest>

using namespace tarvelo;

class IdentityStoreTest : public QObject {
    Q_OBJECT

    const QString key = QString::fromLatin1(IdentityStore::itemKey);

private slots:
    void firstRunCreatesOneItemSecondRunReadsIt()
    {
        MemorySecureStorage storage;
        IdentityStore store(storage);
        const Identity first = await(store.loadOrCreate());
        QCOMPARE(storage.writes, 1);
        QCOMPARE(storage.items.size(), 1);
        // 32 bytes are 256 bits, which take 43 base64 characters at 6 bits each without padding.
        QCOMPARE(storage.items.value(key).size(), 43);

        // A new store on the same storage, so the identity can only come from the stored item.
        const Identity second = await(IdentityStore(storage).loadOrCreate());
        QCOMPARE(storage.writes, 1);
        QCOMPARE(second.address(), first.address());
        QCOMPARE(second.boxAddress(), first.boxAddress());
        QCOMPARE(QString::fromStdString(b64(second.seed())), storage.items.value(key));
    }

    void damagedItemIsLeftAlone_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("not base64url") << QStringLiteral("***");
        QTest::newRow("31 bytes") << QString::fromStdString(b64(Bytes(31, 1)));
        QTest::newRow("33 bytes") << QString::fromStdString(b64(Bytes(33, 1)));
    }

    void damagedItemIsLeftAlone()
    {
        QFETCH(QString, item);
        MemorySecureStorage storage;
        storage.items.insert(key, item);
        IdentityStore store(storage);
        bool threw = false;
        // Bad base64 and a wrong length may surface as different exception types; either will do,
        // as long as no new identity replaces the item.
        try {
            await(store.loadOrCreate());
        } catch (const FormatError&) {
            threw = true;
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(storage.items.value(key), item);
        QCOMPARE(storage.writes, 0);
    }

    void unreachableStorageFails()
    {
        MemorySecureStorage storage;
        storage.failing = true;
        QVERIFY_THROWS_EXCEPTION(SecureStorageError, await(IdentityStore(storage).loadOrCreate()));
    }

    void replace()
    {
        MemorySecureStorage storage;
        IdentityStore store(storage);
        await(store.loadOrCreate());
        const QString before = storage.items.value(key);
        // One byte short and one byte long, to pin the length from both sides.
        for (size_t length : {size_t(31), size_t(33)}) {
            try {
                await(store.replace(Bytes(length, 7)));
                QFAIL("accepted a seed of the wrong length");
            } catch (const std::invalid_argument& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("seed личности должен быть ровно 32 байта"));
            }
            QCOMPARE(storage.items.value(key), before);
        }
        await(store.replace(Bytes(32, 7)));
        // Read through the same store that loaded the old identity, so replace must not leave the
        // earlier one in use.
        QCOMPARE(await(store.loadOrCreate()).address(), Identity::fromSeed(Bytes(32, 7)).address());
    }
};

QTEST_GUILESS_MAIN(IdentityStoreTest)
#include "test_identity_store.moc"
