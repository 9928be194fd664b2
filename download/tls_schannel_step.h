// What the Schannel handshake does after each InitializeSecurityContext call, decided from the
// status alone, so that statuses the test platform never reports are still tested.
#pragma once

#include <windows.h>

enum class HandshakeStep {
    kReadMore,                  // the records so far hold no whole message: receive more
    kRepeatWithoutCertificate,  // the server asked for a client certificate: go on without one
    kSendAndContinue,           // send the token, if any, and go on
    kSendAndFinish,             // send the token, if any: the handshake is done
    kRefuse,                    // the handshake failed
};

// continuedWithoutCertificate: the handshake has already gone on once without a certificate, so
// a second request for one is a refusal rather than a loop.
HandshakeStep ChooseHandshakeStep(LONG status, bool continuedWithoutCertificate);
