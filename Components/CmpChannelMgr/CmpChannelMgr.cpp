// Channel layer: channel creation and sizing, the router entry, reception
// (acknowledgements, in-order and out-of-order reassembly, the message
// CRC-32), the send pump with its window and retransmission, keep-alives,
// the channel time-out and the retry of handed-back requests.
//
// One lock guards the records of all channels of this node. It is held for
// short record updates only, never across a router send, a CRC over a whole
// message or a call into the channel server or client. The flags word is
// changed only with the atomic bit operation, so that the send pump runs in
// one task at a time per channel.
#include <stdio.h>
#include <string.h>

#include "CmpChannelClient.h"
#include "CmpChannelMgrInternal.h"
#include "CmpChannelServer.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "SysCpuHandling.h"
#include "SysSem.h"
#include "SysTime.h"

namespace {

// Created by ChannelMgrInit2 and invalid outside the span between it and ChannelMgrExit2. The
// static helpers that change a record, such as ProcessAck, StoreInOrder and PrepareBlock, expect
// the caller to hold it already; CheckSendBuffer and the public entries take it themselves.
RTS_HANDLE s_hLock = RTS_INVALID_HANDLE;
// Written at initialization and then only read, so L4BaseCheckChannel compares against it without
// the lock.
RTS_UI32 s_timeoutMs = CHANNELMGR_DEFAULT_TIMEOUT;
RTS_UI32 s_logFilter = CHANNELMGR_DEFAULT_LOG_FILTER;
// Once a channel creation has found "WindowSize" or "RetransmissionTimeout"
// configured, every later channel keeps that value fixed.
bool s_windowFixed = false;
// Channels are created outside the channel lock, so this flag, like the one for the window, is
// read and written with relaxed atomics. ChannelMgrInit2 clears both; until then a value once
// found stays in force for later channels.
bool s_rtoFixed = false;
// "RtoPrintInterval" as read at the last creation; 0 disables the log.
RTS_UI32 s_rtoPrintInterval = 0;

constexpr RTS_UI32 kAddressTextSize = 76;  // 75 characters and the terminator

// Milliseconds in 32 bits, which wrap around. Ages are therefore taken as unsigned differences and
// not by comparing two times: with a stamp of 0xFFFFFFFB and a time of 5 the difference is still
// 10.
RTS_UI32 Now() { return SysTimeGetMs(); }

// Turns a mask into the bit number the atomic operation wants, for example 0x08 into bit 3. The
// mask must not be 0, or the loop would not end, and should have a single bit set, because with
// several only the highest is changed.
void SetFlag(CHANNEL_BUFFER* ch, RTS_UI32 flag, bool set) {
  RTS_I32 bit = 0;
  while ((flag >> bit) != 1u) bit++;
  SysCpuTestAndSetBit(&ch->ulFlags, sizeof(ch->ulFlags), bit, set ? 1 : 0);
}
// Sets the flag; false when it was set already.
bool TestAndSetFlag(CHANNEL_BUFFER* ch, RTS_UI32 flag) {
  RTS_I32 bit = 0;
  while ((flag >> bit) != 1u) bit++;
  // ERR_OK means that this call changed the bit from clear to set. Just one of several competing
  // tasks gets it, which lets L4BaseSendPending use CHF_PUMPING as a claim on the channel.
  return SysCpuTestAndSetBit(&ch->ulFlags, sizeof(ch->ulFlags), bit, 1) == ERR_OK;
}
bool HasFlag(const CHANNEL_BUFFER* ch, RTS_UI32 flag) { return (L4BaseFlags(ch) & flag) != 0; }
bool IsServer(const CHANNEL_BUFFER* ch) { return HasFlag(ch, CHF_SERVER); }

// From L4_VERSION_CHECK_VALUE on, a check value follows the basic header. Every field behind it
// moves accordingly, so the offsets in packets are counted from this result and not from
// L4_HEADER_SIZE.
RTS_UI32 HeaderSize(RTS_UI16 version) {
  return version >= L4_VERSION_CHECK_VALUE ? L4_HEADER_SIZE_CHECK : L4_HEADER_SIZE;
}
RTS_UI32 HeaderSize(const CHANNEL_BUFFER* ch) { return HeaderSize(ch->usVersion); }

// The entries form a ring shared by sent and received blocks. With 4 entries, blocks 3 and 7 use
// the same slot, so a slot's content says nothing about a block until its ulBlockNr has been
// compared. Creation sets usNumBlocks to at least 2, so the division is defined.
CHANNEL_BLOCK_ENTRY& EntryOf(CHANNEL_BUFFER* ch, RTS_UI32 block) {
  return L4BaseBlockEntries(ch)[block % ch->usNumBlocks];
}
// The entry holds block `block` with the flag.
bool EntryHolds(CHANNEL_BUFFER* ch, RTS_UI32 block, RTS_UI16 flag) {
  const CHANNEL_BLOCK_ENTRY& e = EntryOf(ch, block);
  // The flag is needed besides the number: a cleared entry has block number 0 and would otherwise
  // pass for block 0.
  return e.ulBlockNr == block && (e.usFlags & flag) != 0;
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string. GCC does not take it in this trailing position on a definition.
void LogPacket(RTS_UI32 bit, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void LogPacket(RTS_UI32 bit, const char* pszFormat, ...) {
  // Tested before the arguments are formatted, so that a packet log that is switched off costs
  // little even where it is called under the lock.
  if ((s_logFilter & bit) == 0) return;
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, 0, 0, pszFormat, args);
  va_end(args);
}

void LogDebug(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  LogAddV(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, 0, 0, pszFormat, args);
  va_end(args);
}

ROUTER_ADDRESS PeerOf(const CHANNEL_BUFFER* ch) {
  const bool relative = (L4BaseFlags(ch) & CHF_RELATIVE) != 0;
  // The address is borrowed from the channel record, not copied. CheckSendBuffer uses it after
  // giving up the lock, so the record has to outlive the router send.
  return ROUTER_ADDRESS{relative ? AT_RELATIVE : AT_ABSOLUTE, 0, ch->byPeerAddressLength, ch->ausPeerAddress};
}

// ---- Reception --------------------------------------------------------------

// A complete message found under the lock, handed up after it.
struct Completed {
  bool complete = false;
  // Points into the channel's own message area. It keeps its content after the lock is released
  // because ReceiveBlock sets CHF_SEND_MODE at the same time and stores no block in that mode.
  RTS_UI8* message = nullptr;
  RTS_UI32 size = 0;
  RTS_UI32 crc = 0;
};

// An acknowledgement is cumulative: it confirms the named block and all before it. The steps are a
// round-trip sample, the release of the confirmed entries and, after the last one, the change of
// direction. Runs under the lock.
void ProcessAck(CHANNEL_BUFFER* ch, RTS_UI32 ack, RTS_UI32 now) {
  // With blocks 5 to 7 in flight, ulFirstUnacked is 5 and ulNextBlock 8. An acknowledgement of 4
  // is old news and one of 8 names a block not yet sent; both are ignored. When nothing is in
  // flight the two are equal and no acknowledgement passes.
  if (ack < ch->ulFirstUnacked || ack >= ch->ulNextBlock) return;
  CHANNEL_BLOCK_ENTRY& acked = EntryOf(ch, ack);
  const RTS_UI32 flags = L4BaseFlags(ch);
  // The answer to a repeated block may belong to either transmission, so its round-trip time is
  // ambiguous and gives no sample. The block number is compared because the slot may have been
  // given to another block.
  if ((flags & CHF_RTO_FIXED) == 0 && acked.ulBlockNr == ack && (acked.usFlags & CBE_RETRANSMITTED) == 0) {
    const RTS_UI32 rtt = now - acked.ulTimeStamp;
    ch->usLastRtt = static_cast<RTS_UI16>(rtt > 0xFFFFu ? 0xFFFFu : rtt);
    // Short blocks travel faster than full ones and would pull the time-out
    // below what a full block needs.
    if (acked.usSize >= (3u * ch->usMaxBlockSize) / 4u) {
      ch->ulRto = L4BaseNextRto(ch->ulRto, rtt);
      const RTS_UI32 interval = __atomic_load_n(&s_rtoPrintInterval, __ATOMIC_RELAXED);
      // Logs only block numbers divisible by the interval: 10 gives blocks 10, 20, 30. The test
      // for 0 also guards the division.
      if (interval != 0 && ack % interval == 0)
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, 0, 0,
               "# Received ACK for block <block>%d</block>: RTT <rtt>%d</rtt> ms, new RTO <rto>%d</rto> ms",
               static_cast<int>(ack), static_cast<int>(rtt), static_cast<int>(ch->ulRto));
    }
  }
  for (RTS_UI32 b = ch->ulFirstUnacked; b <= ack; b++) {
    CHANNEL_BLOCK_ENTRY& e = EntryOf(ch, b);
    // Only entries of sent blocks are released; the ring can also hold the mark of the last
    // received block, which the delayed acknowledgement still needs.
    if (e.usFlags & CBE_SENT) e = CHANNEL_BLOCK_ENTRY{};
  }
  ch->ulFirstUnacked = ack + 1;
  // Both conditions are needed. With a window of 1 and a message of three blocks, nothing is in
  // flight after the first acknowledgement, yet ulSendPut is still below ulSendSize and the
  // channel must stay in send mode.
  if (ch->ulFirstUnacked == ch->ulNextBlock && ch->pSendMessage != nullptr && ch->ulSendPut == ch->ulSendSize) {
    // Delivered: back to receive mode, ready for the peer's next message.
    SetFlag(ch, CHF_SEND_MODE, false);
    // From here on the channel no longer reads the sender's buffer. Until then it may be needed
    // for a retransmission.
    ch->pSendMessage = nullptr;
    // A count of 0 is what makes StoreInOrder demand a first block with a new size and CRC-32.
    ch->ulReceived = 0;
    ch->ulAnnouncedSize = 0;
    memset(L4BaseBlockEntries(ch), 0, sizeof(CHANNEL_BLOCK_ENTRY) * ch->usNumBlocks);
  }
}

// The rest of the announced message from a byte on.
RTS_UI32 RestFrom(const CHANNEL_BUFFER* ch, RTS_UI32 start) {
  // Returns 0 instead of wrapping when the start lies behind the end: of 1000 announced bytes, 100
  // remain from byte 900 and none from byte 1200.
  return start < ch->ulAnnouncedSize ? ch->ulAnnouncedSize - start : 0;
}

// Stores the next block in order and absorbs the parked blocks that follow
// it. False when the block was dropped.
bool StoreInOrder(CHANNEL_BUFFER* ch, RTS_UI32 block, const RTS_UI8* pkt, RTS_UI32 size, RTS_UI32 now) {
  const RTS_UI32 h = HeaderSize(ch);
  LogPacket(L4_LOG_STORE_IN_ORDER,
            "# Store block InOrder: <timestamp>%d</timestamp>, Block <block>%d</block>, <lastack>%d</lastack>, "
            "NextByte <nextbyte>%d</nextbyte>",
            static_cast<int>(now), static_cast<int>(block), static_cast<int>(ch->ulLastAcked),
            static_cast<int>(ch->ulReceived));
  // The flag and ulReceived have to agree: a first block is accepted only when no byte has been
  // stored yet, and any other block only when some have.
  const bool first = (pkt[1] & PTF_FIRSTPACKAGE) != 0;
  RTS_UI32 dataOffset;
  if (first) {
    if (ch->ulReceived != 0) {
      LogDebug("L4Base-StoreInOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d<block>",
               static_cast<int>(block));
      return false;
    }
    // L4BaseProcessPacket has checked the length for an ordinary data block only. A first block
    // has two more fields, which must be present before they are read.
    if (size < h + L4_FIRST_FIELDS) {
      LogDebug("L4Base-StoreInOrderDataChecked: Invalid package size <size>%d</size> for the first package",
               static_cast<int>(size));
      return false;
    }
    const RTS_UI32 messageSize = L4ReadU32(pkt + h + L4_DATA_FIELDS);
    // Checked before anything is stored. All later writes are bounded by the announced size, and
    // that in turn by the capacity through this test.
    if (messageSize > ch->ulCapacity) {
      LogDebug("L4Base->StoreInOrderDataChecked: Message size <size>%d</size> exceeds communication buffer",
               static_cast<int>(messageSize));
      return false;
    }
    dataOffset = h + L4_FIRST_FIELDS;
    // A block shorter than the maximum must hold the whole message. If a first block has room for
    // 92 bytes, a message of 60 comes as one block with exactly 60; a block of 50 announcing 60 is
    // dropped.
    const RTS_UI32 length = size - dataOffset;
    // Size and CRC are taken only from a block that is then stored.
    if (size != ch->usMaxBlockSize && length != messageSize) {
      LogDebug("L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
               static_cast<int>(block), static_cast<int>(size));
      return false;
    }
    if (length > messageSize) {
      LogDebug("L4Base-StoreInOrderDataChecked: Block <block>%d</block> exceeds message size <size>%d</size>",
               static_cast<int>(block), static_cast<int>(messageSize));
      return false;
    }
    ch->ulAnnouncedSize = messageSize;
    ch->ulAnnouncedCrc = L4ReadU32(pkt + h + L4_DATA_FIELDS + 4);
  } else {
    if (ch->ulReceived == 0) {
      LogDebug("L4Base-StoreInOrderDataChecked: Expected flag PTF_FIRSTPACKAGE not set for block nr <block>%d</block>",
               static_cast<int>(block));
      return false;
    }
    dataOffset = h + L4_DATA_FIELDS;
    const RTS_UI32 length = size - dataOffset;
    const RTS_UI32 rest = RestFrom(ch, ch->ulReceived);
    // Only the last block may be short, and then it must fit exactly. With 100 bytes per full
    // block and 250 outstanding, a block of 100 is taken and one of 90 dropped; with 50
    // outstanding only a block of 50 passes.
    if ((size != ch->usMaxBlockSize && length != rest) || length > rest) {
      LogDebug("L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
               static_cast<int>(block), static_cast<int>(size));
      return false;
    }
  }
  const RTS_UI32 length = size - dataOffset;
  RTS_UI8* area = L4BaseMessageArea(ch);
  memcpy(area + ch->ulReceived, pkt + dataOffset, length);

  // The acknowledgement is due 200 ms after the oldest block not yet
  // acknowledged arrived.
  RTS_UI32 timeBase = now;
  // The previous mark can outlive its acknowledgement, because CheckSendBuffer raises ulLastAcked
  // and leaves the entry alone. Its time is therefore taken over only if that block is still
  // unacknowledged; otherwise the delay starts with this block.
  if (EntryHolds(ch, block - 1, CBE_RECEIVED) && block - 1 > ch->ulLastAcked) {
    timeBase = EntryOf(ch, block - 1).ulTimeStamp;
  }
  if (EntryOf(ch, block - 1).ulBlockNr == block - 1) EntryOf(ch, block - 1) = CHANNEL_BLOCK_ENTRY{};

  RTS_UI32 lastBlock = block;
  RTS_UI32 lastStart = ch->ulReceived;
  RTS_UI32 lastSize = length;
  ch->ulLastInOrder = block;
  ch->ulReceived += length;

  // Goes on to the first gap. If block 5 arrives while 6, 7 and 9 are parked, 6 and 7 are absorbed
  // and the loop stops at 8; block 9 stays parked until 8 comes.
  for (RTS_UI32 k = block + 1; EntryHolds(ch, k, CBE_RECEIVED); k++) {
    CHANNEL_BLOCK_ENTRY parked = EntryOf(ch, k);
    if (parked.ulStartByte < ch->ulReceived) {
      LogDebug(
          "L4Base-StoreInOrderDataChecked: Fatal error - start byte of out of order block overlaps with data of "
          "previous received block");
      return true;
    }
    if (ch->ulReceived + parked.usSize > ch->ulAnnouncedSize) {
      // Never count bytes past the announced message.
      LogDebug("L4Base-StoreInOrderDataChecked: Block <block>%d</block> exceeds message size <size>%d</size>",
               static_cast<int>(k), static_cast<int>(ch->ulAnnouncedSize));
      return true;
    }
    // StoreOutOfOrder put the data where it should end up, so usually nothing moves. If there is a
    // gap, say 300 bytes in order and the parked data at 308, the data is moved down by 8. Source
    // and target overlap once the block is longer than the gap, hence memmove.
    if (parked.ulStartByte > ch->ulReceived) memmove(area + ch->ulReceived, area + parked.ulStartByte, parked.usSize);
    lastStart = ch->ulReceived;
    lastSize = parked.usSize;
    lastBlock = k;
    ch->ulLastInOrder = k;
    ch->ulReceived += parked.usSize;
    // The signed difference finds the older time even across a wrap of the clock: with a base of
    // 1000 and a parked block of 950 the result is 50, and 950 becomes the base.
    if (static_cast<RTS_I32>(timeBase - parked.ulTimeStamp) > 0) timeBase = parked.ulTimeStamp;
    if (EntryOf(ch, k - 1).ulBlockNr == k - 1) EntryOf(ch, k - 1) = CHANNEL_BLOCK_ENTRY{};
    LogPacket(L4_LOG_COMPRESS,
              "# Compress block: Block nr <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck "
              "<lastack>%d</lastack>",
              static_cast<int>(k), static_cast<int>(block), static_cast<int>(ch->ulLastAcked));
  }
  // The mark of the last block stored in order drives the delayed
  // acknowledgement.
  EntryOf(ch, lastBlock) =
      CHANNEL_BLOCK_ENTRY{timeBase, lastStart, lastBlock, static_cast<RTS_UI16>(lastSize), CBE_RECEIVED};
  return true;
}

// Writes a block that arrived too early directly to its expected place in the message area and
// parks only its description in the ring. ReceiveBlock calls it for blocks at least two beyond
// ulLastInOrder. A dropped block is not acknowledged, so the peer has to repeat it.
void StoreOutOfOrder(CHANNEL_BUFFER* ch, RTS_UI32 block, const RTS_UI8* pkt, RTS_UI32 size, RTS_UI32 now) {
  const RTS_UI32 h = HeaderSize(ch);
  LogPacket(L4_LOG_STORE_OUT_OF_ORDER,
            "# Store block OutOfOrder: Block <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck "
            "<lastack>%d</lastack>",
            static_cast<int>(block), static_cast<int>(ch->ulLastInOrder), static_cast<int>(ch->ulLastAcked));
  if (pkt[1] & PTF_FIRSTPACKAGE)
    LogDebug("L4Base-StoreOutOfOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d</block>",
             static_cast<int>(block));
  // The number of blocks missing in between: with block 4 last in order and block 7 arriving it is
  // 2, for blocks 5 and 6.
  const RTS_UI32 distance = block - ch->ulLastInOrder - 1;
  // With 8 entries the distance may be at most 6, so the farthest block is ulLastInOrder + 7. The
  // next one would fall into the slot that holds the mark of the last block in order. With 2
  // entries no block can be parked at all.
  if (distance > static_cast<RTS_UI32>(ch->usNumBlocks) - 2u) {
    LogDebug("L4Base-StoreOutOfOrderDataChecked: Sender exceeded window of <blocks>%d<blocks> unacknowledged blocks",
             static_cast<int>(ch->usNumBlocks));
    return;
  }
  const RTS_UI32 length = size - h - L4_DATA_FIELDS;
  if (length == 0) {
    // Only the first block of an empty message carries no data.
    LogDebug("L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
             static_cast<int>(block), static_cast<int>(size));
    return;
  }
  // Every block in between is full; the missing first block carries the
  // message size and CRC-32 in place of 8 data bytes.
  const RTS_UI32 perBlock = ch->usMaxBlockSize - h - L4_DATA_FIELDS;
  // Given 100 data bytes per block, 300 bytes received and a distance of 2, the data belongs at
  // 500. If nothing has been received, the same distance gives 200 less 8, so 192: the missing
  // first block brings 92 bytes and the second 100.
  RTS_UI32 start = distance * perBlock + ch->ulReceived;
  if (ch->ulReceived == 0) start -= L4_FIRST_FIELDS - L4_DATA_FIELDS;
  if (ch->ulReceived == 0) {
    // The message size is unknown until the first block arrives, so only the capacity can bound
    // the write; StoreInOrder compares with the announced size when it absorbs the block.
    // Subtracting start instead of adding length keeps the test from wrapping.
    if (start > ch->ulCapacity || length > ch->ulCapacity - start) {
      LogDebug(
          "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> data exceeds the channel buffer "
          "<size>%d</size>",
          static_cast<int>(block), static_cast<int>(ch->ulCapacity));
      return;
    }
  } else {
    // A start beyond the announced message leaves a rest of 0. As the length is not 0 here, such a
    // block is dropped.
    const RTS_UI32 rest = RestFrom(ch, start);
    if ((size != ch->usMaxBlockSize && length != rest) || length > rest) {
      LogDebug("L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
               static_cast<int>(block), static_cast<int>(size));
      return;
    }
  }
  memcpy(L4BaseMessageArea(ch) + start, pkt + h + L4_DATA_FIELDS, length);
  EntryOf(ch, block) = CHANNEL_BLOCK_ENTRY{now, start, block, static_cast<RTS_UI16>(length), CBE_RECEIVED};
}

// Sorts a data block into one of four cases: duplicate, arrival in send mode, ahead of its turn,
// or next in order. Only the last can complete a message, which is then reported through done, so
// that the caller hands it up after releasing the lock.
void ReceiveBlock(CHANNEL_BUFFER* ch, const RTS_UI8* pkt, RTS_UI32 size, RTS_UI32 now, Completed* done) {
  const RTS_UI32 h = HeaderSize(ch);
  const RTS_UI32 block = L4ReadU32(pkt + h);
  // This test comes before the one for send mode, since a peer whose acknowledgement was lost
  // keeps repeating its last block while the answer is being prepared. If 7 is the last block in
  // order and 5 is repeated, ulLastAcked falls to 4, and AckDue, seeing a difference of 3,
  // confirms block 7 at once.
  if (block <= ch->ulLastInOrder) {
    // A duplicate: its acknowledgement was lost, so send it again.
    if (block > 0) ch->ulLastAcked = block - 1;
    LogPacket(L4_LOG_DUPLICATE,
              "Received duplicate of block <block>%d</block>, last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>",
              static_cast<int>(block), static_cast<int>(ch->ulLastAcked), static_cast<int>(now));
    return;
  }
  // The message area still holds the message being worked on, so nothing may be stored. The block
  // is not acknowledged and the peer repeats it later.
  if (HasFlag(ch, CHF_SEND_MODE)) {
    LogDebug(
        "Received block <block>%d</block> while in sendmode. Dropping package. (Last ack=<lastack>%d</lastack>, "
        "ts=<ts>%d</ts>)",
        static_cast<int>(block), static_cast<int>(ch->ulLastAcked), static_cast<int>(now));
    return;
  }
  if (block != ch->ulLastInOrder + 1) {
    StoreOutOfOrder(ch, block, pkt, size, now);
    return;
  }
  // An empty message passes too: its first block announces 0 bytes and leaves ulReceived at 0, so
  // the two are equal.
  if (!StoreInOrder(ch, block, pkt, size, now) || ch->ulReceived != ch->ulAnnouncedSize) return;
  // Complete. Parked blocks beyond the message are of no use; only the mark
  // of the last block stays for the delayed acknowledgement.
  CHANNEL_BLOCK_ENTRY mark = EntryOf(ch, ch->ulLastInOrder);
  memset(L4BaseBlockEntries(ch), 0, sizeof(CHANNEL_BLOCK_ENTRY) * ch->usNumBlocks);
  EntryOf(ch, ch->ulLastInOrder) = mark;
  *done = Completed{true, L4BaseMessageArea(ch), ch->ulAnnouncedSize, ch->ulAnnouncedCrc};
  // Set while the lock is still held. If it were set later, another block could be written into
  // the message area while DeliverMessage reads it.
  SetFlag(ch, CHF_SEND_MODE, true);
}

// Checks the CRC-32 of a complete message and hands it up. False when the
// channel was closed.
bool DeliverMessage(CHANNEL_BUFFER* ch, const Completed& done) {
  // Runs without the lock, as it covers a CRC over the whole message and calls into the server or
  // client, which may start a reply through L4BaseStartSend and so take the lock.
  const bool server = IsServer(ch);
  if (L4BaseCrc32(done.message, done.size) != done.crc) {
    if (server) NetServerCloseChannelLocal(ch, ERR_CHANNEL_CRC_SERVER);
    else NetClientCloseChannelWithReason(ch, ERR_CHANNEL_CRC_CLIENT);
    return false;
  }
  if (!server) {
    NetClientDeliverReply(ch, done.message, done.size);
    return true;
  }
  const RTS_RESULT result = NetServerHandleRequest(ch, done.message, done.size, 1);
  // The request stays in the message area, and the flag makes L4BaseCheckChannel offer it again in
  // a later cycle. The last argument tells the two apart: 1 for this first delivery, 0 for a
  // repeat.
  if (result == ERR_RETRY) SetFlag(ch, CHF_RETRY, true);
  return result == ERR_OK || result == ERR_CALL_AGAIN || result == ERR_RETRY;
}

// ---- Sending ----------------------------------------------------------------

// Builds data block `block` from `start` into pkt. ERR_OK with the packet and
// data sizes; ERR_FAILED when there is no room for data or the start lies
// past the message; ERR_PARAMETER when the packet would be too long.
RTS_RESULT PrepareBlock(CHANNEL_BUFFER* ch, RTS_UI32 block, RTS_UI32 start, RTS_UI8* pkt, RTS_UI32* pulPacketSize,
                        RTS_UI32* pulDataSize, RTS_UI32* pulAck, RTS_UI32 now) {
  // Besides building the packet this records the block in the ring with a fresh time stamp, which
  // restarts its retransmission time-out. The caller holds the lock and advances ulSendPut and
  // ulNextBlock itself, because a repeated block must not move them.
  const RTS_UI32 h = HeaderSize(ch);
  const bool first = start == 0;
  // Computed with signs so that a maximum below the header size gives a negative room, not a huge
  // one.
  const RTS_I32 room =
      static_cast<RTS_I32>(ch->usMaxBlockSize) - static_cast<RTS_I32>(h + (first ? L4_FIRST_FIELDS : L4_DATA_FIELDS));
  if (room <= 0) {
    LogDebug(
        "L4Base-PrepareBlock: Invalid lSendSize (<maxblock>%hu</maxblock>, <msgsize>%lu</msgsize>, "
        "<startbyte>%lu</startbyte>)",
        ch->usMaxBlockSize, static_cast<unsigned long>(ch->ulSendSize), static_cast<unsigned long>(start));
    return ERR_FAILED;
  }
  if (start >= ch->ulSendSize) {
    LogDebug("L4Base-PrepareBlock: <startbyte>%lu</startbyte> is greater then the message size <size>%lu</size>",
             static_cast<unsigned long>(start), static_cast<unsigned long>(ch->ulSendSize));
    return ERR_FAILED;
  }
  const RTS_UI32 rest = ch->ulSendSize - start;
  // With room for 92 bytes in the first block and 100 in the others, a message of 250 is cut into
  // 92, 100 and 58.
  const RTS_UI32 data = rest < static_cast<RTS_UI32>(room) ? rest : static_cast<RTS_UI32>(room);
  const RTS_UI32 total = h + (first ? L4_FIRST_FIELDS : L4_DATA_FIELDS) + data;
  if (total > L4_MAX_PACKET_SIZE) {
    LogDebug(
        "L4Base-PrepareBlock: BufferSize <buffersize>%lu</buffersize> to small for send size "
        "<sendsize>%lu</sendsize>",
        static_cast<unsigned long>(L4_MAX_PACKET_SIZE), static_cast<unsigned long>(data));
    return ERR_PARAMETER;
  }
  pkt[0] = L4_TYPE_DATA;
  pkt[1] = static_cast<RTS_UI8>((first ? PTF_FIRSTPACKAGE : 0) | (IsServer(ch) ? 0 : PTF_CLIENT));
  L4WriteU16(pkt + 2, ch->usChannelId);
  if (h == L4_HEADER_SIZE_CHECK) L4WriteU32(pkt + L4_HEADER_SIZE, ch->ulCheckValue);
  L4WriteU32(pkt + h, block);
  // Each data block also acknowledges everything received in order, so no separate acknowledgement
  // is needed while data flows.
  L4WriteU32(pkt + h + 4, ch->ulLastInOrder);
  RTS_UI32 offset = h + L4_DATA_FIELDS;
  if (first) {
    L4WriteU32(pkt + offset, ch->ulSendSize);
    L4WriteU32(pkt + offset + 4, ch->ulSendCrc);
    offset += L4_FIRST_FIELDS - L4_DATA_FIELDS;
  }
  memcpy(pkt + offset, ch->pSendMessage + start, data);
  CHANNEL_BLOCK_ENTRY& e = EntryOf(ch, block);
  // The retransmission mark survives a further repeat of the same block, so that ProcessAck takes
  // no round-trip sample from it. A new block that takes over the slot starts without it.
  const RTS_UI16 kept = e.ulBlockNr == block ? static_cast<RTS_UI16>(e.usFlags & CBE_RETRANSMITTED) : 0;
  e = CHANNEL_BLOCK_ENTRY{now, start, block, static_cast<RTS_UI16>(data), static_cast<RTS_UI16>(CBE_SENT | kept)};
  *pulPacketSize = total;
  *pulDataSize = data;
  *pulAck = ch->ulLastInOrder;
  return ERR_OK;
}

// An acknowledgement is due at once when two or more blocks are unconfirmed, and after
// L4_ACK_DELAY_MS for a single one. The delay gives a reply the chance to carry it.
bool AckDue(CHANNEL_BUFFER* ch, RTS_UI32 now) {
  if (ch->ulLastAcked == ch->ulLastInOrder) return false;
  if (ch->ulLastInOrder - ch->ulLastAcked >= 2) {
    LogPacket(L4_LOG_ACK_TRIGGER, "# ACK (PKGTRIGGER): <lastrecv>%d</lastrecv>, <lastack>%d</lastack>",
              static_cast<int>(ch->ulLastInOrder), static_cast<int>(ch->ulLastAcked));
    return true;
  }
  // Without the mark there is no arrival time to measure from. L4BaseStartSend removes it on
  // purpose, because the data blocks of the reply then carry the acknowledgement.
  if (!EntryHolds(ch, ch->ulLastInOrder, CBE_RECEIVED)) return false;
  const RTS_UI32 stamp = EntryOf(ch, ch->ulLastInOrder).ulTimeStamp;
  if (now - stamp < L4_ACK_DELAY_MS) return false;
  LogPacket(L4_LOG_ACK_TIMEOUT, "# ACK (Timeout): <timestamp>%d</timestamp>, <time>%d</time>", static_cast<int>(stamp),
            static_cast<int>(now));
  return true;
}

// Only newBlock keeps the pump going. The other two end it, whether a packet went out or not.
enum class Sent { nothing, newBlock, other };

// Sends at most one packet: a data block the window allows or whose
// retransmission is due, else a due acknowledgement, else a keep-alive.
Sent CheckSendBuffer(CHANNEL_BUFFER* ch) {
  // The packet is built in a private buffer, so the router can read it after the lock has been
  // released and the record may change meanwhile.
  RTS_UI8 pkt[L4_MAX_PACKET_SIZE];
  RTS_UI32 size = 0;
  RTS_UI32 block = 0, ack = 0;
  bool isNewBlock = false, isData = false;
  RTS_UI32 oldPut = 0, oldNext = 0, oldLastSend = 0;
  const char* kind = "";
  ROUTER_ADDRESS peer;
  RTS_HANDLE hRouter;
  {
    SysSemScope lock(s_hLock);
    const RTS_UI32 now = Now();
    const RTS_UI32 h = HeaderSize(ch);
    if (HasFlag(ch, CHF_SEND_MODE) && ch->pSendMessage != nullptr) {
      const bool inFlight = ch->ulFirstUnacked < ch->ulNextBlock;
      RTS_UI32 dataSize = 0;
      // Only the oldest unacknowledged block is watched. While it is overdue no new block is sent;
      // its repeat renews the time stamp, so the next call can go on with new blocks if the window
      // allows.
      if (inFlight && now - EntryOf(ch, ch->ulFirstUnacked).ulTimeStamp > ch->ulRto) {
        block = ch->ulFirstUnacked;
        // The start byte comes from the ring entry, so the repeat carries the same piece of the
        // message as the first transmission.
        if (PrepareBlock(ch, block, EntryOf(ch, block).ulStartByte, pkt, &size, &dataSize, &ack, now) == ERR_OK) {
          EntryOf(ch, block).usFlags |= CBE_RETRANSMITTED;
          isData = true;
        }
      } else {
        const RTS_UI32 inFlightCount = ch->ulNextBlock - ch->ulFirstUnacked;
        // The window may have been halved below the number of blocks in flight. Then nothing new
        // is sent until acknowledgements bring the number below it again.
        if (inFlightCount < ch->usWindow && ch->ulSendPut < ch->ulSendSize) {
          block = ch->ulNextBlock;
          if (PrepareBlock(ch, block, ch->ulSendPut, pkt, &size, &dataSize, &ack, now) == ERR_OK) {
            oldPut = ch->ulSendPut;
            oldNext = ch->ulNextBlock;
            ch->ulSendPut += dataSize;
            ch->ulNextBlock = block + 1;
            isData = isNewBlock = true;
          }
        }
      }
      if (isData) {
        if (!HasFlag(ch, CHF_WINDOW_FIXED)) L4BaseAdaptWindow(ch, !isNewBlock, now);
        ch->ulLastAcked = ack;
      }
    }
    if (!isData) {
      // Reached also in send mode, when the window is closed or no reply has been started yet, so
      // a received block is confirmed even if no data can carry the acknowledgement.
      if (AckDue(ch, now)) {
        pkt[0] = L4_TYPE_ACK;
        ack = ch->ulLastInOrder;
        L4WriteU32(pkt + h, ack);
        size = h + L4_ACK_FIELDS;
        ch->ulLastAcked = ack;
        kind = "Ack";
      } else if (now - ch->ulLastSendTime >= L4_KEEPALIVE_MS) {
        pkt[0] = L4_TYPE_KEEPALIVE;
        size = h;
        kind = "Keepalive";
      } else {
        return Sent::nothing;
      }
      pkt[1] = IsServer(ch) ? 0 : PTF_CLIENT;
      L4WriteU16(pkt + 2, ch->usChannelId);
      if (h == L4_HEADER_SIZE_CHECK) L4WriteU32(pkt + L4_HEADER_SIZE, ch->ulCheckValue);
    }
    // The record is updated before the send, while the lock is held. The old time is kept so that
    // a refused send can be undone and does not postpone the next keep-alive.
    oldLastSend = ch->ulLastSendTime;
    ch->ulLastSendTime = now;
    peer = PeerOf(ch);
    hRouter = ch->hRouter;
  }

  const RTS_RESULT result = RouterSend(hRouter, peer, ROUTER_SERVICE_CHANNEL, 0, 1, pkt, size, 0);
  if (result == ERR_OK) {
    if (isData)
      LogPacket(L4_LOG_SENT, "%9d: <-- Blk [%d] sent, Ack [%d]", static_cast<int>(Now()), static_cast<int>(block),
                static_cast<int>(ack));
    else if (pkt[0] == L4_TYPE_ACK)
      LogPacket(L4_LOG_SENT, "%9d: <-- Ack [%d] sent", static_cast<int>(Now()), static_cast<int>(ack));
    else LogPacket(L4_LOG_SENT, "%9d: <-- %s sent", static_cast<int>(Now()), kind);
    return isNewBlock ? Sent::newBlock : Sent::other;
  }
  {
    SysSemScope lock(s_hLock);
    ch->ulLastSendTime = oldLastSend;
    // No free send buffer: the same block is built again by the next pump.
    if (result == ERR_NO_BUFFER && isNewBlock && ch->ulNextBlock == block + 1) {
      // Taken back only if the block is still the newest one. After other errors it remains
      // counted as in flight and is repeated once ulRto has passed.
      ch->ulSendPut = oldPut;
      ch->ulNextBlock = oldNext;
    }
  }
  if (result == ERR_MSGSIZE) LogDebug("L4Base-CheckSendBuffer: Router refused package (ERR_MSGSIZE)");
  return Sent::nothing;
}

// Prints each address word as its two bytes in memory order, with colons between the words. The
// text buffer must hold kAddressTextSize characters. The address is written only at creation, so
// it is read without the lock.
void FormatAddress(const CHANNEL_BUFFER* ch, char* text) {
  text[0] = 0;
  size_t used = 0;
  for (RTS_UI32 w = 0; w < ch->byPeerAddressLength && w < MAX_NODEADDR_LEN; w++) {
    RTS_UI8 bytes[2];
    memcpy(bytes, &ch->ausPeerAddress[w], sizeof(bytes));
    const int n = snprintf(text + used, kAddressTextSize - used, "%s%02x%02x", w == 0 ? "" : ":", bytes[0], bytes[1]);
    // Fifteen words take 60 digits and 14 colons, 74 characters, and fit. A sixteenth would need
    // 79, so the whole text is replaced instead of showing a shortened address.
    if (n < 0 || used + static_cast<size_t>(n) >= kAddressTextSize) {
      snprintf(text, kAddressTextSize, "INVALID");
      return;
    }
    used += static_cast<size_t>(n);
  }
}

// The check goes over the channels before the pump does, so that those past their time-out are
// dealt with before any packet is spent on them.
RTS_RESULT ForBoth(PF_CHANNEL_FUNCTION pfCheck, PF_CHANNEL_FUNCTION pfPump) {
  NetServerForEachChannel(pfCheck, 0);
  NetServerForEachChannel(pfPump, 0);
  NetClientForEachChannel(pfCheck, 0);
  NetClientForEachChannel(pfPump, 0);
  return ERR_OK;
}

// A per-channel setting within its bounds; *pbFound: the key is configured
// (also with a value that had to be replaced).
RTS_I32 ReadChannelSetting(const char* pszKey, RTS_I32 iDefault, RTS_I32 iMin, RTS_I32 iMax, RTS_UI32 ulRange,
                           bool* pbFound) {
  RTS_RESULT read = ERR_FAILED;
  const RTS_I32 value = SettgGetIntValueInRange(CHANNELMGR_SECTION, pszKey, iDefault, iMin, iMax, ulRange, &read);
  if (pbFound != nullptr) *pbFound = read == ERR_OK || read == ERR_OUT_OF_LIMITS;
  return value;
}

}  // namespace

