// The wire protocol module: what one side builds, the other side reads back whole, and the
// server's readers refuse every frame that is not what its type needs.
#include "core/errors.h"
#include "wire/client_frames.h"
#include "wire/server_frames.h"

#include <QTest>

#include <functional>

using namespace tarvelo;

// Lets QVariant hold a Json, so that addColumn and QFETCH can carry whole frames through the data
// tables. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(tarvelo::Json)

namespace {

// Each value is filled with a byte of its own, so a reader that swaps two fields fails the
// comparison. The lengths are those readAuth takes: 32 bytes for a key and 64 for a signature.
const std::string alice = b64(Bytes(32, 1));
const std::string bob = b64(Bytes(32, 2));
const std::string signature = b64(Bytes(64, 3));

// Runs every server-side reader the frame's type has, with the server's default limits.
using Reader = std::function<void(const Json&)>;

// The results are thrown away, as the table tests only care whether a reader throws. The limits
// are kept small so that a row can sit exactly on one or just past it. A type with no branch here
// gives an empty function, which the tests check for before calling it; a row for a new type needs
// a branch first.
Reader readerFor(const std::string& type)
{
    if (type == wire::type::auth)
        return [](const Json& f) { (void)wire::readAuth(f); };
    // 16 is the longest cipher text taken: the tables pass 16 characters and refuse 17.
    if (type == wire::type::envelope)
        return [](const Json& f) { (void)wire::readEnvelope(f, 16); };
    // 3 is the number of list entries allowed; entries are counted before duplicates or unusable
    // keys are dropped.
    if (type == wire::type::watch)
        return [](const Json& f) { (void)wire::readWatch(f, 3); };
    if (type == wire::type::lookup)
        return [](const Json& f) { (void)wire::readLookup(f, 3); };
    // 8 is the longest blob taken, in characters of its text as sent.
    if (type == wire::type::vaultPut)
        return [](const Json& f) { (void)wire::readVaultPut(f, 8); };
    if (type == wire::type::phoneRequest)
        return [](const Json& f) { (void)wire::readPhoneRequest(f); };
    if (type == wire::type::phoneConfirm)
        return [](const Json& f) { (void)wire::readPhoneConfirm(f); };
    if (type == wire::type::phoneLink)
        return [](const Json& f) { (void)wire::readPhoneLink(f); };
    if (type == wire::type::pushToken)
        return [](const Json& f) { (void)wire::readPushToken(f); };
    return {};
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the table for the
// slot of the same name without the suffix, which then runs once per row, so the two must be
// renamed together.
class FramesTest : public QObject {
    Q_OBJECT

private slots:
    void loginText()
    {
        // Pins the text byte for byte: a fixed prefix, then the nonce, the time in milliseconds
        // and the origin, joined by bars. A changed order or separator fails here even if builder
        // and reader still agree with each other.
        QCOMPARE(wire::loginText("n0nce", 1700000000123, "tarvelo.example:443"),
                 std::string("tarvelo-auth-v1|n0nce|1700000000123|tarvelo.example:443"));
    }

    void clientFramesReadBackOnTheServer()
    {
        // The reader gives the signing key twice, as the text that came in (address) and as its
        // decoded 32 bytes (signKey), so both forms are compared.
        const auto auth = wire::readAuth(wire::authFrame(alice, bob, 1700000000123, signature));
        QCOMPARE(auth.address, alice);
        QCOMPARE(auth.boxAddress, bob);
        QCOMPARE(auth.timestampMs, 1700000000123);
        QVERIFY(auth.signKey == Bytes(32, 1));
        QVERIFY(auth.signature == Bytes(64, 3));

        const auto sent = wire::envelopeFrame("e1", bob, "offer", "Y3Q", alice);
        QCOMPARE(wire::readEnvelopeId(sent), std::string("e1"));
        const auto envelope = wire::readEnvelope(sent, 16);
        QCOMPARE(envelope.to, bob);
        QCOMPARE(envelope.kind, std::string("offer"));
        QCOMPARE(envelope.cipherText, std::string("Y3Q"));
        QCOMPARE(envelope.epk, std::optional(alice));
        // An envelope built without an epk reads back as having none, not as an empty string.
        QCOMPARE(wire::readEnvelope(wire::envelopeFrame("e2", bob, "session", "eA", std::nullopt), 16).epk,
                 std::nullopt);

        // Four entries go in under a limit of 4. The one that is not a key is dropped without
        // refusing the frame, the second alice is dropped as a duplicate, and the first-seen order
        // stays, which leaves alice and bob.
        QCOMPARE(wire::readWatch(wire::watchFrame({alice, "not an address", bob, alice}), 4),
                 (std::vector<std::string>{alice, bob}));
        // Duplicates go here too, but "8 913" comes back untouched: this reader does not judge
        // whether a text is a phone number.
        QCOMPARE(wire::readLookup(wire::lookupFrame({"+79131234567", "8 913", "+79131234567"}), 3),
                 (std::vector<std::string>{"+79131234567", "8 913"}));
        const auto put = wire::readVaultPut(wire::vaultPutFrame(7, "YmxvYg"), 8);
        QCOMPARE(put.expectedVersion, 7);
        QCOMPARE(put.blob, std::string("YmxvYg"));
        QCOMPARE(wire::readPhoneRequest(wire::phoneRequestFrame("+79131234567")), std::string("+79131234567"));
        // An empty code is a valid value and reads back as empty; a frame with no code field at
        // all is refused, as a row of the malformed table shows.
        const auto confirm = wire::readPhoneConfirm(wire::phoneConfirmFrame("+79131234567", ""));
        QCOMPARE(confirm.phone, std::string("+79131234567"));
        QCOMPARE(confirm.code, std::string());
        QCOMPARE(wire::readPhoneLink(wire::phoneLinkFrame("telegram")), std::string("telegram"));
        const auto token = wire::readPushToken(wire::pushTokenFrame("android", "t0ken"));
        QCOMPARE(token.platform, std::string("android"));
        QCOMPARE(token.token, std::string("t0ken"));
        // readerFor has no reader for these four types, so the test only asks that each frame
        // carries a type as text.
        for (const auto& frame : {wire::pingFrame(), wire::vaultGetFrame(), wire::phoneUnbindFrame(), wire::pushTestFrame()})
            QVERIFY(wire::typeOf(frame).has_value());
    }

    void serverFramesReadBackOnTheClient()
    {
        const auto challenge = wire::readChallenge(wire::challengeFrame("n0nce", "tarvelo.example:443"));
        QCOMPARE(challenge.nonce, std::string("n0nce"));
        QCOMPARE(challenge.origin, std::string("tarvelo.example:443"));

        // The first server has no user name or credential and must come back with both unset; the
        // second has both.
        const auto iceServers = Json::parse(
            R"([{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478"],"username":"1:a","credential":"c"}])");
        const auto ready = wire::readReady(wire::readyFrame(true, {"telegram", "max"}, iceServers));
        QVERIFY(ready.hasPhone);
        QCOMPARE(ready.verifyVia, (QStringList{"telegram", "max"}));
        const QList<IceServer> servers{{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
                                       {{"turn:127.0.0.1:3478"}, QStringLiteral("1:a"), QStringLiteral("c")}};
        QCOMPARE(ready.iceServers, servers);
        // The same list must read alike from a turn frame and from the ready frame above.
        QCOMPARE(wire::readIceServers(wire::turnFrame(iceServers)), servers);

        const auto envelope = wire::readEnvelopeFrame(wire::relayedEnvelopeFrame(alice, "offer", "Y3Q", bob));
        QVERIFY(envelope);
        QCOMPARE(envelope->from.toStdString(), alice);
        QVERIFY(envelope->isOffer());
        QCOMPARE(envelope->cipherText, QStringLiteral("Y3Q"));
        QCOMPARE(envelope->epk, std::optional(QString::fromStdString(bob)));

        const QList<DirectoryMatch> found{{QStringLiteral("+79131234567"), QString::fromStdString(alice),
                                           QString::fromStdString(bob)}};
        QCOMPARE(wire::readLookupResult(wire::lookupResultFrame(found)), found);

        // A vault frame with no blob is a normal reply: the version still reads back and the blob
        // is unset. Only the conflict frame below sets the conflict flag.
        const auto stored = wire::readVaultReply(wire::vaultFrame(3, std::nullopt));
        QVERIFY(!stored.conflict);
        QCOMPARE(stored.version, 3);
        QCOMPARE(stored.blob, std::nullopt);
        const auto conflict = wire::readVaultReply(wire::vaultConflictFrame(4, "c2VydmVy"));
        QVERIFY(conflict.conflict);
        QCOMPARE(conflict.version, 4);
        QCOMPARE(conflict.blob, std::optional(QStringLiteral("c2VydmVy")));

        QCOMPARE(wire::readBoundPhone(wire::phoneBoundFrame("+79131234567", "code")), QStringLiteral("+79131234567"));
        QCOMPARE(wire::readLinkUrl(wire::phoneLinkUrlFrame("https://t.me/x")), QStringLiteral("https://t.me/x"));
        const auto push = wire::readPushTestSent(wire::pushTestSentFrame(2, "n", std::nullopt));
        QCOMPARE(push.devices, 2);
        QCOMPARE(push.nonce, QStringLiteral("n"));
        QCOMPARE(push.error, std::nullopt);

        // Presence frames are read with the general field helpers, so the key names are spelled
        // out here. "online" is a flag in the single frame and a list of addresses in the list
        // frame.
        const auto presence = wire::presenceFrame(alice, true);
        QCOMPARE(wire::frameString(presence, "key"), std::optional(QString::fromStdString(alice)));
        QVERIFY(wire::frameFlag(presence, "online"));
        QCOMPARE(wire::frameStrings(wire::presenceListFrame({alice, bob}), "online"),
                 (QStringList{QString::fromStdString(alice), QString::fromStdString(bob)}));
    }

