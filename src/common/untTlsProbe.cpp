/*
 * Asks a server over TCP whether it encrypts, by sending a TDS PRELOGIN packet and reading the
 * ENCRYPTION option of its answer. When verify is set, a GnuTLS client handshake follows over the
 * same socket. TTransport stands between the library and TSocket: Push buffers outgoing records,
 * and Pull sends them as one packet before reading packets back. ProbeServerTls runs these steps
 * in order and maps how far they got to a TTlsProbeResult. TrustAnchor runs only after a
 * successful handshake.
 */
#include "untTlsProbe.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <QByteArray>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Every TDS packet starts with these 8 bytes: the type, a status whose bit 0 marks the message's
// last packet, a big-endian length that counts the header too, and a packet number at byte 6.
constexpr unsigned char PacketPrelogin = 0x12;
constexpr size_t Header = 8;

class TSocket {
public:
    ~TSocket()
    {
        if (FFd >= 0)
            ::close(FFd);
    }

    // Tries each address until one connects. The connect runs non-blocking so poll can bound it by
    // the time-out. Blocking mode then returns, and the same time-out is set on sends and
    // receives, so a silent server makes reads and writes fail rather than hang.
    bool Connect(const QString& host, int port, int timeoutSeconds)
    {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &list) != 0)
            return false;
        for (addrinfo* p = list; p && FFd < 0; p = p->ai_next) {
            const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
            if (fd < 0)
                continue;
            const int flags = fcntl(fd, F_GETFL, 0);
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            bool connected = ::connect(fd, p->ai_addr, p->ai_addrlen) == 0;
            if (!connected && errno == EINPROGRESS) {
                pollfd w{fd, POLLOUT, 0};
                int error = 0;
                socklen_t length = sizeof error;
                // Writable is not enough, because a refused connect also wakes poll, so SO_ERROR
                // must read 0.
                connected = ::poll(&w, 1, timeoutSeconds * 1000) == 1
                            && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            if (!connected) {
                ::close(fd);
                continue;
            }
            fcntl(fd, F_SETFL, flags);
            timeval tv{timeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            FFd = fd;
        }
        freeaddrinfo(list);
        return FFd >= 0;
    }

    bool SendAll(const QByteArray& data)
    {
        const char* p = data.constData();
        qsizetype left = data.size();
        while (left > 0) {
            const ssize_t sent = ::send(FFd, p, size_t(left), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            p += sent;
            left -= sent;
        }
        return true;
    }

    bool ReadExactly(char* to, size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(FFd, to, n, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            n -= size_t(got);
        }
        return true;
    }

    // One TDS packet's body; `last`: it ends its message.
    bool ReadPacket(QByteArray& body, bool& last)
    {
        char header[Header];
        if (!ReadExactly(header, Header))
            return false;
        // E.g. length bytes 0x00 0x2F give 47, which is a body of 39 bytes; a length under 8
        // cannot hold its own header and is refused.
        const size_t length = (size_t(uchar(header[2])) << 8) | uchar(header[3]);
        if (length < Header)
            return false;
        last = (uchar(header[1]) & 0x01) != 0;
        body.resize(qsizetype(length - Header));
        return ReadExactly(body.data(), length - Header);
    }

    bool SendPacket(unsigned char type, const QByteArray& body)
    {
        QByteArray packet;
        qsizetype at = 0;
        unsigned char id = 1;
        do {
            // Bodies are split into packets of at most 4088 body bytes: 5000 bytes go out as 4088
            // then 912, numbered 1 and 2, and only the second is marked last. An empty body still
            // yields one packet.
            const qsizetype part = qMin<qsizetype>(4096 - qsizetype(Header), body.size() - at);
            const bool last = at + part == body.size();
            const size_t length = size_t(part) + Header;
            const char header[Header] = {char(type), char(last ? 1 : 0), char(length >> 8), char(length & 0xFF),
                                         0, 0, char(id++), 0};
            packet.append(header, Header);
            packet.append(body.constData() + at, part);
            at += part;
        } while (at < body.size());
        return SendAll(packet);
    }

private:
    int FFd = -1;
};

// The TLS records travel inside PRELOGIN packets: what the library writes is
// gathered and sent as one message when it next wants to read.
struct TTransport {
    TSocket* Socket = nullptr;
    QByteArray Out;
    QByteArray In;
    qsizetype InAt = 0;
};

ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t length)
{
    auto* t = static_cast<TTransport*>(ptr);
    // Reports every byte as written, so GnuTLS never sees a short write; the bytes leave when Pull
    // next runs.
    t->Out.append(static_cast<const char*>(data), qsizetype(length));
    return ssize_t(length);
}

ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t length)
{
    auto* t = static_cast<TTransport*>(ptr);
    // Flushing before reading sends each flight of handshake records as one PRELOGIN message, just
    // when the library turns to wait for the answer.
    if (!t->Out.isEmpty()) {
        const bool sent = t->Socket->SendPacket(PacketPrelogin, t->Out);
        t->Out.clear();
        if (!sent)
            return -1;
    }
    // Refills In one packet at a time and skips empty packets; the last-packet flag is not needed
    // because GnuTLS asks for the bytes it wants.
    while (t->InAt >= t->In.size()) {
        bool last = false;
        t->InAt = 0;
        if (!t->Socket->ReadPacket(t->In, last))
            return 0;  // the server closed: the handshake fails
    }
    const size_t n = qMin(length, size_t(t->In.size() - t->InAt));
    std::memcpy(data, t->In.constData() + t->InAt, n);
    t->InAt += qsizetype(n);
    return ssize_t(n);
}