// ---- Sizing and creation ------------------------------------------------------

RTS_UI32 L4BaseCalcCapacity(RTS_UI32 ulBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion,
                            RTS_UI16* pusNumBlocks) {
  // The data of a first block (the smallest): the maximum block size less
  // the header and the first block's fields, as u16.
  const RTS_UI16 perBlock = static_cast<RTS_UI16>(usMaxBlockSize - (HeaderSize(usVersion) + L4_FIRST_FIELDS));
  RTS_UI32 bestBlocks = 2, bestCapacity = 0;
  for (RTS_UI32 n = 2; n <= 0x8000u; n *= 2) {
    const RTS_UI64 overhead = CHANNEL_BUFFER_RECORD_SIZE + static_cast<RTS_UI64>(CHANNEL_BLOCK_ENTRY_SIZE) * n;
    const RTS_UI64 room = ulBufferSize > overhead ? ulBufferSize - overhead : 0;
    const RTS_UI64 byBlocks = static_cast<RTS_UI64>(n) * perBlock;
    // Limited both by what n blocks can carry and by the room left beside their entries. With
    // entries of 16 bytes, 100 bytes per block and 2000 bytes behind the record, 16 blocks give
    // 1600, while 32 leave room for only 1488; the result is 16 blocks and 1600 bytes.
    const RTS_UI32 capacity = static_cast<RTS_UI32>(byBlocks < room ? byBlocks : room);
    // The first limit rises with n and the second falls, so once the capacity stops growing no
    // larger n can improve it. The smallest count is always accepted, even with a capacity of 0.
    if (n > 2 && capacity <= bestCapacity) break;
    bestBlocks = n;
    bestCapacity = capacity;
  }
  if (pusNumBlocks != nullptr) *pusNumBlocks = static_cast<RTS_UI16>(bestBlocks);
  return bestCapacity;
}

