// TLS through SSPI's Schannel package. The certificate is checked here rather than by Schannel
// (manual validation), with the system's chain engine and its SSL policy for the host name, so that
// a failure can be told apart and said in words.
#include "download/tls.h"

#include <windows.h>
// The SSPI headers need windows.h first.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "download/tls_schannel_step.h"
#include "shell/certificate_handles.h"
#include "shell/scoped_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

// What every handshake step asks of Schannel: a stream with integrity and privacy, buffers it
// allocates, no client certificate, and no certificate check of its own (ours follows).
constexpr ULONG kContextRequests = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS |
                                   ISC_REQ_MANUAL_CRED_VALIDATION;

// The handshake's first receive buffer; it grows while a flight of handshake records does not fit,
// up to the largest a server may reasonably send (a long certificate chain).
constexpr size_t kFirstReceiveBuffer = 16 * 1024 + 512;
constexpr size_t kLargestReceiveBuffer = 256 * 1024;

// The content type of an alert record.
constexpr unsigned char kAlertRecord = 21;

struct CredentialsTraits {
    using Handle = CredHandle;
    static Handle None() {
        Handle none;
        SecInvalidateHandle(&none);
        return none;
    }
    static bool IsValid(Handle handle) { return SecIsValidHandle(&handle); }
    static void Close(Handle handle) { FreeCredentialsHandle(&handle); }
};
using CredentialsHandle = Scoped<CredentialsTraits>;

struct SecurityContextTraits {
    using Handle = CtxtHandle;
    static Handle None() { return CredentialsTraits::None(); }
    static bool IsValid(Handle handle) { return SecIsValidHandle(&handle); }
    static void Close(Handle handle) { DeleteSecurityContext(&handle); }
};
using SecurityContextHandle = Scoped<SecurityContextTraits>;

// A buffer Schannel allocated for us (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBufferTraits : NullableHandleTraits<void*> {
    static void Close(Handle handle) { FreeContextBuffer(handle); }
};
using ContextBuffer = Scoped<ContextBufferTraits>;

// The protocol versions this system's Schannel accepts among TLS 1.2 and 1.3. Written once inside
// StartTlsLibrary's call_once and only read after it, so every thread sees it complete.
DWORD g_tlsProtocols = 0;

SECURITY_STATUS AcquireCredentials(DWORD protocols, CredentialsHandle* out) {
    SCHANNEL_CRED settings = {};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = protocols;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    char package[] = UNISP_NAME_A;
    CredHandle credentials;
    TimeStamp expiry;
    const SECURITY_STATUS status = AcquireCredentialsHandleA(
        nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr, nullptr, &credentials, &expiry);
    if (status == SEC_E_OK) out->reset(credentials);
    return status;
}

std::string StatusText(const char* what, SECURITY_STATUS status) {
    char text[96];
    (void)std::snprintf(text, sizeof(text), "%s (0x%08lX)", what, static_cast<unsigned long>(status));
    return text;
}

std::string CertificateErrorText(DWORD error) {
    switch (error) {
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
            return "certificate for another host";
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return "certificate expired";
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING):
        // A signature that does not verify: no issuer vouches for the certificate.
        case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
            return "untrusted certificate";
        default:
            return StatusText("certificate refused", static_cast<SECURITY_STATUS>(error));
    }
}

std::string ChainErrorText(DWORD chainErrors) {
    if ((chainErrors & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                        CERT_TRUST_IS_NOT_SIGNATURE_VALID)) != 0)
        return "untrusted certificate";
    if ((chainErrors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return "certificate expired";
    return StatusText("certificate refused, chain status", static_cast<SECURITY_STATUS>(chainErrors));
}

std::wstring WidenHostName(const std::string& host) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, host.c_str(), -1, nullptr, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, host.c_str(), -1, wide.data(), size);
    wide.resize(static_cast<size_t>(size - 1));
    return wide;
}

const SecBuffer* FindBuffer(const SecBuffer* buffers, size_t count, ULONG type) {
    for (size_t i = 0; i < count; ++i) {
        if (buffers[i].BufferType == type) return &buffers[i];
    }
    return nullptr;
}

}  // namespace