    // Each row: a frame the server's reader for its type must refuse (limits as in readerFor).
    void serverRefusesMalformedRequests_data()
    {
        // The column name has to match the variable name in QFETCH, and the type must be the same.
        QTest::addColumn<Json>("frame");
        // This frame is valid as built. Each auth row changes or removes one field of it, so a
        // refusal can only come from that field.
        const auto auth = wire::authFrame(alice, bob, 1, signature);
        // Both helpers take the frame by value, so the base frame stays whole for the next row.
        const auto with = [](Json frame, const char* key, Json value) {
            frame[key] = std::move(value);
            return frame;
        };
        const auto without = [](Json frame, const char* key) {
            frame.erase(key);
            return frame;
        };
        QTest::newRow("auth: ts as text") << with(auth, "ts", "1");
        QTest::newRow("auth: ts fractional") << with(auth, "ts", 1.5);
        QTest::newRow("auth: box key of 31 bytes") << with(auth, "idBox", b64(Bytes(31, 1)));
        // The plain text of alice is accepted elsewhere, so the added "=" alone must cause the
        // refusal.
        QTest::newRow("auth: sign key padded") << with(auth, "idSign", alice + "=");
        QTest::newRow("auth: signature of 63 bytes") << with(auth, "sig", b64(Bytes(63, 3)));
        QTest::newRow("auth: no signature") << without(auth, "sig");

        const auto envelope = wire::envelopeFrame("e1", bob, "offer", "Y3Q", std::nullopt);
        QTest::newRow("envelope: no id") << without(envelope, "id");
        QTest::newRow("envelope: empty id") << with(envelope, "id", "");
        // One byte past the limit; the table of accepted frames holds the matching id of 64 bytes.
        QTest::newRow("envelope: id of 65 bytes") << with(envelope, "id", std::string(65, 'i'));
        QTest::newRow("envelope: id as number") << with(envelope, "id", 1);
        QTest::newRow("envelope: recipient not a key") << with(envelope, "to", "bob");
        QTest::newRow("envelope: empty kind") << with(envelope, "kind", "");
        QTest::newRow("envelope: kind of 33 bytes") << with(envelope, "kind", std::string(33, 'k'));
        QTest::newRow("envelope: ct over the limit") << with(envelope, "ct", std::string(17, 'c'));
        QTest::newRow("envelope: empty ct") << with(envelope, "ct", "");
        QTest::newRow("envelope: epk not a key") << with(envelope, "epk", "x");

        QTest::newRow("watch: keys not a list") << with(wire::watchFrame({}), "keys", alice);
        // Four entries but only two different keys: the frame is refused because the limit of 3
        // applies to the list as sent, not to what is left after removing duplicates.
        QTest::newRow("watch: more keys than allowed") << wire::watchFrame({alice, bob, alice, bob});
        // Unlike an empty watch list, which is accepted, an empty lookup is refused.
        QTest::newRow("lookup: no numbers") << wire::lookupFrame({});
        QTest::newRow("lookup: more numbers than allowed") << wire::lookupFrame({"1", "2", "3", "4"});
        // One bad entry refuses the whole lookup, whereas watch drops an entry that is not a key.
        QTest::newRow("lookup: an empty number") << wire::lookupFrame({"1", ""});
        QTest::newRow("lookup: a number of 65 bytes") << wire::lookupFrame({std::string(65, '1')});
        // The list itself is well formed; its single entry is a JSON number where a text is
        // needed.
        QTest::newRow("lookup: a number as number") << with(wire::lookupFrame({}), "phones", Json::array({79131234567}));
        QTest::newRow("vault-put: negative version") << wire::vaultPutFrame(-1, "YmxvYg");
        QTest::newRow("vault-put: version as text") << with(wire::vaultPutFrame(1, "YmxvYg"), "version", "1");
        QTest::newRow("vault-put: empty blob") << wire::vaultPutFrame(1, "");
        // Nine characters against the limit of 8 set in readerFor.
        QTest::newRow("vault-put: blob over the limit") << wire::vaultPutFrame(1, "123456789");
        QTest::newRow("phone-request: empty number") << wire::phoneRequestFrame("");
        QTest::newRow("phone-request: number of 65 bytes") << wire::phoneRequestFrame(std::string(65, '1'));
        QTest::newRow("phone-confirm: code of 33 bytes") << wire::phoneConfirmFrame("+79131234567", std::string(33, '1'));
        QTest::newRow("phone-confirm: no code") << without(wire::phoneConfirmFrame("+79131234567", "1"), "code");
        QTest::newRow("phone-link: empty channel") << wire::phoneLinkFrame("");
        QTest::newRow("phone-link: channel of 33 bytes") << wire::phoneLinkFrame(std::string(33, 'c'));
        QTest::newRow("push-token: empty platform") << wire::pushTokenFrame("", "t");
        QTest::newRow("push-token: token of 4097 bytes") << wire::pushTokenFrame("android", std::string(4097, 't'));
    }