extern "C" {

// The counterpart of L4BaseCalcCapacity. For 250 bytes at 92 per block it needs 3 blocks and
// rounds up to 4, since the ring size is a power of two. A buffer of the returned size gives 4
// blocks and 250 bytes again with entries of 16 bytes.
RTS_UI32 L4BaseCalcBufferSize(RTS_UI32 ulCapacity, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion,
                              RTS_UI32* pulNumBlocks) {
  const RTS_UI32 perBlock = static_cast<RTS_UI16>(usMaxBlockSize - (HeaderSize(usVersion) + L4_FIRST_FIELDS));
  RTS_UI32 needed = perBlock ? (ulCapacity + perBlock - 1) / perBlock : 2;
  RTS_UI32 n = 2;
  while (n < needed && n < 0x8000u) n *= 2;
  if (pulNumBlocks != nullptr) *pulNumBlocks = n;
  return CHANNEL_BUFFER_RECORD_SIZE + CHANNEL_BLOCK_ENTRY_SIZE * n + ulCapacity;
}

// Builds the channel inside the caller's buffer: the record first, then the block entries, then
// the message area. Returns the usable message capacity, or 0 if the channel was refused. The
// buffer has to stay in place for as long as the channel is used.
RTS_UI32 L4BaseCreateChannel(void* pBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                             ROUTER_ADDRESS peer, RTS_UI8 bySideFlags, RTS_UI32 ulRequestedCapacity,
                             RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32 ulCheckValue) {
  if (pBuffer == nullptr || reinterpret_cast<RTS_UINTPTR>(pBuffer) % alignof(CHANNEL_BUFFER) != 0) {
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, 0, 2,
           "pChBuffer not aligned on a <boundary>%d</boundary> boundary. Refusing to create the channel",
           static_cast<int>(alignof(CHANNEL_BUFFER)));
    return 0;
  }
  if (peer.nLength > MAX_NODEADDR_LEN || (peer.nLength > 0 && peer.pAddress == nullptr) ||
      ulBufferSize < sizeof(CHANNEL_BUFFER))
    return 0;
  // A maximum of 0 asks the router for the largest payload on the way to this peer.
  if (usMaxBlockSize == 0 && RouterGetMaxPayload(hRouter, peer, &usMaxBlockSize) != ERR_OK) return 0;
  if (usMaxBlockSize > L4_MAX_PACKET_SIZE) usMaxBlockSize = L4_MAX_PACKET_SIZE;
  // A first block must carry data.
  if (usMaxBlockSize <= HeaderSize(usVersion) + L4_FIRST_FIELDS) return 0;
  RTS_UI16 blocks = 0;
  RTS_UI32 capacity = L4BaseCalcCapacity(ulBufferSize, usMaxBlockSize, usVersion, &blocks);
  // The request can only lower the capacity; what the buffer offers is the upper limit.
  if (ulRequestedCapacity < capacity) capacity = ulRequestedCapacity;

  bool windowFound = false, rtoFound = false;
  // A window of 0 would never send; more than the adaptation reaches would
  // overrun the peer's block entries. A time-out of 0 would retransmit in
  // every pump.
  const RTS_I32 window = ReadChannelSetting(CHANNELMGR_KEY_WINDOW, CHANNELMGR_DEFAULT_WINDOW, 1, L4_MAX_WINDOW,
                                            SETTG_RANGE_CLAMP, &windowFound);
  const RTS_I32 rto = ReadChannelSetting(CHANNELMGR_KEY_RTO, CHANNELMGR_DEFAULT_RTO, 1, INT32_MAX,
                                         SETTG_RANGE_DEFAULT_BELOW, &rtoFound);
  RTS_I32 print = CHANNELMGR_DEFAULT_RTO_PRINT;
  SettgGetIntValue(CHANNELMGR_SECTION, CHANNELMGR_KEY_RTO_PRINT, &print, CHANNELMGR_DEFAULT_RTO_PRINT, 0);
  // The client speaks first, so it starts in send mode and the server in receive mode. From then
  // on the direction changes with each complete message.
  RTS_UI32 flags = bySideFlags & L4_SIDE_CLIENT ? CHF_SEND_MODE : CHF_SERVER;
  if (peer.type == AT_RELATIVE) flags |= CHF_RELATIVE;
  // Without the channel lock: the channel server creates channels under its
  // table lock, which is never held together with it.
  if (windowFound) __atomic_store_n(&s_windowFixed, true, __ATOMIC_RELAXED);
  if (rtoFound) __atomic_store_n(&s_rtoFixed, true, __ATOMIC_RELAXED);
  // The setting -1 becomes the largest interval, which in practice no block number reaches; 0 and
  // other negative values turn the log off.
  __atomic_store_n(&s_rtoPrintInterval,
                   print == -1  ? 0xFFFFFFFFu
                   : print <= 0 ? 0
                                : static_cast<RTS_UI32>(print),
                   __ATOMIC_RELAXED);
  if (__atomic_load_n(&s_windowFixed, __ATOMIC_RELAXED)) flags |= CHF_WINDOW_FIXED;
  if (__atomic_load_n(&s_rtoFixed, __ATOMIC_RELAXED)) flags |= CHF_RTO_FIXED;

  auto* ch = static_cast<CHANNEL_BUFFER*>(pBuffer);
  const RTS_UI32 now = Now();
  memset(ch, 0, sizeof(CHANNEL_BUFFER) + CHANNEL_BLOCK_ENTRY_SIZE * blocks);
  ch->byPeerRelativeOffset = static_cast<RTS_UI8>(peer.iRelativeOffset);
  ch->byPeerAddressLength = static_cast<RTS_UI8>(peer.nLength);
  // The address length counts 16-bit words, hence the factor 2.
  if (peer.nLength) memcpy(ch->ausPeerAddress, peer.pAddress, 2 * peer.nLength);
  ch->usChannelId = usChannelId;
  ch->usNumBlocks = blocks;
  ch->usMaxBlockSize = usMaxBlockSize;
  ch->usVersion = usVersion;
  __atomic_store_n(&ch->ulFlags, flags, __ATOMIC_RELEASE);
  ch->usWindow = static_cast<RTS_UI16>(window);
  ch->hRouter = hRouter;
  ch->ulCapacity = capacity;
  ch->ulRto = static_cast<RTS_UI32>(rto);
  // Block numbers start at 1. The zeroed ulLastInOrder and ulLastAcked thus mean that nothing has
  // been received, and block 1 is the next in order for the peer.
  ch->ulFirstUnacked = 1;
  ch->ulNextBlock = 1;
  ch->ulLastSendTime = now;
  // Starting both times now gives a new channel the full time-out before its first packet has to
  // arrive.
  ch->ulLastReceiveTime = now;
  ch->ulCheckValue = ulCheckValue;
  return capacity;
}

