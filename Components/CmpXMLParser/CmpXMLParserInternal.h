// The XML parser's stage work, called by its hook in
// CmpXMLParserComponent.cpp.
#pragma once

#include "CmpXMLParser.h"

// CH_INIT2: creates the three events.
RTS_RESULT XMLParserInit2(void);
// CH_EXIT2: frees every parser still in use, deletes the pool and the events.
RTS_RESULT XMLParserExit2(void);