    void serverRefusesMalformedRequests()
    {
        QFETCH(Json, frame);
        // value() throws if the frame has no text type, so each row must keep a valid "t" and be
        // wrong elsewhere.
        const auto read = readerFor(std::string(wire::typeOf(frame).value()));
        // Stops at a type readerFor does not know; calling the empty function would throw
        // std::bad_function_call instead.
        QVERIFY(read);
        // Only a FormatError passes; a reader that accepts the frame or throws something unrelated
        // fails the row.
        QVERIFY_THROWS_EXCEPTION(FormatError, read(frame));
    }

    // Each row: a frame at the edge of what its reader takes.
    void serverTakesRequestsAtTheirLimits_data()
    {
        QTest::addColumn<Json>("frame");
        QTest::newRow("envelope: id of 64 bytes, the longest kind, ct at the limit")
            << wire::envelopeFrame(std::string(64, 'i'), bob, "transfer", std::string(16, 'c'), std::nullopt);
        // Here the epk key is present with a JSON null, which the reader must accept just as it
        // does a missing epk.
        QTest::newRow("envelope: epk null") << [] {
            auto frame = wire::envelopeFrame("e1", bob, "offer", "Y3Q", std::nullopt);
            frame["epk"] = nullptr;
            return frame;
        }();
        // "x" is no key and will be dropped, yet it counts as the third of three entries.
        QTest::newRow("watch: as many keys as allowed") << wire::watchFrame({alice, bob, "x"});
        QTest::newRow("watch: no keys") << wire::watchFrame({});
        QTest::newRow("lookup: as many numbers as allowed") << wire::lookupFrame({"1", "2", std::string(64, '3')});
        // 0 is the lowest version taken, since -1 is refused, and the blob is exactly 8
        // characters.
        QTest::newRow("vault-put: version 0, blob at the limit") << wire::vaultPutFrame(0, "12345678");
        QTest::newRow("phone-confirm: code of 32 bytes") << wire::phoneConfirmFrame("1", std::string(32, '1'));
        // Together with the refused token of 4097 bytes this fixes the limit at 4096.
        QTest::newRow("push-token: token of 4096 bytes") << wire::pushTokenFrame("android", std::string(4096, 't'));
    }