QByteArray PreloginRequest()
{
    // VERSION, ENCRYPTION (ON), INSTOPT (empty name), THREADID, MARS, end.
    const QByteArray values = QByteArray("\x00\x00\x00\x00\x00\x00", 6) + QByteArray("\x01", 1)
                              + QByteArray("\x00", 1) + QByteArray("\x00\x00\x00\x00", 4) + QByteArray("\x00", 1);
    const int lengths[] = {6, 1, 1, 4, 1};
    QByteArray body;
    // Offsets count from the start of the body. Five 5-byte entries plus the 0xFF end give 26, so
    // VERSION lies at 26, ENCRYPTION at 32, INSTOPT at 33, THREADID at 34 and MARS at 38.
    int offset = 5 * 5 + 1;
    for (int token = 0; token < 5; ++token) {
        body += char(token);
        body += char(offset >> 8);
        body += char(offset & 0xFF);
        body += char(0);
        body += char(lengths[token]);
        offset += lengths[token];
    }
    body += char(0xFF);
    return body + values;
}

// The ENCRYPTION option of a PRELOGIN answer, -1 when there is none.
int EncryptionOf(const QByteArray& d)
{
    qsizetype pos = 0;
    // Walks the 5-byte entries until 0xFF or the end of the data. Token 1 is ENCRYPTION, and its
    // first value byte is returned. An entry whose offset lies past the data is skipped.
    while (pos < d.size() && uchar(d[pos]) != 0xFF && pos + 5 <= d.size()) {
        const int offset = (uchar(d[pos + 1]) << 8) | uchar(d[pos + 2]);
        const int length = (uchar(d[pos + 3]) << 8) | uchar(d[pos + 4]);
        if (uchar(d[pos]) == 1 && length >= 1 && offset < d.size())
            return uchar(d[offset]);
        pos += 5;
    }
    return -1;
}

} // namespace

namespace {

// The CA of the trust list that issued the last certificate of the chain.
QByteArray TrustAnchor(gnutls_session_t session, gnutls_certificate_credentials_t credentials)
{
    QByteArray out;
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    gnutls_x509_trust_list_t list = nullptr;
    gnutls_certificate_get_trust_list(credentials, &list);
    // Returns empty when there is no peer chain or trust list, when the last certificate cannot be
    // parsed, or when no CA in the list issued it.
    if (!chain || count == 0 || !list)
        return out;
    gnutls_x509_crt_t last = nullptr;
    if (gnutls_x509_crt_init(&last) != 0)
        return out;
    gnutls_x509_crt_t issuer = nullptr;
    if (gnutls_x509_crt_import(last, &chain[count - 1], GNUTLS_X509_FMT_DER) == 0
        && gnutls_x509_trust_list_get_issuer(list, last, &issuer, GNUTLS_TL_GET_COPY) == 0 && issuer) {
        gnutls_datum_t pem{};
        if (gnutls_x509_crt_export2(issuer, GNUTLS_X509_FMT_PEM, &pem) == 0) {
            out = QByteArray(reinterpret_cast<const char*>(pem.data), int(pem.size));
            gnutls_free(pem.data);
        }
        gnutls_x509_crt_deinit(issuer);
    }
    gnutls_x509_crt_deinit(last);
    return out;
}

} // namespace

