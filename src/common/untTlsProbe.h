// Why an encrypted connection failed. The ODBC drivers report a refused
// certificate and a server without encryption alike ("connection failed"), so
// after such a failure this asks the server itself, the way the driver did:
// PRELOGIN, then the TLS handshake inside PRELOGIN packets (GnuTLS, the
// library the FreeTDS driver uses), and closes the connection at the end of
// the handshake. No login is ever sent.
#pragma once

#include <QString>

struct TTlsProbeResult {
    enum TKind {
        Unknown,          // no answer, or an answer the probe cannot read
        NoEncryption,     // PRELOGIN: the server does not encrypt
        CertificateRefused,
        Accepted,         // the handshake and the certificate are fine
    };
    TKind Kind = Unknown;
    QString Reason;  // the TLS library's words for a refused certificate
};

// host and port of the server; checkName: the name the certificate must
// bear (empty: not checked); caFile: "system" or a PEM bundle; verify false:
// only asks whether the server encrypts.
// anchorPem: when given and the certificate passes, the CA among caFile's
// that the server's chain leads to, in PEM form.
TTlsProbeResult ProbeServerTls(const QString& host, int port, const QString& checkName, const QString& caFile,
                               bool verify, int timeoutSeconds, QByteArray* anchorPem = nullptr);