HandshakeStep ChooseHandshakeStep(LONG status, bool continuedWithoutCertificate) {
    switch (status) {
        case SEC_E_OK:
            return HandshakeStep::kSendAndFinish;
        case SEC_I_CONTINUE_NEEDED:
            return HandshakeStep::kSendAndContinue;
        case SEC_E_INCOMPLETE_MESSAGE:
            return HandshakeStep::kReadMore;
        case SEC_I_INCOMPLETE_CREDENTIALS:
            // Credentials without a certificate (ISC_REQ_USE_SUPPLIED_CREDS) make the next call
            // answer the request with none, as browsers do.
            return continuedWithoutCertificate ? HandshakeStep::kRefuse
                                               : HandshakeStep::kRepeatWithoutCertificate;
        default:
            return HandshakeStep::kRefuse;
    }
}

// One connection's TLS state. A session belongs to the one thread that drives its connection.
struct TlsSession {
    NetSocket socket = kNoSocket;
    std::string hostName;
    CredentialsHandle credentials;
    SecurityContextHandle context;
    SecPkgContext_StreamSizes sizes = {};
    // Records received and not yet decrypted, from the front: incomingSize bytes.
    std::vector<char> incoming;
    size_t incomingSize = 0;
    // Plain data decrypted and not yet handed out: plain from plainStart on.
    std::string plain;
    size_t plainStart = 0;
    // One encrypted record on its way out.
    std::vector<char> outgoing;
    // The server's close_notify has arrived.
    bool closeNotified = false;
};