    void serverTakesRequestsAtTheirLimits()
    {
        QFETCH(Json, frame);
        const auto read = readerFor(std::string(wire::typeOf(frame).value()));
        QVERIFY(read);
        // There is nothing to compare: the row passes if the reader returns, and an exception
        // fails it.
        read(frame);
    }

    void clientRefusesRepliesWithoutTheirShape_data()
    {
        QTest::addColumn<Json>("frame");
        // These frames are written out by hand because the builders take such fields as arguments
        // and would put them in with the right type.
        QTest::newRow("vault without a version") << Json{{"t", "vault"}};
        QTest::newRow("vault with a version as text") << Json{{"t", "vault"}, {"version", "3"}};
        QTest::newRow("phone-bound without a phone") << Json{{"t", "phone-bound"}};
        QTest::newRow("phone-link-url with a url as number") << Json{{"t", "phone-link-url"}, {"url", 1}};
        QTest::newRow("push-test-sent with devices as text") << Json{{"t", "push-test-sent"}, {"devices", "2"}};
        QTest::newRow("lookup-result with found as object") << Json{{"t", "lookup-result"}, {"found", Json::object()}};
        // The record has a phone and an idSign but no idBox; one incomplete record refuses the
        // whole reply and is not skipped.
        QTest::newRow("lookup-result with a record lacking idBox")
            << Json{{"t", "lookup-result"}, {"found", Json::array({Json{{"phone", "1"}, {"idSign", alice}}})}};
    }

