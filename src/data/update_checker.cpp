/*
 * Fetches a JSON version document over HTTPS and turns it into a verdict on the installed version.
 * check() does the work: it gets the text through _fetch, parses and compares it, and hands the
 * result to _publish(), which stores it and emits changed(). start() runs the first check, waits
 * for it only a limited time and then starts the timer, whose ticks go through checkNow(). A
 * failure while fetching or parsing ends as the verdict unknown instead of an exception.
 */
#include "data/update_checker.h"

#include "core/json.h"
#include "async/next_emission.h"
#include "data/signaling_client.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QUrlQuery>

#include <memory>

namespace tarvelo {

namespace {

// The first three numbers of a version; build metadata and non-digits are dropped.
std::array<long long, 3> versionParts(const QString& version)
{
    // Pieces the text lacks stay 0, so "1.2" compares equal to "1.2.0", and "v1.4.2+77" gives 1,
    // 4, 2.
    std::array<long long, 3> parts{0, 0, 0};
    const QStringList pieces = version.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'));
    for (int i = 0; i < 3 && i < pieces.size(); ++i) {
        QString digits;
        for (QChar c : pieces[i]) {
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                digits.append(c);
        }
        bool ok = false;
        // Eighteen digits fit into a long long whatever they are, so the conversion fails only for
        // a piece without digits, which counts as 0.
        const long long value = digits.left(18).toLongLong(&ok);
        parts[size_t(i)] = ok ? value : 0;
    }
    return parts;
}

// A missing key is allowed and gives nullopt; a value of another type, JSON null included, throws
// and makes check() discard the whole document.
std::optional<QString> optionalString(const Json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("version document: ") + key + " is not a string");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// The leftmost differing number decides, compared as a number: 1.10.0 against 1.9.5 gives 1,
// because 10 > 9, where a text comparison would order them the other way.
int compareVersions(const QString& a, const QString& b)
{
    const auto left = versionParts(a), right = versionParts(b);
    for (size_t i = 0; i < 3; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

QString updatePlatform()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

UpdateChecker::UpdateChecker(QString origin, QString installedVersion, Timing timing, Fetch fetch)
    : _origin(std::move(origin)),
      _installedVersion(installedVersion.isEmpty() ? QCoreApplication::applicationVersion() : std::move(installedVersion)),
      _timing(timing), _fetch(std::move(fetch))
{
    // A fetch passed in replaces the network access entirely; only without one does _httpGet()
    // run.
    if (!_fetch)
        _fetch = [this](QUrl url) { return _httpGet(std::move(url)); };
    // Only connected here: periodic checks begin when start() starts the timer.
    connect(&_timer, &QTimer::timeout, this, &UpdateChecker::checkNow);
}

QUrl UpdateChecker::versionUrl() const
{
    QUrl url(QStringLiteral("https://") + _origin + QStringLiteral("/version"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), updatePlatform());
    url.setQuery(query);
    return url;
}

void UpdateChecker::checkNow()
{
    // check() never fails; the task is left to finish and publish on its own.
    [](UpdateChecker* self) -> QCoro::Task<void> { co_await self->check(); }(this);
}

QCoro::Task<void> UpdateChecker::start()
{
    // The first check may outlast the wait: it goes on and publishes when it ends; only the
    // gate is released early.
    auto finished = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its values as parameters, since those are copied into
    // the coroutine frame, while captures would die with the temporary lambda. The flag is shared
    // because this coroutine may outlive start().
    [](UpdateChecker* self, std::shared_ptr<bool> done) -> QCoro::Task<void> {
        co_await self->check();
        *done = true;
        emit self->firstCheckFinished();
    }(this, finished);
    // A check that ended without suspending has already emitted its signal; waiting for it now
    // would hold the gate for the whole startWait.
    if (!*finished)
        co_await nextEmission(this, &UpdateChecker::firstCheckFinished, _timing.startWait);
    // True only when the wait ran out first. checkedOnce() then turns true while _info is still
    // empty, so verdict() reads unknown until the check publishes.
    if (!_checkedOnce) {
        _checkedOnce = true;
        emit changed();
    }
    // The interval, three hours by default, counts from this point, even if the first check is
    // still running.
    _timer.start(_timing.interval);
}

QCoro::Task<UpdateInfo> UpdateChecker::check()
{
    UpdateInfo info;
    info.installedVersion = _installedVersion;
    try {
        const QString body = co_await _fetch(versionUrl());
        const std::string text = body.toStdString();
        const Json document = Json::parse(text);
        if (!document.is_object())
            throw std::runtime_error("version document is not an object");
        const std::optional<QString> latest = optionalString(document, "latest");
        // Without a "blocking" key an outdated version is blocked; the document must say false to
        // let it go on.
        bool blocking = true;
        if (const auto it = document.find("blocking"); it != document.end()) {
            if (!it->is_boolean())
                throw std::runtime_error("version document: blocking is not a boolean");
            blocking = it->get<bool>();
        }
        if (latest && !latest->isEmpty()) {
            // Installed 1.4.0 with latest 1.5.0 gives blocked; with blocking false it gives
            // current, and latestVersion still tells the user interface about 1.5.0.
            info.verdict = compareVersions(_installedVersion, *latest) < 0 && blocking ? UpdateVerdict::blocked
                                                                                      : UpdateVerdict::current;
            info.latestVersion = latest;
            info.downloadUrl = optionalString(document, "url");
            if (auto notes = optionalString(document, "notes"))
                info.notes = notes->trimmed();
        } else {
            // With no latest version named there is nothing to compare against, so the installed
            // one counts as current.
            info.verdict = UpdateVerdict::current;
        }
    } catch (...) {
        // Rebuilt from scratch because the exception may come after fields were filled: a "url" of
        // the wrong type throws when the verdict is already set.
        info = UpdateInfo{UpdateVerdict::unknown, _installedVersion, std::nullopt, std::nullopt, std::nullopt};
    }
    _publish(info);
    co_return info;
}

// Both fields are set before the signal, so that slots reading the properties see the new state.
void UpdateChecker::_publish(UpdateInfo info)
{
    _info = std::move(info);
    _checkedOnce = true;
    emit changed();
}

QCoro::Task<QString> UpdateChecker::_httpGet(QUrl url)
{
    const auto tls = co_await SignalingClient::tlsConfigurationReady();
    // Declared before the reply and therefore destroyed after it, also when an exception leaves
    // this function.
    auto manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    // A redirect is not followed: its 3xx status reaches the check below and fails the fetch.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(manager->get(request));

    // Connecting may take 10 s, the response must begin within 15 s.
    QTimer connectTimer, responseTimer;
    connectTimer.setSingleShot(true);
    responseTimer.setSingleShot(true);
    QObject::connect(&connectTimer, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    QObject::connect(&responseTimer, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    // The connect limit covers the TLS handshake too, as `encrypted` comes only after it; the
    // arrival of the headers stops the other timer.
    QObject::connect(reply.get(), &QNetworkReply::encrypted, &connectTimer, &QTimer::stop);
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &responseTimer, &QTimer::stop);
    connectTimer.start(_timing.connectTimeout);
    responseTimer.start(_timing.responseTimeout);

    // Resumed from a fresh event, not from inside `finished`: an abort by a timer finishes the
    // reply at once, and ending this frame there would delete the timer and the reply in the
    // middle of their own signals.
    if (!reply->isFinished())
        co_await nextEmission(reply.get(), &QNetworkReply::finished);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means that no HTTP response came, as after an abort while connecting, so Qt's error
    // text is used. A 404 also sets error() but is reported by its number below.
    if (reply->error() != QNetworkReply::NoError && status == 0)
        throw std::runtime_error(reply->errorString().toStdString());
    if (status != 200)
        throw std::runtime_error("HTTP " + std::to_string(status));
    const QByteArray bytes = reply->readAll();
    // Stateless makes a character cut off at the end of the bytes an error, instead of keeping it
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so it must come before hasError() is
    // asked.
    const QString body = decoder(bytes);
    if (decoder.hasError())
        throw std::runtime_error("version document is not UTF-8");
    co_return body;
}

} // namespace tarvelo