namespace {

// Makes room behind the records kept for more; false when that would outgrow any record or
// handshake flight a server may send.
bool MakeRoom(TlsSession* session) {
    if (session->incomingSize < session->incoming.size()) return true;
    if (session->incoming.size() >= kLargestReceiveBuffer) return false;
    session->incoming.resize(session->incoming.size() * 2);
    return true;
}

// Receives more of the server's records behind those kept; kClosed when the connection ended.
NetResult ReceiveRecords(TlsSession* session, Clock::time_point deadline, const NetStop& stop) {
    size_t received = 0;
    const NetResult result = ReceiveSome(session->socket, session->incoming.data() + session->incomingSize,
                                         session->incoming.size() - session->incomingSize,
                                         MillisecondsUntil(deadline), stop, &received);
    if (result == NetResult::kDone) session->incomingSize += received;
    return result;
}

// A connection that ends or breaks during the handshake is a cut one (kClosed), worth another
// try, unlike a refusal; waits that time out or are stopped say so.
NetResult CutDuringHandshake(NetResult result, std::string* error) {
    if (result != NetResult::kClosed && result != NetResult::kFailed) return result;
    *error = "the server ended the connection during the TLS handshake";
    return NetResult::kClosed;
}

// Keeps only the last extraSize bytes of the received records: those the last call left unread.
void KeepUnread(TlsSession* session, size_t extraSize) {
    extraSize = std::min(extraSize, session->incomingSize);
    std::memmove(session->incoming.data(), session->incoming.data() + session->incomingSize - extraSize,
                 extraSize);
    session->incomingSize = extraSize;
}

// Runs handshake steps until the context is complete: from the start without a context, or, on a
// renegotiation, from the records kept.
NetResult Handshake(TlsSession* session, Clock::time_point deadline, const NetStop& stop,
                    std::string* error) {
    bool started = session->context.valid();
    bool needRecords = started && session->incomingSize == 0;
    // A server may ask for a client certificate it does not insist on: the handshake goes on
    // without one, once.
    bool continuedWithoutCertificate = false;
    for (;;) {
        if (needRecords) {
            if (!MakeRoom(session)) {
                *error = "the server's TLS handshake is too large";
                return NetResult::kFailed;
            }
            const NetResult received = ReceiveRecords(session, deadline, stop);
            if (received != NetResult::kDone) return CutDuringHandshake(received, error);
        }
        SecBuffer input[2] = {
            {static_cast<ULONG>(session->incomingSize), SECBUFFER_TOKEN, session->incoming.data()},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc inputList = {SECBUFFER_VERSION, 2, input};
        SecBufferDesc outputList = {SECBUFFER_VERSION, 1, output};
        CredHandle credentials = session->credentials.get();
        CtxtHandle context = session->context.get();
        ULONG granted = 0;
        const SECURITY_STATUS status = InitializeSecurityContextA(
            &credentials, started ? &context : nullptr, session->hostName.data(), kContextRequests, 0, 0,
            started ? &inputList : nullptr, 0, &context, &outputList, &granted, nullptr);
        const ContextBuffer token(output[0].pvBuffer);
        if (!started && !FAILED(status)) {
            session->context.reset(context);
            started = true;
        }
        const HandshakeStep step = ChooseHandshakeStep(status, continuedWithoutCertificate);
        if (step == HandshakeStep::kReadMore) {
            needRecords = true;
            continue;
        }
        if (step == HandshakeStep::kRepeatWithoutCertificate) {
            // The same records go in again; Schannel has taken none of them.
            continuedWithoutCertificate = true;
            needRecords = false;
            continue;
        }
        if (step == HandshakeStep::kRefuse) {
            *error = StatusText("TLS handshake failed", status);
            return NetResult::kFailed;
        }
        if (token && output[0].cbBuffer > 0) {
            const NetResult sent = SendAll(session->socket, static_cast<const char*>(token.get()),
                                           output[0].cbBuffer, MillisecondsUntil(deadline), stop);
            if (sent != NetResult::kDone) return CutDuringHandshake(sent, error);
        }
        KeepUnread(session, input[1].BufferType == SECBUFFER_EXTRA ? input[1].cbBuffer : 0);
        if (step == HandshakeStep::kSendAndFinish) return NetResult::kDone;
        needRecords = session->incomingSize == 0;
    }
}

// The server's certificate must chain, for server authentication, to a root the system trusts and
// must name the host.
NetResult CheckCertificate(TlsSession* session, std::string* error) {
    CtxtHandle context = session->context.get();
    PCCERT_CONTEXT remote = nullptr;
    if (QueryContextAttributesA(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr) {
        *error = "the server sent no certificate";
        return NetResult::kFailed;
    }
    const CertificateHandle certificate(remote);

    char serverAuthentication[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuthentication};
    CERT_CHAIN_PARA chainRequest = {};
    chainRequest.cbSize = sizeof(chainRequest);
    chainRequest.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainRequest.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainRequest.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The server's own store holds the intermediate certificates it sent. The chain is built from
    // those and the system's stores alone: fetching an issuer from an address the certificate
    // names would be a network wait that neither the handshake's deadline nor a stop can cut.
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate.get()->hCertStore,
                                 &chainRequest, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &built)) {
        *error = StatusText("certificate chain not built", static_cast<SECURITY_STATUS>(GetLastError()));
        return NetResult::kFailed;
    }
    const CertificateChainHandle chain(built);

    std::wstring serverName = WidenHostName(session->hostName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslRequest = {};
    sslRequest.cbSize = sizeof(sslRequest);
    sslRequest.dwAuthType = AUTHTYPE_SERVER;
    sslRequest.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policyRequest = {};
    policyRequest.cbSize = sizeof(policyRequest);
    policyRequest.pvExtraPolicyPara = &sslRequest;
    CERT_CHAIN_POLICY_STATUS verdict = {};
    verdict.cbSize = sizeof(verdict);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyRequest, &verdict)) {
        *error = StatusText("certificate not checked", static_cast<SECURITY_STATUS>(GetLastError()));
        return NetResult::kFailed;
    }
    if (verdict.dwError != 0) {
        *error = CertificateErrorText(verdict.dwError);
        return NetResult::kFailed;
    }
    // Wine's SSL policy passes a chain that ends before reaching any root (an issuer nobody
    // has): every error of the chain itself counts too, bar revocation, which is not asked.
    const DWORD chainErrors =
        chain.get()->TrustStatus.dwErrorStatus &
        ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (chainErrors != 0) {
        *error = ChainErrorText(chainErrors);
        return NetResult::kFailed;
    }
    return NetResult::kDone;
}

