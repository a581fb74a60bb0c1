// The certificate shell commands' part of the hook: the commands are
// registered once the certificate store exists; until then it has no stage
// work.
#include "CmpOpenSSLInternal.h"

RTS_RESULT OpenSSLShellHook(RTS_UI32) { return ERR_OK; }
