#pragma once
// TLS for the sandbox, as SQL Server does it before TDS 8: the handshake
// travels inside PRELOGIN packets, then either the whole session or only the
// LOGIN7 packet is encrypted. OpenSSL works on memory buffers here; the
// connection's TTdsWire moves the bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tds {

// The server's certificate and key, loaded once at start. Throws
// std::runtime_error naming the file and OpenSSL's reason.
class TTlsContext {
public:
    TTlsContext(const std::string& certFile, const std::string& keyFile);
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;
    SSL_CTX* Handle() const { return FCtx; }

private:
    SSL_CTX* FCtx = nullptr;
};

// One connection's TLS session over memory buffers.
class TTlsChannel {
public:
    explicit TTlsChannel(const TTlsContext& context);
    ~TTlsChannel();
    TTlsChannel(const TTlsChannel&) = delete;
    TTlsChannel& operator=(const TTlsChannel&) = delete;

    // Bytes that came from the client.
    void Feed(const uint8_t* data, size_t n);
    // Takes the handshake one step on: true once it is complete. What the
    // server has to send back is appended to `out`. Throws std::runtime_error
    // with OpenSSL's reason when the handshake fails.
    bool Handshake(std::vector<uint8_t>& out);
    // Plain text of the records fed so far: > 0 bytes, 0 when a record is
    // incomplete (feed more), -1 when the client closed the session. Throws
    // std::runtime_error on a broken record.
    int Read(uint8_t* buffer, size_t capacity);
    // True when Read can give something without more input.
    bool HasBuffered() const;
    // Encrypts `data` and appends the records to `out`.
    void Write(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
    std::string Protocol() const;

private:
    void Drain(std::vector<uint8_t>& out);

    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;   // owned by FSsl
    BIO* FOut = nullptr;  // owned by FSsl
};

// OpenSSL's reason for the last failure, emptying its error queue.
std::string TlsErrorText();

}  // namespace tds
