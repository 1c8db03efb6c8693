/*
 * Checks the Kerberos state a Windows login will need before the driver tries it. Each public call
 * makes its own TKrb5Session, which opens a context and the default credential cache and frees
 * them, with the client principal, in its destructor. CurrentKerberosIdentity reports the cache's
 * principal and whether any of its ticket-granting tickets is still valid. CheckKerberosLogin
 * turns a missing or expired ticket-granting ticket into an EDBError, builds the service principal
 * with SqlServerServicePrincipal and asks the KDC for that ticket. Common Kerberos failures become
 * messages naming the instance.
 */
#include "untKerberos.h"

#include "untDBAccess.h"
#include "untOdbcConnection.h"

#include <krb5.h>

#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>

namespace {

// Shared tail of the no-ticket and expired-ticket messages.
const char* const SignIn = "sign in with kinit (or your desktop login) and try again.";

// One Kerberos context and the default credential cache, freed together.
class TKrb5Session {
public:
    TKrb5Session()
    {
        // A failed init leaves FContext null and the cache untried; a failed cache lookup leaves
        // FCache null, so Client() then returns null.
        if (krb5_init_context(&FContext) != 0)
            FContext = nullptr;
        else if (krb5_cc_default(FContext, &FCache) != 0)
            FCache = nullptr;
    }
    ~TKrb5Session()
    {
        // The principal and cache are freed through the context, so the context goes last.
        if (FClient)
            krb5_free_principal(FContext, FClient);
        if (FCache)
            krb5_cc_close(FContext, FCache);
        if (FContext)
            krb5_free_context(FContext);
    }
    TKrb5Session(const TKrb5Session&) = delete;
    TKrb5Session& operator=(const TKrb5Session&) = delete;

    krb5_context Context() const { return FContext; }
    krb5_ccache Cache() const { return FCache; }
    // The cache's default principal; null when the cache holds none.
    krb5_principal Client()
    {
        // Fetched once and kept in FClient; the session owns it, so callers such as
        // CheckKerberosLogin must not free it.
        if (!FClient && FCache && krb5_cc_get_principal(FContext, FCache, &FClient) != 0)
            FClient = nullptr;
        return FClient;
    }
    QString Name(krb5_const_principal principal) const
    {
        char* text = nullptr;
        if (krb5_unparse_name(FContext, principal, &text) != 0)
            return {};
        const QString name = QString::fromUtf8(text);
        krb5_free_unparsed_name(FContext, text);
        return name;
    }
    QString ErrorText(krb5_error_code code) const
    {
        // The library's text is copied into a QString before it is freed.
        const char* text = krb5_get_error_message(FContext, code);
        const QString message = QString::fromUtf8(text);
        krb5_free_error_message(FContext, text);
        return message;
    }
    // False when no ticket-granting ticket of the client's realm is valid
    // now; found tells whether there is one at all.
    bool HasValidTgt(bool& found)
    {
        found = false;
        krb5_principal client = Client();
        if (!client)
            return false;
        krb5_cc_cursor cursor = nullptr;
        // If the cache cannot be walked, the result is false with found false, which
        // CheckKerberosLogin reports as no ticket.
        if (krb5_cc_start_seq_get(FContext, FCache, &cursor) != 0)
            return false;
        const krb5_timestamp now = krb5_timestamp(std::time(nullptr));
        bool valid = false;
        krb5_creds creds;
        while (krb5_cc_next_cred(FContext, FCache, &cursor, &creds) == 0) {
            const krb5_principal server = creds.server;
            // A ticket-granting ticket is one whose server principal has two components, the first
            // exactly "krbtgt", as in krbtgt/EXAMPLE.COM.
            const bool tgt = server && server->length == 2 && server->data[0].length == 6
                          && std::string_view(server->data[0].data, 6) == "krbtgt";
            if (tgt) {
                found = true;
                // Any one unexpired ticket makes the result true; with one expired and one current
                // ticket, found and valid are both true.
                if (creds.times.endtime > now)
                    valid = true;
            }
            // Each credential's contents are freed on every turn; the loop ends when next_cred
            // returns non-zero.
            krb5_free_cred_contents(FContext, &creds);
        }
        krb5_cc_end_seq_get(FContext, FCache, &cursor);
        return valid;
    }

private:
    krb5_context FContext = nullptr;
    krb5_ccache FCache = nullptr;
    krb5_principal FClient = nullptr;
};

// The host as the driver names it in the service principal: a name without
// a dot becomes the resolver's canonical name when that has one.
QString CanonicalHost(const QString& host)
{
    // A dotted name such as "sql1.example.com" is used as it stands.
    if (host.contains(QLatin1Char('.')))
        return host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // If the resolver fails, the short name is kept.
    if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found)
        return host;
    QString name = host;
    // The canonical name is taken only if it has a dot: "sql1" may become "sql1.corp.example.com",
    // but a dotless canonical name leaves "sql1".
    if (found->ai_canonname && std::strchr(found->ai_canonname, '.'))
        name = QString::fromUtf8(found->ai_canonname);
    freeaddrinfo(found);
    return name;
}

} // namespace

