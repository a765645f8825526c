// Arbitrary 512-byte drive replies through every reader of the TCG decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "secure_erase/tcg/tcg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly the 512 bytes a receive hands over, in a buffer of its own so that ASan sees
  // any read past it.
  uint8_t *reply = new uint8_t[TCG_BUFFER_SIZE];
  memset(reply, 0, TCG_BUFFER_SIZE);
  memcpy(reply, data, size < TCG_BUFFER_SIZE ? size : TCG_BUFFER_SIZE);

  TCG_RESPONSE_PARSER parser;
  if (TcgParserInit(&parser, reply) == TcgStatusOk) {
    UINT8 status, mechanism, uid[TCG_UID_SIZE];
    UINT32 tsn = 0, length = 0;
    const UINT8 *pin = nullptr;
    (void)TcgReadMethodStatus(&parser, &status);
    (void)TcgReadSyncSessionReply(&parser, TcgReadBe16(reply + 4), &tsn);
    if (TcgReadGetMsidPinReply(&parser, &pin, &length) == TcgStatusOk && length > 0) {
      volatile UINT8 sink = pin[0] ^ pin[length - 1];
      (void)sink;
    }
    (void)TcgReadGetActiveRemovalMechanismReply(&parser, &mechanism);
    (void)TcgReadEndOfSessionReply(&parser, TcgReadBe16(reply + 4), 0);

    // Walk every token, reading each atom every way.
    TCG_RESPONSE_PARSER walker = parser, uidReader = parser;
    TCG_TOKEN token;
    while (TcgNextToken(&walker, &token) == TcgStatusOk) {
      UINT64 value;
      UINT32 header, dataLength;
      BOOLEAN byteSequence, isSigned;
      (void)TcgReadUnsigned(&token, &value);
      if (TcgAtomInfo(&token, &header, &dataLength, &byteSequence, &isSigned) == TcgStatusOk && dataLength > 0) {
        volatile UINT8 sink = token.Start[header + dataLength - 1];
        (void)sink;
      }
    }
    // A read that fails on the token's kind still consumes it; the others end the walk.
    TCG_LAYER_STATUS read;
    do {
      read = TcgReadUid(&uidReader, uid);
    } while (read == TcgStatusOk || read == TcgStatusFailed);
  }

  static const UINT16 kFeatures[] = {TCG_FEATURE_LOCKING,   TCG_FEATURE_OPAL_SSC_V100,   TCG_FEATURE_OPAL_SSC_V200,
                                     TCG_FEATURE_OPALITE,   TCG_FEATURE_PYRITE_SSC_V100, TCG_FEATURE_PYRITE_SSC_V200,
                                     TCG_FEATURE_BLOCK_SID, TCG_FEATURE_DATA_REMOVAL};
  for (UINT16 code : kFeatures) {
    UINT32 descriptorSize = 0;
    const UINT8 *descriptor = TcgFindDiscoveryFeature(reply, code, &descriptorSize);
    if (descriptor != nullptr) {
      volatile UINT8 sink = descriptor[descriptorSize - 1];
      (void)sink;
    }
  }
  (void)TcgIsProtocolListed(reply, 0xEE);
  delete[] reply;
  return 0;
}
