// Connection security on the way to the driver: what FreeTDS needs before a
// connection that checks the server's certificate, and the cause of a
// refused encrypted connection.
#include "untConnSecurity.h"

#include "untFreeTdsConf.h"
#include "untOdbcConnection.h"
#include "untTlsProbe.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <netdb.h>
#include <sys/socket.h>

namespace {

// Whether two host names reach a common address.
bool SameHost(const QString& a, const QString& b)
{
    // Names equal apart from letter case match without any name lookup.
    if (a.compare(b, Qt::CaseInsensitive) == 0)
        return true;
    const auto addresses = [](const QString& host) {
        QSet<QString> out;
        addrinfo hints{};
        // SOCK_STREAM keeps the lookup to one entry per address instead of one for each socket
        // type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // A name that does not resolve gives an empty set, and an empty set intersects nothing, so
        // an unresolvable name never counts as the same host.
        if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0)
            return out;
        for (addrinfo* p = list; p; p = p->ai_next) {
            char text[NI_MAXHOST] = {};
            // NI_NUMERICHOST turns each address into numeric text, so the two sets are compared by
            // address rather than by name.
            if (getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                out.insert(QString::fromLatin1(text));
        }
        freeaddrinfo(list);
        return out;
    };
    return addresses(a).intersects(addresses(b));
}

} // namespace

namespace {

QMutex AnchorMutex;
// Keys are built by AnchorKey and values are the narrowed files that NarrowedCaFile returns; the
// map is read and written only under AnchorMutex.
QHash<QString, QString> AnchorFiles;  // instance, name and CA file -> the CA its chain leads to

QString AnchorKey(const TDBConnectionData& data, const QString& caFile)
{
    // The newlines separate the parts, so the prefix that ForgetNarrowedCaFile builds with an
    // empty CA file matches only this instance and certificate name, and never an instance whose
    // name merely begins the same way.
    return data.InstanceName + QLatin1Char('\n') + data.Security.HostNameInCertificate.trimmed() + QLatin1Char('\n')
           + caFile;
}

} // namespace

QString NarrowedCaFile(const TDBConnectionData& data, const QString& caFile)
{
    const QString key = AnchorKey(data, caFile);
    {
        QMutexLocker lock(&AnchorMutex);
        if (const auto it = AnchorFiles.constFind(key); it != AnchorFiles.cend())
            return *it;
    }
    const TServerAddress address = ParseServerName(data.InstanceName);
    if (address.Port == 0 && !address.Instance.isEmpty())
        return caFile;  // the port comes from the server's browser
    const QString certificateName = data.Security.HostNameInCertificate.trimmed();
    QByteArray anchor;
    // The probe connects to, and checks, the certificate name when one is set, otherwise the host,
    // on port 1433 when none is given, with checking on. It collects the CA that the chain leads
    // to in anchor.
    const TTlsProbeResult probe =
        ProbeServerTls(certificateName.isEmpty() ? address.Host : certificateName,
                       address.Port > 0 ? address.Port : 1433, certificateName.isEmpty() ? address.Host : certificateName,
                       caFile, true, 15, &anchor);
    // Only an accepted chain with a found anchor is cached; any other outcome returns the full
    // file uncached, so the next connection probes again.
    if (probe.Kind != TTlsProbeResult::Accepted || anchor.isEmpty())
        return caFile;
    QString narrowed;
    try {
        narrowed = FreeTdsAnchorFile(anchor);
    } catch (const EDBError&) {
        return caFile;
    }
    QMutexLocker lock(&AnchorMutex);
    AnchorFiles.insert(key, narrowed);
    return narrowed;
}

void ForgetNarrowedCaFile(const TDBConnectionData& data)
{
    QMutexLocker lock(&AnchorMutex);
    const QString prefix = AnchorKey(data, QString());
    for (auto it = AnchorFiles.begin(); it != AnchorFiles.end();)
        it = it.key().startsWith(prefix) ? AnchorFiles.erase(it) : std::next(it);
}

