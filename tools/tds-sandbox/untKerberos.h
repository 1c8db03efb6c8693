#pragma once
// TKerberosAcceptor: the server's side of an integrated (Windows) login, as
// SQL Server takes it outside a domain controller's own machine: the client's
// GSSAPI token arrives in LOGIN7's SSPI field, further tokens in SSPI
// packets, and the service's keys come from a keytab. One object per login
// attempt, used on the session's thread.

#include <cstdint>
#include <string>
#include <vector>

namespace tds {

class TKerberosAcceptor {
public:
    explicit TKerberosAcceptor(std::string keytab);
    ~TKerberosAcceptor();
    TKerberosAcceptor(const TKerberosAcceptor&) = delete;
    TKerberosAcceptor& operator=(const TKerberosAcceptor&) = delete;

    enum class TState { Continue, Complete, Failed };
    struct TStep {
        TState State = TState::Failed;
        std::vector<uint8_t> Output;  // token for the client; may be empty
        std::string Principal;        // the client's principal, once complete
        std::string Error;            // GSSAPI's reason, once failed
    };
    // Takes the client's next token.
    TStep Step(const uint8_t* token, size_t length);

private:
    std::string FKeytab;
    void* FCredential = nullptr;  // gss_cred_id_t
    void* FContext = nullptr;     // gss_ctx_id_t
};

}  // namespace tds