// ---- Router entry -------------------------------------------------------------

RTS_RESULT L4BaseHandleRouterPacket(RTS_HANDLE hRouter, RTS_UI32, RTS_UI8, RTS_UI8, ROUTER_ADDRESS sender,
                                    ROUTER_ADDRESS, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI16) {
  if (pData == nullptr || ulSize < 2) return ERR_NET_PACKET_TOO_SHORT;
  if (sender.type != AT_ABSOLUTE) return ERR_FAILED;
  // Types below L4_TYPE_META belong to an existing channel. The rest are meta packets, which need
  // no channel and go to the server or client side by their direction bits.
  if (pData[0] < L4_TYPE_META) return HandleL4Data(sender, pData, ulSize);
  if (ulSize < L4_META_MIN_SIZE || ulSize > L4_MAX_PACKET_SIZE) return ERR_NET_PACKET_TOO_SHORT;
  // The check value is recomputed in a copy: the packet stays the router's.
  RTS_UI8 meta[L4_MAX_PACKET_SIZE];
  memcpy(meta, pData, ulSize);
  // L4BaseSetMetaCrc clears the CRC field, computes the value and writes it back. If it equals the
  // one received, the copy is identical to the packet and can be handed on.
  if (L4BaseSetMetaCrc(meta, ulSize) != L4ReadU32(pData + L4_META_CRC_OFFSET)) return ERR_NET_PACKET_TOO_SHORT;
  if ((meta[0] & L4_META_TO_SERVER) == L4_META_TO_SERVER) NetServerHandleMetaRequest(hRouter, sender, meta, ulSize);
  else NetClientHandleMetaResponse(hRouter, sender, meta, ulSize);
  return ERR_OK;
}

