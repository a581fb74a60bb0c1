// The router's exports for IEC code.
#include <string.h>

#include "CmpRouterInternal.h"

// Adapts IEC calls to the router's own functions: each export takes one struct with the inputs,
// writes its results back through it and ignores a null struct. The two address exports share
// AnswerAddress and differ only in the getter they pass.
void routergetinstancebyname(routergetinstancebyname_struct* p) {
  if (p == nullptr) return;
  const RTS_RESULT result = RouterGetInstanceByName(p->pszName, &p->RouterGetInstanceByName);
  if (p->pResult) *p->pResult = result;
}

void routergetname(routergetname_struct* p) {
  if (p == nullptr) return;
  p->RouterGetName = RouterGetName(p->hRouter, p->pszName, p->nMaxLen);
}

namespace {

// The IEC node address: cleared, then length and words copied.
void AnswerAddress(routergetaddress_struct* p, RTS_RESULT (*pfGet)(RTS_HANDLE, NODEADDRESS*)) {
  if (p->pAddr == nullptr) {
    p->Result = ERR_PARAMETER;
    return;
  }
  memset(p->pAddr, 0, sizeof(NODEADDRESS));
  NODEADDRESS address = {};
  p->Result = pfGet(p->hRouter, &address);
  // On failure the caller's address stays cleared, with length 0, because the copy is made only
  // after ERR_OK.
  if (p->Result != ERR_OK) return;
  p->pAddr->nLength = address.nLength;
  memcpy(p->pAddr->address, address.address, sizeof address.address);
}

}  // namespace

void routergethostaddress(routergetaddress_struct* p) {
  if (p) AnswerAddress(p, RouterGetOwnAddress);
}

void routergetparentaddress(routergetaddress_struct* p) {
  if (p) AnswerAddress(p, RouterGetParentAddress);
}
