// TLS for host builds, with OpenSSL: the system's trust (its certificate file and folder, or
// the file named by SSL_CERT_FILE), TLS 1.2 at least, the host name checked by the library.
// The socket is non-blocking; every step that would block waits with the socket's own bounded,
// stop-aware wait (net.h).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "download/tls.h"

struct TlsSession {
    SSL* ssl = nullptr;
    NetSocket socket = kNoSocket;
    // After a fatal error OpenSSL must not be asked to shut the connection down.
    bool broken = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// The client context, made once by StartTlsLibrary and never freed: every session of the
// process is made from it, on any connection thread; OpenSSL makes that use thread-safe.
SSL_CTX* g_tlsContext = nullptr;
// The socket's reading and writing for OpenSSL: the library's own socket writes would raise
// SIGPIPE on a connection the server has reset. Made once with the context, never freed.
BIO_METHOD* g_socketMethod = nullptr;

int ReadFromSocket(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    const NetSocket socket = static_cast<TlsSession*>(BIO_get_data(bio))->socket;
    const ssize_t count = ::recv(socket, buffer, static_cast<size_t>(size), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(count);
}

int WriteToSocket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const NetSocket socket = static_cast<TlsSession*>(BIO_get_data(bio))->socket;
    const ssize_t count = ::send(socket, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(count);
}

long ControlSocket(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Writes go straight to the socket, so a flush has nothing to do; nothing else is offered.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int CreateSocketBio(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

bool MakeSocketMethod() {
    g_socketMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tilvoro socket");
    return g_socketMethod != nullptr && BIO_meth_set_read(g_socketMethod, ReadFromSocket) == 1 &&
           BIO_meth_set_write(g_socketMethod, WriteToSocket) == 1 &&
           BIO_meth_set_ctrl(g_socketMethod, ControlSocket) == 1 &&
           BIO_meth_set_create(g_socketMethod, CreateSocketBio) == 1;
}

bool MakeContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return false;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a send go on from where a full socket stopped it.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(context) != 1) {
        SSL_CTX_free(context);
        return false;
    }
    g_tlsContext = context;
    return true;
}

// The text for people of a refused certificate.
std::string DescribeVerifyResult(long result) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "certificate for another host";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "certificate expired";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "untrusted certificate";
        default:
            return X509_verify_cert_error_string(result);
    }
}

// The library's own text for the error at the end of this thread's queue.
std::string DescribeLibraryError() {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
    return text;
}

// A connection that ended without the server's close_notify, or with a transport error.
bool IsCutConnection(int error) {
    if (error == SSL_ERROR_SYSCALL) return true;
    return error == SSL_ERROR_SSL &&
           ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// After a call that did not complete: waits for what the library needs, or says why not.
// kDone means "call again".
NetResult WaitForLibrary(TlsSession* session, int error, int timeoutMs, const NetStop& stop) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return WaitForSocket(session->socket, error == SSL_ERROR_WANT_WRITE, timeoutMs, stop);
    }
    session->broken = true;
    return NetResult::kFailed;
}

}  // namespace

bool StartTlsLibrary() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = MakeSocketMethod() && MakeContext(); });
    return started;
}

NetResult StartTls(NetSocket socket, const char* hostName, int timeoutMs, const NetStop& stop,
                   TlsSession** session, std::string* error) {
    if (!StartTlsLibrary()) {
        *error = "TLS library unavailable";
        return NetResult::kFailed;
    }
    ERR_clear_error();
    auto* made = new TlsSession;
    made->socket = socket;
    made->ssl = SSL_new(g_tlsContext);
    BIO* bio = made->ssl == nullptr ? nullptr : BIO_new(g_socketMethod);
    if (bio == nullptr) {
        made->broken = true;
        EndTls(made);
        *error = DescribeLibraryError();
        return NetResult::kFailed;
    }
    // The session outlives its BIO, which SSL_free ends.
    BIO_set_data(bio, made);
    SSL_set_bio(made->ssl, bio, bio);
    SSL_set_connect_state(made->ssl);
    // An address written with an IP is checked as that IP and sends no server name; a name is
    // sent and checked as a name.
    const bool named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(made->ssl), hostName) != 1;
    if (named &&
        (SSL_set_tlsext_host_name(made->ssl, hostName) != 1 || SSL_set1_host(made->ssl, hostName) != 1)) {
        made->broken = true;
        EndTls(made);
        *error = DescribeLibraryError();
        return NetResult::kFailed;
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop.marked.load(std::memory_order_relaxed)) {
            made->broken = true;
            EndTls(made);
            return NetResult::kStopped;
        }
        ERR_clear_error();
        const int connected = SSL_connect(made->ssl);
        if (connected == 1) break;
        const int reason = SSL_get_error(made->ssl, connected);
        const long verified = SSL_get_verify_result(made->ssl);
        NetResult result = WaitForLibrary(made, reason, MillisecondsUntil(deadline), stop);
        if (result == NetResult::kDone) continue;
        if (verified != X509_V_OK) {
            *error = DescribeVerifyResult(verified);
        } else if (IsCutConnection(reason)) {
            *error = "connection cut during the TLS handshake";
            result = NetResult::kClosed;
        } else if (result == NetResult::kFailed) {
            *error = DescribeLibraryError();
        }
        made->broken = true;
        EndTls(made);
        return result;
    }
    *session = made;
    return NetResult::kDone;
}

NetResult SendTls(TlsSession* session, const char* data, size_t size, int timeoutMs, const NetStop& stop) {
    size_t sent = 0;
    while (sent < size) {
        if (stop.marked.load(std::memory_order_relaxed)) return NetResult::kStopped;
        ERR_clear_error();
        size_t written = 0;
        const int done = SSL_write_ex(session->ssl, data + sent, size - sent, &written);
        if (done == 1) {
            sent += written;
            continue;
        }
        const NetResult waited = WaitForLibrary(session, SSL_get_error(session->ssl, done), timeoutMs, stop);
        if (waited != NetResult::kDone) return waited;
    }
    return NetResult::kDone;
}

NetResult ReceiveTls(TlsSession* session, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                     size_t* received) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop.marked.load(std::memory_order_relaxed)) return NetResult::kStopped;
        // Try first: the library may hold decrypted bytes that no socket wait would show.
        ERR_clear_error();
        const int done = SSL_read_ex(session->ssl, buffer, capacity, received);
        if (done == 1) return NetResult::kDone;
        const int error = SSL_get_error(session->ssl, done);
        if (error == SSL_ERROR_ZERO_RETURN) return NetResult::kClosed;
        const int left = MillisecondsUntil(deadline);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && left <= 0) {
            return NetResult::kTimedOut;
        }
        const NetResult waited = WaitForLibrary(session, error, left, stop);
        if (waited != NetResult::kDone) return waited;
    }
}

void EndTls(TlsSession* session) {
    if (session == nullptr) return;
    if (session->ssl != nullptr) {
        // One try at close_notify: a socket that cannot take it at once is left as it is.
        if (!session->broken) {
            ERR_clear_error();
            (void)SSL_shutdown(session->ssl);
        }
        SSL_free(session->ssl);
    }
    ERR_clear_error();
    delete session;
}