// Applies the same distinction as the router entry and HandleL4Data: a flag in the second byte for
// channel packets, the type itself for meta packets.
RTS_BOOL L4BaseIsClientPacket(const RTS_UI8* pData, RTS_UI32 ulSize) {
  if (pData == nullptr || ulSize < 2) return 0;
  if (pData[0] < L4_TYPE_META) return (pData[1] & PTF_CLIENT) != 0;
  return (pData[0] & L4_META_TO_SERVER) == L4_META_TO_SERVER;
}

RTS_RESULT HandleL4Data(ROUTER_ADDRESS sender, const RTS_UI8* pData, RTS_UI32 ulSize) {
  if (pData == nullptr || ulSize < L4_HEADER_SIZE) return ERR_FAILED;
  const RTS_UI16 channelId = L4ReadU16(pData + 2);
  const bool fromClient = (pData[1] & PTF_CLIENT) != 0;
  CHANNEL_BUFFER* ch = nullptr;
  // The direction selects the table, because server and client channels are looked up separately.
  // A successful lookup is paired with the release below, also when the packet is then rejected.
  if (fromClient ? NetServerGetChannel(sender, channelId, &ch) != ERR_OK
                 : NetClientGetChannel(sender, channelId, &ch) != ERR_OK)
    return ERR_FAILED;
  const RTS_RESULT result = L4BaseProcessPacket(ch, pData, ulSize);
  if (fromClient) NetServerReleaseChannel(ch);
  else NetClientReleaseChannel(ch);
  return result;
}

