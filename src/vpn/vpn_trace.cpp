// Protocol tracing for option -x: handshake states and every record, on standard output.

#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <openssl/ssl.h>

namespace {

// Prints TLS and DTLS handshake progress and a hex dump of protocol messages through one shared
// OpenSSL BIO on standard output. The BIO is the on/off switch: vpn_trace_open creates it,
// vpn_trace_close frees it, and both trace functions return at once while it is null. Their
// parameters are those of OpenSSL's info and message callbacks, and they flush after each event
// they handle.
BIO* trace_out = nullptr;

// RecordHeader and InnerContent are not record types on the wire: OpenSSL uses these values to
// report a record's header bytes and the inner type byte of TLS 1.3.
const char* content_type_name(int type)
{
    switch (type) {
    case SSL3_RT_CHANGE_CIPHER_SPEC: return "ChangeCipherSpec";
    case SSL3_RT_ALERT: return "Alert";
    case SSL3_RT_HANDSHAKE: return "Handshake";
    case SSL3_RT_APPLICATION_DATA: return "ApplicationData";
    case SSL3_RT_HEADER: return "RecordHeader";
    case SSL3_RT_INNER_CONTENT_TYPE: return "InnerContent";
    default: return "UnknownContent";
    }
}

const char* handshake_name(unsigned type)
{
    switch (type) {
    case SSL3_MT_HELLO_REQUEST: return "HelloRequest";
    case SSL3_MT_CLIENT_HELLO: return "ClientHello";
    case SSL3_MT_SERVER_HELLO: return "ServerHello";
    case DTLS1_MT_HELLO_VERIFY_REQUEST: return "HelloVerifyRequest";
    case SSL3_MT_NEWSESSION_TICKET: return "NewSessionTicket";
    case SSL3_MT_CERTIFICATE: return "Certificate";
    case SSL3_MT_SERVER_KEY_EXCHANGE: return "ServerKeyExchange";
    case SSL3_MT_CERTIFICATE_REQUEST: return "CertificateRequest";
    case SSL3_MT_SERVER_DONE: return "ServerHelloDone";
    case SSL3_MT_CERTIFICATE_VERIFY: return "CertificateVerify";
    case SSL3_MT_CLIENT_KEY_EXCHANGE: return "ClientKeyExchange";
    case SSL3_MT_FINISHED: return "Finished";
    default: return "UnknownHandshake";
    }
}

const char* version_name(int version)
{
    switch (version) {
    case TLS1_2_VERSION: return "TLS 1.2";
    case DTLS1_2_VERSION: return "DTLS 1.2";
    default: return "???";
    }
}

} // namespace

void vpn_trace_open()
{
    // A repeated open keeps the existing BIO. BIO_NOCLOSE leaves stdout open when the BIO is
    // freed.
    if (!trace_out)
        trace_out = BIO_new_fp(stdout, BIO_NOCLOSE);
}

void vpn_trace_close()
{
    if (trace_out)
        BIO_free(trace_out);
    // Back to null, so that later callbacks print nothing instead of using a freed BIO, and
    // tracing can be opened again.
    trace_out = nullptr;
}

void vpn_trace_state(const SSL* ssl, int where, int ret)
{
    BIO* out = trace_out;
    if (!out)
        return;
    // `where` is a set of bits: one part tells the role, another the kind of event tested below.
    const char* role = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                 : "undefined";
    if (where & SSL_CB_LOOP) {
        BIO_printf(out, "%s:%s\n", role, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        BIO_printf(out, "SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                   SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        // A positive result means the call succeeded and prints nothing.
        if (ret == 0)
            BIO_printf(out, "%s:failed in %s\n", role, SSL_state_string_long(ssl));
        else if (ret < 0)
            BIO_printf(out, "%s:error in %s\n", role, SSL_state_string_long(ssl));
    }
    (void)BIO_flush(out);
}

void vpn_trace_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL*, void*)
{
    BIO* out = trace_out;
    if (!out)
        return;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    const char* detail = "";
    char alert[128] = "";
    // The first byte of a handshake message is its type, so an empty one must not be looked at.
    if (content_type == SSL3_RT_HANDSHAKE && len > 0) {
        detail = handshake_name(bytes[0]);
    } else if (content_type == SSL3_RT_ALERT && len == 2) {
        // Level in the high byte and description in the low one, as OpenSSL's alert functions
        // expect: bytes 2 and 40 give 552, a fatal handshake failure.
        int value = bytes[0] << 8 | bytes[1];
        BIO_snprintf(alert, sizeof alert, "%s %s", SSL_alert_type_string_long(value),
                     SSL_alert_desc_string_long(value));
        detail = alert;
    }
    // The length is in hexadecimal: 300 bytes show as 012c.
    BIO_printf(out, "%s %s, %s [length %04lx]%s%s\n", write_p ? ">>>" : "<<<", version_name(version),
               content_type_name(content_type), static_cast<unsigned long>(len), detail[0] ? ", " : "",
               detail);
    // Sixteen bytes a row, the last row shorter: 300 bytes take 18 full rows and one of 12.
    for (size_t i = 0; i < len; i += 16) {
        BIO_printf(out, "   ");
        for (size_t j = i; j < len && j < i + 16; j++)
            BIO_printf(out, " %02x", bytes[j]);
        BIO_printf(out, "\n");
    }
    (void)BIO_flush(out);
}
