#include "untTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace tds {

std::string TlsErrorText()
{
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string("no reason given") : text;
}

TTlsContext::TTlsContext(const std::string& certFile, const std::string& keyFile)
{
    FCtx = SSL_CTX_new(TLS_server_method());
    if (!FCtx)
        throw std::runtime_error("cannot make a TLS context: " + TlsErrorText());
    // SQL Server carries TLS 1.2 inside PRELOGIN packets; 1.3 belongs to TDS 8.
    SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(FCtx, TLS1_2_VERSION);
    // No session tickets: after the handshake nothing may follow it unasked,
    // since a client that encrypts only its login reads the rest in clear.
    SSL_CTX_set_options(FCtx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(FCtx, certFile.c_str()) != 1) {
        const std::string why = TlsErrorText();
        SSL_CTX_free(FCtx);
        throw std::runtime_error("cannot read the certificate " + certFile + ": " + why);
    }
    if (SSL_CTX_use_PrivateKey_file(FCtx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(FCtx) != 1) {
        const std::string why = TlsErrorText();
        SSL_CTX_free(FCtx);
        throw std::runtime_error("cannot use the key " + keyFile + ": " + why);
    }
}

TTlsContext::~TTlsContext()
{
    SSL_CTX_free(FCtx);
}

TTlsChannel::TTlsChannel(const TTlsContext& context)
{
    FSsl = SSL_new(context.Handle());
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    if (!FSsl || !FIn || !FOut) {
        BIO_free(FIn);
        BIO_free(FOut);
        SSL_free(FSsl);
        throw std::runtime_error("cannot start a TLS session: " + TlsErrorText());
    }
    BIO_set_mem_eof_return(FIn, -1);  // an empty input means "more to come"
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_accept_state(FSsl);
}

TTlsChannel::~TTlsChannel()
{
    SSL_free(FSsl);  // frees both buffers
}

void TTlsChannel::Feed(const uint8_t* data, size_t n)
{
    while (n > 0) {
        const int written = BIO_write(FIn, data, int(n > 1 << 30 ? 1 << 30 : n));
        if (written <= 0)
            throw std::runtime_error("cannot buffer TLS input");
        data += written;
        n -= size_t(written);
    }
}

void TTlsChannel::Drain(std::vector<uint8_t>& out)
{
    while (const size_t pending = BIO_ctrl_pending(FOut)) {
        const size_t at = out.size();
        out.resize(at + pending);
        const int got = BIO_read(FOut, out.data() + at, int(pending));
        out.resize(at + size_t(got > 0 ? got : 0));
        if (got <= 0) break;
    }
}

bool TTlsChannel::Handshake(std::vector<uint8_t>& out)
{
    ERR_clear_error();
    const int rc = SSL_do_handshake(FSsl);
    Drain(out);
    if (rc == 1)
        return true;
    const int error = SSL_get_error(FSsl, rc);
    if (error == SSL_ERROR_WANT_READ)
        return false;
    throw std::runtime_error("TLS handshake failed: " + TlsErrorText());
}

int TTlsChannel::Read(uint8_t* buffer, size_t capacity)
{
    ERR_clear_error();
    const int rc = SSL_read(FSsl, buffer, int(capacity > 1 << 30 ? 1 << 30 : capacity));
    if (rc > 0)
        return rc;
    const int error = SSL_get_error(FSsl, rc);
    if (error == SSL_ERROR_WANT_READ)
        return 0;
    if (error == SSL_ERROR_ZERO_RETURN)
        return -1;
    throw std::runtime_error("TLS record refused: " + TlsErrorText());
}

bool TTlsChannel::HasBuffered() const
{
    return SSL_pending(FSsl) > 0 || BIO_ctrl_pending(FIn) > 0;
}

void TTlsChannel::Write(const uint8_t* data, size_t n, std::vector<uint8_t>& out)
{
    while (n > 0) {
        ERR_clear_error();
        const int chunk = int(n > 16384 ? 16384 : n);
        const int rc = SSL_write(FSsl, data, chunk);
        if (rc <= 0)
            throw std::runtime_error("TLS write failed: " + TlsErrorText());
        data += rc;
        n -= size_t(rc);
        Drain(out);
    }
    Drain(out);
}

std::string TTlsChannel::Protocol() const
{
    return SSL_get_version(FSsl);
}

}  // namespace tds