// Accepts a message and starts sending it. The message is not copied: the buffer must stay valid
// and unchanged until the last block is acknowledged, since repeats are built from it. ERR_OK
// means accepted, not delivered.
RTS_RESULT L4BaseStartSend(CHANNEL_BUFFER* pChannel, const RTS_UI8* pMessage, RTS_UI32 ulSize) {
  if (pChannel == nullptr || pMessage == nullptr || ulSize == 0) return ERR_PARAMETER;
  const RTS_UI32 crc = L4BaseCrc32(pMessage, ulSize);
  {
    SysSemScope lock(s_hLock);
    const bool server = IsServer(pChannel);
    // Refused while the channel is receiving or while an earlier message is still unacknowledged;
    // a channel carries one message at a time.
    if (!HasFlag(pChannel, CHF_SEND_MODE) || pChannel->pSendMessage != nullptr)
      return server ? ERR_CHANNEL_SEND_REFUSED_SERVER : ERR_CHANNEL_SEND_REFUSED_CLIENT;
    if (ulSize > pChannel->ulCapacity)
      return server ? ERR_CHANNEL_MESSAGE_SIZE_SERVER : ERR_CHANNEL_MESSAGE_SIZE_CLIENT;
    // The acknowledgement now rides on the data blocks.
    if (EntryHolds(pChannel, pChannel->ulLastInOrder, CBE_RECEIVED))
      EntryOf(pChannel, pChannel->ulLastInOrder) = CHANNEL_BLOCK_ENTRY{};
    pChannel->pSendMessage = pMessage;
    pChannel->ulSendSize = ulSize;
    pChannel->ulSendCrc = crc;
    pChannel->ulSendPut = 0;
  }
  // Called after the lock is released, because the pump takes the lock itself for each packet and
  // calls the router without it.
  L4BaseSendPending(pChannel, 0);
  return ERR_OK;
}

