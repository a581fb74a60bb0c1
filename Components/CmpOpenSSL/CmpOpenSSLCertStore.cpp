// The certificate store's part of the hook: the store's folders, lists and
// own handle come with the certificate store; until then it has no stage work.
#include "CmpOpenSSLInternal.h"

RTS_RESULT OpenSSLCertStoreHook(RTS_UI32) { return ERR_OK; }
