// The reply of the pub/sub method "mailbox.get_block": a whole block file with its id and the
// collector's `last` flag, or nil when the serving node has no block.
//
// Wire form: a map of three entries in this order, "block_id" (str), "data" (an array with one
// unsigned integer per byte of the file, in its shortest form: a positive fixint for 0 to 127,
// 0xcc and the byte for 128 to 255; never bin), "last" (bool). Example: block mbb_1700000000,
// bytes 01 80 ff, last true:
//   83 a8 "block_id" ae "mbb_1700000000" a4 "data" 93 01 cc 80 cc ff a4 "last" c3
//
// Reading follows the rules of a record read out of a decoded Value, without building one (a
// 10 MB block must not become 10 million values): the reply must be one well-formed MessagePack
// item (the Value reader's errors and texts); a map is read by key names, by the positions 0 to
// 2 as unsigned integer keys, or by byte-string keys equal to a name, other text, byte-string and
// unsigned keys skipped, any other key refused; an array by position, its first three elements
// (more are ignored, fewer is "struct BlockContent with 3 elements"); "block_id" takes a str (or
// a bin that is UTF-8), "data" only an array of integers 0 to 255, "last" a bool. Errors are
// InvalidData with the decoder's text ("invalid type: byte array, expected a sequence", "missing
// field `last`", "duplicate field `data`"). Map entries are read in the order they arrive (a
// decoded Value would sort them), which only decides which fault is named when there are several.
//
// Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/error.h"

namespace vantle {

using kst_mailbox::BlockContent;

// Appends the wire form; one reservation for the worst case (two bytes per file byte).
void write_block_content(std::vector<uint8_t>& out, std::string_view block_id,
                         std::span<const uint8_t> data, bool last);

// The wire form written while a block file is read, without holding the file whole: `begin`
// with the size the file is expected to have, `add` for each piece read, `finish` with the last
// flag. The bytes are those write_block_content gives for all the pieces, also when their count is
// not the size expected (a file that changed while read: the array header is put right at the
// end). One reservation for the worst case of the size expected, with room besides for a frame
// header and an AES-GCM seal, so that the frame can be completed in place.
class BlockContentWriter {
 public:
  // The wire form starts at the end of `out`.
  void begin(std::vector<uint8_t> out, std::string_view block_id, uint64_t size);
  void add(std::span<const uint8_t> piece);
  std::vector<uint8_t> finish(bool last);

  // What the reservation adds beyond the worst case of the wire form.
  static constexpr size_t kRoom = 64;

 private:
  std::vector<uint8_t> out_;
  size_t header_at_ = 0;  // where the data array's header is
  uint64_t expected_ = 0;
  uint64_t count_ = 0;
};

// The block of a reply body; none when the body is nil (the serving node had no block). The
// block is read into `reuse`, whose storage a reader of one block after another hands back.
orn::Result<std::optional<BlockContent>> read_block_content(std::span<const uint8_t> body,
                                                            BlockContent reuse = {});

}  // namespace vantle
