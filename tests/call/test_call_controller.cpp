// The call state machine against fake engines and an in-process signaling network: the real
// handshake and session cipher, no media.
#include "call/call_controller.h"
#include "fake_call_parts.h"

#include "await.h"

#include "core/hkdf.h"

#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using namespace tarvelo;
using namespace tarvelo::testing;
using namespace std::chrono_literals;

namespace {

// Starts the coroutine and drops its task, so control comes back at its first suspension. The
// callable is passed as a parameter and not captured, because a parameter lives in the coroutine
// frame while the temporary lambda is gone after the statement. What the callable itself captures
// by reference, mostly the parties of the test, has to outlive the work it starts.
template <typename Make>
void run(Make make)
{
    // The test drives the controller the way the screens do: start and do not wait.
    [](Make m) -> QCoro::Task<void> { co_await m(); }(std::move(make));
}

// One device of one user: identity, contact book, call log, fakes and the controller over them.
// Two parties built from the same seed have the same address and so act as two devices of one
// person.
struct Party {
    // The seed byte is repeated 32 times, so seed 2 gives the same identity and address in each
    // test. Timing is per party, which lets a test shorten a window on one end and leave the other
    // end on the defaults.
    Party(FakeNetwork& network, std::uint8_t seed, const QString& name, CallTiming timing = {})
        : identity(Identity::fromSeed(Bytes(32, seed))),
          name(name),
          signaling(network, QString::fromStdString(identity.address())),
          contactsStore(await(ContactBook::open(dir.path()))),
          logStore(await(CallLog::open(dir.path()))),
          contacts(*contactsStore),
          log(*logStore),
          controller(contacts, name, identity, log, signaling, [this](const QList<IceServer>&) {
              // The fingerprint follows from the length of the name: five letters give AA:55, four
              // give AA:44. A party's engines therefore agree with each other from call to call.
              // The member is named through this because the constructor parameter it shares its
              // name with is not captured and is gone when later calls ask for an engine.
              auto engine = std::make_shared<FakeEngine>(QStringLiteral("AA:%1").arg(this->name.size() * 11));
              // Both flags are copied when the controller asks for an engine, so they must be set
              // before the step that creates it. They are not cleared afterwards and apply to
              // later engines too.
              engine->failStart = failNextStart;
              engine->hasCamera = hasCamera;
              // Shared ownership keeps the engine readable after the controller has let go of it,
              // which is what the disposal checks rely on.
              engines.push_back(engine);
              return engine;
          }, platform, timing)
    {
        network.attach(signaling);
    }

    // What another party stores about this one. It is built from the identity at each call, so a
    // test may damage its copy without harming the party.
    Contact card() const
    {
        Contact contact;
        contact.address = QString::fromStdString(identity.address());
        contact.boxAddress = QString::fromStdString(identity.boxAddress());
        contact.name = name;
        contact.addedAt = contact.updatedAt = LocalDateTime::now();
        return contact;
    }
    // One-sided: after alice.knows(bob) Bob still sees Alice as a stranger. It returns once the
    // entry is stored.
    void knows(const Party& other) { await(contacts.upsert(other.card())); }
    ActiveCall* call() const { return controller.callObject(); }
    // Having no call also reads as ended. A check for ended therefore proves that a call took
    // place only together with its end reason or a log entry.
    CallState state() const { return call() ? call()->state() : CallState::ended; }
    // The newest engine. There must be one: a callee has none until it accepts.
    FakeEngine& engine() const { return *engines.back(); }
    // Empty while nothing is logged, so a test that calls value() on it right away also asserts
    // that a record exists.
    std::optional<CallOutcome> loggedOutcome() const
    {
        const auto entries = log.entries();
        return entries.empty() ? std::nullopt : std::optional(entries.front().outcome);
    }

    Identity identity;
    QString name;
    // Holds the files of the contact book and the log. It is declared before both stores, so it
    // exists when they open and is removed after they are gone.
    QTemporaryDir dir;
    FakeSignaling signaling;
    std::unique_ptr<ContactBook> contactsStore;
    std::unique_ptr<CallLog> logStore;
    ContactBook& contacts;
    CallLog& log;
    FakePlatform platform;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    bool failNextStart = false;
    bool hasCamera = true;
    // Declared last because it is given references to the members above: it is built after them
    // and destroyed before them.
    CallController controller;
};

// What stops the ringing, shared by the two tables below. The tables carry it as int.
enum class Ending { callerHangsUp, calleeDeclines, callerRingsOut, calleeRingsOut, calleeBusy, calleeAnswers };

// An offer as a caller of the first version wrote it: "v" 1, the rest as today.
std::pair<QString, QString> firstVersionOffer(const Identity& caller, const Identity& callee, const std::string& callId)
{
    // A fresh key pair for this offer. Its public half travels beside the cipher text, its secret
    // half goes into the key below.
    const BoxKeyPair e = generateBoxKeyPair();
    const std::string sdp = "v=0";
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size());
    // The text the signature covers. It ties the call id, the fresh public key, the callee's
    // address and the hash of the description together, so the order and the separators must match
    // what the callee rebuilds.
    const std::string context = "tarvelo-offer-v1|" + callId + "|" + b64(e.publicKey) + "|" + callee.address() + "|" + b64(hash);
    Json offer = Json::object();
    // The version is what this helper exists for: it tells the callee that the caller does not
    // understand refusals.
    offer["v"] = 1;
    offer["from"] = caller.address();
    offer["fromBox"] = caller.boxAddress();
    offer["name"] = "A";
    offer["callId"] = callId;
    offer["sdp"] = sdp;
    offer["video"] = false;
    offer["ts"] = 0;
    offer["sig"] = b64(caller.sign(asBytes(context)));
    // The secret half of the fresh pair and the callee's public box key give the shared secret.
    // The callee reaches the same one from its own box secret and the public key returned as the
    // second value of the pair.
    const AeadKey key(hkdfSha256(x25519(e.secretKey, callee.boxPublic()), e.publicKey, asBytes("tarvelo-init-v1")));
    return {QString::fromStdString(key.seal(offer)), QString::fromStdString(b64(e.publicKey))};
}