RTS_RESULT L4BaseSendPending(CHANNEL_BUFFER* pChannel, RTS_UI32) {
  if (pChannel == nullptr) return ERR_PARAMETER;
  // The request is left first: a pump of another task that has looked at
  // the channel before this caller changed it (a reply started, an
  // acknowledgement that opens the window) finds it after it has stopped,
  // and pumps again. Without it the change would wait for the next
  // communication cycle, or for ever where none runs.
  SetFlag(pChannel, CHF_PUMP_WANTED, true);
  while (TestAndSetFlag(pChannel, CHF_PUMPING)) {
    // Cleared before the channel is looked at. A request made from now on stays set and is seen
    // after the pump has stopped; clearing it later could erase a request whose change was missed.
    SetFlag(pChannel, CHF_PUMP_WANTED, false);
    const RTS_UI32 start = Now();
    // Continues only after new data blocks and for L4_PUMP_MS at most, so one channel with a large
    // window cannot hold up the calling task for long.
    while (CheckSendBuffer(pChannel) == Sent::newBlock && Now() - start < L4_PUMP_MS) {
    }
    SetFlag(pChannel, CHF_PUMPING, false);
    // Tested only after CHF_PUMPING has been released. In the opposite order, a task could leave
    // its request and fail to get the claim just after the test, and nobody would serve it.
    if (!HasFlag(pChannel, CHF_PUMP_WANTED)) break;
  }
  return ERR_OK;
}

RTS_RESULT L4BaseCheckChannel(CHANNEL_BUFFER* pChannel, RTS_UI32) {
  if (pChannel == nullptr) return ERR_PARAMETER;
  RTS_UI32 now, last;
  {
    SysSemScope lock(s_hLock);
    now = Now();
    last = pChannel->ulLastReceiveTime;
  }
  const RTS_UI32 flags = L4BaseFlags(pChannel);
  const bool server = (flags & CHF_SERVER) != 0;
  // Any accepted packet renews ulLastReceiveTime, so an idle channel lives on the keep-alives of
  // its peer. The comparison is strict: at exactly the time-out the channel is still kept.
  if (now - last > s_timeoutMs) {
    char address[kAddressTextSize];
    FormatAddress(pChannel, address);
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_CHANNEL_TIMEOUT_CLIENT, 0,
           "Channel timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)", now, last);
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_CHANNEL_TIMEOUT_CLIENT, 0,
           "Closing connection to <address>%s</address>", address);
    if (server) NetServerCloseChannelLocal(pChannel, ERR_CHANNEL_TIMEOUT_SERVER);
    else NetClientCloseChannelWithReason(pChannel, ERR_CHANNEL_TIMEOUT_CLIENT);
    return ERR_OK;
  }
  const RTS_UI32 handedBack = CHF_SERVER | CHF_SEND_MODE | CHF_RETRY;
  // All three flags are required: a server channel that has turned to send mode and whose request
  // was handed back. In that mode no block is stored, so the request and its size are still
  // intact.
  if ((flags & handedBack) == handedBack) {
    // Cleared before the call, so that the request is offered once and is marked again only if the
    // handler returns ERR_RETRY.
    SetFlag(pChannel, CHF_RETRY, false);
    RTS_UI32 size;
    {
      SysSemScope lock(s_hLock);
      size = pChannel->ulAnnouncedSize;
    }
    if (NetServerHandleRequest(pChannel, L4BaseMessageArea(pChannel), size, 0) == ERR_RETRY)
      SetFlag(pChannel, CHF_RETRY, true);
  }
  return ERR_OK;
}

RTS_RESULT L4BaseGetStatus(CHANNEL_BUFFER* pChannel, RTS_UI16* pusStatus, RTS_UI8* pbyShift, RTS_UI32* pulDone,
                           RTS_UI32* pulTotal) {
  if (pChannel == nullptr || pusStatus == nullptr || pbyShift == nullptr || pulDone == nullptr || pulTotal == nullptr)
    return ERR_PARAMETER;
  RTS_UI16 status;
  RTS_UI32 done = 0, total = 0xFFFFFFFFu;
  {
    SysSemScope lock(s_hLock);
    const RTS_UI32 flags = L4BaseFlags(pChannel);
    const bool sendMode = (flags & CHF_SEND_MODE) != 0;
    if (sendMode && pChannel->pSendMessage != nullptr) {
      status = L4_STATUS_SENDING;
      // Counts the bytes put into blocks, not those already acknowledged.
      done = pChannel->ulSendPut;
      total = pChannel->ulSendSize;
    } else if (!sendMode && pChannel->ulReceived != 0) {
      status = L4_STATUS_RECEIVING;
      done = pChannel->ulReceived;
      total = pChannel->ulAnnouncedSize;
    } else {
      const bool server = (flags & CHF_SERVER) != 0;
      // Without a transfer, the state depends on whose turn it is. A client in send mode and a
      // server in receive mode are idle; a client in receive mode awaits the reply and a server in
      // send mode still owes one, so both are waiting.
      status = server != sendMode ? L4_STATUS_IDLE : L4_STATUS_WAITING;
    }
  }
  RTS_UI8 shift = 0;
  // Large values are divided by 8 and the shift tells the caller so: a total of 1073741824 is
  // reported as 134217728 with shift 3. The placeholder total of a channel without a transfer is
  // scaled as well, to 0x1FFFFFFF.
  if (total >= (1u << 30)) {
    shift = 3;
    done >>= 3;
    total >>= 3;
  }
  *pusStatus = status;
  *pbyShift = shift;
  *pulDone = done;
  *pulTotal = total;
  return ERR_OK;
}

RTS_RESULT L4BaseGetChannelInfo(CHANNEL_BUFFER* pChannel, void* pInfo, RTS_UI32* pulSize) {
  if (pChannel == nullptr || pInfo == nullptr || pulSize == nullptr || *pulSize < sizeof(CHANNEL_BUFFER))
    return ERR_PARAMETER;
  // The caller's whole buffer is cleared, so any part beyond the record reads as zero. The size is
  // then set to what was really delivered: the record alone, without block entries or message
  // data.
  memset(pInfo, 0, *pulSize);
  *pulSize = sizeof(CHANNEL_BUFFER);
  SysSemScope lock(s_hLock);
  memcpy(pInfo, pChannel, sizeof(CHANNEL_BUFFER));
  return ERR_OK;
}

// Writes the CRC into the caller's packet, which must therefore be writable, and sends it without
// needing a channel.
RTS_RESULT L4BaseSendMeta(RTS_HANDLE hRouter, ROUTER_ADDRESS receiver, RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (pPacket == nullptr || ulSize < L4_META_MIN_SIZE) return ERR_PARAMETER;
  L4BaseSetMetaCrc(pPacket, ulSize);
  return RouterSend(hRouter, receiver, ROUTER_SERVICE_CHANNEL, 0, 1, pPacket, ulSize, 1);
}

RTS_UI32 L4BaseCrc32(const RTS_UI8* pData, RTS_UI32 ulSize) {
  return CRC32Finish2(CRC32Update2(CRC32Init(), pData, ulSize));
}

// The CRC covers the packet with its own field set to 0, so sender and receiver have to clear the
// field before computing. A return of 0 with an unchanged packet means that the packet was null or
// too short.
RTS_UI32 L4BaseSetMetaCrc(RTS_UI8* pPacket, RTS_UI32 ulSize) {
  if (pPacket == nullptr || ulSize < L4_META_MIN_SIZE) return 0;
  L4WriteU32(pPacket + L4_META_CRC_OFFSET, 0);
  const RTS_UI32 crc = L4BaseCrc32(pPacket, ulSize);
  L4WriteU32(pPacket + L4_META_CRC_OFFSET, crc);
  return crc;
}

}  // extern "C"

RTS_UI32 L4BaseNextRto(RTS_UI32 ulRto, RTS_UI32 ulRtt) {
  // Treats a third of the time-out as the smoothed round-trip time, mixes in the new sample with a
  // weight of one fifth and takes three times the result. With 300 ms and a sample of 50: (50 +
  // 400) / 5 = 90, which gives 270 before the limits apply.
  const RTS_UI64 next = 3u * ((static_cast<RTS_UI64>(ulRtt) + 4u * (ulRto / 3u)) / 5u);
  if (next < L4_MIN_RTO) return L4_MIN_RTO;
  if (next > L4_MAX_RTO) return L4_MAX_RTO;
  return static_cast<RTS_UI32>(next);
}