TKerberosIdentity CurrentKerberosIdentity()
{
    TKrb5Session session;
    TKerberosIdentity identity;
    // With no context or no principal, the result has an empty Principal and Expired false.
    if (!session.Context() || !session.Client())
        return identity;
    bool found = false;
    const bool valid = session.HasValidTgt(found);
    // A principal without any ticket-granting ticket also gives an empty identity.
    if (!found)
        return identity;
    identity.Principal = session.Name(session.Client());
    identity.Expired = !valid;
    return identity;
}

QString SqlServerServicePrincipal(const QString& instanceName)
{
    const TServerAddress address = ParseServerName(instanceName);
    int port = address.Port;
    // An explicit port is used as given; with no port and no instance name the port is 1433; a
    // named instance without a port gives an empty result.
    if (port == 0) {
        if (!address.Instance.isEmpty())
            return {};
        port = 1433;
    }
    return QStringLiteral("MSSQLSvc/%1:%2").arg(CanonicalHost(address.Host)).arg(port);
}

void CheckKerberosLogin(const QString& instanceName)
{
    TKrb5Session session;
    // Without a context nothing can be checked.
    if (!session.Context())
        throw EDBError(QStringLiteral("Kerberos is not usable on this computer, so Windows authentication to %1 "
                                      "cannot work: check the Kerberos configuration (/etc/krb5.conf or "
                                      "KRB5_CONFIG).")
                           .arg(instanceName));
    const QString noTicket =
        QStringLiteral("No Kerberos ticket for %1: %2").arg(instanceName, QLatin1String(SignIn));
    const QString expired =
        QStringLiteral("The Kerberos ticket for %1 has expired: %2").arg(instanceName, QLatin1String(SignIn));
    bool found = false;
    // found separates "expired" from "none at all".
    if (!session.HasValidTgt(found))
        throw EDBError(found ? expired : noTicket);

    const QString spn = SqlServerServicePrincipal(instanceName);
    if (spn.isEmpty())
        return;  // the port, and so the service principal, comes from the server's browser
    krb5_principal server = nullptr;
    // A name Kerberos cannot parse throws with the library's reason.
    if (krb5_error_code rc = krb5_parse_name(session.Context(), spn.toUtf8().constData(), &server); rc != 0)
        throw EDBError(QStringLiteral("Kerberos cannot name the service of %1 (%2): %3")
                           .arg(instanceName, spn, session.ErrorText(rc)));
    // With options 0, a service ticket already in the cache is used; otherwise the KDC is asked
    // and the new ticket is stored in the cache.
    krb5_creds wanted{};
    wanted.client = session.Client();
    wanted.server = server;
    krb5_creds* got = nullptr;
    const krb5_error_code rc = krb5_get_credentials(session.Context(), 0, session.Cache(), &wanted, &got);
    // The name is taken before server is freed, because the messages below need it.
    const QString serverName = session.Name(server);
    krb5_free_principal(session.Context(), server);
    if (rc == 0) {
        // Only the returned copy is freed; the ticket stays in the cache for the driver.
        krb5_free_creds(session.Context(), got);
        return;
    }
    switch (rc) {
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
        throw EDBError(QStringLiteral("The KDC does not know %1; ask the server's administrator to register it "
                                      "(setspn).")
                           .arg(spn));
    case KRB5KRB_AP_ERR_SKEW:
        throw EDBError(QStringLiteral("The clocks of this computer and of the Kerberos KDC differ by more than "
                                      "Kerberos allows, so no ticket for %1 can be had: correct this computer's "
                                      "time and try again.")
                           .arg(instanceName));
    case KRB5KRB_AP_ERR_TKT_EXPIRED:
        throw EDBError(expired);
    // Both codes mean no KDC could be reached for the realm.
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_UNKNOWN:
        throw EDBError(QStringLiteral("No Kerberos KDC answered for %1 (%2): %3")
                           .arg(instanceName, serverName, session.ErrorText(rc)));
    // Any other code gets the library's own text.
    default:
        throw EDBError(QStringLiteral("Kerberos could not get a ticket for %1 (%2): %3")
                           .arg(instanceName, serverName, session.ErrorText(rc)));
    }
}
