// The runtime services the XML parser front end calls, for its fuzz target,
// which runs the front end alone in memory: the heap is malloc with a count
// of live blocks, the pool a set of blocks, events go to one sink, the log
// counts parse errors, there are no files and no random source.
#pragma once

#include <stddef.h>

#include "CmpEventMgr.h"

struct FuzzXmlEvent {
  EVENTID eventId;
  void* pUserData;
  const char* pszName;          // start and end element
  const char** ppszAttributes;  // start element
  const char* pText;            // character data
  int iLength;
};

void FuzzXmlSetEventSink(void (*pfSink)(const FuzzXmlEvent& event));
size_t FuzzXmlLiveHeapBlocks();
size_t FuzzXmlUsedPoolBlocks();
size_t FuzzXmlParseErrors();
