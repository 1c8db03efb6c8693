// The stand-in that most tests start speaks no TLS, so connections to it
// are made with Encryption Optional; a Mandatory one is refused before its
// login, as it should be (tests of that start the stand-in with a
// certificate: TestCertificates.h).
#pragma once

#include "untCommon.h"

inline TConnectionSecurity ClearStandIn()
{
    return {TEncryption::Optional, false, {}};
}
