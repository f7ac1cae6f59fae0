// Frames from clients as the server reads them. Every reader sees every frame, whatever its
// type: each either throws FormatError or gives a request with the members the server relies on.
// An envelope the server accepts is relayed in a frame the recipient's client reads back whole.
#include "format_errors.h"
#include "wire/client_frames.h"
#include "wire/phone.h"
#include "wire/server_frames.h"

#include <set>

using namespace tarvelo;
using fuzz::allowingFormatError;
using fuzz::require;

namespace {

// The server's default limits.
constexpr size_t maxCipherBytes = 256 * 1024;
// The limits from here on are handed to the readers and then used to check their results, so both
// sides must use the same constant.
constexpr size_t maxWatch = 5000;
constexpr size_t lookupBatch = 500;
constexpr size_t maxVaultBytes = 1024 * 1024;

bool distinct(const std::vector<std::string>& items)
{
    // A set drops repeats, so the sizes differ when there are any: {"a", "a"} gives 1 against 2.
    return std::set<std::string>(items.begin(), items.end()).size() == items.size();
}

bool isAddress(const std::string& text)
{
    // Text that is not valid base64 is simply no address; an exception of another type escapes and
    // counts as a fault.
    try {
        return unb64(text).size() == 32;
    } catch (const FormatError&) {
        return false;
    }
}

void relayed(const wire::EnvelopeRequest& envelope)
{
    const auto frame = wire::relayedEnvelopeFrame("sender", envelope.kind, envelope.cipherText, envelope.epk);
    // Goes through the serialised text, as a real frame would, so that escaping and parsing are
    // tested too.
    const auto back = wire::readFrame(frame.dump());
    // Must come before back is dereferenced below.
    require(back.has_value());
    const auto read = wire::readEnvelopeFrame(*back);
    require(read && read->kind.toStdString() == envelope.kind && read->cipherText.toStdString() == envelope.cipherText);
    // The epk is compared only by presence; its form was checked by the caller before relaying.
    require(read->epk.has_value() == envelope.epk.has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const auto frame = wire::readFrame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!frame)
        return 0;
    (void)wire::typeOf(*frame);
    // A failed require aborts instead of throwing, so the wrapper cannot swallow a broken promise
    // as if it were a refusal.
    allowingFormatError([&] {
        const auto auth = wire::readAuth(*frame);
        require(auth.signKey.size() == 32 && auth.signature.size() == 64 && isAddress(auth.boxAddress));
        (void)wire::loginText("nonce", auth.timestampMs, "origin");
    });
    allowingFormatError([&] {
        const auto id = wire::readEnvelopeId(*frame);
        require(!id.empty() && id.size() <= 64);
        (void)wire::ackFrame(id, wire::delivery::rejected).dump();
    });
    allowingFormatError([&] {
        const auto envelope = wire::readEnvelope(*frame, maxCipherBytes);
        // The epk may be absent, but one that is present must be an address like the recipient.
        require(isAddress(envelope.to) && !envelope.kind.empty() && !envelope.cipherText.empty()
                && envelope.cipherText.size() <= maxCipherBytes && (!envelope.epk || isAddress(*envelope.epk)));
        relayed(envelope);
    });
    allowingFormatError([&] {
        const auto keys = wire::readWatch(*frame, maxWatch);
        // Repeated keys must be gone or refused by now, as the list goes into the presence frame
        // as it stands.
        require(keys.size() <= maxWatch && distinct(keys));
        for (const auto& key : keys)
            require(isAddress(key));
        (void)wire::presenceListFrame(keys).dump();
    });
    allowingFormatError([&] {
        const auto phones = wire::readLookup(*frame, lookupBatch);
        require(!phones.empty() && phones.size() <= lookupBatch && distinct(phones));
        // The reader does not promise valid numbers, so normalizePhone may turn one down; it just
        // must not throw anything but FormatError.
        for (const auto& phone : phones)
            (void)normalizePhone(QString::fromStdString(phone));
    });
    allowingFormatError([&] {
        const auto put = wire::readVaultPut(*frame, maxVaultBytes);
        // Zero is a legal expected version, while an empty blob is not a legal vault.
        require(put.expectedVersion >= 0 && !put.blob.empty() && put.blob.size() <= maxVaultBytes);
    });
    allowingFormatError([&] { (void)normalizePhone(QString::fromStdString(wire::readPhoneRequest(*frame))); });
    allowingFormatError([&] {
        const auto confirm = wire::readPhoneConfirm(*frame);
        (void)normalizePhone(QString::fromStdString(confirm.phone));
        (void)QString::fromStdString(confirm.code).trimmed();
    });
    allowingFormatError([&] { require(!wire::readPhoneLink(*frame).empty()); });
    allowingFormatError([&] {
        const auto token = wire::readPushToken(*frame);
        require(!token.platform.empty() && !token.token.empty());
    });
    return 0;
}
