// Secure channel: the layer between the channel server and the service
// dispatcher. Every complete request of a server channel arrives here
// (ServerAppHandleRequest). A request behind the secure layer-7 header
// (protocol id SECCHAN_PROTOCOL_ID) carries TLS records for a TLS server
// connection of its channel; any other request goes to the dispatcher as it
// is, unless the security setting "SECURITY.CommunicationMode" demands
// encryption.
//
// Each channel that sends a secure request gets a session: a buffer-driven
// TLS server connection on the component's TLS context, whose ciphertext is
// read and written in place in the channel's buffers, and two plaintext
// blocks of the plaintext capacity. The context carries the certificate of
// the use case for online communication, self-signed when none is
// installed; its thumbprint is kept under "CertificateHash".
//
// The channel server is reached through the functions it offers by name
// (NetServerFinishRequest, NetServerGetChannelBuffers, NetServerGetMaxChannels,
// NetServerGetBufferSize, NetServerGetChannelInfo, NetServerGetChannelStatus),
// looked up at CH_INIT; a runtime without one answers ERR_NOT_IMPLEMENTED.
#pragma once

#include "CM.h"
#include "CmpChannelServer.h"
#include "CmpSrv.h"

#define CMPID_CmpSecureChannel 0x90u
#define SECCHAN_COMPONENT_NAME "CmpSecureChannel"

// The secure layer-7 header in front of the TLS records of a secure request
// and reply (24 bytes, little-endian).
#define SECCHAN_PROTOCOL_ID 0x7557u
#define SECCHAN_HEADER_SIZE 20u  // the header's size field: the bytes behind the first four
#define SECCHAN_HEADER_VERSION 1u
typedef struct {
  RTS_UI16 usProtocolId;  // SECCHAN_PROTOCOL_ID
  RTS_UI16 usHeaderSize;  // SECCHAN_HEADER_SIZE
  RTS_UI16 usReserved1;
  RTS_UI16 usReserved2;
  RTS_UI32 ulReserved3;
  RTS_UI32 ulDataSize;     // bytes of TLS data behind the header, not 0
  RTS_UI32 ulRecordCount;  // TLS records in them, not 0
  RTS_UI8 byVersion;       // SECCHAN_HEADER_VERSION
  RTS_UI8 byReserved4;
  RTS_UI16 usReserved5;
} SECURE_L7_HEADER;

// Results (and close reasons of the channel server).
#define ERR_SECCHAN_REFUSED 387u     // malformed secure header, or a plain request where it is not accepted
#define ERR_SECCHAN_NO_SESSION 396u  // a secure session cannot be set up

// Security settings of the component.
#define SECCHAN_SETTING_COMMUNICATION_MODE "SECURITY.CommunicationMode"
#define SECCHAN_SETTING_CREATE_SELF_SIGNED_CERT "SECURITY.CreateSelfSignedCert"
// Value ids of "SECURITY.CommunicationMode".
#define SECCHAN_MODE_ONLY_PLAIN 0u
#define SECCHAN_MODE_PLAIN_AND_ENCRYPTED 1u
#define SECCHAN_MODE_ONLY_ENCRYPTED 2u
// The communication mode as the device's identification and the name
// service report it to clients.
#define SECCHAN_IDENT_MODE_ONLY_PLAIN 0u
#define SECCHAN_IDENT_MODE_PLAIN_AND_ENCRYPTED 1u
#define SECCHAN_IDENT_MODE_ONLY_ENCRYPTED 3u
// Value ids of "SECURITY.CreateSelfSignedCert".
#define SECCHAN_SELF_SIGNED_YES 0u
#define SECCHAN_SELF_SIGNED_NO 1u

// Setting of section SECCHAN_COMPONENT_NAME: the SHA-1 thumbprint of the
// certificate last chosen (lower-case hex).
#define SECCHAN_KEY_CERTIFICATE_HASH "CertificateHash"
// A self-signed certificate is valid for this long from its creation (ms).
#define SECCHAN_SELF_SIGNED_VALIDITY_MS 2592000000ull
// The server context: TLS 1.2, the cipher list, peers not verified.
#define SECCHAN_TLS_METHOD 9u
#define SECCHAN_TLS_CIPHERS "HIGH"
#define SECCHAN_TLS_VERIFY_MODE 1

#ifdef __cplusplus
static_assert(sizeof(SECURE_L7_HEADER) == 24, "the secure header is 24 bytes");
static_assert(offsetof(SECURE_L7_HEADER, ulDataSize) == 12 && offsetof(SECURE_L7_HEADER, byVersion) == 20,
              "secure header layout");
extern "C" {
#endif

// The entry of every complete request of a server channel (called by the
// channel server with the channel's reply buffer and capacity). ERR_OK
// answered, ERR_CALL_AGAIN pending, ERR_RETRY handed back; ERR_UNAVAILABLE
// before CH_INIT; ERR_SECCHAN_REFUSED for a malformed secure header and for
// a plain request in mode ONLY_ENCRYPTED or on a secure channel;
// ERR_SECCHAN_NO_SESSION when no session can be set up; ERR_FAILED for a
// failed TLS step or plaintext beyond the capacity; otherwise the
// dispatcher's result.
RTS_RESULT SecChanHandleL7Packet(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                 RTS_UI32 ulReplySize, RTS_UI32 bFirstCall);
// The same under the name the channel server calls.
RTS_RESULT ServerAppHandleRequest(RTS_UI32 ulChannelId, RTS_UI8* pbyRequest, RTS_UI32 ulRequestSize, RTS_UI8* pbyReply,
                                  RTS_UI32 ulReplySize, RTS_UI32 bFirstCall);

// The buffers of the request in flight on a channel: the session's
// plaintext buffers, else the channel server's.
RTS_RESULT SecChanGetBuffers(RTS_UI32 ulChannelId, SERVICE_BUFFER* pRequest, SERVICE_BUFFER* pReply);
// Sends a reply (reply header and content) on its channel, encrypted on a
// secure one, closing the channel with the reason afterwards when asked.
RTS_RESULT SecChanSendReply(RTS_UI32 ulChannelId, RTS_UI8* pbyReply, RTS_UI32 ulReplySize, RTS_UI32 bClose,
                            RTS_UI32 ulCloseReason);
// Sends the session's waiting ciphertext behind the request's secure header.
RTS_RESULT SecChanSendTlsData(RTS_UI32 ulChannelId, RTS_UI32 bClose, RTS_UI32 ulCloseReason);
// 1 when the channel carries a TLS session, else 0.
RTS_UI32 SecChanIsSecureChannel(RTS_UI32 ulChannelId);
// The channel server's diagnostics; the secure flag of a row is set for a
// channel with a TLS session. ERR_UNAVAILABLE before CH_INIT.
RTS_RESULT SecChanGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT SecChanGetChannelInfo(RTS_I32 iRow, RTS_UI32* pulState, CHANNEL_INFO* pInfo, RTS_UI32* pulSize);
RTS_RESULT SecChanGetChannelStatus(RTS_UI16 usChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                                   RTS_UI32* pulTotal);
// The value selected for "SECURITY.CommunicationMode", read from the
// security manager, as clients are told it (SECCHAN_IDENT_MODE_*);
// SECCHAN_IDENT_MODE_ONLY_PLAIN while the setting is not registered.
RTS_UI32 SecChanGetIdentCommunicationMode(void);
RTS_RESULT CmpSecureChannelEntry(CMP_INIT_RECORD* pInitRecord);

#ifdef __cplusplus
}
#endif