// Windows short enough for a test but still in proportion: with a retry each 30 ms, a 300 ms
// window has room for about ten attempts, so a test can demand more than one without depending on
// exact timing.
CallTiming fastTiming()
{
    CallTiming timing;
    timing.disconnectGrace = 20ms;
    timing.retryInterval = 30ms;
    timing.recoveryWindow = 300ms;
    return timing;
}

} // namespace

// Each test builds its own network and parties, so nothing carries over between tests. The helpers
// ring() and connect() stay outside the slots, since Qt Test runs private slots as tests. Checks
// of something that should happen poll with the QTRY macros; checks that nothing happens wait a
// moment first and then compare once.
class CallControllerTest : public QObject {
    Q_OBJECT

    // Alice calls Bob until both are ringing.
    void ring(Party& alice, Party& bob, bool video = false)
    {
        // The callee is looked up in Alice's own book, so alice.knows(bob) has to come first;
        // value() throws without it. Bob need not know Alice.
        run([&] { return alice.controller.placeCall(alice.contacts.byAddress(bob.card().address).value(), video); });
        QTRY_COMPARE(bob.state(), CallState::ringing);
        QTRY_COMPARE(alice.state(), CallState::ringing);
    }

    void connect(Party& alice, Party& bob, bool video = false)
    {
        ring(alice, bob, video);
        run([&] { return bob.controller.accept(); });
        // Alice has a safety code once Bob's answer has reached her and the session stands. The
        // fakes carry no media and would never connect by themselves, so the engines are told to
        // report it only after this point.
        QTRY_VERIFY(alice.call()->safetyCode().has_value());
        alice.engine().report(PeerConnectionState::connected);
        bob.engine().report(PeerConnectionState::connected);
        QTRY_COMPARE(alice.state(), CallState::connected);
        QTRY_COMPARE(bob.state(), CallState::connected);
    }

private slots:
    void callConnectsAndHangsUp()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);

        // A video call, so that the callee's speaker and camera can be seen to be on while it
        // still rings.
        ring(alice, bob, true);
        QCOMPARE(bob.platform.sound, QStringLiteral("ringtone"));
        QCOMPARE(alice.platform.sound, QStringLiteral("ringback"));
        QCOMPARE(bob.call()->peerName(), QStringLiteral("Алиса"));
        QVERIFY(bob.call()->video());
        QVERIFY(bob.call()->speakerOn() && bob.call()->cameraOn());
        QCOMPARE(bob.call()->callId(), alice.call()->callId());

        // A candidate gathered before the session exists waits for it.
        alice.engine().gather(QStringLiteral("candidate:early"));
        // There is no session to seal the candidate with before the answer, so nothing of that
        // kind may have left yet.
        QCOMPARE(alice.signaling.sentOfKind(QStringLiteral("session")), 0);

        run([&] { return bob.controller.accept(); });
        QTRY_VERIFY(alice.call()->safetyCode().has_value());
        // Each end works the code out for itself. Equal codes show that both hold the same
        // session, which is what the two users compare.
        QCOMPARE(*alice.call()->safetyCode(), bob.call()->safetyCode().value());
        // Exactly one: the waiting candidate went out after the answer and was not sent twice.
        QTRY_COMPARE(bob.engine().remoteCandidates.size(), size_t(1));
        QCOMPARE(bob.engine().remoteCandidates[0].candidate, QStringLiteral("candidate:early"));
        // With the session in place a candidate goes out without waiting, here in the other
        // direction.
        bob.engine().gather(QStringLiteral("candidate:late"));
        QTRY_COMPARE(alice.engine().remoteCandidates.size(), size_t(1));

        alice.engine().report(PeerConnectionState::connected);
        bob.engine().report(PeerConnectionState::connected);
        QTRY_COMPARE(alice.state(), CallState::connected);
        QTRY_COMPARE(bob.state(), CallState::connected);
        QVERIFY(alice.platform.sound.isEmpty());
        QVERIFY(alice.call()->connectedAt());

        run([&] { return alice.controller.hangUp(); });
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(bob.call()->endReason().value(), EndReason::hangUp);
        QCOMPARE(alice.call()->endReason().value(), EndReason::hangUp);
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::answered);
        QCOMPARE(bob.loggedOutcome().value(), CallOutcome::answered);
        // One disposal on each side, although Alice ended the call herself and Bob was told of it.
        QCOMPARE(alice.engine().disposals, 1);
        QCOMPARE(bob.engine().disposals, 1);
        // The ended call can still be read, for its reason and duration, but it no longer occupies
        // the line. Dismissing it below is what removes it.
        QVERIFY(!alice.controller.busy());

        alice.controller.dismissEndedCall();
        QVERIFY(!alice.call());
    }

    // Every way a call can end before the answer, seen from both ends: each side ends, stops its
    // sound and writes one record; the callee's ended call no longer takes an answer.
    void endsBeforeTheAnswerReachTheOtherSide_data()
    {
        // The enums travel as int, which needs no metatype registration and leaves -1 free to mean
        // that there is nothing to compare.
        QTest::addColumn<int>("ending");
        QTest::addColumn<int>("callerReason");
        QTest::addColumn<int>("callerOutcome");
        QTest::addColumn<int>("calleeReason"); // -1: the callee keeps no call of it
        QTest::addColumn<int>("calleeOutcome");
        // Same reason on both sides, different records: the caller cancelled, while the callee
        // missed a call.
        QTest::newRow("the caller hangs up") << int(Ending::callerHangsUp) << int(EndReason::hangUp)
                                             << int(CallOutcome::cancelled) << int(EndReason::hangUp)
                                             << int(CallOutcome::missed);
        QTest::newRow("the callee declines") << int(Ending::calleeDeclines) << int(EndReason::declined)
                                             << int(CallOutcome::declined) << int(EndReason::declined)
                                             << int(CallOutcome::declined);
        QTest::newRow("the caller's ring time-out") << int(Ending::callerRingsOut) << int(EndReason::noAnswer)
                                                    << int(CallOutcome::noAnswer) << int(EndReason::noAnswer)
                                                    << int(CallOutcome::missed);
        // The same results as in the row above. Whichever end runs out of time first tells the
        // other, so the users see no difference.
        QTest::newRow("the callee's ring time-out") << int(Ending::calleeRingsOut) << int(EndReason::noAnswer)
                                                    << int(CallOutcome::noAnswer) << int(EndReason::noAnswer)
                                                    << int(CallOutcome::missed);
        // Bob is already ringing for Carol, so Alice's call leaves neither a call nor a record
        // with him.
        QTest::newRow("the callee is busy") << int(Ending::calleeBusy) << int(EndReason::busy) << int(CallOutcome::busy)
                                            << -1 << -1;
    }

    void endsBeforeTheAnswerReachTheOtherSide()
    {
        QFETCH(int, ending);
        QFETCH(int, callerReason);
        QFETCH(int, callerOutcome);
        QFETCH(int, calleeReason);
        QFETCH(int, calleeOutcome);
        CallTiming callerTiming, calleeTiming;
        // Only the end under test gets the short window. The other keeps the defaults, so the
        // time-out can be put down to the right timer.
        if (Ending(ending) == Ending::callerRingsOut)
            callerTiming.outgoingRingWindow = 150ms;
        if (Ending(ending) == Ending::calleeRingsOut)
            calleeTiming.incomingRingWindow = 150ms;
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), callerTiming), bob(network, 2, QStringLiteral("Борис"), calleeTiming),
            carol(network, 3, QStringLiteral("Вера"));
        alice.knows(bob);
        bob.knows(alice);
        carol.knows(bob);

        if (Ending(ending) == Ending::calleeBusy) {
            // Carol takes the line first. Alice cannot use ring() afterwards, because Bob never
            // starts ringing for her; her call is placed directly from his card.
            ring(carol, bob);
            run([&] { return alice.controller.placeCall(bob.card(), false); });
        } else {
            ring(alice, bob);
            if (Ending(ending) == Ending::callerHangsUp)
                run([&] { return alice.controller.hangUp(); });
            else if (Ending(ending) == Ending::calleeDeclines)
                run([&] { return bob.controller.decline(); });
        }

        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(int(alice.call()->endReason().value()), callerReason);
        // The record is polled for separately, as the state may already read ended while the rest
        // of the ending is still under way.
        QTRY_COMPARE(alice.log.entries().size(), size_t(1));
        QCOMPARE(int(alice.loggedOutcome().value()), callerOutcome);
        QVERIFY(alice.platform.sound.isEmpty());
        // The caller started an engine to make the offer, so even a call nobody answered has one
        // to take down.
        QCOMPARE(alice.engine().disposals, 1);
        if (calleeReason < 0) {
            QCOMPARE(bob.state(), CallState::ringing); // still ringing for Carol
            QCOMPARE(bob.call()->peerAddress(), carol.card().address);
            QVERIFY(bob.log.entries().empty());
            return;
        }
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(int(bob.call()->endReason().value()), calleeReason);
        QTRY_COMPARE(bob.log.entries().size(), size_t(1));
        QCOMPARE(int(bob.loggedOutcome().value()), calleeOutcome);
        QVERIFY(bob.platform.sound.isEmpty());
        // The stale "answer" of the ended call does nothing.
        run([&] { return bob.controller.accept(); });
        // Time for a wrongly accepted answer to show itself before the checks below.
        QTest::qWait(20);
        QCOMPARE(bob.state(), CallState::ended);
        // An empty list shows two things: the callee makes no engine while it rings, and the late
        // accept did not make one either.
        QVERIFY(bob.engines.empty());
        QCOMPARE(alice.log.entries().size(), size_t(1));
        QCOMPARE(bob.log.entries().size(), size_t(1));
    }

    // The offer reaches every device of the callee's identity; what one of them does stops the others.
    void otherDevicesOfTheCalleeStepBack_data()
    {
        QTest::addColumn<int>("ending");
        QTest::addColumn<int>("callerReason"); // -1: the caller talks to the device that answered
        QTest::addColumn<int>("firstReason");
        QTest::addColumn<int>("secondReason");
        QTest::addColumn<int>("secondOutcome");
        // The two -1 stand for a call that goes on. The second device logs the call as answered
        // although nobody picked up there, because the user did answer it elsewhere.
        QTest::newRow("one device answers") << int(Ending::calleeAnswers) << -1 << -1 << int(EndReason::answeredElsewhere)
                                            << int(CallOutcome::answered);
        // Only the second device says that it was declined elsewhere; the record is a declined
        // call on both.
        QTest::newRow("one device declines") << int(Ending::calleeDeclines) << int(EndReason::declined)
                                             << int(EndReason::declined) << int(EndReason::declinedElsewhere)
                                             << int(CallOutcome::declined);
        // Here the word comes from the caller and reaches both devices alike, so they end with the
        // same reason.
        QTest::newRow("the caller hangs up") << int(Ending::callerHangsUp) << int(EndReason::hangUp) << int(EndReason::hangUp)
                                             << int(EndReason::hangUp) << int(CallOutcome::missed);
    }

    void otherDevicesOfTheCalleeStepBack()
    {
        QFETCH(int, ending);
        QFETCH(int, callerReason);
        QFETCH(int, firstReason);
        QFETCH(int, secondReason);
        QFETCH(int, secondOutcome);
        FakeNetwork network;
        // Both of Bob's parties use seed 2 and so share an address. The network hands Alice's
        // envelopes to both, and what one of them sends to their own address goes to the other
        // only.
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис")),
            bobsLaptop(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        bobsLaptop.knows(alice);

        ring(alice, bob);
        // ring() waits for the first device only, so the second is waited for here. Otherwise the
        // first could act before the laptop has a call to end.
        QTRY_COMPARE(bobsLaptop.state(), CallState::ringing);
        if (Ending(ending) == Ending::calleeAnswers)
            run([&] { return bob.controller.accept(); });
        else if (Ending(ending) == Ending::calleeDeclines)
            run([&] { return bob.controller.decline(); });
        else
            run([&] { return alice.controller.hangUp(); });

        QTRY_COMPARE(bobsLaptop.state(), CallState::ended);
        QCOMPARE(int(bobsLaptop.call()->endReason().value()), secondReason);
        QTRY_COMPARE(bobsLaptop.log.entries().size(), size_t(1));
        QCOMPARE(int(bobsLaptop.loggedOutcome().value()), secondOutcome);
        QVERIFY(bobsLaptop.platform.sound.isEmpty());
        // The laptop stopped without ever touching a camera or microphone.
        QVERIFY(bobsLaptop.engines.empty());
        // The row in which the device answers: Alice's call must not have ended, so the checks go
        // on to a working connection.
        if (callerReason < 0) {
            // The device that answered goes on to talk, undisturbed by its own word to the others.
            QTRY_VERIFY(alice.call()->safetyCode().has_value());
            alice.engine().report(PeerConnectionState::connected);
            bob.engine().report(PeerConnectionState::connected);
            QTRY_COMPARE(alice.state(), CallState::connected);
            QTRY_COMPARE(bob.state(), CallState::connected);
            QCOMPARE(*alice.call()->safetyCode(), bob.call()->safetyCode().value());
            return;
        }
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(int(alice.call()->endReason().value()), callerReason);
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(int(bob.call()->endReason().value()), firstReason);
        QTRY_COMPARE(bob.log.entries().size(), size_t(1));
        // A second record would come late, for instance from a device that handles both the
        // decline and the caller's reaction to it; the pause gives it time to appear.
        QTest::qWait(20);
        QCOMPARE(bobsLaptop.log.entries().size(), size_t(1));
        QCOMPARE(alice.log.entries().size(), size_t(1));
    }

    // The caller gives up just as the callee answers: the answer finds the call over, the ring end
    // finds the callee still connecting; both end at once and log it unanswered.
    void cancelCrossesTheAnswer()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        ring(alice, bob);
        // Both steps start in the same turn of the event loop. Deliveries wait for the next turn,
        // so each side acts before it has heard from the other.
        run([&] { return bob.controller.accept(); });
        run([&] { return alice.controller.hangUp(); });
        QTRY_COMPARE(alice.state(), CallState::ended);
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::hangUp);
        QCOMPARE(bob.call()->endReason().value(), EndReason::hangUp);
        QTRY_COMPARE(bob.log.entries().size(), size_t(1));
        // Bob pressed answer, yet no conversation took place, so his record is the same as for a
        // call he never picked up.
        QCOMPARE(bob.loggedOutcome().value(), CallOutcome::missed);
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::cancelled);
        // Accepting had already made an engine, which has to be taken down although the call never
        // connected.
        QTRY_COMPARE(bob.engine().disposals, 1);
        // No code on Alice's side: the late answer was not used to set up a session in a call that
        // was over.
        QVERIFY(!alice.call()->safetyCode().has_value());
    }

    // A caller that predates refusals would read one as a broken answer: it is not sent one, and
    // rings on as it always did, while the callee's other devices still hear of the decline.
    void firstVersionCallerIsNotSentARefusal()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        bob.knows(alice);
        // Only Alice's identity is used here. The offer is made by hand and put straight into
        // Bob's signaling, so her controller takes no part.
        const auto [cipherText, epk] = firstVersionOffer(alice.identity, bob.identity, "old-call");
        bob.signaling.receive({alice.card().address, QStringLiteral("offer"), cipherText, epk});
        QTRY_COMPARE(bob.state(), CallState::ringing);
        run([&] { return bob.controller.decline(); });
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(bob.loggedOutcome().value(), CallOutcome::declined);
        // Counted by recipient in what Bob tried to send, so even an undeliverable refusal would
        // show up here.
        QCOMPARE(bob.signaling.sentTo(alice.card().address), 0);
        // One notice to his own address. It is recorded although no second device is attached to
        // receive it.
        QCOMPARE(bob.signaling.sentTo(bob.card().address), 1);
    }

    // Only the caller, or another device of the callee's own identity, ends a ringing call, and
    // each only with its own signature.
    void ringEndsFromOthersAreRefused()
    {
        FakeNetwork network;
        // Bob is the only party with a controller. Alice is a bare identity, which lets the test
        // write her envelopes itself and choose the sender each one claims.
        Party bob(network, 2, QStringLiteral("Борис"));
        const Identity alice = Identity::fromSeed(Bytes(32, 1));
        const QString aliceAddress = QString::fromStdString(alice.address());
        const QString mallory = QString::fromStdString(Identity::fromSeed(Bytes(32, 4)).address());
        // The returned object is kept because each ring end below is created from it and so
        // belongs to this very call.
        const OutgoingHandshake offer = Handshake::createOffer("c1", "A", alice, bob.identity.peerKeys(), "v=0", false);
        const QString epk = QString::fromStdString(offer.epk());
        bob.signaling.receive({aliceAddress, QStringLiteral("offer"), QString::fromStdString(offer.cipherText), epk});
        QTRY_COMPARE(bob.state(), CallState::ringing);

        // The signature is Alice's each time. The cases differ only in the stated sender and the
        // reason.
        const auto ringEnd = [&](const char* reason) {
            return QString::fromStdString(Handshake::createRingEnd(offer, alice, bob.identity.peerKeys(), reason));
        };
        // The caller's word relayed under a stranger's name; the caller's signature claiming to
        // be another device of Bob's: both change nothing.
        bob.signaling.receive({mallory, QStringLiteral("session"), ringEnd("hangUp"), epk});
        bob.signaling.receive({bob.card().address, QStringLiteral("session"), ringEnd("answered"), epk});
        // Nothing should happen, so there is no state to poll for; the wait gives a wrong reaction
        // time to show.
        QTest::qWait(30);
        QCOMPARE(bob.state(), CallState::ringing);
        // The caller's own, with the offer's epk: the call ends as missed.
        bob.signaling.receive({aliceAddress, QStringLiteral("session"), ringEnd("hangUp"), epk});
        // That this one still works also shows that the two refused packets left the ringing call
        // intact.
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(bob.call()->endReason().value(), EndReason::hangUp);
        QCOMPARE(bob.loggedOutcome().value(), CallOutcome::missed);
    }

    void busyReplyFromACalleeInAnotherCall()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис")),
            carol(network, 3, QStringLiteral("Вера"));
        alice.knows(bob);
        bob.knows(alice);
        carol.knows(bob);

        // Bob is ringing and has not answered, and that is enough to count as busy. Carol is not
        // in his contacts and gets the busy reply all the same.
        ring(alice, bob);
        run([&] { return carol.controller.placeCall(carol.contacts.byAddress(bob.card().address).value(), false); });
        QTRY_COMPARE(carol.state(), CallState::ended);
        QCOMPARE(carol.call()->endReason().value(), EndReason::busy);
        QCOMPARE(carol.loggedOutcome().value(), CallOutcome::busy);
        QCOMPARE(bob.state(), CallState::ringing);
        QCOMPARE(bob.call()->peerAddress(), alice.card().address);
        // The refused call leaves no record with Bob, and his ringing call has none until it ends.
        QVERIFY(bob.log.entries().empty());

        // placeCall while a call rings does nothing.
        const QString ringingId = alice.call()->callId();
        // Asks for video where the ringing call has none. An unchanged call id shows that the call
        // was neither replaced nor restarted.
        run([&] { return alice.controller.placeCall(bob.card(), true); });
        QCOMPARE(alice.call()->callId(), ringingId);
    }

    void undeliverableOfferEndsUnreachable_data()
    {
        QTest::addColumn<int>("delivery");
        // Both results mean that the offer did not get through, and the caller is told the same
        // thing.
        QTest::newRow("unreachable") << int(Delivery::unreachable);
        QTest::newRow("timeout") << int(Delivery::timeout);
    }

    void undeliverableOfferEndsUnreachable()
    {
        QFETCH(int, delivery);
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        // The forced result keeps the offer off the network, so Bob never rings although he is
        // attached.
        alice.signaling.forcedDelivery = Delivery(delivery);
        run([&] { return alice.controller.placeCall(bob.card(), false); });
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::unreachable);
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::unreachable);
        // The engine had to produce the offer before delivery could fail, so it must be taken down
        // here too.
        QCOMPARE(alice.engine().disposals, 1);
    }

    void failedSetUpEndsFailed()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        // Set before the call is placed, because the flag is copied into the engine when it is
        // made.
        alice.failNextStart = true;
        run([&] { return alice.controller.placeCall(bob.card(), true); });
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::failed);
        // An engine whose start threw is disposed like any other.
        QCOMPARE(alice.engine().disposals, 1);
        // The set-up failed before an offer existed, so the callee never hears of the attempt.
        QCOMPARE(alice.signaling.sent.size(), size_t(0));
    }

    // A contact whose stored key is damaged: the call fails at once and leaves the line free.
    void damagedContactKeyEndsTheCallFailed()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        // Only this copy is damaged. Alice's book keeps the good card, and Bob can call her
        // normally further down.
        Contact damaged = bob.card();
        damaged.boxAddress = QStringLiteral("not base64url!");
        run([&] { return alice.controller.placeCall(damaged, false); });
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::failed);
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::failed);
        QVERIFY(!alice.controller.busy());
        QCOMPARE(alice.signaling.sent.size(), size_t(0));

        // Neither busy for an incoming call nor deaf to the next call of her own.
        ring(bob, alice);
        // No end reason means that Bob's call is still alive. A line that Alice had left occupied
        // would have ended it as busy.
        QCOMPARE(bob.call()->endReason(), std::nullopt);
    }

    void strangersAndForgeries()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис")),
            mallory(network, 4, QStringLiteral("М"));
        alice.knows(bob);
        bob.knows(alice);
        mallory.knows(bob);

        // An offer relayed under another sender's name is dropped.
        run([&] { return mallory.controller.placeCall(bob.card(), false); });
        // Waiting for the envelope ensures that it is sealed before it is taken. The line after
        // copies it, so the copy stays valid if the list grows.
        QTRY_COMPARE(mallory.signaling.sent.size(), size_t(1));
        const SentEnvelope offer = mallory.signaling.sent[0];
        // Mallory's own packet with Alice's address as the sender. It must be dropped because the
        // sender does not match the identity inside the offer.
        bob.signaling.receive({alice.card().address, offer.kind, offer.cipherText, offer.epk});
        QTRY_COMPARE(bob.state(), CallState::ringing); // Mallory's own offer arrived too
        QCOMPARE(bob.call()->peerAddress(), mallory.card().address);
        QVERIFY(!bob.call()->peerKnown());
        // For someone who is not in the contacts the user sees a fingerprint of the address, not
        // the name the caller chose for itself.
        QCOMPARE(bob.call()->peerName(), Contact::fingerprintOf(mallory.card().address));
        run([&] { return bob.controller.decline(); });
        QTRY_COMPARE(bob.state(), CallState::ended);

        // Bob has not dismissed the call he declined. An ended call does not stand in the way of a
        // new one.
        connect(alice, bob);
        // A malformed offer from a stranger leaves the call running.
        bob.signaling.receive({mallory.card().address, QStringLiteral("offer"), QStringLiteral("AAAA"), QStringLiteral("AAAA")});
        // The call should stay as it is, so the wait only gives a wrong reaction time to show.
        QTest::qWait(20);
        QCOMPARE(bob.state(), CallState::connected);
        // A malformed packet from the peer ends it.
        bob.signaling.receive({alice.card().address, QStringLiteral("session"), QStringLiteral("AA"), std::nullopt});
        QTRY_COMPARE(bob.state(), CallState::ended);
        QCOMPARE(bob.call()->endReason().value(), EndReason::badSignature);
    }

    void recoveryKeepsTheDtlsPeer()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), fastTiming()), bob(network, 2, QStringLiteral("Борис"), fastTiming());
        alice.knows(bob);
        bob.knows(alice);
        connect(alice, bob);

        // Reported on Alice's side only. Bob's engine notices nothing, so he can learn of the
        // trouble only from her restart offer.
        alice.engine().report(PeerConnectionState::failed);
        QTRY_COMPARE(alice.state(), CallState::reconnecting);
        QTRY_COMPARE(bob.state(), CallState::reconnecting); // the reoffer reached Bob
        QTRY_COMPARE(bob.engine().restartAnswers, 1);        // and was answered as a restart
        // The first description is the answer to the call, the second the answer to the restart.
        // More are allowed, since retries may add some.
        QTRY_VERIFY(alice.engine().remoteDescriptions.size() >= 2); // the reanswer was applied
        // Both reports have to come within the 300 ms window, or recovery gives up.
        alice.engine().report(PeerConnectionState::connected);
        bob.engine().report(PeerConnectionState::connected);
        QTRY_COMPARE(alice.state(), CallState::connected);
        QTRY_COMPARE(bob.state(), CallState::connected);

        // A restart description from another DTLS endpoint ends the call.
        bob.engine().fingerprint = QStringLiteral("FF:FF");
        // Bob's restart answer now carries FF:FF, while the one Alice got when the call was set up
        // carried AA:55. The cryptographic peer must stay the same through a restart, so she ends
        // the call instead of reconnecting.
        alice.engine().report(PeerConnectionState::failed);
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::badSignature);
    }

    void recoveryGivesUpAfterTheWindow_data()
    {
        QTest::addColumn<bool>("offerHangs");
        QTest::addColumn<int>("leastOffers");
        // With 30 ms between attempts and 300 ms in all, at least two offers fit even on a slow
        // machine. In the other row the first offer never completes, so one is all that can be
        // expected.
        QTest::newRow("peer unreachable") << false << 2;
        // An engine whose restart offer never completes: the deadline holds all the same.
        QTest::newRow("restart offer never completes") << true << 1;
    }

    void recoveryGivesUpAfterTheWindow()
    {
        QFETCH(bool, offerHangs);
        QFETCH(int, leastOffers);
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), fastTiming()), bob(network, 2, QStringLiteral("Борис"), fastTiming());
        alice.knows(bob);
        bob.knows(alice);
        connect(alice, bob);
        network.detach(bob.card().address); // the path is gone for good
        alice.engine().restartOfferHangs = offerHangs;
        // Reported as disconnected and not as failed, so this run also goes through the grace
        // period, which fastTiming() sets to 20 ms.
        alice.engine().report(PeerConnectionState::disconnected);
        QTRY_COMPARE(alice.state(), CallState::reconnecting);
        // The window is 300 ms; the 3 seconds only leave room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(alice.state(), CallState::ended, 3000);
        QCOMPARE(alice.call()->endReason().value(), EndReason::failed);
        // The reason says failed but the record says answered, because the two did talk before the
        // path was lost.
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::answered);
        QVERIFY(alice.engine().restartOffers >= leastOffers);
        // In the hanging row the disposal also wakes the stuck restart offer, which then throws.
        // That late failure must not end the call a second time.
        QCOMPARE(alice.engine().disposals, 1);
    }

    void failureBeforeConnectedIsNotRecovered()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        ring(alice, bob);
        run([&] { return bob.controller.accept(); });
        // The failure has to arrive while the call is still connecting. Reported any earlier, it
        // would test the ringing state instead.
        QTRY_COMPARE(alice.state(), CallState::connecting);
        alice.engine().report(PeerConnectionState::failed);
        QTRY_COMPARE(alice.state(), CallState::ended);
        QCOMPARE(alice.call()->endReason().value(), EndReason::failed);
        // Recovery is for calls that were connected once. Before that there is nothing to restore,
        // and the record says failed, not answered.
        QCOMPARE(alice.engine().restartOffers, 0);
        QCOMPARE(alice.loggedOutcome().value(), CallOutcome::failed);
    }

    void connectionThatNeverComesUpEndsFailed_data()
    {
        QTest::addColumn<bool>("caller");
        QTest::newRow("caller, after the answer arrived") << true;
        QTest::newRow("callee, after the answer went out") << false;
    }

    void connectionThatNeverComesUpEndsFailed()
    {
        // Media that never comes up (a peer whose description we could not use, a path that
        // never opens) must not leave the call "connecting" for ever.
        QFETCH(bool, caller);
        CallTiming timing;
        // Both ends get the short window, so that either can be the one left waiting.
        timing.connectWindow = 200ms;
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), timing), bob(network, 2, QStringLiteral("Борис"), timing);
        alice.knows(bob);
        bob.knows(alice);
        ring(alice, bob);
        run([&] { return bob.controller.accept(); });
        // Alice reaches this state through Bob's answer, so by now both sides have an engine to
        // report on.
        QTRY_COMPARE(alice.state(), CallState::connecting);
        Party& waiting = caller ? alice : bob;
        Party& other = caller ? bob : alice;
        // The other side meets its own deadline, so the end seen below comes from the waiting
        // side's timer and not from a peer that gave up first.
        other.engine().report(PeerConnectionState::connected); // only one side sees it
        QTRY_COMPARE_WITH_TIMEOUT(waiting.state(), CallState::ended, 3000);
        QCOMPARE(waiting.call()->endReason().value(), EndReason::failed);
        QCOMPARE(waiting.loggedOutcome().value(), CallOutcome::failed);
        QCOMPARE(waiting.engine().disposals, 1);
    }

    void connectDeadlineSparesConnectedCalls()
    {
        CallTiming timing;
        // The waits below are 300 ms, three times this window. A deadline that was still running
        // would have fired.
        timing.connectWindow = 100ms;
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), timing), bob(network, 2, QStringLiteral("Борис"), timing);
        alice.knows(bob);
        bob.knows(alice);
        connect(alice, bob);
        QTest::qWait(300);
        QCOMPARE(alice.state(), CallState::connected);
        QCOMPARE(bob.state(), CallState::connected);
        // A call that rings is not limited either: the deadline starts with the answer.
        run([&] { return alice.controller.hangUp(); });
        QTRY_COMPARE(bob.state(), CallState::ended);
        alice.controller.dismissEndedCall();
        bob.controller.dismissEndedCall();
        ring(alice, bob);
        // The same wait on a call that nobody answers: it must go on ringing past the connect
        // window.
        QTest::qWait(300);
        QCOMPARE(alice.state(), CallState::ringing);
        QCOMPARE(bob.state(), CallState::ringing);
    }

    // A caller whose word that it gave up is lost: the callee stops ringing on its own, logs a
    // missed call and drops the late answer. An answer in time is not cut off by the ring window.
    void unansweredIncomingCallEndsMissed()
    {
        CallTiming timing;
        // Only Bob has the short window. Alice's own ring limit stays at the default and cannot be
        // what ends the call.
        timing.incomingRingWindow = 400ms;
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"), timing);
        alice.knows(bob);
        bob.knows(alice);

        ring(alice, bob);
        alice.signaling.forcedDelivery = Delivery::timeout; // her word that she gave up is lost
        run([&] { return alice.controller.hangUp(); });
        QTRY_COMPARE(alice.state(), CallState::ended);
        // Checked at once, before his window runs out: her hanging up did not reach him, so the
        // end that follows is his own doing.
        QCOMPARE(bob.state(), CallState::ringing);
        QTRY_COMPARE_WITH_TIMEOUT(bob.state(), CallState::ended, 3000);
        QCOMPARE(bob.call()->endReason().value(), EndReason::noAnswer);
        QCOMPARE(bob.loggedOutcome().value(), CallOutcome::missed);
        QVERIFY(bob.platform.sound.isEmpty());
        QCOMPARE(bob.signaling.sent.size(), size_t(1)); // "not answered", to a caller who has gone
        QCOMPARE(bob.log.entries().size(), size_t(1));
        QCOMPARE(alice.call()->endReason().value(), EndReason::hangUp);
        // Opens the network again for the second half, where the next offer has to arrive.
        alice.signaling.forcedDelivery.reset();
        run([&] { return bob.controller.accept(); });
        QTest::qWait(50);
        QCOMPARE(bob.state(), CallState::ended);
        // The late accept was dropped before it made an engine.
        QCOMPARE(bob.engines.size(), size_t(0));

        alice.controller.dismissEndedCall();
        bob.controller.dismissEndedCall();
        ring(alice, bob);
        run([&] { return bob.controller.accept(); });
        QTRY_COMPARE(bob.state(), CallState::connecting);
        // Longer than the 400 ms ring window, so a timer that the answer failed to stop would have
        // fired. The call stays connecting because no engine reports a connection.
        QTest::qWait(600);
        QCOMPARE(bob.state(), CallState::connecting);
        // Still the one record of the missed call; the running call has not added another.
        QCOMPARE(bob.log.entries().size(), size_t(1));
    }

    // Placing a call is not limited by the window for incoming ones.
    void ringWindowLeavesOutgoingCallsAlone()
    {
        CallTiming timing;
        // Set on Alice, who places the call. If the limit were applied to calls in either
        // direction, she would stop ringing within the 300 ms wait.
        timing.incomingRingWindow = 100ms;
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса"), timing), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        ring(alice, bob);
        QTest::qWait(300);
        QCOMPARE(alice.state(), CallState::ringing);
    }

    void endingTwiceDisposesOnce()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        connect(alice, bob);

        alice.signaling.holding = true; // Alice's "bye" hangs in the network
        // Her ending stops in the middle of this send, while Bob's own packet is free to arrive
        // and end the same call by another route.
        run([&] { return alice.controller.hangUp(); });
        run([&] { return bob.controller.hangUp(); });
        QTRY_COMPARE(alice.state(), CallState::ended); // Bob's "bye" ended it meanwhile
        // Lets the first ending go on. It finds the call already over and must not dispose of the
        // engine or write a record again.
        alice.signaling.release();
        QTRY_COMPARE(alice.engine().disposals, 1);
        // A second disposal would follow a little later than the first, so the count is read again
        // after a pause.
        QTest::qWait(20);
        QCOMPARE(alice.engine().disposals, 1);
        QCOMPARE(alice.log.entries().size(), 1);
    }

    void newerCallSurvivesTheOldReset()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис")),
            carol(network, 3, QStringLiteral("Вера"));
        alice.knows(bob);
        bob.knows(alice);
        carol.knows(bob);
        bob.knows(carol);
        connect(alice, bob);

        // Has to be set before Bob hangs up, because the fake looks at it when the ending reaches
        // stopKeepAlive.
        bob.platform.holdKeepAliveStop = true; // Bob's end waits after marking the call ended
        run([&] { return bob.controller.hangUp(); });
        QTRY_COMPARE(bob.state(), CallState::ended);
        // The new call takes the place of the ended one while the old ending is still waiting.
        run([&] { return carol.controller.placeCall(bob.card(), false); });
        QTRY_COMPARE(bob.state(), CallState::ringing);
        // The rest of the old ending runs now. It must clean up its own call only and leave the
        // ringing one and its state alone.
        bob.platform.release();
        QTest::qWait(20);
        QCOMPARE(bob.state(), CallState::ringing);
        QCOMPARE(bob.call()->peerAddress(), carol.card().address);
        // Ringing alone could hide half-cleared state; a safety code on Carol's side shows that
        // the new call can still be answered.
        run([&] { return bob.controller.accept(); });
        QTRY_VERIFY(carol.call()->safetyCode().has_value());
    }

    // The far end learns whether our picture comes: it shows who it talks to instead of the
    // last frame, and the picture again once the camera is back.
    void cameraStateReachesThePeer_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("turned off during the call") << QStringLiteral("during");
        QTest::newRow("turned off while it rang") << QStringLiteral("ringing");
        QTest::newRow("no camera on this machine") << QStringLiteral("none");
    }

    void cameraStateReachesThePeer()
    {
        QFETCH(QString, when);
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        // Decided before the call, since the engine copies the flag when it is made. The camera is
        // absent only in the last row.
        alice.hasCamera = when != QLatin1String("none");
        if (when == QLatin1String("during")) {
            connect(alice, bob, true);
            QVERIFY(bob.call()->peerCameraOn());
            // The session exists here, so Bob can be told at once. In the other rows the news has
            // to wait for his answer.
            run([&] { return alice.controller.toggleCamera(); });
        } else {
            ring(alice, bob, true);
            if (when == QLatin1String("ringing"))
                run([&] { return alice.controller.toggleCamera(); });
            QVERIFY(bob.call()->peerCameraOn()); // nothing can be told before the answer
            run([&] { return bob.controller.accept(); });
        }
        QTRY_VERIFY(!bob.call()->peerCameraOn());
        // Holds in all three rows: without a camera the call shows it as off although nobody
        // switched it off.
        QVERIFY(!alice.call()->cameraOn());
        QVERIFY(alice.call()->peerCameraOn()); // Bob's camera is on
        if (when == QLatin1String("none")) {
            // Without a camera the toggle must not claim a picture, neither on Alice's own screen
            // nor to Bob.
            run([&] { return alice.controller.toggleCamera(); }); // nothing to turn on
            QTest::qWait(20);
            QVERIFY(!alice.call()->cameraOn());
            QVERIFY(!bob.call()->peerCameraOn());
            return;
        }
        // The engine is checked apart from the call's own state, so a switch that changed only
        // what the screen shows would be caught.
        QVERIFY(!alice.engine().camera);
        run([&] { return alice.controller.toggleCamera(); });
        QTRY_VERIFY(bob.call()->peerCameraOn());
        QVERIFY(alice.engine().camera);
    }

    void controlsFollowTheCall()
    {
        FakeNetwork network;
        Party alice(network, 1, QStringLiteral("Алиса")), bob(network, 2, QStringLiteral("Борис"));
        alice.knows(bob);
        bob.knows(alice);
        connect(alice, bob, false);
        // A voice call starts with the loudspeaker and the camera off, unlike the video call in
        // the first test.
        QVERIFY(!alice.call()->speakerOn() && !alice.call()->cameraOn());
        run([&] { return alice.controller.toggleCamera(); }); // audio call: nothing
        QVERIFY(!alice.call()->cameraOn());
        run([&] { return alice.controller.toggleMicrophone(); });
        QTRY_VERIFY(!alice.engine().microphone);
        QVERIFY(!alice.call()->microphoneOn());
        run([&] { return alice.controller.toggleSpeaker(); });
        QTRY_VERIFY(alice.engine().speaker);
        run([&] { return alice.controller.confirmSafetyCode(); });
        // The confirmation is written to Alice's contact book, not only to the call, so it
        // outlasts the call. The entry is polled for because storing it may take a few turns of
        // the event loop.
        QTRY_COMPARE(alice.contacts.byAddress(bob.card().address)->verifiedVia.value_or(QString()), QStringLiteral("code"));
    }
};

// Runs without a display, but with the application object and event loop that the timers and
// queued deliveries need.
QTEST_GUILESS_MAIN(CallControllerTest)
#include "test_call_controller.moc"