QString PrepareFreeTds(const QString& driver, const TDBConnectionData& data)
{
    if (!IsFreeTdsDriver(driver))
        return {};
    // Strict is refused before the certificate is considered, so even an instance set to trust any
    // certificate gets this error with a FreeTDS that lacks Strict.
    if (data.Security.Encryption == TEncryption::Strict && !FreeTdsSpeaksStrict(driver))
        throw EDBError(QStringLiteral("%1 is set to Encryption Strict (TDS 8), which the installed FreeTDS (before "
                                      "1.4) cannot speak; the login was not sent. FreeTDS 1.4 or later, or "
                                      "Microsoft's ODBC Driver 18 for SQL Server, can. Install one of them, or set "
                                      "Encryption to Mandatory for this instance.")
                           .arg(data.InstanceName));
    if (!ChecksCertificate(data.Security))
        return {};
    // FreeTDS checks the certificate against the name it connects to; another
    // name is only honoured when it leads to the same server.
    const QString certificateName = data.Security.HostNameInCertificate.trimmed();
    const QString host = ParseServerName(data.InstanceName).Host;
    // Names that resolve to no common address are refused here, before any login is sent.
    if (!certificateName.isEmpty() && !SameHost(certificateName, host))
        throw EDBError(QStringLiteral("The FreeTDS driver checks the certificate of %1 against the name it connects "
                                      "to, and \"%2\" does not lead to %3; the login was not sent. Microsoft's ODBC "
                                      "Driver 18 for SQL Server or FreeTDS 1.5 can check another name; or type the "
                                      "server name as the certificate has it.")
                           .arg(data.InstanceName, certificateName, host));
    const QString body = FreeTdsSectionBody(data, NarrowedCaFile(data, FreeTdsCaFile(data.ExtraCAFile)));
    // The section name is computed from the body, and EnsureFreeTdsSection writes that section.
    const QString name = FreeTdsSectionName(body);
    EnsureFreeTdsSection(name, body);
    return name;
}

std::optional<EDBError> EncryptionRefusal(const TDBConnectionData& data, const QList<TDBMessage>& messages,
                                          int loginTimeout)
{
    if (data.Security.Encryption == TEncryption::Optional)
        return std::nullopt;
    for (const TDBMessage& m : messages)
        if (m.IsError && (m.SQLState == QLatin1String("HYT00") || (m.NativeError > 0 && m.NativeError < 20000)))
            return std::nullopt;  // the server answered, or did not answer at all
    const TServerAddress address = ParseServerName(data.InstanceName);
    if (address.Port == 0 && !address.Instance.isEmpty())
        return std::nullopt;  // the port comes from the server's browser
    const QString certificateName = data.Security.HostNameInCertificate.trimmed();
    const bool verify = ChecksCertificate(data.Security);
    QString caFile;
    try {
        caFile = verify ? FreeTdsCaFile(data.ExtraCAFile) : QString();
    } catch (const EDBError&) {
        return std::nullopt;
    }
    // Unlike NarrowedCaFile, this probe always connects to the host from the instance name. The
    // wait is a login timeout of 0 or less is taken as 15 seconds, and anything larger is capped
    // at 15, so 5 gives 5 and 30 gives 15.
    const TTlsProbeResult probe = ProbeServerTls(address.Host, address.Port > 0 ? address.Port : 1433,
                                                 certificateName.isEmpty() ? address.Host : certificateName, caFile,
                                                 verify, qBound(1, loginTimeout > 0 ? loginTimeout : 15, 15));
    if (probe.Kind == TTlsProbeResult::NoEncryption)
        return EDBError(QStringLiteral("%1 does not offer encryption; the login was not sent. Set Encryption to "
                                       "Optional for this instance to connect without it.")
                            .arg(data.InstanceName),
                        QStringLiteral("08001"));
    if (probe.Kind == TTlsProbeResult::CertificateRefused) {
        QString reason = probe.Reason;
        // Trailing periods are dropped, so the probe's reason does not put a second period before
        // the sentence that follows it in the message.
        while (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        return EDBError(QStringLiteral("The certificate of %1 is not trusted: %2. Add its CA (Options, or "
                                       "--ca-file), or choose 'Trust server certificate' for this instance.")
                            .arg(data.InstanceName, reason),
                        QStringLiteral("08001"));
    }
    // An accepted probe, or any other result, names no cause here, and the caller keeps its own
    // error.
    return std::nullopt;
}

