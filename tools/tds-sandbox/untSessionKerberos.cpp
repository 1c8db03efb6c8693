// Integrated (Windows) logins: the Kerberos exchange of LOGIN7 and SSPI
// packets, accepted with the keys of --kerberos-keytab.
#include "untKerberos.h"
#include "untServerState.h"
#include "untSession.h"
#include "untSessionInternal.h"

namespace tds {

namespace {

const char* const kUntrusted =
    "Login failed. The login is from an untrusted domain and cannot be used with Integrated authentication.";

}  // namespace

bool TSession::IntegratedLogin(const std::vector<uint8_t>& d, std::string& principal)
{
    const std::string who = "connection " + std::to_string(FSpid);
    const auto refuse = [&](const std::string& why) {
        LoginFailed(kUntrusted, 18452, 14);
        FState.Log(who + ": integrated login refused: " + why);
        return false;
    };
    const std::string& keytab = FState.Options().KerberosKeytab;
    if (keytab.empty())
        return refuse("the sandbox was started without --kerberos-keytab");

    // ibSSPI and cbSSPI, or cbSSPILong for a token of 64 KB or more.
    auto u16 = [&](size_t p) { return size_t(d[p]) | (size_t(d[p + 1]) << 8); };
    const size_t offset = u16(78);
    size_t length = u16(80);
    if (length == 0xFFFF && d.size() >= 94)
        length = size_t(d[90]) | (size_t(d[91]) << 8) | (size_t(d[92]) << 16) | (size_t(d[93]) << 24);
    if (length == 0 || offset + length > d.size())
        return refuse("LOGIN7 carries no security token");

    TKerberosAcceptor acceptor(keytab);
    std::vector<uint8_t> token(d.begin() + long(offset), d.begin() + long(offset + length));
    for (int round = 0; round < 8; ++round) {
        const TKerberosAcceptor::TStep step = acceptor.Step(token.data(), token.size());
        if (step.State == TKerberosAcceptor::TState::Failed)
            return refuse(step.Error);
        if (!step.Output.empty()) {
            // SSPI token: the server's answer (a mutual authentication's last
            // token goes out with the login acknowledgement).
            FWire.U8(0xED);
            FWire.U16(uint16_t(step.Output.size()));
            FWire.Bytes(step.Output.data(), step.Output.size());
        }
        if (step.State == TKerberosAcceptor::TState::Complete) {
            principal = step.Principal;
            FState.Verbose(who + ": integrated login of " + principal);
            return true;
        }
        FWire.EndReply();
        TTdsWire::TMessage next;
        if (!FWire.ReadMessage(next, detail::kMaxRequest, 60000))
            return false;
        if (next.Type != ptSspi)
            return refuse("expected an SSPI packet, got type " + std::to_string(next.Type));
        token = next.Data;
    }
    return refuse("the security exchange did not end");
}

}  // namespace tds