// Sizes the record buffers for the negotiated stream.
bool PrepareRecords(TlsSession* session) {
    CtxtHandle context = session->context.get();
    if (QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, &session->sizes) != SEC_E_OK)
        return false;
    const size_t record = static_cast<size_t>(session->sizes.cbHeader) + session->sizes.cbMaximumMessage +
                          session->sizes.cbTrailer;
    if (session->incoming.size() < record) session->incoming.resize(record);
    session->outgoing.resize(record);
    return true;
}

// Hands out plain data kept from an earlier record; false when none is kept.
bool HandOutKept(TlsSession* session, char* buffer, size_t capacity, size_t* received) {
    const size_t kept = session->plain.size() - session->plainStart;
    if (kept == 0) return false;
    const size_t count = std::min(kept, capacity);
    std::memcpy(buffer, session->plain.data() + session->plainStart, count);
    session->plainStart += count;
    if (session->plainStart == session->plain.size()) {
        session->plain.clear();
        session->plainStart = 0;
    }
    *received = count;
    return true;
}

// Hands out what fits of a decrypted record and keeps the rest.
void HandOutDecrypted(TlsSession* session, const SecBuffer& data, char* buffer, size_t capacity,
                      size_t* received) {
    const char* plain = static_cast<const char*>(data.pvBuffer);
    const size_t count = std::min<size_t>(data.cbBuffer, capacity);
    std::memcpy(buffer, plain, count);
    session->plain.assign(plain + count, data.cbBuffer - count);
    session->plainStart = 0;
    *received = count;
}

void SendCloseNotify(TlsSession* session) {
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof(shutdown), SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlList = {SECBUFFER_VERSION, 1, &control};
    CtxtHandle context = session->context.get();
    if (ApplyControlToken(&context, &controlList) != SEC_E_OK) return;
    SecBuffer output = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outputList = {SECBUFFER_VERSION, 1, &output};
    CredHandle credentials = session->credentials.get();
    ULONG granted = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(&credentials, &context, session->hostName.data(), kContextRequests, 0, 0,
                                   nullptr, 0, &context, &outputList, &granted, nullptr);
    const ContextBuffer alert(output.pvBuffer);
    if (FAILED(status) || !alert || output.cbBuffer == 0) return;
    // No wait: the alert goes out now or not at all.
    const NetStop noStop;
    (void)SendAll(session->socket, static_cast<const char*>(alert.get()), output.cbBuffer, 0, noStop);
}

}  // namespace

bool StartTlsLibrary() {
    // TLS 1.3 where this system's Schannel takes it beside 1.2, else 1.2 alone.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const DWORD protocols : {static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT),
                                      static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT)}) {
            CredentialsHandle probe;
            if (AcquireCredentials(protocols, &probe) == SEC_E_OK) {
                g_tlsProtocols = protocols;
                return;
            }
        }
    });
    return g_tlsProtocols != 0;
}

NetResult StartTls(NetSocket socket, const char* hostName, int timeoutMs, const NetStop& stop,
                   TlsSession** session, std::string* error) {
    *session = nullptr;
    if (!StartTlsLibrary()) {
        *error = "TLS is not available on this system";
        return NetResult::kFailed;
    }
    auto started = std::make_unique<TlsSession>();
    started->socket = socket;
    started->hostName = hostName;
    const SECURITY_STATUS acquired = AcquireCredentials(g_tlsProtocols, &started->credentials);
    if (acquired != SEC_E_OK) {
        *error = StatusText("TLS credentials not available", acquired);
        return NetResult::kFailed;
    }
    started->incoming.resize(kFirstReceiveBuffer);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    NetResult result = Handshake(started.get(), deadline, stop, error);
    if (result == NetResult::kDone) result = CheckCertificate(started.get(), error);
    if (result != NetResult::kDone) return result;
    if (!PrepareRecords(started.get())) {
        *error = "TLS stream sizes not available";
        return NetResult::kFailed;
    }
    *session = started.release();
    return NetResult::kDone;
}