    void clientRefusesRepliesWithoutTheirShape()
    {
        QFETCH(Json, frame);
        const auto type = wire::typeOf(frame).value();
        // Picks the client's reader by type. The last branch takes whatever is left as a lookup
        // result, so a row of another type needs a branch of its own, or it would be tested
        // against the wrong reader.
        QVERIFY_THROWS_EXCEPTION(FormatError, {
            if (type == wire::type::vault)
                (void)wire::readVaultReply(frame);
            else if (type == wire::type::phoneBound)
                (void)wire::readBoundPhone(frame);
            else if (type == wire::type::phoneLinkUrl)
                (void)wire::readLinkUrl(frame);
            else if (type == wire::type::pushTestSent)
                (void)wire::readPushTestSent(frame);
            else
                (void)wire::readLookupResult(frame);
        });
    }

    void framesAreJsonObjectsWithATextType()
    {
        // An array, a cut-off text and a bare string all give no frame, without an exception:
        // valid JSON is not enough, it has to be an object.
        QVERIFY(!wire::readFrame("[1]"));
        QVERIFY(!wire::readFrame("{\"t\":"));
        QVERIFY(!wire::readFrame("\"ping\""));
        // An object whose "t" is a number still parses as a frame; it is typeOf that gives nothing
        // for it.
        QCOMPARE(wire::typeOf(*wire::readFrame(R"({"t":1})")), std::nullopt);
        QCOMPARE(wire::typeOf(*wire::readFrame(R"({"t":"ping"})")), std::optional<std::string_view>("ping"));
    }
};

QTEST_APPLESS_MAIN(FramesTest)
#include "test_frames.moc"
