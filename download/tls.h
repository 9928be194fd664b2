// TLS on one connected socket, as a client: the platform's own on Windows (Schannel through SSPI,
// trust from the system's certificate stores), OpenSSL elsewhere (trust from the system's
// certificate folder). Server name indication is sent, TLS 1.2 is the least version taken, and
// the server's certificate must chain to a trusted root and name the host; nothing weakens that.
// Waits are bounded like the socket's own (net.h) and cut short by the stop mark.
#pragma once

#include <cstddef>
#include <string>

#include "download/net.h"

struct TlsSession;

// Prepares the TLS library once per process; false when it cannot be used.
bool StartTlsLibrary();

// Runs the handshake on a connected socket for hostName (the name the address was written with).
// kDone with *session set; kFailed when the handshake or the certificate fails (*error then says
// why, for people: "certificate for another host", "certificate expired", "untrusted
// certificate", ...); kClosed when the server ends or resets the connection before the handshake
// is done (a cut connection, worth another try, unlike a refused certificate); kTimedOut,
// kStopped as the socket waits report them, timeoutMs bounding the whole handshake. The socket
// stays the caller's.
NetResult StartTls(NetSocket socket, const char* hostName, int timeoutMs, const NetStop& stop,
                   TlsSession** session, std::string* error);

// Encrypts and sends all of data.
NetResult SendTls(TlsSession* session, const char* data, size_t size, int timeoutMs, const NetStop& stop);

// Receives at least one byte and at most capacity bytes of plain data. kClosed only after the
// server's close_notify; a connection that ends without it is kFailed, a cut connection.
NetResult ReceiveTls(TlsSession* session, char* buffer, size_t capacity, int timeoutMs, const NetStop& stop,
                     size_t* received);

// Frees the session, sending close_notify first when that needs no wait. Null does nothing.
void EndTls(TlsSession* session);
