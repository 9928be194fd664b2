// The Schannel handshake's step for each status, including those Wine's Schannel never reports
// (it answers a server's request for a client certificate by itself).
#include <gtest/gtest.h>

#include "download/tls_schannel_step.h"

#define SECURITY_WIN32
#include <security.h>

TEST(SchannelHandshake, StepForEachStatus) {
    struct Case {
        LONG status;
        bool continuedWithoutCertificate;
        HandshakeStep step;
    };
    const Case cases[] = {
        {SEC_E_OK, false, HandshakeStep::kSendAndFinish},
        {SEC_I_CONTINUE_NEEDED, false, HandshakeStep::kSendAndContinue},
        {SEC_I_CONTINUE_NEEDED, true, HandshakeStep::kSendAndContinue},
        {SEC_E_INCOMPLETE_MESSAGE, false, HandshakeStep::kReadMore},
        {SEC_I_INCOMPLETE_CREDENTIALS, false, HandshakeStep::kRepeatWithoutCertificate},
        {SEC_I_INCOMPLETE_CREDENTIALS, true, HandshakeStep::kRefuse},
        {SEC_E_ILLEGAL_MESSAGE, false, HandshakeStep::kRefuse},
        {SEC_E_UNSUPPORTED_FUNCTION, false, HandshakeStep::kRefuse},
        {SEC_I_RENEGOTIATE, false, HandshakeStep::kRefuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseHandshakeStep(c.status, c.continuedWithoutCertificate), c.step)
            << std::hex << c.status << " " << c.continuedWithoutCertificate;
    }
}