NetResult SendTls(TlsSession* session, const char* data, size_t size, int timeoutMs, const NetStop& stop) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const size_t header = session->sizes.cbHeader;
    while (size > 0) {
        const size_t chunk = std::min<size_t>(size, session->sizes.cbMaximumMessage);
        char* record = session->outgoing.data();
        std::memcpy(record + header, data, chunk);
        SecBuffer parts[4] = {
            {session->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<ULONG>(chunk), SECBUFFER_DATA, record + header},
            {session->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + header + chunk},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc partList = {SECBUFFER_VERSION, 4, parts};
        CtxtHandle context = session->context.get();
        if (EncryptMessage(&context, 0, &partList, 0) != SEC_E_OK) return NetResult::kFailed;
        const size_t recordSize =
            static_cast<size_t>(parts[0].cbBuffer) + parts[1].cbBuffer + parts[2].cbBuffer;
        const NetResult sent =
            SendAll(session->socket, record, recordSize, MillisecondsUntil(deadline), stop);
        if (sent != NetResult::kDone) return sent;
        data += chunk;
        size -= chunk;
    }
    return NetResult::kDone;
}

NetResult ReceiveTls(TlsSession* session, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                     size_t* received) {
    *received = 0;
    if (HandOutKept(session, buffer, capacity, received)) return NetResult::kDone;
    if (session->closeNotified) return NetResult::kClosed;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    // The time counts from the last plain data handed out: records that carry none (empty ones,
    // session tickets, new keys) do not hold the wait open.
    bool receivedRecords = false;
    for (;;) {
        if (session->incomingSize > 0) {
            SecBuffer parts[4] = {
                {static_cast<ULONG>(session->incomingSize), SECBUFFER_DATA, session->incoming.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc partList = {SECBUFFER_VERSION, 4, parts};
            CtxtHandle context = session->context.get();
            // The record's type is sent in the clear before TLS 1.3 (and is application data in
            // every TLS 1.3 record).
            const bool alert = static_cast<unsigned char>(session->incoming[0]) == kAlertRecord;
            const SECURITY_STATUS status = DecryptMessage(&context, &partList, 0, nullptr);
            if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE &&
                status != SEC_E_INCOMPLETE_MESSAGE) {
                return NetResult::kFailed;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                // The plain data lies inside the received records: take it before the unread
                // rest moves to the front.
                const SecBuffer* data = FindBuffer(parts, 4, SECBUFFER_DATA);
                if (data != nullptr && data->cbBuffer > 0)
                    HandOutDecrypted(session, *data, buffer, capacity, received);
                const SecBuffer* extra = FindBuffer(parts, 4, SECBUFFER_EXTRA);
                KeepUnread(session, extra != nullptr ? extra->cbBuffer : 0);
                // Wine reports the server's close_notify as an alert record without data rather
                // than as the context's end. An alert is authenticated like data, so only the
                // server can end the stream this way.
                if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && *received == 0)) {
                    session->closeNotified = true;
                    return *received > 0 ? NetResult::kDone : NetResult::kClosed;
                }
                if (status == SEC_I_RENEGOTIATE) {
                    // The server asks for new keys, or (TLS 1.3) sends a handshake message such
                    // as a session ticket: the records kept are the handshake's input.
                    std::string ignored;
                    NetResult renewed = Handshake(session, deadline, stop, &ignored);
                    if (renewed == NetResult::kDone) renewed = CheckCertificate(session, &ignored);
                    if (renewed != NetResult::kDone)
                        return renewed == NetResult::kClosed ? NetResult::kFailed : renewed;
                }
                if (*received > 0) return NetResult::kDone;
                continue;
            }
        }
        if (receivedRecords && Clock::now() >= deadline) return NetResult::kTimedOut;
        if (!MakeRoom(session)) return NetResult::kFailed;
        // An end without the server's close_notify is a cut connection.
        const NetResult more = ReceiveRecords(session, deadline, stop);
        receivedRecords = true;
        if (more == NetResult::kClosed) return NetResult::kFailed;
        if (more != NetResult::kDone) return more;
    }
}

void EndTls(TlsSession* session) {
    if (session == nullptr) return;
    const std::unique_ptr<TlsSession> owned(session);
    SendCloseNotify(session);
}
