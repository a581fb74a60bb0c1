// XML parser front end on expat: parsers that allocate through the runtime's
// heap and take their hash salt from the runtime's random source, optionally
// with a whole XML file loaded for them. Parse errors go to the log. For
// callers that install no element handlers of their own, expat's element and
// character-data callbacks become events of this component, so that IEC code
// can follow a document through event callbacks.
//
// Outside input stays harmless: expat's protection against entity expansion
// (billion laughs) stays on, and no external entity or external DTD subset is
// ever loaded, so a document cannot make the parser read other files.
#pragma once

#include "CM.h"

#define CMPID_CmpXMLParser 0x58u
#define XMLPARSER_COMPONENT_NAME "CmpXMLParser"

// Flags of a parser.
#define XMLPARSER_FLAG_OWN_ELEMENT_HANDLERS 0x1u
#define XMLPARSER_FLAG_OWN_CHARACTER_DATA_HANDLER 0x2u

// The largest buffer one parse call takes.
#define XMLPARSER_MAX_PARSE_LENGTH 0x7FFFFFFFu

// Room for a path from IEC code, terminator included.
#define XMLPARSER_IEC_PATH_SIZE 255u

// Handlers in expat's form; texts are UTF-8, the attribute list holds name
// and value pairs and ends with null, character data is not terminated.
typedef void (*PF_XMLPARSER_START_ELEMENT)(void* pUserData, const char* pszName, const char** ppszAttributes);
typedef void (*PF_XMLPARSER_END_ELEMENT)(void* pUserData, const char* pszName);
typedef void (*PF_XMLPARSER_CHARACTER_DATA)(void* pUserData, const char* pText, int iLength);

// Events (provider CMPID_CmpXMLParser), created at CH_INIT2 and deleted at
// CH_EXIT2, posted in the parsing task in document order while a parser
// without own element handlers parses.
#define EVT_XMLParserStartElement 0x10001u
#define EVT_XMLParserCharacterData 0x10002u
#define EVT_XMLParserEndElement 0x10003u
#define EVTPARAMID_XMLParserStartElement 1
#define EVTPARAMID_XMLParserCharacterData 2
#define EVTPARAMID_XMLParserEndElement 3
#define EVTVERSION_XMLParser 1

typedef struct {
  RTS_HANDLE hParser;
  RTS_UI32 ulReserved;  // 1
  void* pUserData;      // the parser's user data
  const char* pszName;
  const char** ppszAttributes;
} EVTPARAM_XMLParserStartElement;

typedef struct {
  RTS_HANDLE hParser;
  RTS_UI32 ulReserved;  // 1
  void* pUserData;
  const char* pText;  // not terminated
  RTS_I32 iLength;
} EVTPARAM_XMLParserCharacterData;

typedef struct {
  RTS_HANDLE hParser;
  RTS_UI32 ulReserved;  // 1
  void* pUserData;
  const char* pszName;
} EVTPARAM_XMLParserEndElement;

// Parameter records of the IEC exports: the arguments in order, the result
// in the last field.
typedef struct {
  const char* pszFilePath;
  const char* pszEncoding;
  RTS_RESULT* pResult;
  RTS_HANDLE Result;
} createxmlparser2_struct;

typedef struct {
  RTS_HANDLE hParser;
  RTS_RESULT Result;
} freexmlparser_struct;

typedef struct {
  RTS_HANDLE hParser;
  RTS_I32 bFinal;
  RTS_RESULT Result;
} parsexml2_struct;

#ifdef __cplusplus
extern "C" {
#endif

// A parser, with a file name the file's whole content loaded for
// XMLParserParseFile. An empty encoding name is none (expat follows the
// document). RTS_INVALID_HANDLE with ERR_NO_MEMORY without memory, ERR_FAILED
// when expat cannot create its parser, ERR_NO_OBJECT for a missing, empty or
// unreadable file, ERR_FAILED when the file yields fewer bytes than its size;
// nothing stays allocated then.
RTS_HANDLE XMLParserCreate3(const char* pszFileName, const char* pszEncoding, RTS_RESULT* pResult, void* pUserData);
RTS_HANDLE XMLParserCreate2(const char* pszFileName, const char* pszEncoding, RTS_RESULT* pResult);
RTS_HANDLE XMLParserCreate(const char* pszEncoding);

// Own handlers and user data, passed on to expat: ERR_OK; ERR_PARAMETER for a
// handle that is no parser of this component.
RTS_RESULT XMLParserSetElementHandler(RTS_HANDLE hParser, PF_XMLPARSER_START_ELEMENT pfStart,
                                      PF_XMLPARSER_END_ELEMENT pfEnd);
RTS_RESULT XMLParserSetCharacterDataHandler(RTS_HANDLE hParser, PF_XMLPARSER_CHARACTER_DATA pfHandler);
RTS_RESULT XMLParserSetUserData(RTS_HANDLE hParser, void* pUserData);

// Parses the buffer (bFinal 1: it ends the document). Without own element
// handlers the events are posted. ERR_OK; ERR_FAILED for a parse error,
// which is logged with the file name, expat's error code, line and column;
// ERR_PARAMETER for a handle that is no parser, a length above
// XMLPARSER_MAX_PARSE_LENGTH or a null buffer with a length; ERR_WRONG_STATE
// when called from the parser's own callback.
RTS_RESULT XMLParserParse(RTS_HANDLE hParser, const char* pBuffer, RTS_UI32 ulLength, RTS_I32 bFinal);
// XMLParserParse over the loaded file.
RTS_RESULT XMLParserParseFile(RTS_HANDLE hParser, RTS_I32 bFinal);
// Frees the parser with its file content: ERR_OK; ERR_PARAMETER for a handle
// that is no parser; ERR_WRONG_STATE while the parser is parsing (from its
// own callback).
RTS_RESULT XMLParserFree(RTS_HANDLE hParser);

// 1 after filling *pulSize bytes with random bytes of the crypto component;
// 0 for null arguments or when the generator fails.
RTS_UI32 XMLParserGetRandomNumber(void* pBuffer, RTS_UI32* pulSize);

// IEC exports, version CM_EXPORT_VERSION. createxmlparser2 translates the path
// as a file of IEC code and refuses a name IEC code may not use
// (ERR_OPERATION_DENIED); of the encoding names only "UTF-8", "UTF-16",
// "ISO-8859-1" and "US-ASCII" are passed on ("UTF-8" and "UTF-16" in lower
// case).
void createxmlparser2(createxmlparser2_struct* p);
void freexmlparser(freexmlparser_struct* p);
void parsexml2(parsexml2_struct* p);

RTS_RESULT CmpXMLParserEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
