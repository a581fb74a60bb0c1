// Component frame of CmpXMLParser: export table, hook and entry routine.
#include "CMPComponent.h"
#include "CmpXMLParser.h"
#include "CmpXMLParserInternal.h"

// Publishes the three IEC functions and ties the component's events and leftover parsers to the
// runtime's stages: the entry routine hands CMPInitRecord the hook and the export function, which
// registers this table, closed by CMP_EXPORT_END.
static const CMP_EXPORT_ENTRY s_exports[] = {CMP_EXPORT(createxmlparser2, "createxmlparser2", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(freexmlparser, "freexmlparser", 0, CM_EXPORT_VERSION),
                                             CMP_EXPORT(parsexml2, "parsexml2", 0, CM_EXPORT_VERSION), CMP_EXPORT_END};
RTS_EXTERN_C RTS_RESULT CmpXMLParserExportFunctions(void) {
  return CMRegisterApi(s_exports, nullptr, 1, CMPID_CmpXMLParser);
}

// Stages other than these two need no work here and report ERR_OK.
RTS_EXTERN_C RTS_RESULT CmpXMLParserHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  switch (ulHook) {
    case CH_INIT2:
      return XMLParserInit2();
    case CH_EXIT2:
      return XMLParserExit2();
    default:
      return ERR_OK;
  }
}

RTS_EXTERN_C RTS_RESULT CmpXMLParserEntry(CMP_INIT_RECORD* pInitRecord) {
  return CMPInitRecord(pInitRecord, CMPID_CmpXMLParser, CmpXMLParserHook, CmpXMLParserExportFunctions);
}
