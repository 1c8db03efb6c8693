#include "untKerberos.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

namespace tds {

namespace {

// GSSAPI's texts for a major and minor status, joined.
std::string StatusText(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    const auto append = [&text](OM_uint32 code, int type) {
        OM_uint32 context = 0, status = 0;
        do {
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&status, code, type, GSS_C_NO_OID, &context, &message) != GSS_S_COMPLETE)
                break;
            if (!text.empty()) text += ": ";
            text.append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&status, &message);
        } while (context != 0);
    };
    append(major, GSS_C_GSS_CODE);
    if (minor != 0) append(minor, GSS_C_MECH_CODE);
    return text;
}

}  // namespace

TKerberosAcceptor::TKerberosAcceptor(std::string keytab) : FKeytab(std::move(keytab)) {}

TKerberosAcceptor::~TKerberosAcceptor()
{
    OM_uint32 minor = 0;
    if (FContext) {
        gss_ctx_id_t context = static_cast<gss_ctx_id_t>(FContext);
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
    if (FCredential) {
        gss_cred_id_t credential = static_cast<gss_cred_id_t>(FCredential);
        gss_release_cred(&minor, &credential);
    }
}

TKerberosAcceptor::TStep TKerberosAcceptor::Step(const uint8_t* token, size_t length)
{
    TStep step;
    OM_uint32 minor = 0;
    if (!FCredential) {
        // Any service key of the keytab may accept: the ticket names the one.
        gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
        krb5_context kctx = nullptr;
        krb5_keytab keytab = nullptr;
        if (krb5_init_context(&kctx) != 0) {
            step.Error = "Kerberos is not usable on the server";
            return step;
        }
        if (krb5_kt_resolve(kctx, FKeytab.c_str(), &keytab) != 0) {
            krb5_free_context(kctx);
            step.Error = "the server's keytab " + FKeytab + " cannot be read";
            return step;
        }
        const OM_uint32 imported = gss_krb5_import_cred(&minor, nullptr, nullptr, keytab, &credential);
        krb5_kt_close(kctx, keytab);
        krb5_free_context(kctx);
        if (GSS_ERROR(imported)) {
            step.Error = StatusText(imported, minor);
            return step;
        }
        FCredential = credential;
    }

    gss_buffer_desc input{length, const_cast<uint8_t*>(token)};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    gss_ctx_id_t context = static_cast<gss_ctx_id_t>(FContext);
    const OM_uint32 major = gss_accept_sec_context(&minor, &context, static_cast<gss_cred_id_t>(FCredential), &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr, &output, nullptr,
                                                   nullptr, nullptr);
    FContext = context;
    if (output.length > 0) {
        const auto* bytes = static_cast<const uint8_t*>(output.value);
        step.Output.assign(bytes, bytes + output.length);
    }
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) {
        step.Error = StatusText(major, minor);
        if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
        return step;
    }
    if (major & GSS_S_CONTINUE_NEEDED) {
        step.State = TState::Continue;
        if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
        return step;
    }
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (gss_display_name(&ignored, client, &name, nullptr) == GSS_S_COMPLETE) {
        step.Principal.assign(static_cast<const char*>(name.value), name.length);
        gss_release_buffer(&ignored, &name);
    }
    gss_release_name(&ignored, &client);
    step.State = step.Principal.empty() ? TState::Failed : TState::Complete;
    if (step.Principal.empty()) step.Error = "the client's name cannot be read";
    return step;
}

}  // namespace tds