// Called for each data block sent. New blocks let the window grow step by step and retransmissions
// halve it; the freeze state notices when losses come back at the same size. The counter holds the
// blocks since the last change and is shared by both branches.
void L4BaseAdaptWindow(CHANNEL_BUFFER* ch, bool bRetransmission, RTS_UI32 ulNow) {
  RTS_UI16& window = ch->usWindow;
  RTS_UI16& counter = ch->usWindowCounter;
  RTS_UI16& previous = ch->usPreviousWindow;
  RTS_UI16& remembered = ch->usRememberedWindow;
  RTS_UI16& freeze = ch->usFreezeState;
  if (freeze == static_cast<RTS_UI16>(L4_WINDOW_FROZEN) && ulNow - ch->ulFreezeTime > L4_WINDOW_FREEZE_MS) {
    // After the freeze the state returns to 2 and not to 0, so one more loss around the remembered
    // window freezes it again without two fresh confirmations.
    freeze = 2;
    counter = 0;
  }
  if (bRetransmission) {
    // A retransmission shrinks the window only after at least a window's worth of blocks since the
    // last change. Several losses from one burst thus do not halve it repeatedly.
    if (counter < window) {
      counter++;
      return;
    }
    counter = 0;
    if (freeze == 2 && previous == remembered) {
      // Losses keep returning at the same window: stay there for a while.
      freeze = L4_WINDOW_FROZEN;
      window = remembered;
      ch->ulFreezeTime = ulNow;
      counter++;
      return;
    }
    if (freeze == static_cast<RTS_UI16>(L4_WINDOW_FROZEN) || previous == 1) {
      freeze = 0;
      remembered = 0;
    } else if (previous == remembered) {
      freeze++;
    } else {
      freeze = 1;
      // After growth, previous is the size that preceded the last step. Growing from 7 to 8 and
      // losing there remembers 7 and sets state 1; the same again sets state 2, and a third time
      // freezes the window at 7.
      remembered = previous;
    }
    previous = window;
    // Halves and rounds up: 8 becomes 4, 5 becomes 3 and 1 stays 1, so the window cannot reach 0
    // and stop the channel.
    window = static_cast<RTS_UI16>((window + 1) / 2 < 1 ? 1 : (window + 1) / 2);
    counter++;
    return;
  }
  // Growth needs three windows of blocks: at 4 and a counter starting from 0, the thirteenth new
  // block raises the window to 5. While frozen it does not grow.
  if (counter >= 3 * window && freeze != static_cast<RTS_UI16>(L4_WINDOW_FROZEN)) {
    counter = 0;
    previous = window;
    window = static_cast<RTS_UI16>(window + 1u > L4_MAX_WINDOW ? L4_MAX_WINDOW : window + 1u);
  }
  counter++;
}

RTS_RESULT L4BaseProcessPacket(CHANNEL_BUFFER* pChannel, const RTS_UI8* pData, RTS_UI32 ulSize) {
  CHANNEL_BUFFER* ch = pChannel;
  if (ch == nullptr || pData == nullptr || ulSize < L4_HEADER_SIZE) return ERR_FAILED;
  const RTS_UI32 h = HeaderSize(ch);
  // A packet with the wrong check value is turned away before it can change the record; it does
  // not even count as a sign of life for the time-out.
  if (h == L4_HEADER_SIZE_CHECK && (ulSize < h || L4ReadU32(pData + L4_HEADER_SIZE) != ch->ulCheckValue))
    return ERR_FAILED;
  const RTS_UI8 type = pData[0];
  RTS_UI32 minimum;
  switch (type) {
    case L4_TYPE_DATA:
      minimum = h + L4_DATA_FIELDS;
      break;
    case L4_TYPE_ACK:
      minimum = h + L4_ACK_FIELDS;
      break;
    case L4_TYPE_KEEPALIVE:
      minimum = h;
      break;
    default:
      LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, 1, 0,
             "L4Base-HandleL4Data: Unexpected package type <type>%d</type>", static_cast<int>(type));
      return ERR_FAILED;
  }
  // The minimum for each type makes the fixed fields readable without further checks, and the
  // length subtractions in StoreInOrder and StoreOutOfOrder rely on it.
  if (ulSize < minimum || ulSize > L4_MAX_PACKET_SIZE) return ERR_FAILED;
  Completed done;
  RTS_UI32 now;
  {
    SysSemScope lock(s_hLock);
    now = Now();
    ch->ulLastReceiveTime = now;
    if (type == L4_TYPE_DATA) {
      // The acknowledgement has to be handled first. The first block of a reply can carry the one
      // for the last block of the request; that returns the channel to receive mode, without which
      // ReceiveBlock would drop the block.
      ProcessAck(ch, L4ReadU32(pData + h + 4), now);
      ReceiveBlock(ch, pData, ulSize, now, &done);
    } else if (type == L4_TYPE_ACK) {
      ProcessAck(ch, L4ReadU32(pData + h), now);
    }
  }
  if (type == L4_TYPE_DATA)
    LogPacket(L4_LOG_RECEIVED, "%9d: --> Blk [%d] received, Ack [%d]", static_cast<int>(now),
              static_cast<int>(L4ReadU32(pData + h)), static_cast<int>(L4ReadU32(pData + h + 4)));
  else if (type == L4_TYPE_ACK)
    LogPacket(L4_LOG_RECEIVED, "%9d: --> Ack [%d] received", static_cast<int>(now),
              static_cast<int>(L4ReadU32(pData + h)));
  else LogPacket(L4_LOG_RECEIVED, "%9d: --> Keepalive received", static_cast<int>(now));
  // When delivery reports false the channel must not be pumped any more. The packet itself was
  // accepted, hence ERR_OK.
  if (done.complete && !DeliverMessage(ch, done)) return ERR_OK;
  // Follows every accepted packet: an acknowledgement may have opened the window, and a data block
  // may have made an acknowledgement due.
  L4BaseSendPending(ch, 0);
  return ERR_OK;
}

RTS_UI32 L4BaseChannelTimeout() { return s_timeoutMs; }

RTS_RESULT ChannelMgrInit2() {
  LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, 0, 2, "Running as network server");
  LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, 0, 1, "Running as network client");
  RTS_RESULT read = ERR_FAILED;
  const RTS_I32 timeout =
      SettgGetIntValueInRange(CHANNELMGR_SECTION, CHANNELMGR_KEY_TIMEOUT, CHANNELMGR_DEFAULT_TIMEOUT,
                              CHANNELMGR_MIN_TIMEOUT, CHANNELMGR_MAX_TIMEOUT, SETTG_RANGE_DEFAULT, &read);
  if (read == ERR_OUT_OF_LIMITS)
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, 0, 5,
           "Invalid configuration of channel timeout. Using default of <timeout>%d</timeout> ms",
           static_cast<int>(timeout));
  else if (read == ERR_OK)
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, 0, 5,
           "Setting custom channel timeout to <timeout>%d</timeout> ms", static_cast<int>(timeout));
  s_timeoutMs = static_cast<RTS_UI32>(timeout);
  RTS_I32 filter = CHANNELMGR_DEFAULT_LOG_FILTER;
  SettgGetIntValue(CHANNELMGR_SECTION, CHANNELMGR_KEY_LOG_FILTER, &filter, CHANNELMGR_DEFAULT_LOG_FILTER, 0);
  s_logFilter = static_cast<RTS_UI32>(filter);
  // Forgets what earlier channels found configured, so after a new initialization the settings are
  // judged afresh.
  __atomic_store_n(&s_windowFixed, false, __ATOMIC_RELAXED);
  __atomic_store_n(&s_rtoFixed, false, __ATOMIC_RELAXED);
  RTS_RESULT result = ERR_OK;
  s_hLock = SysSemCreate(&result);
  // Failure to get the lock is the only error reported here; settings out of range fall back to
  // usable values.
  return s_hLock == RTS_INVALID_HANDLE ? ERR_FAILED : ERR_OK;
}

RTS_RESULT ChannelMgrExit2() {
  if (s_hLock != RTS_INVALID_HANDLE) SysSemDelete(s_hLock);
  // Resetting the handle makes a second call harmless, since the lock is deleted only while the
  // handle is valid.
  s_hLock = RTS_INVALID_HANDLE;
  return ERR_OK;
}

// Drives what depends on time alone: the time-out, handed-back requests, retransmissions, delayed
// acknowledgements and keep-alives. It must run regularly, as on a silent channel no arriving
// packet would start the pump.
RTS_RESULT ChannelMgrCommCycle() { return ForBoth(L4BaseCheckChannel, L4BaseSendPending); }
