// Block files of a mailbox: how they are named and the CRC-protected frames they hold.
//
// A block file is frames back to back from offset 0, with no header or trailer. Each frame is
//   crc (u32 LE, CRC-32 of kind and payload) | kind (u8) | len (u16 LE) | payload (len bytes)
// A file of length 0 is a valid block without frames. Pure code: no files, no runtime.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"

namespace kst_mailbox {

// The only record kind of this system: one item state as a MessagePack map.
inline constexpr std::uint8_t FRAME_KIND_STATE = 1;
inline constexpr std::size_t FRAME_HEADER_SIZE = 7;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 65535;

// The largest block file a writer makes, whatever its max_block_size says. A block travels to a
// peer whole, in one reply of "mailbox.get_block" whose data array takes up to two bytes per byte
// of the file; packed (bzip2 may add 1% and 600 bytes, encryption 28 bytes) and framed with its
// topic, that reply must fit the smallest of what carries it: an MQTT packet (a remaining length
// of at most 268 435 455 bytes), a skarn data frame (256 MiB) and an unpacked reply body
// (256 MiB). REPLY_FRAMING is everything of the reply but its data array, with room to spare (a
// topic alone may take 65 535 bytes). A larger block could never be handed out, and a mailbox's
// replication would stop at it for good.
inline constexpr std::uint64_t REPLY_SIZE_LIMIT = 268'435'455;
inline constexpr std::uint64_t REPLY_FRAMING = 128 * 1024;
inline constexpr std::uint64_t BLOCK_HARD_LIMIT = (REPLY_SIZE_LIMIT - REPLY_FRAMING) * 100 / 202;

// One frame of a block. `payload` views the block's own bytes and lives as long as they do.
struct BlockFrame {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
};

// CRC-32 (zlib's, ISO-HDLC) of the kind byte followed by the payload.
std::uint32_t frame_crc(std::uint8_t kind, std::span<const std::uint8_t> payload);

namespace detail {
// frame_crc as a processor without carry-less multiplication computes it (tables and zlib), for
// the tests: on the machines they run on, frame_crc takes the other way for 64 bytes and more.
std::uint32_t frame_crc_by_tables(std::uint8_t kind, std::span<const std::uint8_t> payload);
}  // namespace detail

// The 7 header bytes that precede `payload` in its frame. A payload over 65535 bytes cannot be
// framed: InvalidData "frame too large".
orn::Result<std::array<std::uint8_t, FRAME_HEADER_SIZE>> frame_header(
    std::uint8_t kind, std::span<const std::uint8_t> payload);

// Appends the whole frame to `out`; allocates only when `out` lacks the capacity, so a reused
// buffer costs nothing per record. On refusal ("frame too large") `out` is left unchanged.
orn::Result<void> append_frame(std::vector<std::uint8_t>& out, std::uint8_t kind,
                               std::span<const std::uint8_t> payload);

// Frames a payload written in place: `out` holds FRAME_HEADER_SIZE bytes reserved at `start`,
// then the payload to its end; the header is written into the reserved bytes. A payload over
// 65535 bytes cannot be framed: InvalidData "frame too large", and nothing is written.
orn::Result<void> seal_frame(std::vector<std::uint8_t>& out, std::size_t start, std::uint8_t kind);

// Runs of whole frames one after another, as a writer's intake holds them (framed by this
// process, so their lengths are trusted):
// the size of the frame at the front (the run must not be empty);
std::size_t front_frame_size(std::span<const std::uint8_t> frames);
// the bytes of the longest run of whole frames at the front that fits in `room` bytes;
std::size_t frames_within(std::span<const std::uint8_t> frames, std::size_t room);
// the bytes of the shortest run at the front that is longer than `room` bytes, all of them when
// none is.
std::size_t frames_past(std::span<const std::uint8_t> frames, std::size_t room);
// how many frames the run holds.
std::uint64_t count_frames(std::span<const std::uint8_t> frames);

// Walks the frames of one whole block held in memory, copying nothing.
class BlockReader {
 public:
  explicit BlockReader(std::span<const std::uint8_t> block) : block_(block) {}

  // The next frame, or nullopt at the end of the block (and at every call after it).
  // Damage is InvalidData: "broken data block" (fewer than 7 bytes left), "broken data frame"
  // (the payload runs past the end) or "data frame checksum error". After an error the reader
  // stays on the damaged frame and yields the same error again: nothing behind damage is read.
  orn::Result<std::optional<BlockFrame>> next();

  // Offset of the frame that the next call reads.
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> block_;
  std::size_t pos_ = 0;
};

// Walks the frames of a block that arrives in pieces (a block file read through a fixed buffer)
// with the same frames and errors as BlockReader over the whole block, holding no more than its
// buffer whatever the block's size. Before each `next`, while `needs_input()`, read up to
// `space().size()` bytes into `space()` and report them with `filled` (0: the block has ended).
class BlockStreamReader {
 public:
  static constexpr std::size_t MAX_FRAME_SIZE = FRAME_HEADER_SIZE + MAX_FRAME_PAYLOAD;
  // Large enough that reading a file costs few hand-overs to the blocking pool per block.
  static constexpr std::size_t DEFAULT_CAPACITY = 1024 * 1024;

  // The buffer, allocated once; a capacity below the largest frame is raised to it.
  explicit BlockStreamReader(std::size_t capacity = DEFAULT_CAPACITY);

  // Starts over with a new block, keeping the buffer.
  void reset();

  // True while the block has not ended and the buffered bytes hold no whole frame.
  bool needs_input() const;

  // Room for the next bytes of the block; never empty while `needs_input()`. Moves the unread
  // bytes to the front first, so the payloads `next` gave before are no longer valid.
  std::span<std::uint8_t> space();

  // `n` bytes were put at the start of `space()`; 0 says the block has ended.
  void filled(std::size_t n);

  // As BlockReader::next; call it only when `needs_input()` is false. The payload views the
  // buffer and is valid until the next call of `space`.
  orn::Result<std::optional<BlockFrame>> next();

  // Offset in the block of the frame that the next call reads.
  std::uint64_t position() const { return consumed_; }

 private:
  // Not zero-filled: only bytes that reads put there are ever looked at.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
};

// The name and identifier of a block: "mbb_" and the UNIX seconds at which it was opened.
struct BlockId {
  static constexpr std::string_view PREFIX = "mbb_";

  std::uint64_t secs = 0;

  // Accepts exactly "mbb_" followed by the decimal seconds as the writer forms them (no sign,
  // no leading zero, within 64 bits), so a name coming from a peer can never reach beyond the
  // mailbox directory. Anything else is InvalidData "invalid block name".
  static orn::Result<BlockId> parse(std::string_view name);

  // "mbb_1700000000".
  std::string name() const;

  auto operator<=>(const BlockId&) const = default;
};

// True for the names a mailbox treats as its blocks: "mbb_" followed by one or more decimal
// digits, leading zeros allowed (a stray "mbb_0123" is still listed, handed out and deletable).
// Such a name holds no '/', no NUL and no dot, so joined to a directory it stays inside it.
bool is_block_name(std::string_view name);

// A whole block in memory: as load_block reads it, and as it travels between nodes.
struct BlockContent {
  std::string block_id;
  std::vector<std::uint8_t> data;
  bool last = false;
};

}  // namespace kst_mailbox