TTlsProbeResult ProbeServerTls(const QString& host, int port, const QString& checkName, const QString& caFile,
                               bool verify, int timeoutSeconds, QByteArray* anchorPem)
{
    TTlsProbeResult result;
    TSocket socket;
    // The time-out is raised to at least 1 second, since 0 would make poll return at once and
    // SO_RCVTIMEO wait forever. Any failure before the answer is read leaves Kind Unknown with no
    // Reason.
    if (port <= 0 || !socket.Connect(host, port, qMax(timeoutSeconds, 1)))
        return result;
    if (!socket.SendPacket(PacketPrelogin, PreloginRequest()))
        return result;
    QByteArray answer, part;
    for (bool last = false; !last;) {
        if (!socket.ReadPacket(part, last))
            return result;
        answer += part;
    }
    const int encryption = EncryptionOf(answer);
    // An ENCRYPTION value of 2 maps to NoEncryption. Any other value goes on, and a missing option
    // stays Unknown.
    if (encryption == 2) {
        result.Kind = TTlsProbeResult::NoEncryption;
        return result;
    }
    if (encryption < 0)
        return result;
    if (!verify) {
        result.Kind = TTlsProbeResult::Accepted;
        return result;
    }

    gnutls_global_init();
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    TTransport transport;
    transport.Socket = &socket;
    if (gnutls_certificate_allocate_credentials(&credentials) == 0) {
        // The literal "system" loads the platform's trust store, and anything else is read as a
        // PEM file. Both loaders return how many certificates they took, so 0 or an error code
        // means no CA is loaded and no handshake is tried.
        const int loaded = caFile == QLatin1String("system")
                               ? gnutls_certificate_set_x509_system_trust(credentials)
                               : gnutls_certificate_set_x509_trust_file(credentials, caFile.toLocal8Bit().constData(),
                                                                        GNUTLS_X509_FMT_PEM);
        const QByteArray name = checkName.toUtf8();
        if (loaded > 0 && gnutls_init(&session, GNUTLS_CLIENT) == 0) {
            gnutls_priority_set_direct(session, "NORMAL:%COMPAT:-VERS-SSL3.0:-VERS-TLS1.0", nullptr);
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
            // With a name, the handshake itself checks the chain and the host name and fails with
            // GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR; an empty name checks only the chain.
            gnutls_session_set_verify_cert(session, name.isEmpty() ? nullptr : name.constData(), 0);
            gnutls_transport_set_ptr(session, &transport);
            gnutls_transport_set_push_function(session, Push);
            gnutls_transport_set_pull_function(session, Pull);
            int rc;
            do
                rc = gnutls_handshake(session);
            while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
            if (rc == 0) {
                result.Kind = TTlsProbeResult::Accepted;
                if (anchorPem)
                    *anchorPem = TrustAnchor(session, credentials);
            } else if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                result.Kind = TTlsProbeResult::CertificateRefused;
                gnutls_datum_t text{};
                if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(session),
                                                                 GNUTLS_CRT_X509, &text, 0) == 0) {
                    result.Reason = QString::fromUtf8(reinterpret_cast<const char*>(text.data), int(text.size)).trimmed();
                    gnutls_free(text.data);
                }
            } else {
                // Any other failure, such as the server closing mid-handshake (Pull returning 0),
                // leaves Kind Unknown with the library's error text as Reason.
                result.Reason = QString::fromUtf8(gnutls_strerror(rc));
            }
            gnutls_deinit(session);
        } else if (loaded <= 0) {
            result.Reason = QStringLiteral("no CA could be loaded from %1").arg(caFile);
        }
        gnutls_certificate_free_credentials(credentials);
    }
    gnutls_global_deinit();
    return result;
}
